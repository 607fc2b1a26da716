#pragma once
// GEMM-specific estimates: operand bytes a tile must fetch from other tiles,
// the exchange rate it gets, and whether its weights need staging.

#include <cstdint>
#include <span>

#include "orvik/codegen/mid/operator.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"

namespace orvik::codegen::estimate {

// The most operand bytes one tile receives from other tiles to compute its
// part of the output; tile t of each operand sits on tile t of the output.
// SATURATED unless there are two inputs and every tensor has rank 2 or more.
[[nodiscard]] std::uint64_t gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs,
                                                       const mid::TensorType& output);

// Doubled when the right operand is split along its inner axis only.
[[nodiscard]] std::uint64_t gemm_exchange_bytes_per_cycle(std::span<const mid::TensorType> inputs);

// Whether the right operand must be copied into an interleaved staging panel
// before the kernel can use it.
[[nodiscard]] bool gemm_requires_staging(const mid::OperatorDispatch& dispatch,
                                         const mid::TensorType& right,
                                         const mid::TensorType& output);

}  // namespace orvik::codegen::estimate
