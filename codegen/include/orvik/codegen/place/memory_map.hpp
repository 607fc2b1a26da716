#pragma once
// The data memory map of one IPU21 tile, as byte addresses within the tile.

#include <cstdint>

#include "orvik/codegen/mid/tensor_type.hpp"

namespace orvik::codegen::place {

// Lowest address available to data; everything below is reserved.
inline constexpr std::uint32_t IPU21_DATA_BASE = 0x586E0;
// Start of interleaved memory.
inline constexpr std::uint32_t IPU21_INTERLEAVED_MEMORY_BASE = 0x80000;
// End (exclusive) of interleaved memory and of tile data memory.
inline constexpr std::uint32_t IPU21_INTERLEAVED_REGION_LIMIT = 0xE8000;

inline constexpr std::uint32_t IPU21_STANDARD_ELEMENT_BYTES = 0x4000;
inline constexpr std::uint32_t IPU21_INTERLEAVED_ELEMENT_BYTES = 0x8000;

// The memory element size of a class; the interleaved footprint of a tile is
// also rounded up to whole interleaved elements.
[[nodiscard]] constexpr std::uint32_t memory_element_bytes(mid::MemoryClass memory_class) noexcept {
  return memory_class == mid::MemoryClass::Ipu21Interleaved ? IPU21_INTERLEAVED_ELEMENT_BYTES
                                                            : IPU21_STANDARD_ELEMENT_BYTES;
}

}  // namespace orvik::codegen::place
