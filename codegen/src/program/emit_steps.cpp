// Step code: exchange-row calls, kernel calls and structured repeat loops.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "emitter.hpp"
#include "orvik/codegen/program/registers.hpp"
#include "orvik/exchange/encoding.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::detail {
namespace {

namespace ex = ::orvik::exchange;

// Stack words are 4 bytes; frames keep the stack pointer 8-byte aligned.
constexpr std::uint32_t STACK_WORD_BYTES = 4;
constexpr std::uint32_t STACK_FRAME_ALIGNMENT = 8;

// Fails with message when value does not fit in a byte, as register numbers and counts must.
[[nodiscard]] std::expected<std::uint8_t, CodegenError> narrow_u8(std::size_t value,
                                                                  std::string_view message) {
  if (value > std::numeric_limits<std::uint8_t>::max()) return std::unexpected(invalid(message));
  return static_cast<std::uint8_t>(value);
}

// The frame word holding repeat pointer `index`; word 0 is the count.
[[nodiscard]] std::expected<std::uint16_t, CodegenError> pointer_slot(std::size_t index) {
  // Slot index+1 must fit in 16 bits, so the largest accepted index is 65534.
  if (index >= std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(invalid("too many repeat pointers"));
  }
  return static_cast<std::uint16_t>(index + 1);
}

// The bytes of a repeat frame: the count and every pointer, rounded up to
// the stack alignment, small enough to negate.
[[nodiscard]] std::expected<std::int32_t, CodegenError> repeat_frame_bytes(
    std::size_t pointer_count) {
  // For example, 2 pointers need 3 words, or 12 bytes, rounded up to 16; the result must not
  // exceed the int32 maximum so that -frame_bytes can be represented.
  const auto pointers = checked_u32(pointer_count);
  const auto words = pointers ? checked_add_u32(*pointers, 1) : std::nullopt;
  if (!words) return std::unexpected(invalid("repeat frame size overflow"));
  const auto bytes = checked_mul_u32(*words, STACK_WORD_BYTES);
  const auto aligned = bytes ? checked_align_up_u32(*bytes, STACK_FRAME_ALIGNMENT) : std::nullopt;
  if (!aligned || *aligned > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(invalid("repeat frame is too large"));
  }
  return static_cast<std::int32_t>(*aligned);
}

}  // namespace

std::expected<void, CodegenError> Emitter::steps(const std::vector<TileStep>& steps,
                                                 PointerCount pointers) {
  // Steps are emitted in order, and the first failure stops emission.
  for (const auto& s : steps) {
    ORVIK_CHECK(step(s, pointers));
  }
  return {};
}

std::expected<void, CodegenError> Emitter::step(const TileStep& step, PointerCount pointers) {
  // Every alternative's step carries a profile, so visit reads it without knowing the kind; the
  // samples bracket the whole step, including a repeat's full loop.
  const StepProfile& profile = std::visit(
      [](const auto& alternative) -> const StepProfile& { return alternative.step.profile; },
      step.variant);
  if (profile.before) {
    ORVIK_CHECK(cycle_sample(*profile.before));
  }
  if (const auto* exchange_step = step.get_if<TileStep::Exchange>()) {
    ORVIK_CHECK(exchange(exchange_step->step));
  } else if (const auto* compute_step = step.get_if<TileStep::Compute>()) {
    ORVIK_CHECK(compute(compute_step->step, pointers));
  } else if (const auto* repeat_step = step.get_if<TileStep::Repeat>()) {
    ORVIK_CHECK(repeat(repeat_step->step));
  }
  if (profile.after) {
    ORVIK_CHECK(cycle_sample(*profile.after));
  }
  return {};
}

std::expected<void, CodegenError> Emitter::exchange(const ExchangeStep& step) {
  // The row entry instruction comes before the barrier and the row call; each emitted row is
  // recorded with its call address for the generated program.
  ORVIK_CHECK(code_.instruction(ex::EXCHANGE_ROW_ENTRY));
  if (step.is_active()) {
    ORVIK_ASSERT(worker_barrier.has_value() && "active exchange has barrier");
    ORVIK_CHECK(code_.call(*worker_barrier, BARRIER_RETURN_REGISTER));
  }
  ORVIK_CHECK(code_.call(step.address, CALL_RETURN_REGISTER));
  rows_.push_back(PlacedExchangeRow{step.address, step.row.to_vector()});
  return {};
}

std::expected<void, CodegenError> Emitter::compute(const ComputeStep& step, PointerCount pointers) {
  // The output address goes in OUTPUT_REGISTER, input i in FIRST_OPERAND_REGISTER plus i, and
  // argument i right after the last input; with two inputs, argument 0 goes in
  // FIRST_OPERAND_REGISTER plus 2. Each register number is checked to fit in a byte.
  ORVIK_TRY(input_count, narrow_u8(step.input_addresses.size(), "kernel input count exceeds u8"));
  ORVIK_TRY(argument_base, narrow_u8(std::size_t{FIRST_OPERAND_REGISTER} + input_count,
                                     "kernel input register overflow"));
  ORVIK_CHECK(load_address(OUTPUT_REGISTER, step.output_address, pointers));
  for (std::size_t i = 0; i < step.input_addresses.size(); ++i) {
    ORVIK_TRY(index, narrow_u8(i, "kernel input count exceeds u8"));
    ORVIK_CHECK(load_address(static_cast<std::uint8_t>(FIRST_OPERAND_REGISTER + index),
                             step.input_addresses[i], pointers));
  }
  for (std::size_t i = 0; i < step.arguments.size(); ++i) {
    ORVIK_TRY(index, narrow_u8(i, "kernel argument count exceeds u8"));
    ORVIK_TRY(reg, narrow_u8(std::size_t{argument_base} + index, "kernel input register overflow"));
    ORVIK_CHECK(code_.setzi(reg, step.arguments[i]));
  }
  // The kernel symbol is looked up only after the operands are loaded, so an operand error is
  // reported before a missing symbol.
  const auto kernel = symbols_.find(step.symbol);
  if (kernel == symbols_.end()) {
    return std::unexpected(invalid("tile " + std::to_string(tile_) +
                                   " references missing kernel symbol " + step.symbol));
  }
  return code_.call(kernel->second, CALL_RETURN_REGISTER);
}

