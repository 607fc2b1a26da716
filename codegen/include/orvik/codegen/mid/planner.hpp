#pragma once
// The beam-search planner: chooses an operator plan for every graph operation
// and makes every format change an explicit conversion.
// Defined in planner.cpp and, for repeats, planner_repeat.cpp.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "orvik/codegen/cost/cost_model.hpp"
#include "orvik/codegen/estimate/memory.hpp"
#include "orvik/codegen/graph/compute_graph.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"
#include "orvik/codegen/mid/pipeline_config.hpp"
#include "orvik/codegen/mid/plan.hpp"

namespace orvik::codegen::mid {

using graph::OperationId;
using graph::ValueId;

// The planner's value table.
struct LoweringState {
  // A MidValueId is the position in this list.
  std::vector<MidValue> values;
  // Automatic graph inputs whose layout is still open.
  std::set<MidValueId> automatic_inputs;

  // Appends a value and returns its id.
  MidValueId value(ValueId origin, TensorType tensor_type);
  // The value with this id (never null), or UnknownMidValue.
  [[nodiscard]] std::expected<const MidValue*, LoweringError> get(MidValueId id) const;
  [[nodiscard]] bool contains(MidValueId id) const noexcept { return id.index() < values.size(); }
  // Decides the layout of a still-open automatic input; false (and no change)
  // for any other value.
  bool retarget_automatic_input(MidValueId id, const Layout& layout);

  friend bool operator==(const LoweringState&, const LoweringState&) = default;
};

// Plans a whole graph.
[[nodiscard]] std::expected<MidGraph, LoweringError> lower(const graph::ComputeGraph& graph,
                                                           const PipelineConfig& config,
                                                           const cost::CostModel& costs);

// Plans one region (the whole graph or a repeat body) by beam search.
// `values` and `state` change only on success, to those of the best branch.
[[nodiscard]] std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    std::span<const graph::Operation> source, std::span<const ValueId> required_outputs,
    std::map<ValueId, MidValueId>& values, const std::map<ValueId, graph::TensorShape>& shapes,
    const graph::ComputeGraph& graph, const PipelineConfig& config, const cost::CostModel& costs,
    LoweringState& state);

// Applies a plan to one operation: converts the inputs to the plan's formats,
// appends the operator and maps the operation's result. Returns the result.
// A plan for another operator, or one not admissible on this state, is
// refused with NoCandidate.
[[nodiscard]] std::expected<MidValueId, LoweringError> apply_selected_plan(
    const graph::Operation& operation, const graph::TensorShape& output_shape, const Plan& plan,
    const cost::CostModel& costs, std::map<ValueId, MidValueId>& values, LoweringState& state,
    std::vector<MidOperation>& operations);

// Brings a value to `target`: decides an open automatic layout, then casts,
// then rearranges, appending each conversion. Returns the converted value.
// A rearrangement into an order that only direct population produces is
// refused with NoCandidate for `source`.
[[nodiscard]] std::expected<MidValueId, LoweringError> ensure_format(
    MidValueId value, const TensorFormat& target, OperationId source, const cost::CostModel& costs,
    LoweringState& state, std::vector<MidOperation>& operations);

// The planned value standing for a graph value, or UnknownValue.
[[nodiscard]] std::expected<MidValueId, LoweringError> lookup(
    const std::map<ValueId, MidValueId>& values, ValueId value);

// Plans one graph repeat on a branch: fixes the layouts of open automatic
// inputs it consumes, converts iterated sequence entries to one format, plans
// the body once and appends the structured repeat. Changes nothing when
// refused.
[[nodiscard]] std::expected<void, LoweringError> lower_repeat(
    const graph::Operation& operation, const graph::Repeat& repeat,
    std::map<ValueId, MidValueId>& values, const graph::ComputeGraph& graph,
    const PipelineConfig& config, const cost::CostModel& costs, LoweringState& state,
    std::vector<MidOperation>& operations);

}  // namespace orvik::codegen::mid
