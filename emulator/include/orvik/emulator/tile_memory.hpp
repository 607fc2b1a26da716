#pragma once
// The memory of one tile, from the start of the code region to the end of
// data memory, byte addressed and little-endian. Pages are only touched
// when written, so a full card of untouched tiles costs little.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "orvik/codegen/place/memory_map.hpp"

namespace orvik::emulator {

// Where tile memory starts (the exchange-code window and the code live
// above it) and ends (the top of data memory).
inline constexpr std::uint32_t TILE_MEMORY_START = 0x4C000;
inline constexpr std::uint32_t TILE_MEMORY_END = codegen::place::IPU21_INTERLEAVED_REGION_LIMIT;

class TileMemory {
 public:
  TileMemory();

  // Whether [address, address + bytes) lies inside the tile's memory.
  [[nodiscard]] static bool contains(std::uint32_t address, std::uint64_t bytes) noexcept {
    return address >= TILE_MEMORY_START && address <= TILE_MEMORY_END &&
           bytes <= std::uint64_t{TILE_MEMORY_END} - address;
  }

  // The bytes at [address, address + size); the range must be contained.
  [[nodiscard]] std::span<std::uint8_t> bytes(std::uint32_t address, std::uint32_t size) noexcept;
  [[nodiscard]] std::span<const std::uint8_t> bytes(std::uint32_t address,
                                                    std::uint32_t size) const noexcept;

  // The 32-bit word at a contained address.
  [[nodiscard]] std::uint32_t word(std::uint32_t address) const noexcept;
  void set_word(std::uint32_t address, std::uint32_t value) noexcept;

 private:
  struct Free {
    void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
  };
  std::unique_ptr<std::uint8_t, Free> bytes_;
};

}  // namespace orvik::emulator
