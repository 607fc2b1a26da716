#include <gtest/gtest.h>

#include <functional>

#include "case_name.hpp"
#include "exchange_lowering/fixture.hpp"

namespace orvik::test {
namespace {

using CheckError = cx::ExchangeCheckError;
using Row = std::vector<std::uint32_t>;

// Tile 0 multicasts 40 words to tiles 1 and 2; tile 3 then sends 300 words
// to tile 1, after tile 1's first receive.
struct Phase {
  ProgramBuilder builder{5};
  codegen::place::Placement placement;
  cx::PhysicalExchangePhase phase;

  Phase() {
    const auto a = vector_shard(builder, 0, 40, value_definition());
    const auto b = vector_shard(builder, 3, 300, value_definition());
    const auto a1 = vector_shard(builder, 1, 40, staging_definition());
    const auto a2 = vector_shard(builder, 2, 40, staging_definition());
    const auto b1 = vector_shard(builder, 1, 300, staging_definition());
    builder.exchange(
        {LogicalExchange{builder.full(a), {a1, a2}}, LogicalExchange{builder.full(b), {b1}}});
    placement = placed(builder.program);
    auto phases = lowered(builder.program, placement);
    EXPECT_EQ(phases.size(), 1u);
    if (!phases.empty()) phase = std::move(phases[0]);
  }

  [[nodiscard]] std::expected<void, CheckError> check() const {
    return cx::verify_phase(builder.program, placement, phase, ox::Topology::c600());
  }
};

// Index of the first word of `row` decoding to `Alt` for which `accept`
// holds.
template <class Alt>
std::size_t find_word(const Row& row, std::function<bool(const Alt&)> accept = {}) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    const auto decoded = ox::decode_instruction(row[i]);
    if (const auto* word = decoded.get_if<Alt>(); word && (!accept || accept(*word))) return i;
  }
  ADD_FAILURE() << "no such word";
  return 0;
}

TEST(VerifyPhase, LoweredPhasePasses) {
  const Phase p;
  EXPECT_TRUE(p.check().has_value());
}

// Delays tile 0's send by one cycle and shortens its next delay, so the
// row keeps its length: the receivers' selections miss the first word.
TEST(VerifyPhase, ShiftedSendFailsTheFabricMatch) {
  Phase p;
  Row& row = p.phase.rows[0];
  const std::size_t send = find_word<ox::Instruction::Send>(row);
  ASSERT_GT(send, 1u);
  ASSERT_TRUE(ox::decode_instruction(row[send - 1]).is<ox::Instruction::Delay>());
  ASSERT_TRUE(
      ox::set_instruction_advance(row[send - 1], ox::instruction_advance(row[send - 1]) + 1));
  std::size_t later = send + 1;
  while (!(ox::decode_instruction(row[later]).is<ox::Instruction::Delay>() &&
           ox::instruction_advance(row[later]) > 1)) {
    ++later;
  }
  ASSERT_TRUE(ox::set_instruction_advance(row[later], ox::instruction_advance(row[later]) - 1));
  const auto checked = p.check();
  ASSERT_FALSE(checked.has_value());
  const auto* rows = checked.error().get_if<CheckError::Rows>();
  ASSERT_NE(rows, nullptr) << checked.error();
  EXPECT_TRUE(rows->error.rule == ox::RowRule::MissingWord ||
              rows->error.rule == ox::RowRule::StrayWord ||
              rows->error.rule == ox::RowRule::UntakenWord)
      << rows->error;
}

// Tile 2 points its multiplexer at tile 3, which sends nothing it could
// take then.
TEST(VerifyPhase, WrongSelectorFailsTheFabricMatch) {
  Phase p;
  Row& row = p.phase.rows[2];
  const std::size_t select = find_word<ox::Instruction::XpicDelay>(
      row, [](const auto& word) { return word.c == physical(0); });
  row[select] = (row[select] & ~0x1FFFu) | physical(3);
  const auto checked = p.check();
  ASSERT_FALSE(checked.has_value());
  // The selection is the row's first event and takes effect on its last
  // cycle, where the missing word is reported.
  ASSERT_EQ(select, 1u);
  const ox::RowCheckError expected{
      2, ox::decode_instruction(row[select]).get_if<ox::Instruction::XpicDelay>()->a,
      ox::RowRule::MissingWord};
  EXPECT_EQ(checked.error(), CheckError{CheckError::Rows{expected}});
}

