/*
 * Builds a tile's code as a vector of instruction words, one encoder call per instruction, passing
 * encoder failures back as CodegenErrors. Constants below SETZI_LIMIT take a single setzi word;
 * larger ones are loaded in three words: the upper bits, a shift left by 12, and an add of the low
 * 12 bits. jump reuses that load into the scratch register before an indirect branch. Word counts
 * become byte addresses at four bytes per word, with each step of that arithmetic
 * overflow-checked.
 */
#include "orvik/codegen/program/tile_code.hpp"

#include <algorithm>
#include <array>

#include "orvik/codegen/program/registers.hpp"
#include "orvik/exchange/encoding.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen {
namespace {

namespace ex = ::orvik::exchange;

// The largest value one add immediate adds.
constexpr std::uint32_t ADD_STEP = 0x7FFF;
// Constants from this value on need the three-word sequence.
constexpr std::uint32_t SETZI_LIMIT = 0x100000;

// The words that load `immediate` into `reg`, and how many there are.
struct ConstantLoad {
  // Sized for the longest sequence; only the first `size` words are meaningful.
  std::array<std::uint32_t, 3> words{};
  std::size_t size = 0;
};

[[nodiscard]] std::expected<ConstantLoad, CodegenError> load_constant(std::uint8_t reg,
                                                                      std::uint32_t immediate) {
  // 0x12345 fits one word; 0x123456 becomes setzi 0x123, shift left 12, add 0x456.
  if (immediate < SETZI_LIMIT) {
    ORVIK_TRY(word, ex::encode_setzi_m(reg, immediate));
    return ConstantLoad{{word}, 1};
  }
  // A 32-bit value shifted right by 12 is at most 0xFFFFF, so the upper part always stays below
  // SETZI_LIMIT.
  ORVIK_TRY(upper, ex::encode_setzi_m(reg, immediate >> 12));
  ORVIK_TRY(shift, ex::encode_shl_m_immediate(reg, reg, 12));
  ORVIK_TRY(low,
            ex::encode_add_m_immediate(reg, reg, static_cast<std::int32_t>(immediate & 0xFFF)));
  return ConstantLoad{{upper, shift, low}, 3};
}

}  // namespace

std::expected<std::uint32_t, CodegenError> code_address_after(std::uint32_t base,
                                                              std::size_t word_count) {
  // Count, byte size and sum are checked separately so each overflow gets its own message; base
  // 0x1000 with 3 words gives 0x100C.
  const auto count = checked_u32(word_count);
  if (!count) return std::unexpected(invalid("generated code exceeds u32"));
  const auto bytes = checked_mul_u32(*count, 4);
  if (!bytes) return std::unexpected(invalid("generated code size overflow"));
  const auto address = checked_add_u32(base, *bytes);
  if (!address) return std::unexpected(invalid("generated code address overflow"));
  return *address;
}

std::expected<std::uint32_t, CodegenError> TileCode::address(std::uint32_t base) const {
  return code_address_after(base, words.size());
}

std::expected<void, CodegenError> TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
  ORVIK_TRY(load, load_constant(reg, immediate));
  // Only the used prefix of the fixed array is appended, and only after the whole load encoded, so
  // a failure leaves the code unchanged.
  words.insert(words.end(), load.words.begin(), load.words.begin() + load.size);
  return {};
}

// Appends an already encoded word; it never fails.
std::expected<void, CodegenError> TileCode::instruction(std::uint32_t word) {
  words.push_back(word);
  return {};
}

std::expected<void, CodegenError> TileCode::ld32(std::uint8_t destination, std::uint8_t base,
                                                 std::uint8_t delta, std::uint16_t offset) {
  ORVIK_TRY(word, ex::encode_ld32_m_immediate(destination, base, delta, offset));
  words.push_back(word);
  return {};
}

std::expected<void, CodegenError> TileCode::st32(std::uint8_t source, std::uint8_t base,
                                                 std::uint8_t delta, std::uint16_t offset) {
  ORVIK_TRY(word, ex::encode_st32_m_immediate(source, base, delta, offset));
  words.push_back(word);
  return {};
}

std::expected<void, CodegenError> TileCode::add_immediate(std::uint8_t destination,
                                                          std::uint8_t source,
                                                          std::int32_t immediate) {
  ORVIK_TRY(word, ex::encode_add_m_immediate(destination, source, immediate));
  words.push_back(word);
  return {};
}

std::expected<void, CodegenError> TileCode::add_unsigned(std::uint8_t reg,
                                                         std::uint32_t immediate) {
  // Adding zero emits no words.
  if (immediate == 0) return {};
  // Every step encodes alike except the last; checking the first encodes
  // the register check for all of them.
  ORVIK_TRY(full_step, ex::encode_add_m_immediate(reg, reg, static_cast<std::int32_t>(ADD_STEP)));
  // For 70000: 2 full steps of 32767 and a rest of 4466, so three add words.
  const std::uint32_t full_steps = immediate / ADD_STEP;
  const std::uint32_t rest = immediate % ADD_STEP;
  words.reserve(words.size() + full_steps + (rest != 0 ? 1 : 0));
  words.insert(words.end(), full_steps, full_step);
  if (rest != 0) {
    // The rest is smaller than ADD_STEP and the register was already accepted above, so this
    // encoding is asserted rather than propagated.
    const auto last = ex::encode_add_m_immediate(reg, reg, static_cast<std::int32_t>(rest));
    ORVIK_ASSERT(last.has_value());
    words.push_back(*last);
  }
  return {};
}

std::expected<void, CodegenError> TileCode::put_special(std::uint8_t special, std::uint8_t reg) {
  ORVIK_TRY(word, ex::encode_put_special_m(special, reg));
  words.push_back(word);
  return {};
}

std::expected<void, CodegenError> TileCode::call(std::uint32_t target,
                                                 std::uint8_t return_register) {
  ORVIK_TRY(word, ex::encode_call_m_immediate(return_register, target));
  words.push_back(word);
  return {};
}

std::expected<void, CodegenError> TileCode::brz(std::uint8_t reg, std::uint32_t target) {
  ORVIK_TRY(word, ex::encode_brz_m_immediate(reg, target));
  words.push_back(word);
  return {};
}

std::expected<void, CodegenError> TileCode::jump(std::uint32_t target) {
  // Clobbers SCRATCH_REGISTER, loading the target in one or three words before branching through
  // it.
  ORVIK_TRY(load, load_constant(SCRATCH_REGISTER, target));
  ORVIK_TRY(branch, ex::encode_br_m(SCRATCH_REGISTER));
  // Nothing is appended until both encodings have succeeded.
  words.insert(words.end(), load.words.begin(), load.words.begin() + load.size);
  words.push_back(branch);
  return {};
}

}  // namespace orvik::codegen
