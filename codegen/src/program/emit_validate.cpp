/*
 * Checks a tile program before emission by walking its steps recursively and returning the first
 * failure found. Exchange steps need a word-aligned address and a row shaped like an executable
 * program. Compute steps need a symbol, at least one input and at most seven input and argument
 * operands together, and may address only repeat pointers that exist. Repeats need a nonzero count
 * and no enclosing repeat. The pointer count passed down is empty at the top level and becomes the
 * repeat's own pointer count inside its body.
 */
#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "emitter.hpp"
#include "orvik/codegen/program/emit.hpp"
#include "orvik/exchange/encoding.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen {
namespace {

namespace ex = ::orvik::exchange;

// Inputs and scalar arguments share registers 3 to 9.
constexpr std::size_t OPERAND_REGISTER_COUNT = 7;

using detail::PointerCount;

// A row qualifies when it has at least three words, starts with either the inactive marker or the
// row entry word, and contains a return word somewhere.
[[nodiscard]] bool is_executable_row(std::span<const std::uint32_t> row) {
  if (row.size() < 3) return false;
  // Inactive rows pass this shape check just like entry rows; both still need the return word.
  if (row.front() != ex::SANS_INACTIVE_INSTRUCTION && row.front() != ex::EXCHANGE_ROW_ENTRY) {
    return false;
  }
  return std::find(row.begin(), row.end(), ex::EXCHANGE_ROW_RETURN) != row.end();
}

[[nodiscard]] std::expected<void, CodegenError> validate_address(const TileAddress& address,
                                                                 PointerCount pointers) {
  const auto* pointer = address.get_if<TileAddress::RepeatPointer>();
  if (pointer == nullptr) return {};
  // An empty count means there is no enclosing repeat, so any repeat-pointer address is rejected
  // there; inside a repeat with 2 pointers, indices 0 and 1 pass and 2 fails.
  if (!pointers || pointer->index >= *pointers) {
    return std::unexpected(invalid("compute address refers to an unavailable repeat pointer"));
  }
  return {};
}

[[nodiscard]] std::expected<void, CodegenError> validate_exchange(const ExchangeStep& step) {
  // Addresses are in bytes and must be multiples of 4: 0x104 passes, 0x106 fails.
  if (step.address % 4 != 0) {
    return std::unexpected(invalid("exchange row address is not word aligned"));
  }
  if (!is_executable_row(step.row.words())) {
    return std::unexpected(invalid("exchange row is not an executable supervisor program"));
  }
  return {};
}

[[nodiscard]] std::expected<void, CodegenError> validate_compute(const ComputeStep& step,
                                                                 PointerCount pointers) {
  if (step.symbol.empty()) return std::unexpected(invalid("compute symbol is empty"));
  const std::size_t values = step.input_addresses.size() + step.arguments.size();
  // Inputs and arguments share the seven operand registers, so 3 inputs with 4 arguments pass
  // while 3 with 5 fail; a kernel with arguments but no input is rejected too.
  if (step.input_addresses.empty() || values > OPERAND_REGISTER_COUNT) {
    return std::unexpected(invalid("kernel " + step.symbol + " needs " + std::to_string(values) +
                                   " input/argument registers; 1..=" +
                                   std::to_string(OPERAND_REGISTER_COUNT) + " are supported"));
  }
  // The output address is checked first, then each input in order.
  ORVIK_CHECK(validate_address(step.output_address, pointers));
  for (const auto& input : step.input_addresses) {
    ORVIK_CHECK(validate_address(input, pointers));
  }
  return {};
}

// Declared ahead because repeat validation recurses into bodies through this function.
[[nodiscard]] std::expected<void, CodegenError> validate_steps(const std::vector<TileStep>& steps,
                                                               PointerCount pointers);

[[nodiscard]] std::expected<void, CodegenError> validate_repeat(const RepeatStep& step,
                                                                PointerCount pointers) {
  // Any count, even zero, marks an enclosing repeat, so a nested repeat is rejected whatever its
  // pointers.
  if (pointers) return std::unexpected(invalid("nested finalized repeats are not yet supported"));
  if (step.count == 0) return std::unexpected(invalid("repeat count must be nonzero"));
  // Compute addresses in the body are bounded by this repeat's own pointer count.
  return validate_steps(step.body, step.iterated_pointers.size());
}

std::expected<void, CodegenError> validate_steps(const std::vector<TileStep>& steps,
                                                 PointerCount pointers) {
  // A step matching none of the three kinds below is accepted without checks.
  for (const auto& step : steps) {
    if (const auto* exchange = step.get_if<TileStep::Exchange>()) {
      ORVIK_CHECK(validate_exchange(exchange->step));
    } else if (const auto* compute = step.get_if<TileStep::Compute>()) {
      ORVIK_CHECK(validate_compute(compute->step, pointers));
    } else if (const auto* repeat = step.get_if<TileStep::Repeat>()) {
      ORVIK_CHECK(validate_repeat(repeat->step, pointers));
    }
  }
  return {};
}

}  // namespace

// Top-level steps lie outside any repeat, hence no pointer count.
std::expected<void, CodegenError> validate(const TileProgram& program) {
  return validate_steps(program.steps, std::nullopt);
}

}  // namespace orvik::codegen
