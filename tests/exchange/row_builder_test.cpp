/*
 * Checks PlanProgramBuilder, which merges several scheduled plan rows for one tile into a single
 * row. Each appended row is timed from cycle 0. The builder trims the part of a row's leading
 * delays that earlier rows already cover, and refuses rows whose events fall in that covered time
 * or that end before it. event_cycles is the cycle at which the tile's last event ends. finish
 * then pads the row with delays up to a common horizon and closes it with the return word.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvik/exchange.hpp"

namespace orvik::exchange {
namespace {

using Words = std::vector<std::uint32_t>;

ExchangeError schedule(std::string_view message) { return ExchangeError::Schedule{message}; }

std::uint32_t send(std::uint32_t count_minus_one) { return *encode_send(count_minus_one, 1, 0); }

// A builder whose tile is busy until `cycles`.
PlanProgramBuilder busy_until(std::uint32_t cycles) {
  PlanProgramBuilder builder;
  // delay(cycles - 5) lasts cycles - 4 and send(3) lasts 4 more, so the tile is busy until exactly
  // cycles. cycles must therefore be at least 5.
  EXPECT_TRUE(builder.append_scheduled_row(
      PlanRow{EXCHANGE_ROW_ENTRY, delay(cycles - 5), send(3), EXCHANGE_ROW_RETURN}));
  EXPECT_EQ(builder.event_cycles(), cycles);
  return builder;
}

TEST(RowBuilder, FreshBuilderFinishesAsAnEmptyRow) {
  PlanProgramBuilder builder;
  EXPECT_EQ(builder.words(), Words{EXCHANGE_ROW_ENTRY});
  EXPECT_EQ(builder.event_cycles(), 0u);
  // finish consumes the builder, and even with no events it emits the entry and the return.
  EXPECT_EQ(std::move(builder).finish(0), (Words{EXCHANGE_ROW_ENTRY, EXCHANGE_ROW_RETURN}));
}

TEST(RowBuilder, FirstRowIsCopiedBetweenEntryAndReturn) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(
      PlanRow{EXCHANGE_ROW_ENTRY, delay(9), send(3), EXCHANGE_ROW_RETURN, 0, 0, 0, 0, 0}));
  // The return and the trailing zero words are not copied; only finish adds the return.
  EXPECT_EQ(builder.words(), (Words{EXCHANGE_ROW_ENTRY, delay(9), send(3)}));
  EXPECT_EQ(builder.event_cycles(), 14u);
}

TEST(RowBuilder, LaterRowLosesTheIdleTimeAlreadyUsed) {
  PlanProgramBuilder builder = busy_until(120);
  // The tile is busy until 120. delay(99) covers cycles 0 to 99, so the first 20 cycles of
  // delay_xpic(112) are covered too and it shrinks to 92. The row still ends at 100 + 113 + 10 =
  // 223.
  ASSERT_TRUE(builder.append_scheduled_row(PlanRow{
      EXCHANGE_ROW_ENTRY, delay(99), delay_xpic(112, 0, 5), delay(9), EXCHANGE_ROW_RETURN}));
  EXPECT_EQ(builder.words(),
            (Words{EXCHANGE_ROW_ENTRY, delay(115), send(3), delay_xpic(92, 0, 5), delay(9)}));
  EXPECT_EQ(builder.event_cycles(), 213u + 10u);
}

TEST(RowBuilder, DelaysOfEveryKindMayStraddleTheBusyEnd) {
  PlanProgramBuilder builder = busy_until(120);
  // delay_pic(126) lasts 127 cycles, and with 120 already used 7 remain, so it becomes
  // delay_pic(6) and keeps its other fields. Adding delay(3) gives 120 + 7 + 4 = 131.
  ASSERT_TRUE(builder.append_scheduled_row(
      PlanRow{EXCHANGE_ROW_ENTRY, delay_pic(126, 0, 7), delay(3), EXCHANGE_ROW_RETURN}));
  EXPECT_EQ(builder.words().back(), delay(3));
  EXPECT_EQ(builder.words()[builder.words().size() - 2], delay_pic(6, 0, 7));
  EXPECT_EQ(builder.event_cycles(), 131u);
}

TEST(RowBuilder, RefusedRowsLeaveTheBuilderUnchanged) {
  struct Case {
    const char* name;
    PlanRow row;
    std::string_view message;
  };
  // Against a tile busy until 120, a send at cycle 10, a row ending at cycle 50 and a selection
  // during cycles 0 to 3 all overlap. A template still starting with its patch index, or a row
  // without a return, is refused for its shape.
  const std::vector<Case> cases = {
      {"send during busy time",
       {EXCHANGE_ROW_ENTRY, delay(9), send(3), EXCHANGE_ROW_RETURN},
       "overlapping tile exchange roles"},
      {"row ends before the tile is free",
       {EXCHANGE_ROW_ENTRY, delay(49), EXCHANGE_ROW_RETURN},
       "overlapping tile exchange roles"},
      {"multiplexer switch during busy time",
       {EXCHANGE_ROW_ENTRY, delay_xpic(3, 0, 1), delay(200), EXCHANGE_ROW_RETURN},
       "overlapping tile exchange roles"},
      // Idle time used up exactly: the send that follows is not shortened.
      {"send right at the busy end",
       {EXCHANGE_ROW_ENTRY, delay(119), send(3), EXCHANGE_ROW_RETURN},
       "first scheduled event is not a delay"},
      {"receiver template",
       {1, EXCHANGE_ROW_ENTRY, delay(200), EXCHANGE_ROW_RETURN},
       "exchange row entry"},
      {"no return", {EXCHANGE_ROW_ENTRY, delay(200)}, "exchange row return"},
  };
  for (const auto& c : cases) {
    PlanProgramBuilder builder = busy_until(120);
    const PlanProgramBuilder before = builder;
    EXPECT_EQ(builder.append_scheduled_row(c.row), std::unexpected(schedule(c.message))) << c.name;
    // Comparing whole builders shows a refused append changes neither the words nor event_cycles.
    EXPECT_EQ(builder, before) << c.name;
  }
}

TEST(RowBuilder, FinishPadsToTheHorizon) {
  // Finishing at the tile's own end adds only the return, and a later horizon adds one padding
  // delay: 200 - 150 = 50 cycles, so delay(49).
  EXPECT_EQ(busy_until(150).finish(150).value().back(), EXCHANGE_ROW_RETURN);
  EXPECT_EQ(busy_until(150).finish(150).value().size(), 4u);
  const auto padded = busy_until(150).finish(200);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded,
            (Words{EXCHANGE_ROW_ENTRY, delay(145), send(3), delay(49), EXCHANGE_ROW_RETURN}));
  EXPECT_EQ(busy_until(150).finish(149),
            std::unexpected(schedule("plan horizon precedes tile events")));
}

// A horizon far beyond the tile's last event is padded with as many full
// delays as needed, never truncated.
TEST(RowBuilder, LongPaddingIsSplitOverSeveralDelays) {
  const std::uint32_t horizon = 150 + 3 * MAX_DELAY_CYCLES + 5;
  const auto padded = busy_until(150).finish(horizon);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, (Words{EXCHANGE_ROW_ENTRY, delay(145), send(3), delay(0x7FFFF), delay(0x7FFFF),
                            delay(0x7FFFF), delay(4), EXCHANGE_ROW_RETURN}));
  EXPECT_EQ(plan_event_cycles(*padded), horizon);

  const auto exact = busy_until(150).finish(150 + 2 * MAX_DELAY_CYCLES);
  ASSERT_TRUE(exact);
  // The words are the entry, delay, send, two full padding delays and the return. No zero-length
  // delay is added when the gap is an exact multiple of MAX_DELAY_CYCLES.
  EXPECT_EQ(exact->size(), 6u);
  EXPECT_EQ(plan_event_cycles(*exact), 150 + 2 * MAX_DELAY_CYCLES);

  // An empty builder padded to the largest 32-bit horizon still yields a row whose events sum
  // exactly to it.
  const auto widest = PlanProgramBuilder{}.finish(0xFFFFFFFF);
  ASSERT_TRUE(widest);
  EXPECT_EQ(plan_event_cycles(*widest), 0xFFFFFFFFu);
}

// Two chunks on one tile, the second scheduled one cycle after the first
// ends, as the exchange lowering does: every event keeps its plan's cycle.
TEST(RowBuilder, MergedPlansKeepTheirCycles) {
  const Topology topology = Topology::c600();
  const auto first = topology.point_to_point(0, 1, 100);
  ASSERT_TRUE(first);
  const std::uint32_t first_end = *plan_event_cycles(first->sender);
  const std::vector<std::uint16_t> receivers = {2, 3};
  auto second = topology.multicast(0, receivers, 4, 0);
  ASSERT_TRUE(second);
  PlanRow second_sender = second->sender;
  // Shifting the second sender row by first_end + 1 starts its events after the first row ends.
  // The builder then only trims leading idle time, and the merged row ends where the shifted row
  // ends.
  ASSERT_TRUE(offset_plan(second_sender, first_end + 1));

  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(first->sender));
  ASSERT_TRUE(builder.append_scheduled_row(second_sender));
  EXPECT_EQ(builder.event_cycles(), *plan_event_cycles(second_sender));
  const auto row = std::move(builder).finish(builder.event_cycles() + 10);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->front(), EXCHANGE_ROW_ENTRY);
  EXPECT_EQ(row->back(), EXCHANGE_ROW_RETURN);
  EXPECT_EQ(plan_event_cycles(*row), *plan_event_cycles(second_sender) + 10);
}

}  // namespace
}  // namespace orvik::exchange
