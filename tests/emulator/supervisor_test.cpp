// One tile's supervisor running small programs assembled with TileCode:
// what each word does, where it stops, and every way it refuses to go on.
#include "orvik/emulator/supervisor.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "case_name.hpp"
#include "orvik/codegen/code.hpp"
#include "orvik/codegen/kernel/routines.hpp"
#include "orvik/exchange/encoding.hpp"

namespace orvik::emulator {
namespace {

namespace kn = codegen::kernel;

// Every expected error in this file names this tile.
constexpr std::uint16_t TILE = 5;
// The exchange-code window, then the code.
constexpr std::uint32_t WINDOW_START = TILE_MEMORY_START;
// This address lies in the exchange-code window. Calls here are treated as exchange-row calls, not
// routine calls.
constexpr std::uint32_t ROW = WINDOW_START + 0x40;
// Programs are loaded here, and CODE is also passed to run_until_stop as the code start.
constexpr std::uint32_t CODE = 0x4D000;
// COPY and COMPLETE are the only two symbols in SetUp's routine table. A jump to COMPLETE ends the
// tile.
constexpr std::uint32_t COPY = 0x50000;
constexpr std::uint32_t COMPLETE = 0x50100;
constexpr std::uint32_t DATA = 0x60000;
// A run stops with StepLimit once this many steps pass, which ends the endless_loop case.
constexpr std::uint64_t STEP_LIMIT = 1000;

// Appends through TileCode; a refused word fails the test.
struct Assembly {
  codegen::TileCode code;

  // Every append goes through here, so an encoding refused by TileCode fails the test without
  // stopping it.
  void operator()(const std::expected<void, codegen::CodegenError>& appended) {
    EXPECT_TRUE(appended) << appended.error();
  }
  // This is the address the next appended word will have. Tests use it as a jump target and as the
  // expected return address.
  [[nodiscard]] std::uint32_t here() const {
    return CODE + 4 * static_cast<std::uint32_t>(code.words.size());
  }
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const codegen::SymbolTable symbols{{std::string(kn::STATIC_COPY_U32), COPY},
                                       {std::string(kn::STATIC_COMPLETE), COMPLETE}};
    // Only the copy routine and completion are known. Calls to any other address are unknown
    // targets.
    auto table = RoutineTable::create(symbols, {});
    ASSERT_TRUE(table) << table.error();
    routines_ = std::move(*table);
    tile_.tile = TILE;
    // Register 11 starts at the top of memory. The stack test reserves space below it.
    tile_.registers[11] = TILE_MEMORY_END;
  }

  void load(const Assembly& assembly) {
    // Words go to consecutive addresses from CODE. code_end lies just past the last one, so
    // running beyond it stops with OutsideCode.
    for (std::size_t i = 0; i < assembly.code.words.size(); ++i) {
      tile_.memory.set_word(CODE + 4 * static_cast<std::uint32_t>(i), assembly.code.words[i]);
    }
    tile_.code_start = CODE;
    tile_.code_end = assembly.here();
    tile_.pc = CODE;
  }

  std::expected<TileStop, EmulatorError> run() {
    // Each run resumes from tile_.pc, so a stopped tile can be run again.
    return run_until_stop(tile_, {&routines_, WINDOW_START, CODE, STEP_LIMIT});
  }

