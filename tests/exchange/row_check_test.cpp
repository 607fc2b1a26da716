/*
 * Builds whole phases of exchange rows and runs check_phase_rows over them. PhaseRows plans each
 * chunk, patches its addresses and selector, and appends the rows to one PlanProgramBuilder per
 * tile. It then pads every builder to the phase's common horizon and gives unused tiles a fixed
 * inactive row. The checker replays the rows as timed events and reports what each tile received,
 * or returns a RowCheckError naming a tile, a cycle and a rule. The corruption tests edit a
 * passing phase in small ways to reach each rule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "orvik/exchange.hpp"

namespace orvik::exchange {
namespace {

using Row = std::vector<std::uint32_t>;

// Row for tiles with no chunk; the InactiveRow cases show the checker expects exactly these nine
// words.
const Row INACTIVE = {SANS_INACTIVE_INSTRUCTION, 0x41800001, EXCHANGE_ROW_RETURN, 0, 0, 0, 0, 0, 0};

// Builds the rows of one phase from plans, chunk by chunk, the way
// exchange lowering does.
class PhaseRows {
 public:
  explicit PhaseRows(std::uint16_t tile_count) : tile_count_(tile_count) {}

  // One chunk; returns the cycle at which its last row ends.
  std::uint32_t add(std::uint16_t source, const std::vector<std::uint16_t>& destinations,
                    std::uint32_t words, std::uint32_t offset = 0) {
    PlanRow sender{};
    std::vector<PlanRow> receivers;
    // One destination with no offset takes the point-to-point path, whose receiver template needs
    // the source's physical tile as selector. Everything else is planned as a multicast at cycle 0
    // and then shifted by offset_plan, because a point receiver template cannot be offset.
    if (destinations.size() == 1 && offset == 0) {
      const auto plan = topology.point_to_point(source, destinations[0], words);
      EXPECT_TRUE(plan) << plan.error();
      sender = plan->sender;
      receivers = {*finalize_point_receiver(plan->receiver, *topology.physical(source))};
    } else {
      const auto plan = topology.multicast(source, destinations, words, 0);
      EXPECT_TRUE(plan) << plan.error();
      sender = plan->sender;
      receivers = plan->receivers;
      EXPECT_TRUE(offset_plan(sender, offset));
      for (auto& row : receivers) EXPECT_TRUE(offset_plan(row, offset));
    }
    // Addresses are spaced 16 bytes per source. Builders are created on first use by
    // map::operator[]. Receiver rows are matched to destinations by position, in the order the
    // destinations were given.
    EXPECT_TRUE(patch_sender_address(sender, 0x1000 + 16 * source));
    EXPECT_TRUE(builders_[source].append_scheduled_row(sender));
    std::uint32_t end = *plan_event_cycles(sender);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      EXPECT_TRUE(patch_receiver_address(receivers[i], 0x20000 + 16 * source));
      const auto appended = builders_[destinations[i]].append_scheduled_row(receivers[i]);
      EXPECT_TRUE(appended) << appended.error();
      end = std::max(end, *plan_event_cycles(receivers[i]));
    }
    // The horizon is the latest end of any row so far, so rows() can pad every tile to the same
    // length.
    horizon = std::max(horizon, end);
    return end;
  }

  // Consumes the builders, so calling rows() again yields only inactive rows.
  std::vector<Row> rows() {
    std::vector<Row> rows(tile_count_, INACTIVE);
    for (auto& [tile, builder] : builders_) rows[tile] = *std::move(builder).finish(horizon);
    builders_.clear();
    return rows;
  }

  Topology topology = Topology::c600();
  std::uint32_t horizon = 0;

 private:
  std::uint16_t tile_count_;
  std::map<std::uint16_t, PlanProgramBuilder> builders_;
};

struct TransferCase {
  const char* name;
  std::uint16_t source;
  std::vector<std::uint16_t> destinations;
  std::uint32_t words;
  std::uint32_t offset;
};

// Each case plans one chunk into an otherwise inactive phase. It checks that every destination
// receives exactly that chunk, whole, and that the source receives nothing. The counts 1, 51, 52,
// 53 and 4148 cover each receiver shape, and the offset cases use the multicast path for a single
// receiver.
TEST(RowCheck, EveryPlannedTransferIsReceivedWhole) {
  const std::vector<TransferCase> cases = {
      {"point 1", 0, {1}, 1, 0},
      {"point 4", 0, {1}, 4, 0},
      {"point 51", 0, {1}, 51, 0},
      {"point 52", 0, {2}, 52, 0},
      {"point 53", 0, {2}, 53, 0},
      {"point 100 far", 1471, {0}, 100, 0},
      {"point 4148", 700, {3}, 4148, 0},
      {"multicast 1", 5, {1, 900, 1200}, 1, 0},
      {"multicast 4", 0, {1, 2}, 4, 0},
      {"multicast 52", 40, {41, 1000}, 52, 0},
      {"multicast 4148", 9, {8, 10, 1400}, 4148, 0},
      {"delayed single 1", 0, {1}, 1, 7},
      {"delayed single 60", 1000, {3}, 60, 300},
  };
  for (const auto& c : cases) {
    PhaseRows phase(1472);
    phase.add(c.source, c.destinations, c.words, c.offset);
    const auto rows = phase.rows();
    const auto checked = check_phase_rows(rows, phase.topology, phase.horizon);
    ASSERT_TRUE(checked) << c.name << ": " << checked.error();
    for (std::uint16_t destination : c.destinations) {
      const auto& received = (*checked)[destination].received;
      ASSERT_EQ(received.size(), 1u) << c.name;
      EXPECT_EQ(received[0].sender, c.source) << c.name;
      EXPECT_EQ(received[0].words, c.words) << c.name;
    }
    EXPECT_TRUE((*checked)[c.source].received.empty()) << c.name;
  }
}

// Two transfers on disjoint tiles at cycle 0, a third sharing tile 1 after
// the first, and a view sent as 4148 words then 1.
class PlannedPhase : public ::testing::Test {
 protected:
  // Tile 1 first receives and then sends from first + 1, and tile 6 sends twice to tile 7, so some
  // tiles' merged rows hold more than one chunk.
  void SetUp() override {
    const std::uint32_t first = phase.add(0, {1}, 4);
    phase.add(2, {3}, 100);
    phase.add(1, {4, 5}, 8, first + 1);
    const std::uint32_t long_chunk = phase.add(6, {7}, 4148);
    phase.add(6, {7}, 1, long_chunk + 1);
    rows = phase.rows();
  }
  PhaseRows phase{12};
  std::vector<Row> rows;
};

TEST_F(PlannedPhase, PassesAndReportsWhatEveryTileReceived) {
  const auto checked = check_phase_rows(rows, phase.topology, phase.horizon);
  ASSERT_TRUE(checked) << checked.error();
  // Tile 0's send carries 0x1000 / 4 = 0x400, and its trailing delay runs to the horizon so that
  // every active row ends together.
  const std::vector<RowEvent> sender_events = {RowEvent::Delay{0, 140},
                                               RowEvent::Send{140, 4, 1, 0x400},
                                               RowEvent::Delay{144, phase.horizon - 144}};
  EXPECT_EQ((*checked)[0].events, sender_events);
  const std::vector<RowEvent> receiver_start = {RowEvent::Select{0, 112, 0},
                                                RowEvent::Select{113, 116, 1600},
                                                RowEvent::Receive{117, 48, 0x20000 / 4}};
  // Only the start of tile 1's events is compared, because its own multicast send follows later in
  // the row.
  EXPECT_TRUE(
      std::equal(receiver_start.begin(), receiver_start.end(), (*checked)[1].events.begin()));
  EXPECT_EQ((*checked)[1].received, (std::vector<ReceivedWords>{{0, 140, 112, 4}}));
  EXPECT_EQ((*checked)[4].received.size(), 1u);
  EXPECT_EQ((*checked)[7].received.size(), 2u);
  EXPECT_EQ((*checked)[7].received[0].words, 4148u);
  EXPECT_EQ((*checked)[7].received[1].words, 1u);
  // Tile 11 never appears in a chunk, so it keeps the inactive row and reports no events.
  EXPECT_FALSE((*checked)[11].active);
  EXPECT_TRUE((*checked)[11].events.empty());
  for (const auto& tile : *checked) {
    if (tile.active) {
      EXPECT_EQ(tile.cycles, phase.horizon) << tile.tile;
    }
  }
}

// Index of the first word of `row` whose decoded form satisfies `match`.
std::size_t find_word(const Row& row, const std::function<bool(const Instruction&)>& match) {
  // If nothing matches, the failure is recorded and row.size() is returned.
  const auto found = std::find_if(row.begin(), row.end(),
                                  [&](std::uint32_t w) { return match(decode_instruction(w)); });
  EXPECT_NE(found, row.end());
  return static_cast<std::size_t>(found - row.begin());
}

template <class Alternative>
bool is(const Instruction& instruction) {
  return instruction.is<Alternative>();
}

// Moves the first send of a row by `delta` cycles, keeping the row length.
void shift_send(Row& row, std::int32_t delta) {
  // The delay before the send grows by delta while the padding delay just before the return
  // shrinks by delta. The send therefore moves but the row still ends at the horizon. Both words
  // must be delays for this to work.
  const std::size_t send = find_word(row, is<Instruction::Send>);
  const std::size_t padding = row.size() - 2;
  ASSERT_TRUE(is<Instruction::Delay>(decode_instruction(row[send - 1])));
  ASSERT_TRUE(is<Instruction::Delay>(decode_instruction(row[padding])));
  ASSERT_TRUE(set_instruction_advance(row[send - 1], instruction_advance(row[send - 1]) + delta));
  ASSERT_TRUE(set_instruction_advance(row[padding], instruction_advance(row[padding]) - delta));
}

struct CorruptionCase {
  const char* name;
  std::function<void(std::vector<Row>&, const Topology&)> corrupt;
  RowCheckError error;
};

TEST_F(PlannedPhase, FindsCorruptedRows) {
  // Tile 0 sends 4 words to tile 1 from cycle 140; they reach tile 1's
  // multiplexer from cycle 112.
  const std::vector<CorruptionCase> cases = {
      {"send shifted later",
       [](auto& r, auto&) { shift_send(r[0], 1); },
       {1, 112, RowRule::MissingWord}},
      {"send shifted earlier",
       [](auto& r, auto&) { shift_send(r[0], -1); },
       {0, 139, RowRule::UntakenWord}},
      {"selector of another tile",
       [](auto& r, const Topology& t) { r[1][1] = delay_xpic(112, 0, t.logical_to_physical[9]); },
       {1, 112, RowRule::MissingWord}},
      {"selector of no tile",
       [](auto& r, auto&) { r[1][1] = delay_xpic(112, 0, 5000); },
       {1, 0, RowRule::UnknownSelector}},
      {"send in the other direction",
       [](auto& r, auto&) {
         const std::size_t send = find_word(r[0], is<Instruction::Send>);
         // Replaces the low three bits of tile 0's send word with 2. Tile 1 then misses the word
         // it selected at cycle 112.
         r[0][send] = (r[0][send] & ~7u) | 2u;
       },
       {1, 112, RowRule::MissingWord}},
      {"row too long",
       [](auto& r, auto&) { r[3].insert(r[3].end() - 1, delay(0)); },
       {3, 0, RowRule::RowLength}},
      {"inactive row changed", [](auto& r, auto&) { r[10][4] = 1; }, {10, 0, RowRule::InactiveRow}},
      {"inactive row short",
       [](auto& r, auto&) { r[10].pop_back(); },
       {10, 0, RowRule::InactiveRow}},
      {"foreign word",
       [](auto& r, auto&) { r[2].insert(r[2].begin() + 1, *encode_setzi_m(1, 2)); },
       {2, 0, RowRule::UnknownWord}},
      {"no return", [](auto& r, auto&) { r[5].pop_back(); }, {5, 0, RowRule::RowReturn}},
      {"no entry", [](auto& r, auto&) { r[4][0] = delay(0); }, {4, 0, RowRule::RowEntry}},
  };
  for (const auto& c : cases) {
    std::vector<Row> corrupted = rows;
    c.corrupt(corrupted, phase.topology);
    auto result = check_phase_rows(corrupted, phase.topology, phase.horizon);
    ASSERT_FALSE(result) << c.name;
    RowCheckError expected = c.error;
    // Length and return errors name the cycle the row reached.
    if (c.error.rule == RowRule::RowLength) expected.cycle = phase.horizon + 1;
    if (c.error.rule == RowRule::RowReturn) expected.cycle = phase.horizon;
    EXPECT_EQ(result.error(), expected) << c.name;
  }
}

TEST(RowCheck, RowsBeyondTheTopology) {
  Topology small;
  // Two logical tiles but three rows, so the third row has no tile and is refused at cycle 0 even
  // though it is the inactive row.
  small.logical_to_physical = {0, 2};
  const std::vector<Row> rows(3, INACTIVE);
  EXPECT_EQ(check_phase_rows(rows, small, 0).error(), (RowCheckError{2, 0, RowRule::UnknownTile}));
}

// A single-word multicast receiver row has no release selection, so its
// multiplexer keeps selecting the sender until the row ends: a later send of
// that sender towards another tile also reaches it.
TEST(RowCheck, SelectionHeldAfterASingleWordMulticast) {
  PhaseRows phase(8);
  // Offset 5 sends the one-word chunk to tile 1 through the multicast path. The later chunk to
  // tile 3 then still reaches tile 1, and the checker reports it at cycle 67.
  const std::uint32_t end = phase.add(0, {1}, 1, 5);
  phase.add(0, {3}, 4, end + 1);
  const auto rows = phase.rows();
  EXPECT_EQ(check_phase_rows(rows, phase.topology, phase.horizon).error(),
            (RowCheckError{1, 67, RowRule::StrayWord}));
  PhaseRows released(8);
  // With two words the receiver row includes the release selection, so the same schedule passes.
  const std::uint32_t first = released.add(0, {1}, 2, 5);
  released.add(0, {3}, 4, first + 1);
  EXPECT_TRUE(check_phase_rows(released.rows(), released.topology, released.horizon));
}

}  // namespace
}  // namespace orvik::exchange
