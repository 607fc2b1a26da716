/*
 * Checks the exchange timing helpers against worked values and exhaustive sweeps over the C600
 * card. The helpers covered are the logical-to-physical tile map, route displacement and
 * direction, the multiplexer timing, and the cycle advance carried by each encoded exchange word.
 * It also checks how that advance is rewritten in place and summed over a row. Refused rewrites
 * must return a Schedule error and leave the word unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "orvik/exchange.hpp"

namespace orvik::exchange {
namespace {

// Wraps a message in the Schedule alternative of ExchangeError, so that expected errors compare
// with EXPECT_EQ.
ExchangeError schedule(std::string_view message) { return ExchangeError::Schedule{message}; }

// There are 1472 entries and 1472 distinct values, with the smallest 0 and the largest 1471, so
// every physical id in 0 to 1471 appears exactly once.
TEST(Topology, C600MapIsABijectionOntoThePhysicalIds) {
  const Topology topology = Topology::c600();
  ASSERT_EQ(topology.logical_to_physical.size(), 1472u);
  const std::set<std::uint16_t> seen(topology.logical_to_physical.begin(),
                                     topology.logical_to_physical.end());
  EXPECT_EQ(seen.size(), 1472u);
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), 1471);
}

TEST(Topology, WorkedTiles) {
  // Each pair is a logical id and its expected physical id. Adjacent logical ids need not be
  // adjacent physically: 1 maps to 2, and 2 maps to 64.
  const std::vector<std::array<std::uint16_t, 2>> cases = {{0, 0},  {1, 2},     {2, 64},
                                                           {3, 66}, {46, 1409}, {1471, 63}};
  const Topology topology = Topology::c600();
  for (const auto& [logical, physical] : cases) {
    EXPECT_EQ(c600_logical_to_physical(logical), physical) << logical;
    EXPECT_EQ(topology.physical(logical), physical) << logical;
  }
  // Ids past the map, whether just past the end or the largest 16-bit value, come back as a Tile
  // error carrying the id.
  EXPECT_EQ(topology.physical(1472), std::unexpected(ExchangeError{ExchangeError::Tile{1472}}));
  EXPECT_EQ(topology.physical(0xFFFF), std::unexpected(ExchangeError{ExchangeError::Tile{0xFFFF}}));
}

struct RouteCase {
  std::uint32_t source;
  std::uint32_t destination;
  std::int32_t displacement;
  std::uint32_t direction;
};

TEST(Timing, WorkedDisplacements) {
  // Nearness of ids says little about the route: 0 to 1 has displacement 5 but 0 to 2 has 2, and a
  // negative displacement comes with direction 2.
  const std::vector<RouteCase> cases = {{0, 2, 2, 1}, {0, 1, 5, 1}, {100, 900, -35, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement)
        << c.source << " -> " << c.destination;
    EXPECT_EQ(direction(c.source, c.destination), c.direction)
        << c.source << " -> " << c.destination;
  }
}

TEST(Timing, WorkedMuxTimes) {
  // The mux time can be negative, as in the first two pairs, or positive, as in the last two.
  EXPECT_EQ(time_to_mux(0, 2), -28);
  EXPECT_EQ(time_to_mux(0, 64), -31);
  EXPECT_EQ(time_to_mux(100, 900), 20);
  EXPECT_EQ(time_to_mux(1471, 0), 31);
}

// Plans rely on these bounds over the whole card: with them every
// point-to-point sender delay (111 - time_to_mux) lies in -1 to 189.
TEST(Timing, BoundsHoldOverEveryC600Pair) {
  // The extremes are seeded from the first real pair, so the initial zeros never count as a
  // minimum or maximum.
  std::int32_t min_displacement = 0, max_displacement = 0, min_mux = 0, max_mux = 0;
  bool first = true;
  for (std::uint32_t source = 0; source < 1472; ++source) {
    for (std::uint32_t destination = 0; destination < 1472; ++destination) {
      // A tile paired with itself is not a route, so it is excluded from the bounds.
      if (source == destination) continue;
      const std::int32_t displacement = route_displacement(source, destination);
      const std::int32_t mux = time_to_mux(source, destination);
      if (first) {
        min_displacement = max_displacement = displacement;
        min_mux = max_mux = mux;
        first = false;
      }
      min_displacement = std::min(min_displacement, displacement);
      max_displacement = std::max(max_displacement, displacement);
      min_mux = std::min(min_mux, mux);
      max_mux = std::max(max_mux, mux);
    }
  }
  EXPECT_GE(min_displacement, -47);
  EXPECT_LE(max_displacement, 47);
  // The extremes are exact, so the sender delay 111 - time_to_mux spans 111 - 112 = -1 up to 111 +
  // 78 = 189.
  EXPECT_EQ(min_mux, -78);
  EXPECT_EQ(max_mux, 112);
  EXPECT_GE(111 - max_mux, -1);
  EXPECT_LE(111 - min_mux, 189);
}

TEST(Timing, WordAdvances) {
  // A delay-like word advances one more than its duration field, for example delay(0) gives 1, a
  // PIC field of 50 gives 51 and send_off(4095) gives 4096. Row entry, return, the inactive word
  // and zero advance nothing.
  const std::vector<std::array<std::uint32_t, 2>> cases = {
      {delay(0), 1},
      {delay(0x7FFFF), 0x80000},
      {delay_pic(50, 0, 0x3FFFF), 51},
      {delay_xpic(112, 0, 1600), 113},
      {*encode_send(63, 1, 0), 64},
      {send_off(4095, 3, 0), 4096},
      {send_off(35, 1, 0), 36},
      {EXCHANGE_ROW_ENTRY, 0},
      {EXCHANGE_ROW_RETURN, 0},
      {SANS_INACTIVE_INSTRUCTION, 0},
      {0, 0},
  };
  for (const auto& [word, advance] : cases) {
    EXPECT_EQ(instruction_advance(word), advance) << std::hex << word;
  }
}

TEST(Timing, SetAdvanceRewritesOnlyTheDurationField) {
  // Setting advance n stores n - 1 in the duration field and keeps the other fields, for example
  // 10 becomes 9 and 0x80000 becomes the largest plain field, 0x7FFFF.
  std::uint32_t xpic = delay_xpic(112, 0, 5);
  ASSERT_TRUE(set_instruction_advance(xpic, 10));
  EXPECT_EQ(xpic, delay_xpic(9, 0, 5));

  std::uint32_t pic = delay_pic(3, 1, 0x3FFFF);
  ASSERT_TRUE(set_instruction_advance(pic, 128));
  EXPECT_EQ(pic, delay_pic(127, 1, 0x3FFFF));

  std::uint32_t plain = delay(7);
  ASSERT_TRUE(set_instruction_advance(plain, 0x80000));
  EXPECT_EQ(plain, delay(0x7FFFF));
}

TEST(Timing, SetAdvanceRefusalsLeaveTheWord) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    std::string_view message;
  };
  // Each limit is one past what the field holds: 4097 for XPIC, 129 for PIC and 0x80001 for plain
  // delays. A zero advance on a send reports "zero event advance" rather than "not a delay", so
  // zero is tested first.
  const std::vector<Case> cases = {
      {delay_xpic(112, 0, 5), 4097, "XPIC delay advance overflow"},
      {delay_pic(50, 0, 7), 129, "PIC delay advance overflow"},
      {delay(3), 0x80001, "delay advance overflow"},
      {*encode_send(3, 1, 0), 2, "first scheduled event is not a delay"},
      {send_off(100, 3, 0), 2, "first scheduled event is not a delay"},
      {EXCHANGE_ROW_ENTRY, 2, "first scheduled event is not a delay"},
      {delay(3), 0, "zero event advance"},
      {*encode_send(3, 1, 0), 0, "zero event advance"},
  };
  for (const auto& c : cases) {
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), schedule(c.message));
    EXPECT_EQ(word, c.word) << c.message;
  }
}

TEST(Timing, RowLength) {
  const std::vector<std::uint32_t> row = {EXCHANGE_ROW_ENTRY, delay(9), *encode_send(3, 1, 0),
                                          EXCHANGE_ROW_RETURN, 0};
  // The row sums to 0 + 10 + 4 + 0 + 0 = 14 cycles, from entry, delay(9), a send of field 3,
  // return and a zero word.
  EXPECT_EQ(plan_event_cycles(row), 14u);
  EXPECT_EQ(plan_event_cycles({}), 0u);

  // Each word here advances 0x80000 = 2^19 cycles, so 8192 of them would total 2^32. 8193 is
  // refused, while 8191 fit exactly.
  const std::vector<std::uint32_t> too_long(8193, delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(too_long), std::unexpected(schedule("plan event horizon overflow")));
  const std::vector<std::uint32_t> just_fits(8191, delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(just_fits), 8191u * 0x80000u);
}

}  // namespace
}  // namespace orvik::exchange
