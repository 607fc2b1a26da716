#pragma once
// The caller's planning configuration: tile budget, input formats, the
// candidates the planner may choose from and the search width.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <vector>

#include "orvik/codegen/graph/ids.hpp"
#include "orvik/codegen/mid/candidate.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"

namespace orvik::codegen::mid {

using graph::ValueId;

enum class HardwareTarget : std::uint8_t { Ipu21 };
std::ostream& operator<<(std::ostream& os, HardwareTarget target);

enum class SchedulingPolicy : std::uint8_t { OperatorPlans };
std::ostream& operator<<(std::ostream& os, SchedulingPolicy policy);

struct ProfilingConfig {
  bool enabled = false;
  friend bool operator==(const ProfilingConfig&, const ProfilingConfig&) = default;
};

// Built once by the caller and only read by the passes. A value is a key of
// at most one of `inputs` and `automatic_inputs`; the builders keep that.
struct PipelineConfig {
  HardwareTarget target = HardwareTarget::Ipu21;
  // Tiles available to the program; planning refuses 0.
  std::uint16_t tile_count;
  // Graph inputs whose whole format the caller fixes.
  std::map<ValueId, TensorFormat> inputs;
  // Graph inputs whose precision the caller fixes; the first consumer chooses
  // their layout.
  std::map<ValueId, Precision> automatic_inputs;
  // Every implementation the planner may select, in preference order for
  // equal costs.
  std::vector<OperatorCandidate> operator_candidates;
  std::size_t planning_beam_width = 16;
  // When set, a planning run that runs out of tile memory is planned once
  // more at this width, which keeps paths the narrower beam dropped.
  std::optional<std::size_t> planning_fallback_beam_width;
  SchedulingPolicy scheduling = SchedulingPolicy::OperatorPlans;
  ProfilingConfig profiling;

  // The defaults, with the default candidates of `tile_count`.
  explicit PipelineConfig(std::uint16_t tile_count);

  [[nodiscard]] PipelineConfig with_input(ValueId value, TensorFormat format) const&;
  [[nodiscard]] PipelineConfig with_input(ValueId value, TensorFormat format) &&;
  [[nodiscard]] PipelineConfig with_automatic_input(ValueId value, Precision precision) const&;
  [[nodiscard]] PipelineConfig with_automatic_input(ValueId value, Precision precision) &&;
  // A width below 1 counts as 1.
  [[nodiscard]] PipelineConfig with_planning_beam_width(std::size_t width) const&;
  [[nodiscard]] PipelineConfig with_planning_beam_width(std::size_t width) &&;
  // A width below 1 counts as 1.
  [[nodiscard]] PipelineConfig with_planning_fallback_beam_width(std::size_t width) const&;
  [[nodiscard]] PipelineConfig with_planning_fallback_beam_width(std::size_t width) &&;

  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};

}  // namespace orvik::codegen::mid