std::expected<void, CodegenError> Emitter::load_address(std::uint8_t reg,
                                                        const TileAddress& address,
                                                        PointerCount pointers) {
  if (const auto* absolute = address.get_if<TileAddress::Absolute>()) {
    return code_.setzi(reg, absolute->address);
  }
  const auto& pointer = std::get<TileAddress::RepeatPointer>(address.variant);
  // A repeat pointer is valid only inside a repeat body and refers to the innermost enclosing
  // repeat, whose frame sits at the current stack pointer.
  if (!pointers) return std::unexpected(invalid("repeat pointer used outside repeat body"));
  if (pointer.index >= *pointers) {
    return std::unexpected(invalid("repeat pointer index is out of range"));
  }
  ORVIK_TRY(slot, pointer_slot(pointer.index));
  // The slot holds the pointer's value for the current iteration, and the step's offset is added
  // on top.
  ORVIK_CHECK(code_.ld32(reg, STACK_POINTER_REGISTER, STACK_DELTA_REGISTER, slot));
  return code_.add_unsigned(reg, pointer.offset);
}

// The body is emitted once and loops on a counter in the repeat's stack
// frame, so the code size does not depend on the iteration count.
std::expected<void, CodegenError> Emitter::repeat(const RepeatStep& step) {
  const auto& pointers = step.iterated_pointers;
  // In the frame, word 0 is the remaining count and word i+1 is pointer i.
  ORVIK_TRY(frame_bytes, repeat_frame_bytes(pointers.size()));
  ORVIK_CHECK(code_.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER, -frame_bytes));
  ORVIK_CHECK(code_.setzi(SCRATCH_REGISTER, step.count));
  ORVIK_CHECK(code_.st32(SCRATCH_REGISTER, STACK_POINTER_REGISTER, STACK_DELTA_REGISTER, 0));
  for (std::size_t i = 0; i < pointers.size(); ++i) {
    ORVIK_TRY(slot, pointer_slot(i));
    ORVIK_CHECK(code_.setzi(SCRATCH_REGISTER, pointers[i].initial_address));
    ORVIK_CHECK(code_.st32(SCRATCH_REGISTER, STACK_POINTER_REGISTER, STACK_DELTA_REGISTER, slot));
  }
  // The frame is pushed before the loop head, so the stack pointer is the same on every iteration;
  // nested repeats inside the body push and pop their own frames.
  ORVIK_TRY(loop_start, here());
  ORVIK_CHECK(steps(step.body, pointers.size()));
  // Pointers advance by their strides after the body, so iteration k sees the initial address plus
  // k strides.
  for (std::size_t i = 0; i < pointers.size(); ++i) {
    ORVIK_TRY(slot, pointer_slot(i));
    ORVIK_CHECK(code_.ld32(SCRATCH_REGISTER, STACK_POINTER_REGISTER, STACK_DELTA_REGISTER, slot));
    ORVIK_CHECK(code_.add_unsigned(SCRATCH_REGISTER, pointers[i].stride_bytes));
    ORVIK_CHECK(code_.st32(SCRATCH_REGISTER, STACK_POINTER_REGISTER, STACK_DELTA_REGISTER, slot));
  }
  ORVIK_CHECK(count_down(loop_start));
  // Pops the frame so the stack pointer is back where it was before the repeat.
  return code_.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER, frame_bytes);
}

std::expected<void, CodegenError> Emitter::count_down(std::uint32_t loop_start) {
  // Word 0 of the current frame is decremented, and the loop exits once it reaches zero, so a
  // count of 2 runs the body twice: 2 becomes 1 and jumps back, then 1 becomes 0 and exits.
  ORVIK_CHECK(code_.ld32(SCRATCH_REGISTER, STACK_POINTER_REGISTER, STACK_DELTA_REGISTER, 0));
  ORVIK_CHECK(code_.add_immediate(SCRATCH_REGISTER, SCRATCH_REGISTER, -1));
  ORVIK_CHECK(code_.st32(SCRATCH_REGISTER, STACK_POINTER_REGISTER, STACK_DELTA_REGISTER, 0));
  // The exit branch is patched once the address after the loop is known.
  const std::size_t exit_branch = code_.words.size();
  // The placeholder target 0 is overwritten below, which requires brz to emit exactly one word at
  // exit_branch.
  ORVIK_CHECK(code_.brz(SCRATCH_REGISTER, 0));
  ORVIK_CHECK(code_.jump(loop_start));
  // done is the address after the backward jump, where execution continues once the loop ends.
  ORVIK_TRY(done, here());
  ORVIK_TRY(exit_word, ex::encode_brz_m_immediate(SCRATCH_REGISTER, done));
  code_.words[exit_branch] = exit_word;
  return {};
}

}  // namespace orvik::codegen::detail
