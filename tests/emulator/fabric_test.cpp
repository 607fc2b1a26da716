// Exchange phases on the fabric, built from real plans: the exchange
// library's point-to-point and multicast rows, patched and merged into each
// tile's row by the row builder, run cycle by cycle. A sound phase moves
// exactly the sent words; rows edited the ways they can go wrong stop with
// the rule they break.
#include "orvik/emulator/fabric.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "case_name.hpp"
#include "orvik/codegen/exchange/lowering.hpp"
#include "orvik/exchange/encoding.hpp"
#include "orvik/exchange/plan.hpp"
#include "orvik/exchange/row_builder.hpp"
#include "orvik/exchange/timing.hpp"

namespace orvik::emulator {
namespace {

namespace ex = exchange;

// Logical tiles 0, 1, 2 are physical 0, 2 (both in row 0) and 64 (row 1).
constexpr std::size_t TILES = 3;
constexpr std::uint32_t PHASE = 7;
constexpr std::uint32_t ROW_ADDRESS = TILE_MEMORY_START + 0x100;
constexpr std::uint32_t SEND = 0x60000;
constexpr std::uint32_t RECEIVE = 0x70000;
// Not tile memory.
constexpr std::uint32_t OUTSIDE = 0x1000;

// One transfer of the phase, its rows delayed by `offset` cycles.
struct Transfer {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count;
  bool multicast = false;
  std::uint32_t offset = 0;
};

// A plan row and the tile it is laid on.
struct Role {
  std::uint16_t tile;
  ex::PlanRow row;
};

using PlanEdit = void (*)(std::vector<Role>& roles);
using RowEdit = void (*)(std::vector<std::vector<std::uint32_t>>& rows);

// The value of word k of `tile`'s send buffer.
std::uint32_t sent_word(std::size_t tile, std::uint32_t k) {
  return 0x5000'0000u + static_cast<std::uint32_t>(tile) * 0x10000u + k;
}

class FabricTest : public ::testing::Test {
 protected:
  // The sender's row first, then each receiver's, patched with the send
  // and receive buffers.
  std::vector<Role> plan_rows(const Transfer& t) const {
    std::vector<Role> roles;
    if (t.multicast) {
      auto plan = topology_.multicast(t.sender, t.receivers, t.count, 0);
      EXPECT_TRUE(plan) << plan.error();
      if (!plan) return roles;
      roles.push_back({t.sender, plan->sender});
      for (std::size_t r = 0; r < t.receivers.size(); ++r) {
        roles.push_back({t.receivers[r], plan->receivers[r]});
      }
    } else {
      auto plan = topology_.point_to_point(t.sender, t.receivers.at(0), t.count);
      EXPECT_TRUE(plan) << plan.error();
      if (!plan) return roles;
      auto receiver = ex::finalize_point_receiver(plan->receiver, *topology_.physical(t.sender));
      EXPECT_TRUE(receiver) << receiver.error();
      roles.push_back({t.sender, plan->sender});
      roles.push_back({t.receivers[0], *receiver});
    }
    EXPECT_TRUE(ex::patch_sender_address(roles[0].row, SEND));
    for (std::size_t r = 1; r < roles.size(); ++r) {
      EXPECT_TRUE(ex::patch_receiver_address(roles[r].row, RECEIVE));
    }
    for (auto& role : roles) EXPECT_TRUE(ex::offset_plan(role.row, t.offset));
    return roles;
  }

  // Every tile's row of the phase, as the row builder merges and pads them
  // to one horizon; tiles without a role get the inactive row.
  void build(const std::vector<Transfer>& transfers, PlanEdit plan_edit = nullptr,
             RowEdit row_edit = nullptr) {
    std::array<ex::PlanProgramBuilder, TILES> builders;
    std::array<bool, TILES> active{};
    for (const auto& transfer : transfers) {
      auto roles = plan_rows(transfer);
      if (plan_edit) plan_edit(roles);
      for (const auto& role : roles) {
        const auto appended = builders[role.tile].append_scheduled_row(role.row);
        ASSERT_TRUE(appended) << appended.error();
        active[role.tile] = true;
      }
    }
    horizon_ = 0;
    for (const auto& builder : builders) horizon_ = std::max(horizon_, builder.event_cycles());
    std::vector<std::vector<std::uint32_t>> rows;
    for (std::size_t t = 0; t < TILES; ++t) {
      if (!active[t]) {
        rows.push_back(codegen::exchange::inactive_exchange_row());
        continue;
      }
      auto row = std::move(builders[t]).finish(horizon_);
      ASSERT_TRUE(row) << row.error();
      rows.push_back(std::move(*row));
    }
    if (row_edit) row_edit(rows);
    for (std::size_t t = 0; t < TILES; ++t) {
      for (std::size_t i = 0; i < rows[t].size(); ++i) {
        memories_[t].set_word(ROW_ADDRESS + 4 * static_cast<std::uint32_t>(i), rows[t][i]);
      }
      for (std::uint32_t k = 0; k < ex::MAX_TRANSFER_WORDS; ++k) {
        memories_[t].set_word(SEND + 4 * k, sent_word(t, k));
      }
    }
  }

