/*
 * Prints the mid layer's small enumerations by name and answers two questions about an operator
 * dispatch that plan checking and candidate explanation ask. A blocked GEMM dispatch rejects empty
 * output shards and may need its inputs placed in advance; pointwise dispatches skip empty shards
 * and never need that.
 */
#include "orvik/codegen/mid/operator.hpp"

#include <ostream>

#include "orvik/codegen/mid/requirement.hpp"

namespace orvik::codegen::mid {

std::ostream& operator<<(std::ostream& os, AccumulationPrecision precision) {
  switch (precision) {
    case AccumulationPrecision::F16: return os << "F16";
    case AccumulationPrecision::F32: return os << "F32";
  }
  // Reached only for a value outside the enumerators, which is printed with its underlying number
  // so it still shows; the other printers below end the same way.
  return os << "AccumulationPrecision(" << static_cast<int>(precision) << ')';
}

std::ostream& operator<<(std::ostream& os, GemmKernelMode mode) {
  switch (mode) {
    case GemmKernelMode::Initialize: return os << "Initialize";
    case GemmKernelMode::Accumulate: return os << "Accumulate";
  }
  return os << "GemmKernelMode(" << static_cast<int>(mode) << ')';
}

std::ostream& operator<<(std::ostream& os, GemmWeightLoad load) {
  switch (load) {
    case GemmWeightLoad::Standard: return os << "Standard";
    case GemmWeightLoad::Interleaved: return os << "Interleaved";
  }
  return os << "GemmWeightLoad(" << static_cast<int>(load) << ')';
}

std::ostream& operator<<(std::ostream& os, PointwiseInputMapping mapping) {
  switch (mapping) {
    case PointwiseInputMapping::BroadcastToOutput: return os << "BroadcastToOutput";
    case PointwiseInputMapping::TileLocal: return os << "TileLocal";
  }
  return os << "PointwiseInputMapping(" << static_cast<int>(mapping) << ')';
}

std::ostream& operator<<(std::ostream& os, ConversionDispatch dispatch) {
  switch (dispatch) {
    case ConversionDispatch::Local: return os << "Local";
    case ConversionDispatch::Intersections: return os << "Intersections";
  }
  return os << "ConversionDispatch(" << static_cast<int>(dispatch) << ')';
}

std::ostream& operator<<(std::ostream& os, EmptyOutputShardPolicy policy) {
  switch (policy) {
    case EmptyOutputShardPolicy::Skip: return os << "Skip";
    case EmptyOutputShardPolicy::Reject: return os << "Reject";
  }
  return os << "EmptyOutputShardPolicy(" << static_cast<int>(policy) << ')';
}

std::ostream& operator<<(std::ostream& os, AmpWeightLayout layout) {
  switch (layout) {
    case AmpWeightLayout::Resident: return os << "Resident";
    case AmpWeightLayout::Streamed: return os << "Streamed";
    case AmpWeightLayout::InterleavedK64: return os << "InterleavedK64";
  }
  return os << "AmpWeightLayout(" << static_cast<int>(layout) << ')';
}

// check_plan consults this: under Reject, an output layout that leaves some shard empty fails the
// plan with EmptyOutputShard, while Skip lets it pass.
EmptyOutputShardPolicy OperatorDispatch::empty_output_shard_policy() const noexcept {
  return is<BlockedGemm>() ? EmptyOutputShardPolicy::Reject : EmptyOutputShardPolicy::Skip;
}

bool OperatorDispatch::requires_preplaced_distributed_inputs(
    const OperatorRequirements& requirements) const {
  // Pointwise dispatches never need preplaced inputs; for a blocked GEMM any input with more than
  // one replica does.
  if (!is<BlockedGemm>()) return false;
  for (const OperandRequirement& input : requirements.inputs) {
    if (input.format.layout.tiling.replicas > 1) return true;
  }
  // With fewer than two inputs there is no right operand to inspect. Example: a right operand
  // whose second axis from the end is split into 4 partitions answers true even when no input is
  // replicated.
  if (requirements.inputs.size() < 2) return false;
  // A right operand split along its inner axis is streamed.
  for (const AxisTiling& axis : requirements.inputs[1].format.layout.tiling.axes) {
    if (axis.axis == TensorAxis(TensorAxis::FromEnd{2}) && axis.partitions > 1) return true;
  }
  return false;
}

}  // namespace orvik::codegen::mid
