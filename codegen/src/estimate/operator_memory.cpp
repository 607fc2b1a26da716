#include "orvik/codegen/estimate/operator_memory.hpp"

#include "orvik/codegen/estimate/gemm.hpp"
#include "orvik/codegen/estimate/shard.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::codegen::estimate {

MemoryUsage tensor_memory(const mid::TensorType& tensor) {
  MemoryUsage usage;
  usage.add_class(tensor.format.layout.memory_class, maximum_shard_bytes(tensor));
  return usage;
}

MemoryEstimate operator_memory_estimate(const mid::OperatorDispatch& dispatch,
                                        std::span<const mid::TensorType> inputs,
                                        const mid::TensorType& output) {
  MemoryUsage live = tensor_memory(output);
  for (const mid::TensorType& input : inputs) live = live.saturating_add(tensor_memory(input));

  MemoryUsage temporary;
  const auto* blocked = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
  if (blocked != nullptr && inputs.size() >= 2 &&
      inputs[1].format.precision.is<mid::Precision::F16>() &&
      gemm_requires_staging(dispatch, inputs[1], output)) {
    // One F16 panel of inner_block x output_column_block elements.
    temporary.interleaved = sat_mul(sat_mul(blocked->inner_block, blocked->output_column_block),
                                    inputs[1].format.precision.bytes());
  }
  return {live, temporary, live.saturating_add(temporary)};
}

MemoryEstimate conversion_memory_estimate(const mid::TensorType& input,
                                          const mid::TensorType& output) {
  const MemoryUsage live = tensor_memory(input).saturating_add(tensor_memory(output));
  return {live, {}, live};
}

}  // namespace orvik::codegen::estimate
