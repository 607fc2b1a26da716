#pragma once
// Throughput constants of the IPU21 cycle model.

#include <cstdint>

#include "orvik/codegen/mid/tensor_type.hpp"

namespace orvik::codegen::cost {

struct Ipu21Throughput {
  // Bytes a tile receives per cycle over the exchange when rearranging; also
  // the base rate of GEMM operand exchange.
  std::uint64_t exchange_bytes_per_cycle;
  // GEMM weight bytes a tile feeds to the multiply unit per cycle from
  // standard memory.
  std::uint64_t weight_bytes_per_cycle;
  // The same from interleaved memory, resident or staged there.
  std::uint64_t fast_weight_bytes_per_cycle;
  // On-tile copying: casting, rearranging, packing staged weights.
  std::uint64_t local_bytes_per_cycle;
  // Fixed overhead of one GEMM kernel call.
  std::uint64_t kernel_call_cycles;
};

inline constexpr Ipu21Throughput IPU21_THROUGHPUT{8, 8, 16, 8, 48};

// Added to an operator whose peak memory does not fit one tile, so that any
// fitting plan is preferred.
inline constexpr std::uint64_t IPU21_CAPACITY_PENALTY_CYCLES = (std::uint64_t{1} << 61) - 1;

// Floating-point operations per cycle of one tile's multiply unit, a
// multiply-accumulate counting as two.
[[nodiscard]] inline std::uint64_t flops_per_cycle(const mid::Precision& multiply) noexcept {
  if (multiply.is<mid::Precision::F8F143>()) return 256;
  if (multiply.is<mid::Precision::F16>()) return 128;
  return 32;
}

}  // namespace orvik::codegen::cost
