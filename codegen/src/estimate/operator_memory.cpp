/*
 * Estimates the memory of one operation. Live memory is the largest shard of the output and of
 * each input, each charged to its tensor's memory class. Temporary memory is an interleaved
 * staging panel for a blocked GEMM whose F16 right operand needs staging, and peak adds the two.
 * OperandGeometries builds the operand geometries once per operation, and the staging check reuses
 * them. A conversion is charged its input and output, with no temporary.
 */
#include "orvik/codegen/estimate/operator_memory.hpp"

#include "estimate/tensor_geometry.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::codegen::estimate {
namespace detail {

MemoryEstimate operator_memory(const mid::OperatorDispatch& dispatch,
                               const OperandGeometries& operands) {
  const auto memory = [](const MaybeGeometry& geometry, const TensorType& tensor) {
    MemoryUsage usage;
    // A tensor whose geometry could not be built yields SATURATED bytes, which saturates that
    // class in live and peak.
    usage.add_class(tensor.format.layout.memory_class, shard_bytes(geometry, tensor));
    return usage;
  };
  MemoryUsage live = memory(operands.output_geometry, operands.output);
  for (std::size_t i = 0; i < operands.inputs.size(); ++i)
    live = live.saturating_add(memory(operands.input_geometries[i], operands.inputs[i]));

  MemoryUsage temporary;
  const auto* blocked = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
  if (blocked != nullptr && operands.inputs.size() >= 2) {
    const TensorType& right = operands.inputs[1];
    // With inner_block 64, output_column_block 32 and 2-byte F16 elements, the panel is 4096
    // interleaved bytes, whatever the right operand's own memory class.
    if (right.format.precision.is<mid::Precision::F16>() &&
        gemm_requires_staging(dispatch, right, operands.output, &operands.output_geometry)) {
      // One F16 panel of inner_block x output_column_block elements.
      temporary.interleaved = sat_mul(sat_mul(blocked->inner_block, blocked->output_column_block),
                                      right.format.precision.bytes());
    }
  }
  // Peak assumes the staging panel coexists with every operand.
  return {live, temporary, live.saturating_add(temporary)};
}

}  // namespace detail

MemoryUsage tensor_memory(const mid::TensorType& tensor) {
  MemoryUsage usage;
  usage.add_class(tensor.format.layout.memory_class, maximum_shard_bytes(tensor));
  return usage;
}

MemoryEstimate operator_memory_estimate(const mid::OperatorDispatch& dispatch,
                                        std::span<const mid::TensorType> inputs,
                                        const mid::TensorType& output) {
  return detail::operator_memory(dispatch, detail::OperandGeometries(inputs, output));
}

MemoryEstimate conversion_memory_estimate(const mid::TensorType& input,
                                          const mid::TensorType& output) {
  const MemoryUsage live = tensor_memory(input).saturating_add(tensor_memory(output));
  return {live, {}, live};
}

}  // namespace orvik::codegen::estimate