struct AddressCase {
  std::string name;
  // Tile whose first receive address moves, and by how many words; 0 moves
  // it onto tile 1's other staging shard.
  std::uint16_t tile;
  std::int32_t words;
  cx::DeliveryRule rule;
  // The received run whose arrival the error names: for an overlap, the
  // later of the two.
  std::size_t run;
};

class VerifyPhaseAddress : public testing::TestWithParam<AddressCase> {};

// The row check alone cannot see where received words are stored; the
// delivery check can.
TEST_P(VerifyPhaseAddress, WrongReceiveAddressIsCaught) {
  const AddressCase& c = GetParam();
  Phase p;
  const std::uint32_t arrival = events_of(p.phase)[c.tile].received.at(c.run).arrival;
  Row& row = p.phase.rows[c.tile];
  const std::size_t receive = find_word<ox::Instruction::PicDelay>(row);
  const auto decoded = ox::decode_instruction(row[receive]);
  const auto* pic = decoded.get_if<ox::Instruction::PicDelay>();
  ASSERT_NE(pic, nullptr);
  const std::uint32_t moved =
      c.words != 0 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(pic->c) + c.words)
                   : p.placement.shard_addresses.at(LowShardId{4}) / 4;
  row[receive] = (row[receive] & ~0x3FFFFu) | moved;
  ASSERT_TRUE(ox::check_phase_rows(p.phase.rows, ox::Topology::c600(), p.phase.event_cycles));
  const auto checked = p.check();
  ASSERT_FALSE(checked.has_value());
  const auto* delivery = checked.error().get_if<CheckError::Delivery>();
  ASSERT_NE(delivery, nullptr) << checked.error();
  EXPECT_EQ(delivery->tile, c.tile);
  EXPECT_EQ(delivery->rule, c.rule);
  EXPECT_EQ(delivery->cycle, arrival);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyPhaseAddress,
    testing::Values(AddressCase{"PastTheEnd", 2, 1, cx::DeliveryRule::OutsideDestination, 0},
                    AddressCase{"Below", 2, -1, cx::DeliveryRule::OutsideDestination, 0},
                    AddressCase{"OntoTheOtherStaging", 1, 0, cx::DeliveryRule::OverlappingReceive,
                                1}),
    testing_support::CaseName{});

// The right number of words from the wrong place: the receivers get other
// bytes than the source view's.
TEST(VerifyPhase, WrongSendAddressGivesWrongBytes) {
  Phase p;
  Row& row = p.phase.rows[3];
  const std::size_t send = find_word<ox::Instruction::Send>(row);
  row[send] += 1u << 3;
  const auto checked = p.check();
  ASSERT_FALSE(checked.has_value());
  const auto* delivery = checked.error().get_if<CheckError::Delivery>();
  ASSERT_NE(delivery, nullptr) << checked.error();
  EXPECT_EQ(delivery->tile, 1);
  EXPECT_EQ(delivery->rule, cx::DeliveryRule::WrongBytes);
}

TEST(VerifyPhase, MissingRowsOrPhaseAreRefused) {
  Phase p;
  auto short_phase = p.phase;
  short_phase.rows.pop_back();
  EXPECT_EQ(
      cx::verify_phase(p.builder.program, p.placement, short_phase, ox::Topology::c600()).error(),
      CheckError{CheckError::PhaseShape{p.phase.id}});
  EXPECT_EQ(cx::verify_exchanges(p.builder.program, p.placement, {}, ox::Topology::c600()).error(),
            CheckError{CheckError::PhaseShape{p.phase.id}});
}

// A destination that is not where the program placed it.
TEST(VerifyPhase, MovedDestinationIsCaught) {
  Phase p;
  auto moved = p.placement;
  moved.shard_addresses.at(LowShardId{3}) += 0x1000;
  const auto checked = cx::verify_phase(p.builder.program, moved, p.phase, ox::Topology::c600());
  ASSERT_FALSE(checked.has_value());
  const auto* delivery = checked.error().get_if<CheckError::Delivery>();
  ASSERT_NE(delivery, nullptr) << checked.error();
  EXPECT_EQ(delivery->tile, 2);
  EXPECT_EQ(delivery->rule, cx::DeliveryRule::OutsideDestination);
}

}  // namespace
}  // namespace orvik::test
