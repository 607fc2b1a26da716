/*
 * Holds one tile's memory as one zeroed byte buffer spanning TILE_MEMORY_START to TILE_MEMORY_END,
 * addressed by tile address. Both bytes overloads assert the range with contains. word and
 * set_word read and write four bytes little-endian through bytes and do not check alignment.
 */
#include "orvik/emulator/tile_memory.hpp"

#include <cstring>
#include <new>

#include "orvik/support/assert.hpp"

namespace orvik::emulator {
namespace {

constexpr std::uint32_t SIZE = TILE_MEMORY_END - TILE_MEMORY_START;

}  // namespace

// calloc hands out zeroed pages lazily, which a value-initialised array
// would touch one by one.
TileMemory::TileMemory() : bytes_(static_cast<std::uint8_t*>(std::calloc(SIZE, 1))) {
  if (!bytes_) throw std::bad_alloc();
}

std::span<std::uint8_t> TileMemory::bytes(std::uint32_t address, std::uint32_t size) noexcept {
  ORVIK_ASSERT(contains(address, size));
  // Tile addresses are rebased so that TILE_MEMORY_START maps to the first byte of the buffer.
  return {bytes_.get() + (address - TILE_MEMORY_START), size};
}

std::span<const std::uint8_t> TileMemory::bytes(std::uint32_t address,
                                                std::uint32_t size) const noexcept {
  ORVIK_ASSERT(contains(address, size));
  return {bytes_.get() + (address - TILE_MEMORY_START), size};
}

std::uint32_t TileMemory::word(std::uint32_t address) const noexcept {
  const auto b = bytes(address, 4);
  // Little-endian: the bytes 01 02 03 04 read as 0x04030201.
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
         (std::uint32_t{b[3]} << 24);
}

void TileMemory::set_word(std::uint32_t address, std::uint32_t value) noexcept {
  const auto b = bytes(address, 4);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace orvik::emulator