  std::expected<PhaseStats, EmulatorError> run() {
    const std::array<TileMemory*, TILES> memories{&memories_[0], &memories_[1], &memories_[2]};
    return run_exchange_phase(memories, ROW_ADDRESS, PHASE, topology_);
  }

  std::vector<std::uint8_t> snapshot(std::size_t tile) const {
    const auto bytes =
        memories_[tile].bytes(TILE_MEMORY_START, TILE_MEMORY_END - TILE_MEMORY_START);
    return {bytes.begin(), bytes.end()};
  }

  ex::Topology topology_ = ex::Topology::c600();
  std::array<TileMemory, TILES> memories_;
  std::uint32_t horizon_ = 0;
};

struct PhaseCase {
  std::string name;
  // gtest names the case in failure messages instead of dumping its bytes.
  friend void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }
  std::vector<Transfer> transfers;
};

class FabricPhaseTest : public FabricTest, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(FabricPhaseTest, MovesExactlyTheSentWords) {
  const auto& transfers = GetParam().transfers;
  build(transfers);
  std::array<std::vector<std::uint8_t>, TILES> expected;
  for (std::size_t t = 0; t < TILES; ++t) expected[t] = snapshot(t);
  std::uint64_t words = 0;
  for (const auto& transfer : transfers) {
    for (const auto receiver : transfer.receivers) {
      for (std::uint32_t k = 0; k < transfer.count; ++k) {
        const std::uint32_t value = sent_word(transfer.sender, k);
        std::memcpy(expected[receiver].data() + (RECEIVE - TILE_MEMORY_START) + 4 * k, &value, 4);
      }
      words += transfer.count;
    }
  }

  const auto stats = run();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->cycles, horizon_);
  EXPECT_EQ(stats->words_moved, words);
  for (std::size_t t = 0; t < TILES; ++t) {
    const auto actual = snapshot(t);
    if (std::memcmp(actual.data(), expected[t].data(), actual.size()) == 0) continue;
    const auto [at, _] = std::ranges::mismatch(actual, expected[t]);
    ADD_FAILURE() << "tile " << t << " differs at address "
                  << TILE_MEMORY_START + (at - actual.begin());
  }
}

