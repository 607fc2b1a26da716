#pragma once
// The buffer in which one tile's supervisor program is assembled. Every
// method appends words built by the checked encoders, so each operand is
// range-checked where it is emitted. A refused call appends nothing, also
// for the methods that expand into several words.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "orvik/codegen/program/error.hpp"

namespace orvik::codegen {

// The byte address that follows `word_count` words of code loaded at
// `base`.
[[nodiscard]] std::expected<std::uint32_t, CodegenError> code_address_after(std::uint32_t base,
                                                                            std::size_t word_count);

struct TileCode {
  // Word i is loaded at byte address base + 4 * i.
  std::vector<std::uint32_t> words;

  // The byte address of the next word once the code is loaded at `base`.
  [[nodiscard]] std::expected<std::uint32_t, CodegenError> address(std::uint32_t base) const;

  // Loads a 32-bit constant: one word when it fits the 20-bit immediate,
  // otherwise three (upper 20 bits, shift left by 12, add the low 12 bits).
  [[nodiscard]] std::expected<void, CodegenError> setzi(std::uint8_t reg, std::uint32_t immediate);
  [[nodiscard]] std::expected<void, CodegenError> instruction(std::uint32_t word);
  // Loads the 32-bit word at word offset `offset` from the address in
  // `base`; `delta` names the access's delta register (register 15 for
  // every stack access).
  [[nodiscard]] std::expected<void, CodegenError> ld32(std::uint8_t destination, std::uint8_t base,
                                                       std::uint8_t delta, std::uint16_t offset);
  [[nodiscard]] std::expected<void, CodegenError> st32(std::uint8_t source, std::uint8_t base,
                                                       std::uint8_t delta, std::uint16_t offset);
  [[nodiscard]] std::expected<void, CodegenError> add_immediate(std::uint8_t destination,
                                                                std::uint8_t source,
                                                                std::int32_t immediate);
  // Adds an unsigned value to a register in steps of at most 0x7FFF; a value
  // of 0 appends nothing.
  [[nodiscard]] std::expected<void, CodegenError> add_unsigned(std::uint8_t reg,
                                                               std::uint32_t immediate);
  [[nodiscard]] std::expected<void, CodegenError> put_special(std::uint8_t special,
                                                              std::uint8_t reg);
  [[nodiscard]] std::expected<void, CodegenError> call(std::uint32_t target,
                                                       std::uint8_t return_register);
  [[nodiscard]] std::expected<void, CodegenError> brz(std::uint8_t reg, std::uint32_t target);
  // Branches through register 0, which it clobbers; any 32-bit target is
  // reachable.
  [[nodiscard]] std::expected<void, CodegenError> jump(std::uint32_t target);

  friend bool operator==(const TileCode&, const TileCode&) = default;
};

}  // namespace orvik::codegen