  RoutineTable routines_;
  TileState tile_;
};

TEST_F(SupervisorTest, Arithmetic) {
  Assembly a;
  // Register 1 becomes 0xFFFFF, and adding 0x10000 below gives 0x10FFFF.
  a(a.code.setzi(1, 0xFFFFF));
  a(a.code.setzi(2, 0x12345678));  // three words: upper bits, shift, add
  // 0x12345678 - 0x678 = 0x12345000.
  a(a.code.add_immediate(3, 2, -0x678));
  a(a.code.add_unsigned(1, 0x10000));
  // Register 4 = register 3 shifted left by 4 = 0x123450000, cut to 32 bits as 0x23450000.
  a(a.code.instruction(*exchange::encode_shl_m_immediate(4, 3, 4)));
  a(a.code.jump(COMPLETE));
  load(a);

  const auto stop = run();
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_TRUE(stop->is<TileStop::Completed>());
  EXPECT_TRUE(tile_.completed);
  EXPECT_EQ(tile_.registers[1], 0x10FFFFu);
  EXPECT_EQ(tile_.registers[2], 0x12345678u);
  EXPECT_EQ(tile_.registers[3], 0x12345000u);
  EXPECT_EQ(tile_.registers[4], 0x23450000u);
  // Every appended word counts as executed, the final jump included.
  EXPECT_EQ(tile_.executed, a.code.words.size());
}

TEST_F(SupervisorTest, StackWordsThroughRegisters11And15) {
  Assembly a;
  // An access address is base + delta register + 4 x immediate. With register 15 at 0, immediate 1
  // reaches TILE_MEMORY_END - 4 and immediate 0 reaches TILE_MEMORY_END - 8.
  a(a.code.add_immediate(11, 11, -8));
  a(a.code.setzi(0, 42));
  a(a.code.st32(0, 11, 15, 1));
  a(a.code.setzi(0, 7));
  a(a.code.st32(0, 11, 15, 0));
  a(a.code.ld32(1, 11, 15, 1));
  a(a.code.ld32(2, 11, 15, 0));
  a(a.code.add_immediate(11, 11, 8));
  // The delta register takes part in every access.
  a(a.code.setzi(15, 8));
  a(a.code.setzi(5, DATA));
  // DATA + 8 + 4 x 1 = DATA + 12, which is where 0xBEEF was placed.
  a(a.code.ld32(3, 5, 15, 1));
  a(a.code.jump(COMPLETE));
  load(a);
  tile_.memory.set_word(DATA + 12, 0xBEEF);

  const auto stop = run();
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(tile_.memory.word(TILE_MEMORY_END - 4), 42u);
  EXPECT_EQ(tile_.memory.word(TILE_MEMORY_END - 8), 7u);
  EXPECT_EQ(tile_.registers[1], 42u);
  EXPECT_EQ(tile_.registers[2], 7u);
  EXPECT_EQ(tile_.registers[11], TILE_MEMORY_END);
  EXPECT_EQ(tile_.registers[3], 0xBEEFu);
}

TEST_F(SupervisorTest, CountedLoop) {
  Assembly a;
  // Register 1 counts down from 5, and each pass adds 3 to register 2, ending at 15.
  a(a.code.setzi(1, 5));
  a(a.code.setzi(2, 0));
  const std::uint32_t loop = a.here();
  a(a.code.add_immediate(2, 2, 3));
  a(a.code.add_immediate(1, 1, -1));
  const std::size_t exit = a.code.words.size();
  // The exit target isn't known yet, so the branch is emitted with 0 and patched below.
  a(a.code.brz(1, 0));
  a(a.code.jump(loop));
  // The patched word must take the place of exactly the one word brz emitted, and it branches to
  // the jump to completion.
  a.code.words[exit] = *exchange::encode_brz_m_immediate(1, a.here());
  a(a.code.jump(COMPLETE));
  load(a);

  const auto stop = run();
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_TRUE(stop->is<TileStop::Completed>());
  EXPECT_EQ(tile_.registers[1], 0u);
  EXPECT_EQ(tile_.registers[2], 15u);
  // Two set-ups, five passes of three words, four jumps back of two words,
  // the jump to completion.
  EXPECT_EQ(tile_.executed, 2u + 5 * 3 + 4 * 2 + 2);
}

TEST_F(SupervisorTest, RoutineCallReturns) {
  Assembly a;
  // The copy routine takes destination, source and word count in registers 2 to 4. With a count of
  // 2, the third source word stays uncopied.
  a(a.code.setzi(2, DATA + 0x100));
  a(a.code.setzi(3, DATA));
  a(a.code.setzi(4, 2));
  // A call through register 10 leaves the return address there. The copy routine is expected to
  // return through it.
  a(a.code.call(COPY, 10));
  const std::uint32_t after_call = a.here();
  a(a.code.setzi(5, 7));
  a(a.code.jump(COMPLETE));
  load(a);
  tile_.memory.set_word(DATA, 0xA1);
  tile_.memory.set_word(DATA + 4, 0xA2);
  tile_.memory.set_word(DATA + 8, 0xA3);

  const auto stop = run();
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_TRUE(stop->is<TileStop::Completed>());
  EXPECT_EQ(tile_.memory.word(DATA + 0x100), 0xA1u);
  EXPECT_EQ(tile_.memory.word(DATA + 0x104), 0xA2u);
  // Only two words are copied, so the third destination word keeps its zero.
  EXPECT_EQ(tile_.memory.word(DATA + 0x108), 0u);
  EXPECT_EQ(tile_.registers[10], after_call);
  EXPECT_EQ(tile_.registers[5], 7u);
  EXPECT_EQ(tile_.routine_calls, 1u);
}

TEST_F(SupervisorTest, ExchangeRowCallStopsAndResumes) {
  Assembly a;
  // The exchange-row entry word is placed ahead of the call in the code.
  a(a.code.instruction(exchange::EXCHANGE_ROW_ENTRY));
  a(a.code.call(ROW, 10));
  const std::uint32_t after_call = a.here();
  a(a.code.setzi(5, 9));
  a(a.code.jump(COMPLETE));
  load(a);

  // A call into the window stops the run and reports the row's address. The words after the call
  // have not run yet.
  const auto stop = run();
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(*stop, TileStop{TileStop::Exchange{ROW}});
  EXPECT_FALSE(tile_.completed);
  EXPECT_EQ(tile_.registers[10], after_call);
  EXPECT_EQ(tile_.registers[5], 0u);

  // The row returns through register 10.
  tile_.pc = tile_.registers[10];
  const auto resumed = run();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(resumed->is<TileStop::Completed>());
  EXPECT_EQ(tile_.registers[5], 9u);
}

struct StopCase {
  std::string name;
  // gtest names the case in failure messages instead of dumping its bytes.
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
  void (*program)(Assembly&);
  EmulatorError error;
};

class SupervisorFaultTest : public SupervisorTest,
                            public ::testing::WithParamInterface<StopCase> {};

TEST_P(SupervisorFaultTest, Stops) {
  Assembly a;
  GetParam().program(a);
  load(a);
  const auto stop = run();
  // If the run unexpectedly succeeds, the stop it reached is printed.
  ASSERT_FALSE(stop) << *stop;
  EXPECT_EQ(stop.error(), GetParam().error);
}

std::vector<StopCase> stop_cases() {
  using E = EmulatorError;
  return {
      {"unknown_word",
       [](Assembly& a) {
         // setzi of a small value takes one word, so the bad word is at CODE + 4.
         a(a.code.setzi(1, 1));
         a(a.code.instruction(0xFFFFFFFF));
       },
       E::UnknownInstruction{TILE, CODE + 4, 0xFFFFFFFF}},
      {"exchange_word_in_code", [](Assembly& a) { a(a.code.instruction(exchange::delay(3))); },
       E::UnknownInstruction{TILE, CODE, exchange::delay(3)}},
      {"runs_off_the_end", [](Assembly& a) { a(a.code.setzi(1, 1)); },
       E::OutsideCode{TILE, CODE + 4}},
      {"jump_into_data", [](Assembly& a) { a(a.code.jump(DATA)); }, E::OutsideCode{TILE, DATA}},
      {"call_to_nothing", [](Assembly& a) { a(a.code.call(DATA, 10)); },
       E::UnknownCallTarget{TILE, CODE, DATA}},
      {"row_call_through_register_9", [](Assembly& a) { a(a.code.call(ROW, 9)); },
       E::UnknownCallTarget{TILE, CODE, ROW}},
      {"routine_call_through_register_9", [](Assembly& a) { a(a.code.call(COPY, 9)); },
       E::WrongReturnRegister{TILE, CODE, std::string(kn::STATIC_COPY_U32), 10, 9}},
      {"endless_loop", [](Assembly& a) { a(a.code.jump(CODE)); }, E::StepLimit{TILE, STEP_LIMIT}},
      {"misaligned_load",
       [](Assembly& a) {
         // DATA + 2 is not word-aligned, so the 4-byte load faults at that address.
         a(a.code.setzi(1, DATA + 2));
         a(a.code.ld32(0, 1, 15, 0));
       },
       E::MemoryFault{TILE, DATA + 2, 4}},
      {"load_past_memory",
       [](Assembly& a) {
         a(a.code.setzi(1, TILE_MEMORY_END));
         a(a.code.ld32(0, 1, 15, 0));
       },
       E::MemoryFault{TILE, TILE_MEMORY_END, 4}},
      {"store_below_memory",
       [](Assembly& a) {
         a(a.code.setzi(1, 0x1000));
         // 0x1000 + 4 x 2 = 0x1008, which is the address the fault reports.
         a(a.code.st32(0, 1, 15, 2));
       },
       E::MemoryFault{TILE, 0x1008, 4}},
  };
}

INSTANTIATE_TEST_SUITE_P(Supervisor, SupervisorFaultTest, ::testing::ValuesIn(stop_cases()),
                         testing_support::CaseName{});

}  // namespace
}  // namespace orvik::emulator
