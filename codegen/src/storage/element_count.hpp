#pragma once
// The number of elements of a physical shape, shared by the byte-layout
// services.

#include <cstdint>
#include <optional>
#include <span>

namespace orvik::codegen::storage::detail {

// The product of the widths, or nothing past 64 bits.
[[nodiscard]] inline std::optional<std::uint64_t> element_count(
    std::span<const std::uint32_t> widths) {
  std::uint64_t count = 1;
  for (std::uint32_t width : widths) {
    if (__builtin_mul_overflow(count, std::uint64_t{width}, &count)) return std::nullopt;
  }
  return count;
}

}  // namespace orvik::codegen::storage::detail
