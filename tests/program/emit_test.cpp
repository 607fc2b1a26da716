/*
 * Tests emit, which turns a TileProgram and an optional HostProgram into tile code, and validate,
 * which rejects malformed programs with the same Invalid errors that emit returns. Each test
 * writes the expected instruction stream with Listing, which drives the TileCode builder. It then
 * compares that stream word by word with emit's bytes, which words_of decodes as little-endian
 * words. symbols() gives the runtime routines and the gemm kernel fixed addresses, and at_code
 * places the code at CODE so absolute branch targets in the listings line up with the emitted
 * ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "orvik/codegen/code.hpp"
#include "orvik/codegen/emit.hpp"
#include "orvik/codegen/program.hpp"
#include "orvik/exchange.hpp"

namespace orvik::codegen {
namespace {

using exchange::EXCHANGE_ROW_ENTRY;
using exchange::EXCHANGE_ROW_RETURN;
using exchange::SANS_INACTIVE_INSTRUCTION;
using Words = std::vector<std::uint32_t>;

// The listings call these addresses directly, so they must match the table returned by symbols().
constexpr std::uint32_t BARRIER = 0x50000;
constexpr std::uint32_t COMPLETE = 0x50004;
constexpr std::uint32_t HOST_RUN = 0x50008;
constexpr std::uint32_t REPEAT_CALL = 0x5000C;
constexpr std::uint32_t SAMPLE = 0x50010;
constexpr std::uint32_t GEMM = 0x50100;
constexpr std::uint32_t CODE = 0x52000;

SymbolTable symbols() {
  return {{"orvik_static_worker_barrier", BARRIER}, {"orvik_static_complete", COMPLETE},
          {"orvik_static_host_run", HOST_RUN},      {"orvik_static_repeat_call", REPEAT_CALL},
          {"orvik_static_sample_cycle", SAMPLE},    {"gemm", GEMM}};
}

// invocations is how many times the whole step list runs: 1 emits no loop, and 0 is refused.
CodegenOptions at_code(std::uint32_t invocations = 1) {
  CodegenOptions options;
  options.code_address = CODE;
  options.invocations = invocations;
  return options;
}

// INACTIVE_ROW starts with SANS_INACTIVE_INSTRUCTION and ACTIVE_ROW with EXCHANGE_ROW_ENTRY. The
// program model tests show that the first is not active and the second is.
const Words INACTIVE_ROW = {
    SANS_INACTIVE_INSTRUCTION, 0x41800001, EXCHANGE_ROW_RETURN, 0, 0, 0, 0, 0, 0};
const Words ACTIVE_ROW = {EXCHANGE_ROW_ENTRY, exchange::delay(3), EXCHANGE_ROW_RETURN};

ExchangeStep exchange_at(std::uint32_t address, Words row) { return {address, std::move(row), {}}; }

TileAddress absolute(std::uint32_t address) { return TileAddress::Absolute{address}; }
TileAddress pointer(std::uint16_t index, std::uint32_t offset) {
  return TileAddress::RepeatPointer{index, offset};
}

// By default the output is absolute 0x70000 and the two inputs are absolute 0x71000 and 0x72000,
// with no arguments.
ComputeStep gemm(std::vector<TileAddress> inputs = {absolute(0x71000), absolute(0x72000)},
                 std::vector<std::uint32_t> arguments = {},
                 TileAddress output = absolute(0x70000)) {
  return {"gemm", output, std::move(inputs), std::move(arguments), {}};
}

// Byte 4i holds bits 0 to 7 of word i, so bytes 00 20 05 00 give 0x52000. A length that is not a
// multiple of 4 fails the check and drops the trailing bytes.
Words words_of(const std::vector<std::uint8_t>& bytes) {
  EXPECT_EQ(bytes.size() % 4, 0u);
  Words words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) words[i] |= std::uint32_t{bytes[4 * i + b]} << (8 * b);
  }
  return words;
}

// On failure this records the error and returns an empty Words, so the caller's comparison fails
// instead of reading an error value.
Words emitted(const TileProgram& program, const HostProgram& host = {},
              const CodegenOptions& options = at_code()) {
  const auto generated = emit(program, symbols(), host, options);
  EXPECT_TRUE(generated) << generated.error();
  return generated ? words_of(generated->bytes) : Words{};
}

// The expected code, written with the instruction builder.
struct Listing {
  TileCode code;
  // Each builder returns *this so that expected code reads as one chain. ok turns any encoding
  // error into a test failure and keeps going.
  Listing& word(std::uint32_t w) { return code.words.push_back(w), *this; }
  Listing& setzi(std::uint8_t r, std::uint32_t v) { return ok(code.setzi(r, v)); }
  Listing& call(std::uint32_t target, std::uint8_t r) { return ok(code.call(target, r)); }
  // Both address slot words relative to register 11. The loop listings move register 11 down by 8
  // or 16 before storing into the slots and restore it at the end.
  Listing& ld32(std::uint8_t r, std::uint16_t slot) { return ok(code.ld32(r, 11, 15, slot)); }
  Listing& st32(std::uint8_t r, std::uint16_t slot) { return ok(code.st32(r, 11, 15, slot)); }
  Listing& add(std::uint8_t r, std::int32_t v) { return ok(code.add_immediate(r, r, v)); }
  Listing& add_unsigned(std::uint8_t r, std::uint32_t v) { return ok(code.add_unsigned(r, v)); }
  Listing& brz(std::uint32_t target) { return ok(code.brz(0, target)); }
  Listing& jump(std::uint32_t target) { return ok(code.jump(target)); }
  Listing& put(std::uint8_t special, std::uint8_t r) { return ok(code.put_special(special, r)); }
  // The address the next word will get, counted from CODE; used to write branch targets.
  std::uint32_t here() const { return *code.address(CODE); }
  Listing& ok(std::expected<void, CodegenError> appended) {
    EXPECT_TRUE(appended) << appended.error();
    return *this;
  }
};

TEST(Emit, InactiveExchangeAndKernelCall) {
  const TileProgram program{0, {exchange_at(0x60000, INACTIVE_ROW), gemm()}};
  const auto generated = emit(program, symbols(), {}, at_code());
  ASSERT_TRUE(generated) << generated.error();
  // Each exchange row is reported with its address so it can be placed separately from the code.
  EXPECT_EQ(generated->exchange_rows, (std::vector<PlacedExchangeRow>{{0x60000, INACTIVE_ROW}}));
  Listing expected;
  // The inactive row is entered by writing EXCHANGE_ROW_ENTRY and calling the row with register
  // 10. The gemm call then loads the output into register 2 and the inputs into 3 and 4.
  expected.word(EXCHANGE_ROW_ENTRY).call(0x60000, 10);
  expected.setzi(2, 0x70000).setzi(3, 0x71000).setzi(4, 0x72000).call(GEMM, 10);
  expected.jump(COMPLETE);
  EXPECT_EQ(words_of(generated->bytes), expected.code.words);
}

TEST(Emit, ArgumentsFollowTheInputs) {
  const TileProgram program{0, {gemm({absolute(0x71000)}, {5, 0x123456})}};
  Listing expected;
  // Arguments take the registers after the inputs: output in 2, the single input in 3, then 5 and
  // 0x123456 in 4 and 5.
  expected.setzi(2, 0x70000).setzi(3, 0x71000).setzi(4, 5).setzi(5, 0x123456).call(GEMM, 10);
  expected.jump(COMPLETE);
  EXPECT_EQ(emitted(program), expected.code.words);
}

TEST(Emit, ActiveExchangeSetsUpAndWaitsAtTheBarrier) {
  const TileProgram program{0, {exchange_at(0x60040, ACTIVE_ROW)}};
  Listing expected;
  // Unlike the inactive case, an active row needs special-register setup and a barrier call
  // through register 7 before the row is called.
  expected.put(167, 15).put(164, 15).setzi(8, 1).put(166, 8);
  expected.word(EXCHANGE_ROW_ENTRY).call(BARRIER, 7).call(0x60040, 10).jump(COMPLETE);
  EXPECT_EQ(emitted(program), expected.code.words);
}

TEST(Emit, ProfileSamplesSurroundStepsAndTheProgram) {
  ComputeStep step = gemm({absolute(0x71000)});
  step.profile = {0x9000, 0x9004};
  CodegenOptions options = at_code();
  options.initial_profile_address = 0x8000;
  options.final_profile_address = 0x8004;
  Listing expected;
  // The order is: initial sample, the step's before sample, the kernel, its after sample, and the
  // final sample. Each sample passes its address in register 2.
  expected.setzi(2, 0x8000).call(SAMPLE, 10);
  expected.setzi(2, 0x9000).call(SAMPLE, 10);
  expected.setzi(2, 0x70000).setzi(3, 0x71000).call(GEMM, 10);
  expected.setzi(2, 0x9004).call(SAMPLE, 10);
  expected.setzi(2, 0x8004).call(SAMPLE, 10);
  expected.jump(COMPLETE);
  EXPECT_EQ(emitted({0, {step}}, {}, options), expected.code.words);
}

TEST(Emit, InvocationLoop) {
  const TileProgram program{0, {gemm({absolute(0x71000)})}};
  Listing once;
  once.setzi(2, 0x70000).setzi(3, 0x71000).call(GEMM, 10).jump(COMPLETE);
  EXPECT_EQ(emitted(program, {}, at_code(1)), once.code.words);

  Listing looped;
  // With 3 invocations the count is stored in slot 0 and the body runs. The count is then
  // reloaded, decremented and stored again, and brz exits once it reaches zero, which happens
  // after the third pass.
  looped.add(11, -8).setzi(0, 3).st32(0, 0);
  const std::uint32_t start = looped.here();
  looped.setzi(2, 0x70000).setzi(3, 0x71000).call(GEMM, 10);
  looped.ld32(0, 0).add(0, -1).st32(0, 0);
  // The exit branch skips the jump back: 1 word of brz, 2 of jump.
  const std::uint32_t done = looped.here() + 12;
  looped.brz(done).jump(start);
  // This confirms that the branch and the jump took exactly the 12 bytes assumed for done.
  EXPECT_EQ(looped.here(), done);
  looped.add(11, 8).jump(COMPLETE);
  EXPECT_EQ(emitted(program, {}, at_code(3)), looped.code.words);

  // A zero invocation count is refused before any code is produced.
  EXPECT_EQ(emit(program, symbols(), {}, at_code(0)),
            std::unexpected(invalid("invocation count must be nonzero")));
}

TEST(Emit, HostPhasesAreGroupedIntoCalls) {
  // The entries are A, A and B active, then C and D inactive. The two A entries merge into one
  // HOST_RUN call with count 2 and the first table 0x9000, and B gets count 1 with 0x9200. C and D
  // become one REPEAT_CALL with count 2 starting at C. Host calls use register 9, not 10.
  constexpr std::uint32_t A = 0x54000, B = 0x54100, C = 0x54200, D = 0x54300;
  HostProgram host;
  host.initialize = {
      {A, true, 0x9000}, {A, true, 0x9100}, {B, true, 0x9200}, {C, false, {}}, {D, false, {}}};
  Listing expected;
  expected.setzi(2, 2).setzi(3, 0x9000).setzi(4, A).call(HOST_RUN, 9);
  expected.setzi(2, 1).setzi(3, 0x9200).setzi(4, B).call(HOST_RUN, 9);
  expected.setzi(2, 2).setzi(3, C).call(REPEAT_CALL, 9);
  expected.jump(COMPLETE);
  EXPECT_EQ(emitted({0, {}}, host), expected.code.words);
}

TEST(Emit, HostPhasesRunWhereTheirListSays) {
  // initialize runs once before the invocation loop. inputs and then outputs run inside the loop
  // on each of the 2 invocations.
  HostProgram host;
  host.initialize = {{0x54000, false, {}}};
  host.inputs = {{0x54100, false, {}}};
  host.outputs = {{0x54200, false, {}}};
  Listing expected;
  expected.setzi(2, 1).setzi(3, 0x54000).call(REPEAT_CALL, 9);
  expected.add(11, -8).setzi(0, 2).st32(0, 0);
  const std::uint32_t start = expected.here();
  expected.setzi(2, 1).setzi(3, 0x54100).call(REPEAT_CALL, 9);
  expected.setzi(2, 1).setzi(3, 0x54200).call(REPEAT_CALL, 9);
  expected.ld32(0, 0).add(0, -1).st32(0, 0);
  const std::uint32_t done = expected.here() + 12;
  expected.brz(done).jump(start).add(11, 8).jump(COMPLETE);
  EXPECT_EQ(emitted({0, {}}, host, at_code(2)), expected.code.words);
}

TEST(Emit, RepeatLoopsOverItsFrame) {
  // The count is 5, and each pointer is a base and a stride: 0x71000 stepping by 64, and 0x72000
  // stepping by 0x10000.
  RepeatStep repeat{5, {{0x71000, 64}, {0x72000, 0x10000}}, {}, {}};
  // The frame is slot 0 for the count and slots 1 and 2 for the pointers. pointer(i, offset) loads
  // slot i + 1 and adds the offset when it is nonzero: pointer(0, 4) gives ld32 slot 1 then add 4,
  // and pointer(0, 0) is a bare load.
  repeat.body.push_back(gemm({pointer(0, 0), pointer(1, 0x10000)}, {}, pointer(0, 4)));
  Listing expected;
  // Three words of frame (count and two pointers) round up to 16 bytes.
  expected.add(11, -16).setzi(0, 5).st32(0, 0);
  expected.setzi(0, 0x71000).st32(0, 1).setzi(0, 0x72000).st32(0, 2);
  const std::uint32_t start = expected.here();
  expected.ld32(2, 1).add_unsigned(2, 4);
  expected.ld32(3, 1);
  expected.ld32(4, 2).add_unsigned(4, 0x10000);
  expected.call(GEMM, 10);
  // After the body each pointer advances by its stride, and only then is the count decremented.
  expected.ld32(0, 1).add_unsigned(0, 64).st32(0, 1);
  expected.ld32(0, 2).add_unsigned(0, 0x10000).st32(0, 2);
  expected.ld32(0, 0).add(0, -1).st32(0, 0);
  const std::uint32_t done = expected.here() + 12;
  expected.brz(done).jump(start).add(11, 16).jump(COMPLETE);
  EXPECT_EQ(emitted({0, {repeat}}), expected.code.words);
}

// The count only changes a stored immediate: 1 and 1000 give code of the same size with different
// bytes.
TEST(Emit, RepeatCodeSizeDoesNotDependOnTheCount) {
  const auto program = [](std::uint32_t count) {
    RepeatStep repeat{count, {{0x71000, 64}}, {gemm({pointer(0, 0)})}, {}};
    return TileProgram{0, {repeat}};
  };
  const auto one = emit(program(1), symbols(), {}, at_code());
  const auto many = emit(program(1000), symbols(), {}, at_code());
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->bytes.size(), many->bytes.size());
  EXPECT_NE(one->bytes, many->bytes);
  EXPECT_TRUE(one->exchange_rows.empty());
}

TEST(Emit, ExchangesInARepeatArePlacedOnce) {
  // Rows borrowed from the exchange lowering are copied out like owned ones.
  RepeatStep repeat{4, {}, {ExchangeStep{0x60040, ExchangeRow::borrow(ACTIVE_ROW), {}}}, {}};
  const TileProgram program{0, {exchange_at(0x60000, INACTIVE_ROW), repeat}};
  const auto generated = emit(program, symbols(), {}, at_code());
  ASSERT_TRUE(generated) << generated.error();
  // Each row is listed once in program order, including the one inside the repeat that runs 4
  // times.
  EXPECT_EQ(generated->exchange_rows,
            (std::vector<PlacedExchangeRow>{{0x60000, INACTIVE_ROW}, {0x60040, ACTIVE_ROW}}));
  Listing expected;
  // An active row inside the repeat still needs the exchange setup.
  expected.put(167, 15).put(164, 15).setzi(8, 1).put(166, 8);
  // The setup comes first in the program, even ahead of the top-level inactive row.
  expected.word(EXCHANGE_ROW_ENTRY).call(0x60000, 10);
  expected.add(11, -8).setzi(0, 4).st32(0, 0);
  const std::uint32_t start = expected.here();
  expected.word(EXCHANGE_ROW_ENTRY).call(BARRIER, 7).call(0x60040, 10);
  expected.ld32(0, 0).add(0, -1).st32(0, 0);
  const std::uint32_t done = expected.here() + 12;
  expected.brz(done).jump(start).add(11, 8).jump(COMPLETE);
  EXPECT_EQ(words_of(generated->bytes), expected.code.words);
}

struct InvalidCase {
  const char* name;
  std::vector<TileStep> steps;
  std::string message;
};

// By default the repeat has count 2 and one pointer at 0x71000 with stride 64.
RepeatStep repeat_of(std::vector<TileStep> body, std::uint32_t count = 2,
                     std::vector<RepeatPointer> pointers = {{0x71000, 64}}) {
  return {count, std::move(pointers), std::move(body), {}};
}

TEST(Validate, RefusesMalformedPrograms) {
  // The count in the message is inputs plus arguments: five inputs and three arguments give 8.
  const std::string registers = " input/argument registers; 1..=7 are supported";
  const std::vector<TileAddress> five(5, absolute(0x71000));
  // The three row cases differ from ACTIVE_ROW by length, by a missing EXCHANGE_ROW_ENTRY or by a
  // missing EXCHANGE_ROW_RETURN, and all get the same message. Repeat pointers are unavailable
  // outside a repeat or past its pointer list.
  const std::vector<InvalidCase> cases = {
      {"row address 3", {exchange_at(3, {})}, "exchange row address is not word aligned"},
      {"short row",
       {exchange_at(0x60000, {EXCHANGE_ROW_ENTRY, EXCHANGE_ROW_RETURN})},
       "exchange row is not an executable supervisor program"},
      {"row without entry",
       {exchange_at(0x60000, {exchange::delay(3), EXCHANGE_ROW_RETURN, 0})},
       "exchange row is not an executable supervisor program"},
      {"row without return",
       {exchange_at(0x60000, {EXCHANGE_ROW_ENTRY, 0, 0})},
       "exchange row is not an executable supervisor program"},
      {"empty symbol",
       {ComputeStep{"", absolute(0), {absolute(0)}, {}, {}}},
       "compute symbol is empty"},
      {"too many registers", {gemm(five, {1, 2, 3})}, "kernel gemm needs 8" + registers},
      {"no inputs", {gemm({}, {1})}, "kernel gemm needs 1" + registers},
      {"pointer at top level",
       {gemm({pointer(0, 0)})},
       "compute address refers to an unavailable repeat pointer"},
      {"output pointer at top level",
       {gemm({absolute(0)}, {}, pointer(0, 0))},
       "compute address refers to an unavailable repeat pointer"},
      {"pointer index out of range",
       {repeat_of({gemm({pointer(1, 0)})})},
       "compute address refers to an unavailable repeat pointer"},
      {"nested repeat",
       {repeat_of({repeat_of({gemm()})})},
       "nested finalized repeats are not yet supported"},
      {"nested repeat without pointers",
       {repeat_of({repeat_of({gemm()}, 2, {})}, 2, {})},
       "nested finalized repeats are not yet supported"},
      {"zero count", {repeat_of({gemm()}, 0)}, "repeat count must be nonzero"},
  };
  // emit must report the same Invalid error as validate for every case.
  for (const auto& c : cases) {
    const TileProgram program{0, c.steps};
    EXPECT_EQ(validate(program), std::unexpected(invalid(c.message))) << c.name;
    EXPECT_EQ(emit(program, symbols(), {}, at_code()), std::unexpected(invalid(c.message)))
        << c.name;
  }
}

TEST(Validate, AcceptsTheLimits) {
  const std::vector<TileAddress> seven(7, absolute(0x71000));
  // These are the accepted edges: seven inputs, one input with six arguments (7 in total), row
  // addresses 0 and 4, and an active row inside a repeat.
  const TileProgram program{
      0,
      {gemm(seven), gemm({absolute(0)}, {1, 2, 3, 4, 5, 6}), exchange_at(0, INACTIVE_ROW),
       repeat_of({gemm({pointer(0, 8)}, {}, pointer(0, 0)), exchange_at(4, ACTIVE_ROW)})}};
  EXPECT_TRUE(validate(program));
}

struct EmitErrorCase {
  const char* name;
  TileProgram program;
  HostProgram host;
  CodegenOptions options;
  std::string missing;  // symbol removed from the table
  CodegenError error;
};

// Each case removes one symbol, or none, and expects emit to name what it lacks. Routine symbols
// are needed only by features the program uses: the barrier for active rows, sampling for
// profiles, host_run for active host phases and repeat_call for inactive ones.
TEST(Emit, RefusesWhatCannotBeCalled) {
  HostProgram active_host;
  active_host.inputs = {{0x54000, true, 0x9000}};
  HostProgram inactive_host;
  inactive_host.outputs = {{0x54000, false, {}}};
  HostProgram no_table;
  no_table.initialize = {{0x54000, true, {}}};
  CodegenOptions profiled = at_code();
  profiled.final_profile_address = 0x8000;
  const TileProgram plain{3, {gemm()}};
  const auto missing = [](std::string_view name) {
    return invalid("missing runtime symbol " + std::string(name));
  };
  // The missing-kernel message names tile 3, the program's first field. The row at 0x200000 fails
  // as an exchange Schedule error on the call operand, passed through unchanged.
  const std::vector<EmitErrorCase> cases = {
      {"kernel",
       plain,
       {},
       at_code(),
       "gemm",
       invalid("tile 3 references missing kernel symbol gemm")},
      {"complete", plain, {}, at_code(), "orvik_static_complete", missing("orvik_static_complete")},
      {"barrier",
       {3, {repeat_of({exchange_at(0, ACTIVE_ROW)})}},
       {},
       at_code(),
       "orvik_static_worker_barrier",
       missing("orvik_static_worker_barrier")},
      {"sample",
       plain,
       {},
       profiled,
       "orvik_static_sample_cycle",
       missing("orvik_static_sample_cycle")},
      {"host run", plain, active_host, at_code(), "orvik_static_host_run",
       missing("orvik_static_host_run")},
      {"repeat call", plain, inactive_host, at_code(), "orvik_static_repeat_call",
       missing("orvik_static_repeat_call")},
      {"run table", plain, no_table, at_code(), "", invalid("active host phase has no run table")},
      {"row out of call range",
       {3, {exchange_at(0x200000, INACTIVE_ROW)}},
       {},
       at_code(),
       "",
       exchange::ExchangeError{exchange::ExchangeError::Schedule{"call operand"}}},
  };
  for (const auto& c : cases) {
    SymbolTable table = symbols();
    table.erase(c.missing);
    EXPECT_EQ(emit(c.program, table, c.host, c.options), std::unexpected(c.error)) << c.name;
  }
}

// An inactive row and a kernel, even looped 3 times, need only the complete and gemm symbols.
TEST(Emit, UnusedRoutinesNeedNoSymbol) {
  const SymbolTable minimal{{"orvik_static_complete", COMPLETE}, {"gemm", GEMM}};
  const TileProgram program{0, {exchange_at(0x60000, INACTIVE_ROW), gemm()}};
  EXPECT_TRUE(emit(program, minimal, {}, at_code(3)));
}

}  // namespace
}  // namespace orvik::codegen