std::vector<PhaseCase> phase_cases() {
  std::vector<PhaseCase> cases;
  for (const std::uint32_t count : {1u, 4u, 51u, 52u, 53u, 100u}) {
    const auto n = std::to_string(count);
    cases.push_back({"point_" + n, {{0, {1}, count}}});
    cases.push_back({"multicast_" + n, {{0, {1, 2}, count, true}}});
  }
  // The receiver a row further away, and the other direction.
  cases.push_back({"point_next_row_53", {{0, {2}, 53}}});
  cases.push_back({"point_back_4", {{2, {0}, 4}}});
  cases.push_back({"multicast_single_4", {{0, {1}, 4, true}}});
  // A tile that sends, then receives later in the phase.
  cases.push_back({"there_and_back", {{0, {1}, 4}, {1, {0}, 60, false, 300}}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Fabric, FabricPhaseTest, ::testing::ValuesIn(phase_cases()),
                         testing_support::CaseName{});

struct BreakCase {
  std::string name;
  // gtest names the case in failure messages instead of dumping its bytes.
  friend void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }
  Transfer transfer;
  PlanEdit plan_edit;
  RowEdit row_edit;
  EmulatorError error;
};

class FabricBreakTest : public FabricTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(FabricBreakTest, StopsWithTheBrokenRule) {
  const auto& c = GetParam();
  build({c.transfer}, c.plan_edit, c.row_edit);
  const auto stats = run();
  ASSERT_FALSE(stats) << "moved " << stats->words_moved;
  EXPECT_EQ(stats.error(), c.error);
}

// The first receiver's multiplexer selector.
template <std::uint16_t SELECTOR>
void select(std::vector<Role>& roles) {
  roles[1].row[1] = (roles[1].row[1] & ~0x1FFFu) | SELECTOR;
}

// The sender one cycle late.
void late_sender(std::vector<Role>& roles) { EXPECT_TRUE(ex::offset_plan(roles[0].row, 1)); }

template <std::uint32_t ADDRESS>
void send_from(std::vector<Role>& roles) {
  EXPECT_TRUE(ex::patch_sender_address(roles[0].row, ADDRESS));
}

template <std::uint32_t ADDRESS>
void receive_at(std::vector<Role>& roles) {
  EXPECT_TRUE(ex::patch_receiver_address(roles[1].row, ADDRESS));
}

// The first receiver's receive delay turned into a plain delay as long.
void without_receive_address(std::vector<Role>& roles) {
  for (auto& word : roles[1].row) {
    if (ex::instruction_family(word) == ex::InstructionFamily::PicDelay) {
      word = ex::delay(ex::instruction_advance(word) - 1);
    }
  }
}

// Tile 0's finished row one cycle longer than the others.
void longer_first_row(std::vector<std::vector<std::uint32_t>>& rows) {
  rows[0].insert(rows[0].begin() + 1, ex::delay(0));
}

// The active rows 8 cycles shorter: they end at 166, while the receiver
// stores at 164 to 167.
void rows_end_before_the_last_store(std::vector<std::vector<std::uint32_t>>& rows) {
  for (std::size_t t = 0; t < 2; ++t) {
    auto& last = rows[t][rows[t].size() - 2];
    EXPECT_TRUE(ex::set_instruction_advance(last, ex::instruction_advance(last) - 8));
  }
}

// The receiver's closing delay (cycles 165 to 173) sets a second receive
// address that no word follows.
void receive_without_words(std::vector<std::vector<std::uint32_t>>& rows) {
  rows[1][rows[1].size() - 2] = ex::delay_pic(8, 0, RECEIVE / 4 + 100);
}

// Tile 2's inactive row with one more word before its padding.
void extended_inactive_row(std::vector<std::vector<std::uint32_t>>& rows) {
  rows[2][3] = ex::delay(0);
}

std::vector<BreakCase> break_cases() {
  using E = EmulatorError;
  using R = FabricRule;
  const Transfer four{0, {1}, 4};
  // Point-to-point 0 -> 1 of 4 words: the sender sends at 140 to 143, the
  // words reach the receiver's multiplexer at 112 to 115, which selects the
  // sender for exactly those cycles; stores come 52 cycles later (receiver
  // row 0), the receive address is set at cycle 164, the rows run 174
  // cycles.
  return {
      {"selects_no_tile_of_the_phase", four, select<1>, nullptr,
       E::Fabric{1, PHASE, 0, R::UnknownSelector}},
      // Physical 2 is the receiver itself, which sends nothing.
      {"selects_a_silent_tile", four, select<2>, nullptr,
       E::Fabric{1, PHASE, 112, R::NothingArrives}},
      // One cycle late, no word reaches the multiplexer when the selection
      // takes effect, however many follow.
      {"late_sender_4", four, late_sender, nullptr, E::Fabric{1, PHASE, 112, R::NothingArrives}},
      {"late_sender_100",
       {0, {1}, 100},
       late_sender,
       nullptr,
       E::Fabric{1, PHASE, 112, R::NothingArrives}},
      // A single word arrives only after the selection has ended.
      {"late_sender_1",
       {0, {1}, 1},
       late_sender,
       nullptr,
       E::Fabric{1, PHASE, 112, R::NothingArrives}},
      {"longer_row", four, nullptr, longer_first_row, E::Fabric{1, PHASE, 175, R::RowLength}},
      {"stored_after_the_phase", four, nullptr, rows_end_before_the_last_store,
       E::Fabric{1, PHASE, 166, R::LateWord}},
      {"receive_without_words", four, nullptr, receive_without_words,
       E::Fabric{1, PHASE, 165, R::NothingArrives}},
      {"no_receive_address", four, without_receive_address, nullptr,
       E::Fabric{1, PHASE, 164, R::NoReceiveAddress}},
      {"send_outside_memory", four, send_from<OUTSIDE>, nullptr, E::MemoryFault{0, OUTSIDE, 16}},
      {"long_send_outside_memory",
       {0, {1}, 100},
       send_from<OUTSIDE>,
       nullptr,
       E::MemoryFault{0, OUTSIDE, 256}},
      {"receive_outside_memory",
       {0, {1}, 1},
       receive_at<OUTSIDE>,
       nullptr,
       E::MemoryFault{1, OUTSIDE, 4}},
      {"inactive_row_not_exact", four, nullptr, extended_inactive_row,
       E::RowShape{2, PHASE, 0, ex::RowRule::InactiveRow}},
  };
}

INSTANTIATE_TEST_SUITE_P(Fabric, FabricBreakTest, ::testing::ValuesIn(break_cases()),
                         testing_support::CaseName{});

}  // namespace
}  // namespace orvik::emulator
