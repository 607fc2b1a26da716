/*
 * Generates one tile's machine code and exchange rows for running the tile program. emit lays out,
 * in order: the host initialize phases once, an optional invocation counter frame, and then, for
 * each invocation, the host input phases, exchange setup, profiling samples around the steps and
 * the host output phases. While the counter is nonzero it loops back with Emitter::count_down, and
 * it ends with a jump to the runtime's completion routine. runtime_symbol resolves named runtime
 * entry points and fails on absent names.
 */
#include "orvik/codegen/program/emit.hpp"

#include <algorithm>
#include <string>

#include "emitter.hpp"
#include "orvik/codegen/program/registers.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen {
namespace detail {

std::expected<std::uint32_t, CodegenError> runtime_symbol(const SymbolTable& symbols,
                                                          std::string_view name) {
  const auto found = symbols.find(name);
  if (found == symbols.end()) {
    return std::unexpected(invalid("missing runtime symbol " + std::string(name)));
  }
  return found->second;
}

// Passes the sample address in OUTPUT_REGISTER to the runtime cycle sampler.
std::expected<void, CodegenError> Emitter::cycle_sample(std::uint32_t address) {
  ORVIK_TRY(sample, runtime_symbol(symbols_, "orvik_static_sample_cycle"));
  ORVIK_CHECK(code_.setzi(OUTPUT_REGISTER, address));
  return code_.call(sample, CALL_RETURN_REGISTER);
}

}  // namespace detail

namespace {

// The invocation frame holds the remaining invocation count in word 0.
constexpr std::int32_t INVOCATION_FRAME_BYTES = 8;
constexpr std::size_t WORDS_PER_STEP = 8;

// Prepares the tile for exchange rows; the special registers and values
// belong to the hardware.
[[nodiscard]] std::expected<void, CodegenError> exchange_setup(TileCode& code) {
  ORVIK_CHECK(code.put_special(167, STACK_DELTA_REGISTER));
  ORVIK_CHECK(code.put_special(164, STACK_DELTA_REGISTER));
  ORVIK_CHECK(code.setzi(EXCHANGE_SETUP_REGISTER, 1));
  return code.put_special(166, EXCHANGE_SETUP_REGISTER);
}

[[nodiscard]] std::vector<std::uint8_t> little_endian_bytes(
    const std::vector<std::uint32_t>& words) {
  // Word 0x11223344 becomes bytes 44 33 22 11, lowest byte first.
  std::vector<std::uint8_t> bytes(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
  }
  return bytes;
}

}  // namespace

std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program,
                                                   const SymbolTable& symbols,
                                                   const HostProgram& host,
                                                   const CodegenOptions& options) {
  if (options.invocations == 0) return std::unexpected(invalid("invocation count must be nonzero"));
  ORVIK_CHECK(validate(program));
  ORVIK_TRY(complete, detail::runtime_symbol(symbols, "orvik_static_complete"));

  detail::Emitter emitter(program.tile, symbols, options.code_address);
  TileCode& code = emitter.code();
  // A typical step takes a handful of words; growing from empty would copy
  // the code several times.
  code.words.reserve(WORDS_PER_STEP * program.steps.size() + 64);
  // A single invocation needs no counter frame and no loop.
  const bool looped = options.invocations > 1;
  ORVIK_CHECK(emitter.host_phases(host.initialize));
  if (looped) {
    // The counter lives in word 0 of a frame pushed here, which count_down reads relative to the
    // stack pointer; the repeat frames the steps push are popped again, so the stack pointer is
    // back at this frame when count_down runs.
    ORVIK_CHECK(code.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER,
                                   -INVOCATION_FRAME_BYTES));
    ORVIK_CHECK(code.setzi(SCRATCH_REGISTER, options.invocations));
    ORVIK_CHECK(code.st32(SCRATCH_REGISTER, STACK_POINTER_REGISTER, STACK_DELTA_REGISTER, 0));
  }
  // Everything from here to count_down repeats on each invocation; the initialize phases above run
  // only once.
  ORVIK_TRY(invocation_start, emitter.here());
  ORVIK_CHECK(emitter.host_phases(host.inputs));
  const bool exchanges = std::any_of(program.steps.begin(), program.steps.end(),
                                     [](const TileStep& step) { return step.is_active(); });
  if (exchanges) {
    ORVIK_CHECK(exchange_setup(code));
  }
  if (options.initial_profile_address) {
    ORVIK_CHECK(emitter.cycle_sample(*options.initial_profile_address));
  }
  if (exchanges) {
    // The barrier symbol is required only when some step is active, since Emitter::exchange calls
    // it only for active exchanges.
    ORVIK_TRY(barrier, detail::runtime_symbol(symbols, "orvik_static_worker_barrier"));
    emitter.worker_barrier = barrier;
  }
  // No repeat pointers are in scope at top level, so a step that uses one fails here.
  ORVIK_CHECK(emitter.steps(program.steps, std::nullopt));
  if (options.final_profile_address) {
    ORVIK_CHECK(emitter.cycle_sample(*options.final_profile_address));
  }
  ORVIK_CHECK(emitter.host_phases(host.outputs));
  if (looped) {
    ORVIK_CHECK(emitter.count_down(invocation_start));
    ORVIK_CHECK(
        code.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER, INVOCATION_FRAME_BYTES));
  }
  ORVIK_CHECK(code.jump(complete));
  return GeneratedProgram{little_endian_bytes(code.words), std::move(emitter.rows())};
}

}  // namespace orvik::codegen
