/*
 * Exercises the plan builders of the C600 topology. point_to_point and multicast turn a sender,
 * receivers and a word count into a sender row and receiver rows made of delays, multiplexer
 * selections and sends. The patch functions then fill in addresses or a selector, and offset_plan
 * shifts a row in time. Most tests pin exact rows, so any change to the timing model changes many
 * expectations at once. Others sweep every tile pair, check each refusal and its message, and
 * check that a refused call leaves the row unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orvik/exchange.hpp"
#include "orvik/log.hpp"

namespace orvik::exchange {
namespace {

// Wraps a message as a Schedule error so tables can compare refusals by value.
ExchangeError schedule(std::string_view message) { return ExchangeError::Schedule{message}; }

// Send word with base address 0, the form plans carry until patch_sender_address fills the base
// in.
std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t direction) {
  return *encode_send(count_minus_one, direction, 0);
}

// Each test gets a fresh C600 topology.
class Plans : public ::testing::Test {
 protected:
  Topology topology = Topology::c600();
};

// Each delay or send lasts one cycle more than its field: delay(139) covers cycles 0 to 139, then
// send(3) moves 4 words from cycle 140. The receiver template starts with its patch index 1
// instead of the entry. Its first selection, with selector 0 until finalize_point_receiver, lasts
// 113 cycles, and the next two selections together last 4 + 48 = 52.
TEST_F(Plans, PointToPointShortTransfer) {
  const auto plan = topology.point_to_point(0, 1, 4);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->sender, (PlanRow{EXCHANGE_ROW_ENTRY, delay(139), send(3, 1), EXCHANGE_ROW_RETURN,
                                   0, 0, 0, 0, 0}));
  EXPECT_EQ(plan->receiver,
            (PlanRow{1, EXCHANGE_ROW_ENTRY, delay_xpic(112, 0, 0), delay_xpic(3, 0, 1600),
                     delay_pic(47, 0, 0), delay(8), EXCHANGE_ROW_RETURN, 0, 0}));
}

// The sender puts up to 64 words in one send and the rest in a continued send: 100 = 64 + 36. On
// the receiver, the delay_pic and delay_xpic words together last max(count, 52) cycles, with
// delay_pic first from 52 words on (100 = 52 + 48). At 4148, delay_xpic already holds 4095. The
// trailing delay is the count plus 4 (1 gives 5), capped at 56 from 52 words on.
TEST_F(Plans, PointToPointReceiverShapesByCount) {
  struct Case {
    std::uint32_t count;
    std::vector<std::uint32_t> sends;
    std::vector<std::uint32_t> receiver_words;  // words 3 to 6 of the template
  };
  const std::vector<Case> cases = {
      {1,
       {send(0, 1)},
       {delay_xpic(0, 0, 1600), delay_pic(50, 0, 0), delay(5), EXCHANGE_ROW_RETURN}},
      {51,
       {send(50, 1)},
       {delay_xpic(50, 0, 1600), delay_pic(0, 0, 0), delay(55), EXCHANGE_ROW_RETURN}},
      {52,
       {send(51, 1)},
       {delay_pic(50, 0, 0), delay_xpic(0, 0, 1600), delay(56), EXCHANGE_ROW_RETURN}},
      {100,
       {send(63, 1), send_off(35, 1, 0)},
       {delay_pic(51, 0, 0), delay_xpic(47, 0, 1600), delay(56), EXCHANGE_ROW_RETURN}},
      {4148,
       {send(63, 1), send_off(4083, 1, 0)},
       {delay_pic(51, 0, 0), delay_xpic(4095, 0, 1600), delay(56), EXCHANGE_ROW_RETURN}},
  };
  for (const auto& c : cases) {
    const auto plan = topology.point_to_point(0, 1, c.count);
    ASSERT_TRUE(plan) << c.count << ": " << plan.error();
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      EXPECT_EQ(plan->sender[2 + i], c.sends[i]) << c.count;
    }
    for (std::size_t i = 0; i < c.receiver_words.size(); ++i) {
      EXPECT_EQ(plan->receiver[3 + i], c.receiver_words[i]) << c.count << " word " << 3 + i;
    }
    // For every count the last two words stay zero, so the receiver template never uses them.
    EXPECT_EQ(plan->receiver[7], 0u);
    EXPECT_EQ(plan->receiver[8], 0u);
  }
}

TEST_F(Plans, ReceiverPhaseFollowsTheReceiverRow) {
  // Logical 2 is physical 64, on row 1.
  const auto plan = topology.point_to_point(0, 2, 4);
  ASSERT_TRUE(plan);
  // Logical 1 gets delay_pic(47) for the same count, so the receiver's window depends on where the
  // receiver sits, not only on the count.
  EXPECT_EQ(plan->receiver[4], delay_pic(49, 0, 0));
}

// The first logical pair whose data reaches the multiplexer after the given
// number of cycles (or more, when `at_least`).
std::optional<std::pair<std::uint16_t, std::uint16_t>> find_pair(std::int32_t mux, bool at_least) {
  // Walks all ordered pairs of the 1472 logical tiles in a fixed order, so the result is
  // deterministic. With at_least false only an exact time matches, and nullopt means no pair has
  // that time.
  for (std::uint16_t sender = 0; sender < 1472; ++sender) {
    for (std::uint16_t receiver = 0; receiver < 1472; ++receiver) {
      if (sender == receiver) continue;
      const std::int32_t actual =
          time_to_mux(c600_logical_to_physical(sender), c600_logical_to_physical(receiver));
      if (actual == mux || (at_least && actual > mux)) return std::pair{sender, receiver};
    }
  }
  return std::nullopt;
}

// A sender that needs no lead time sends at cycle 0 and keeps a trailing
// delay so that its row lasts until the last word has left.
TEST_F(Plans, NoLeadingDelayWhenTheDataNeedsTheWholeReference) {
  const auto pair = find_pair(112, false);
  ASSERT_TRUE(pair);
  const auto [sender, receiver] = *pair;
  const auto plan = topology.point_to_point(sender, receiver, 1);
  ASSERT_TRUE(plan);
  // The send direction depends on the physical pair, so it is computed here rather than assumed to
  // be 1.
  const std::uint32_t route =
      direction(c600_logical_to_physical(sender), c600_logical_to_physical(receiver));
  EXPECT_EQ(plan->sender, (PlanRow{EXCHANGE_ROW_ENTRY, send(0, route), delay(4),
                                   EXCHANGE_ROW_RETURN, 0, 0, 0, 0, 0}));
}

// Every ordered pair of C600 tiles gets a plan: the sender delay stays in
// -1 to 189 and the sender row runs long enough for the receiver.
TEST_F(Plans, EveryC600PairHasAPointToPointPlan) {
  // The bounds start outside any possible value so the first pair sets both. A row whose word 1 is
  // not a plain delay sends at once and counts as -1, and delay(n) counts as n. Planning all 1472
  // x 1471 pairs, over two million, makes this the slowest test here.
  std::int64_t min_delay = 1000, max_delay = -1000;
  for (std::uint16_t sender = 0; sender < 1472; ++sender) {
    for (std::uint16_t receiver = 0; receiver < 1472; ++receiver) {
      if (sender == receiver) continue;
      const auto plan = topology.point_to_point(sender, receiver, 1);
      ASSERT_TRUE(plan) << sender << " -> " << receiver << ": " << plan.error();
      const std::int64_t sender_delay =
          instruction_family(plan->sender[1]) == InstructionFamily::PlainDelay
              ? std::int64_t{instruction_advance(plan->sender[1])} - 1
              : -1;
      min_delay = std::min(min_delay, sender_delay);
      max_delay = std::max(max_delay, sender_delay);
    }
  }
  EXPECT_EQ(min_delay, -1);
  EXPECT_EQ(max_delay, 189);
}

TEST_F(Plans, PointToPointRefusals) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  // Count is checked before the pair, since 5 to 5 with count 0 reports Count rather than
  // DuplicateTile. Logical tiles run from 0 to 1471, and counts from 1 to 4148.
  const std::vector<Case> cases = {
      {5, 5, 1, ExchangeError::DuplicateTile{}}, {0, 1, 0, ExchangeError::Count{0}},
      {0, 1, 4149, ExchangeError::Count{4149}},  {5, 5, 0, ExchangeError::Count{0}},
      {1472, 1, 1, ExchangeError::Tile{1472}},   {0, 1500, 1, ExchangeError::Tile{1500}},
  };
  for (const auto& c : cases) {
    const auto plan = topology.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(plan) << c.sender << " -> " << c.receiver;
    EXPECT_EQ(plan.error(), c.error);
  }
  EXPECT_TRUE(topology.point_to_point(0, 1, 4148));
  EXPECT_TRUE(validate_count(1));
  EXPECT_EQ(validate_count(4149), std::unexpected(ExchangeError{ExchangeError::Count{4149}}));
}

TEST_F(Plans, SenderDelayOutsideTheFieldIsRefused) {
  // A made-up card with 32 rows: from its last row to its first the data
  // needs more than the reference time.
  for (std::uint16_t source = 31 * 64; source < 32 * 64; ++source) {
    for (std::uint16_t destination = 0; destination < 64; ++destination) {
      if (time_to_mux(source, destination) <= 112) continue;
      // A two-tile topology whose logical 0 and 1 are the physical source and destination just
      // found, so the plan from 0 to 1 uses that pair's time. Only the first such pair is tried,
      // and the return skips the FAIL below.
      const Topology tall{{source, destination}};
      EXPECT_EQ(tall.point_to_point(0, 1, 1), std::unexpected(schedule("sender delay")));
      return;
    }
  }
  FAIL() << "no pair of a 32-row card needs more than 112 cycles";
}

TEST_F(Plans, MulticastToTwoReceivers) {
  const std::vector<std::uint16_t> receivers = {1, 2};
  // With two receivers the send goes in direction 3 and starts after delay(30) instead of the
  // point-to-point delay(139). Each receiver row begins directly with the entry, with no patch
  // index. Its first selection uses selector 0 and lasts a different time per receiver: 4 cycles
  // for tile 1, 1 cycle for tile 2.
  const auto plan = topology.multicast(0, receivers, 4, 0);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->sender, (PlanRow{EXCHANGE_ROW_ENTRY, delay(30), send(3, 3), EXCHANGE_ROW_RETURN,
                                   0, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 2u);
  EXPECT_EQ(plan->receivers[0],
            (PlanRow{EXCHANGE_ROW_ENTRY, delay_xpic(3, 0, 0), delay_xpic(3, 0, 1600),
                     delay_pic(47, 0, 0) | 0x14000, delay(8), EXCHANGE_ROW_RETURN, 0, 0, 0}));
  EXPECT_EQ(plan->receivers[1],
            (PlanRow{EXCHANGE_ROW_ENTRY, delay_xpic(0, 0, 0), delay_xpic(3, 0, 1600),
                     delay_pic(49, 0, 0) | 0x14000, delay(8), EXCHANGE_ROW_RETURN, 0, 0, 0}));
}

TEST_F(Plans, MulticastToOneReceiver) {
  const std::vector<std::uint16_t> one = {1};
  const auto plan = topology.multicast(0, one, 4, 0);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->sender[1], delay(27));
  EXPECT_EQ(plan->sender[2], send(3, 1));

  // The continued send always goes both ways.
  const auto long_plan = topology.multicast(0, one, 100, 0);
  ASSERT_TRUE(long_plan);
  EXPECT_EQ(long_plan->sender[2], send(63, 1));
  EXPECT_EQ(long_plan->sender[3], send_off(35, 3, 0));

  // A single word needs no second multiplexer switch.
  const auto single = topology.multicast(0, one, 1, 0);
  ASSERT_TRUE(single);
  // Multicast receivers get the selector 0 first selection even for one word, and the following
  // delay_pic(51) covers 52 cycles.
  EXPECT_EQ(single->receivers[0],
            (PlanRow{EXCHANGE_ROW_ENTRY, delay_xpic(0, 0, 0), delay_pic(51, 0, 0) | 0x14000,
                     delay(5), EXCHANGE_ROW_RETURN, 0, 0, 0, 0}));

  const auto offset = topology.multicast(0, one, 4, 100);
  ASSERT_TRUE(offset);
  // Offset 100 adds exactly 100 to the sender's leading delay (27 to 127) and to the receiver's
  // first selection (0 to 100), so the plan shifts without changing shape.
  EXPECT_EQ(offset->sender[1], delay(127));
  EXPECT_EQ(offset->receivers[0][1], delay_xpic(100, 0, 0));
}

TEST_F(Plans, MulticastLongCountsMatchThePointToPointShapes) {
  const std::vector<std::uint16_t> one = {1};
  const auto split = topology.multicast(0, one, 52, 0);
  ASSERT_TRUE(split);
  // These words match words 3 and 4 of the point-to-point receiver for the same counts, one index
  // earlier because multicast rows have no patch index word.
  EXPECT_EQ(split->receivers[0][2], delay_pic(50, 0, 0) | 0x14000);
  EXPECT_EQ(split->receivers[0][3], delay_xpic(0, 0, 1600));
  const auto longest = topology.multicast(0, one, 4148, 0);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->receivers[0][3], delay_xpic(4095, 0, 1600));
  EXPECT_EQ(longest->receivers[0][4], delay(56));
}

TEST_F(Plans, MulticastRefusals) {
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  // Count and the sender tile are checked before the receiver set. An empty set, a repeat, the
  // sender itself and an unknown tile all give the same ReceiverSet error. An offset of 0xFFFFFFFF
  // must report the start-cycle error rather than wrap around.
  const std::vector<Case> cases = {
      {"late start", 0, {1}, 4, 4070, schedule("multicast start cycle")},
      {"offset overflow", 0, {1}, 4, 0xFFFFFFFF, schedule("multicast start cycle")},
      {"empty", 0, {}, 4, 0, ExchangeError::ReceiverSet{}},
      {"repeat", 0, {1, 1}, 4, 0, ExchangeError::ReceiverSet{}},
      {"sender", 0, {0}, 4, 0, ExchangeError::ReceiverSet{}},
      {"unknown", 0, {1, 1472}, 4, 0, ExchangeError::ReceiverSet{}},
      {"count first", 0, {}, 0, 0, ExchangeError::Count{0}},
      {"unknown sender", 1472, {}, 4, 0, ExchangeError::Tile{1472}},
  };
  for (const auto& c : cases) {
    const auto plan = topology.multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
  }
  // A long list (past the pairwise check) with a repeat far apart.
  std::vector<std::uint16_t> many;
  for (std::uint16_t tile = 1; tile < 100; ++tile) many.push_back(tile);
  // 99 distinct receivers are accepted, so the refusal after appending 3 comes only from the
  // repeat.
  EXPECT_TRUE(topology.multicast(0, many, 4, 0));
  many.push_back(3);
  EXPECT_EQ(topology.multicast(0, many, 4, 0),
            std::unexpected(ExchangeError{ExchangeError::ReceiverSet{}}));
}

TEST_F(Plans, MulticastReceiveCycleLimit) {
  // A receiver whose data arrives after the start cycle passes the limit
  // when the send starts as late as allowed.
  const auto pair = find_pair(1, true);
  ASSERT_TRUE(pair);
  const auto [sender, receiver] = *pair;
  const auto mux = static_cast<std::uint32_t>(
      time_to_mux(c600_logical_to_physical(sender), c600_logical_to_physical(receiver)));
  const std::vector<std::uint16_t> one = {receiver};
  EXPECT_EQ(topology.multicast(sender, one, 4, 4095),
            std::unexpected(schedule("multicast receive cycle")));
  EXPECT_TRUE(topology.multicast(sender, one, 4, 4095 - mux));
}

TEST_F(Plans, BuildersLogOneDebugEventEach) {
  log::CapturingSubscriber subscriber;
  log::ScopedSubscriber scope(subscriber);
  ASSERT_TRUE(topology.point_to_point(0, 1, 4));
  const std::vector<std::uint16_t> receivers = {1, 2};
  ASSERT_TRUE(topology.multicast(0, receivers, 4, 7));
  ASSERT_FALSE(topology.point_to_point(0, 0, 4));

  // Only successful builds log, so the refused 0 to 0 plan adds no event. The receiver list is
  // logged as one formatted string field.
  ASSERT_EQ(subscriber.events().size(), 2u);
  const auto& point = subscriber.events()[0];
  EXPECT_EQ(point.level, log::Level::Debug);
  EXPECT_EQ(point.target, "orvik_exchange");
  EXPECT_EQ(point.message, "assembled point-to-point exchange");
  EXPECT_EQ(point.fields, (std::vector<log::Field>{{"sender_logical", std::uint64_t{0}},
                                                   {"receiver_logical", std::uint64_t{1}},
                                                   {"count", std::uint64_t{4}}}));
  const auto& multi = subscriber.events()[1];
  EXPECT_EQ(multi.target, "orvik_exchange");
  EXPECT_EQ(multi.message, "assembled multicast exchange");
  EXPECT_EQ(multi.fields, (std::vector<log::Field>{{"sender_logical", std::uint64_t{0}},
                                                   {"receiver_logical", std::string("[1, 2]")},
                                                   {"count", std::uint64_t{4}},
                                                   {"schedule_offset", std::uint64_t{7}}}));
}

// The finalized row drops the template's first word, the patch index 1, and shifts the rest down
// one word. The selector lands in word 1 of the result, the first delay_xpic. Selector 0x1FFF is
// accepted, while 8192 and a patch index of 8 are refused.
TEST_F(Plans, FinalizePointReceiver) {
  const auto plan = topology.point_to_point(0, 1, 4);
  ASSERT_TRUE(plan);
  const PlanRow template_row = plan->receiver;
  const auto row = finalize_point_receiver(template_row, 0x1FFF);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (PlanRow{EXCHANGE_ROW_ENTRY, delay_xpic(112, 0, 0x1FFF), delay_xpic(3, 0, 1600),
                           delay_pic(47, 0, 0), delay(8), EXCHANGE_ROW_RETURN, 0, 0, 0}));
  EXPECT_EQ(plan->receiver, template_row);

  EXPECT_EQ(finalize_point_receiver(template_row, 8192),
            std::unexpected(schedule("point receiver patch index")));
  PlanRow bad_index = template_row;
  bad_index[0] = 8;
  EXPECT_EQ(finalize_point_receiver(bad_index, 0),
            std::unexpected(schedule("point receiver patch index")));
}

// Addresses are in bytes and stored divided by 4, so 0x1000 becomes 0x400 and 4 * 0x3FFFF is the
// largest that fits. Unaligned or too-large addresses, and rows with no send, are refused with an
// Address error and leave the row as it was.
TEST_F(Plans, PatchSenderAddress) {
  PlanRow row = topology.point_to_point(0, 1, 100)->sender;
  ASSERT_TRUE(patch_sender_address(row, 0x1000));
  EXPECT_EQ(row[2], *encode_send(63, 1, 0x400));
  EXPECT_EQ(row[3], send_off(35, 1, 0));  // continued sends carry 0
  ASSERT_TRUE(patch_sender_address(row, 4 * 0x3FFFF));
  EXPECT_EQ(row[2], *encode_send(63, 1, 0x3FFFF));

  const PlanRow before = row;
  for (std::uint32_t address : {0x1002u, 0x100000u}) {
    EXPECT_EQ(patch_sender_address(row, address),
              std::unexpected(ExchangeError{ExchangeError::Address{address}}));
    EXPECT_EQ(row, before);
  }
  PlanRow no_send{EXCHANGE_ROW_ENTRY, delay(3), EXCHANGE_ROW_RETURN};
  EXPECT_EQ(patch_sender_address(no_send, 0x1000),
            std::unexpected(ExchangeError{ExchangeError::Address{0x1000}}));
}

TEST_F(Plans, PatchReceiverAddress) {
  const std::vector<std::uint16_t> one = {1};
  // The receive address goes into the delay_pic word at index 3, in the same divided-by-4 form. A
  // point-to-point sender row has no such word, so it is refused.
  PlanRow row = topology.multicast(0, one, 4, 0)->receivers[0];
  ASSERT_TRUE(patch_receiver_address(row, 4 * 0x3FFFF));
  EXPECT_EQ(row[3], delay_pic(47, 0, 0x3FFFF));
  // The receive address replaces the whole field, extra bits included.
  ASSERT_TRUE(patch_receiver_address(row, 0x1000));
  EXPECT_EQ(row[3], delay_pic(47, 0, 0x400));

  const PlanRow before = row;
  for (std::uint32_t address : {0x100000u, 0x1002u}) {
    EXPECT_EQ(patch_receiver_address(row, address),
              std::unexpected(ExchangeError{ExchangeError::Address{address}}));
    EXPECT_EQ(row, before);
  }
  PlanRow sender = topology.point_to_point(0, 1, 4)->sender;
  EXPECT_EQ(patch_receiver_address(sender, 0x1000),
            std::unexpected(ExchangeError{ExchangeError::Address{0x1000}}));
}

// Offsets become delays inserted right after the entry, each lasting at most MAX_DELAY_CYCLES
// (delay(0x7FFFF)), so 0x80001 needs delay(0x7FFFF) plus delay(0). This sender uses four of the
// nine words, which leaves room for five delays and so a limit of 5 * 0x80000. One cycle more is
// refused, reporting the requested and the largest offset, and the row is left unchanged.
TEST_F(Plans, OffsetPlanInsertsDelaysAfterTheEntry) {
  const PlanRow sender = topology.point_to_point(0, 1, 4)->sender;  // return at index 3
  const std::uint32_t length = *plan_event_cycles(sender);

  PlanRow unchanged = sender;
  ASSERT_TRUE(offset_plan(unchanged, 0));
  EXPECT_EQ(unchanged, sender);

  PlanRow two = sender;
  ASSERT_TRUE(offset_plan(two, 0x80001));
  EXPECT_EQ(two, (PlanRow{EXCHANGE_ROW_ENTRY, delay(0x7FFFF), delay(0), delay(139), send(3, 1),
                          EXCHANGE_ROW_RETURN, 0, 0, 0}));
  EXPECT_EQ(plan_event_cycles(two), length + 0x80001);

  PlanRow full = sender;
  ASSERT_TRUE(offset_plan(full, 5 * 0x80000));
  EXPECT_EQ(full[8], EXCHANGE_ROW_RETURN);
  EXPECT_EQ(plan_event_cycles(full), length + 5 * 0x80000);

  PlanRow too_far = sender;
  EXPECT_EQ(
      offset_plan(too_far, 5 * 0x80000 + 1),
      std::unexpected(ExchangeError{ExchangeError::PlanOffsetRange{5 * 0x80000 + 1, 5 * 0x80000}}));
  EXPECT_EQ(too_far, sender);
}

TEST_F(Plans, OffsetPlanRefusesRowsThatAreNotExecutable) {
  // A receiver template still starts with its patch index, so it must be finalized before it can
  // be offset. A row without a return, or with all nine words used, has no place for an inserted
  // delay.
  PlanRow template_row = topology.point_to_point(0, 1, 4)->receiver;
  const PlanRow before = template_row;
  EXPECT_EQ(offset_plan(template_row, 10), std::unexpected(schedule("plan offset entry")));
  EXPECT_EQ(template_row, before);
  // A zero offset succeeds whatever the row.
  EXPECT_TRUE(offset_plan(template_row, 0));

  PlanRow no_return{EXCHANGE_ROW_ENTRY, delay(3)};
  EXPECT_EQ(offset_plan(no_return, 10), std::unexpected(schedule("plan offset return")));
  PlanRow full_row{EXCHANGE_ROW_ENTRY, delay(1), delay(1), delay(1),           delay(1),
                   delay(1),           delay(1), delay(1), EXCHANGE_ROW_RETURN};
  EXPECT_EQ(offset_plan(full_row, 1),
            std::unexpected(ExchangeError{ExchangeError::PlanOffsetRange{1, 0}}));
}

}  // namespace
}  // namespace orvik::exchange
