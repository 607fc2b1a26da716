#pragma once
// Per-tile memory an operator or a conversion needs while it runs.

#include <span>

#include "orvik/codegen/estimate/memory.hpp"
#include "orvik/codegen/mid/operator.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"

namespace orvik::codegen::estimate {

// The largest shard of the tensor, in its memory class.
[[nodiscard]] MemoryUsage tensor_memory(const mid::TensorType& tensor);

// Live: the output and every input. Temporary: the interleaved staging panel
// of an F16 blocked GEMM whose weights need staging.
[[nodiscard]] MemoryEstimate operator_memory_estimate(const mid::OperatorDispatch& dispatch,
                                                      std::span<const mid::TensorType> inputs,
                                                      const mid::TensorType& output);

// Both formats live at once, no scratch.
[[nodiscard]] MemoryEstimate conversion_memory_estimate(const mid::TensorType& input,
                                                        const mid::TensorType& output);

}  // namespace orvik::codegen::estimate
