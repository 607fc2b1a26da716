/*
 * Builds pipeline configurations fluently: the constructor starts from the default candidates for
 * the tile count, and each with_ method has a const& overload that copies and an && overload that
 * changes and moves the configuration out. A value is either a fixed-format input or an automatic
 * input, never both, because each setter erases the value from the other map.
 */
#include "orvik/codegen/mid/pipeline_config.hpp"

#include <algorithm>
#include <ostream>

namespace orvik::codegen::mid {

std::ostream& operator<<(std::ostream& os, HardwareTarget target) {
  switch (target) {
    case HardwareTarget::Ipu21: return os << "Ipu21";
  }
  return os << "HardwareTarget(" << static_cast<int>(target) << ')';
}

std::ostream& operator<<(std::ostream& os, SchedulingPolicy policy) {
  switch (policy) {
    case SchedulingPolicy::OperatorPlans: return os << "OperatorPlans";
  }
  return os << "SchedulingPolicy(" << static_cast<int>(policy) << ')';
}

// The candidate list is built once here from the tile count.
PipelineConfig::PipelineConfig(std::uint16_t tile_count)
    : tile_count(tile_count), operator_candidates(default_operator_candidates(tile_count)) {}

// The copy is a temporary, so the call resolves to the && overload below and the receiver stays
// unchanged.
PipelineConfig PipelineConfig::with_input(ValueId value, TensorFormat format) const& {
  return PipelineConfig(*this).with_input(value, std::move(format));
}

PipelineConfig PipelineConfig::with_input(ValueId value, TensorFormat format) && {
  inputs.insert_or_assign(value, std::move(format));
  automatic_inputs.erase(value);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_automatic_input(ValueId value, Precision precision) const& {
  return PipelineConfig(*this).with_automatic_input(value, std::move(precision));
}

PipelineConfig PipelineConfig::with_automatic_input(ValueId value, Precision precision) && {
  inputs.erase(value);
  automatic_inputs.insert_or_assign(value, std::move(precision));
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_planning_beam_width(std::size_t width) const& {
  return PipelineConfig(*this).with_planning_beam_width(width);
}

PipelineConfig PipelineConfig::with_planning_beam_width(std::size_t width) && {
  // The stored width is never below 1: both 0 and 1 store 1, and larger widths are kept as given.
  planning_beam_width = std::max<std::size_t>(width, 1);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_planning_fallback_beam_width(std::size_t width) const& {
  return PipelineConfig(*this).with_planning_fallback_beam_width(width);
}

PipelineConfig PipelineConfig::with_planning_fallback_beam_width(std::size_t width) && {
  planning_fallback_beam_width = std::max<std::size_t>(width, 1);
  return std::move(*this);
}

}  // namespace orvik::codegen::mid
