/*
 * Checks lower_exchanges on small hand-built programs placed by the placement pass. Each phase
 * becomes one row per tile, and tiles with nothing to do get the fixed inactive row. Expected send
 * cycles are derived from the topology itself: the end of a point-to-point plan and the lead a
 * multicast needs from time_to_mux. The scenarios cover splitting an over-long span, serializing
 * chunks that share a tile, one multicast for several destinations and packing strided spans. A
 * parameterized suite checks that each malformed program is refused with the expected error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "case_name.hpp"
#include "exchange_lowering/fixture.hpp"

namespace orvik::test {
namespace {

using Error = cx::ExchangeLoweringError;

// The cycle at which a chunk's rows end when it runs as a point-to-point
// transfer at cycle 0.
std::uint32_t point_to_point_end(std::uint16_t sender, std::uint16_t receiver,
                                 std::uint32_t words) {
  // Builds the point-to-point plan, finalizes its receiver row against the sender's physical id,
  // and takes the longer of the two rows' cycle totals. Both tiles are busy until then.
  const auto topology = ox::Topology::c600();
  auto plan = topology.point_to_point(sender, receiver, words);
  EXPECT_TRUE(plan.has_value());
  auto receiver_row = ox::finalize_point_receiver(plan->receiver, physical(sender));
  return std::max(*ox::plan_event_cycles(plan->sender), *ox::plan_event_cycles(*receiver_row));
}

// How long after cycle 0 a multicast from `sender` to `receiver` sends its
// first word: its receivers must not see the data before cycle 0.
std::uint32_t multicast_lead(std::uint16_t sender, std::uint16_t receiver) {
  // A negative mux time means data would reach the receiver before the send cycle, so the send
  // waits that many cycles. Logical 0 to 1 is physical 0 to 2, with time_to_mux -28, so the lead
  // is 28.
  return static_cast<std::uint32_t>(
      std::max(-ox::time_to_mux(physical(sender), physical(receiver)), 0));
}

TEST(LowerExchanges, InactiveRowIsTheNineWords) {
  // The row is exactly nine words: the inactive instruction, a fixed word, return, and six zero
  // words.
  EXPECT_EQ(cx::inactive_exchange_row(),
            (std::vector<std::uint32_t>{ox::SANS_INACTIVE_INSTRUCTION, 0x41800001,
                                        ox::EXCHANGE_ROW_RETURN, 0, 0, 0, 0, 0, 0}));
}

TEST(LowerExchanges, ProgramWithoutPhasesGivesNone) {
  // A program with shards but no exchange phase lowers to an empty phase list, not an error.
  ProgramBuilder b(2);
  vector_shard(b, 0, 4, value_definition());
  auto phases = cx::lower_exchanges(b.program, placed(b.program), ox::Topology::c600());
  ASSERT_TRUE(phases.has_value());
  EXPECT_TRUE(phases->empty());
}

// 16596 bytes are one word more than a transfer holds: a point-to-point
// chunk of 4148 words at cycle 0, then a one-word chunk that must wait for
// both tiles and so is built as a multicast delayed past the first's end.
TEST(LowerExchanges, LongSpanIsSentInTwoChunks) {
  ProgramBuilder b(3);
  // 4149 F32 elements make 16596 bytes. Tile 2 holds no shard, so its row must be the inactive
  // one.
  const auto source = vector_shard(b, 0, 4149, value_definition());
  const auto staging = vector_shard(b, 1, 4149, staging_definition());
  b.exchange({LogicalExchange{b.full(source), {staging}}});
  const auto placement = placed(b.program);
  const auto phases = lowered(b.program, placement);
  ASSERT_EQ(phases.size(), 1u);
  const auto& phase = phases[0];
  ASSERT_EQ(phase.rows.size(), 3u);
  EXPECT_EQ(phase.rows[2], cx::inactive_exchange_row());

  const auto events = events_of(phase);
  ASSERT_EQ(events.size(), 3u);
  const auto& sender = events[0].events;
  std::vector<std::uint32_t> words;
  for (const auto& event : sender) {
    if (const auto* send = event.get_if<ox::RowEvent::Send>()) words.push_back(send->words);
    if (const auto* more = event.get_if<ox::RowEvent::ContinuedSend>())
      words.push_back(more->words);
  }
  // The first chunk of 4148 words goes out as a 64-word send plus a 4084-word continuation, and
  // the second chunk is a single word.
  EXPECT_EQ(words, (std::vector<std::uint32_t>{64, 4084, 1}));

  const std::uint32_t first_end = point_to_point_end(0, 1, 4148);
  // The second chunk must wait one cycle past the end of the first on both tiles.
  const std::uint32_t second_start = first_end + 1;
  // The first send lands at 112 - time_to_mux(0, 2) = 112 + 28 = 140. The second lands at
  // second_start + 28, the multicast lead.
  EXPECT_EQ(send_cycles(events[0]),
            (std::vector<std::uint32_t>{
                static_cast<std::uint32_t>(112 - ox::time_to_mux(physical(0), physical(1))),
                second_start + multicast_lead(0, 1)}));
  // A multicast receiver row selects the sender once and has no release.
  const auto& receiver = events[1].events;
  const auto selects = std::count_if(receiver.begin(), receiver.end(), [](const auto& event) {
    return event.template is<ox::RowEvent::Select>();
  });
  // Three selections are counted in all, across the point-to-point chunk and the multicast chunk.
  EXPECT_EQ(selects, 3);
  EXPECT_GT(phase.event_cycles, second_start);
  const auto staging_address = placement.shard_addresses.at(staging);
  const auto* last_receive = std::find_if(receiver.rbegin(), receiver.rend(), [](const auto& e) {
                               return e.template is<ox::RowEvent::Receive>();
                             })->get_if<ox::RowEvent::Receive>();
  ASSERT_NE(last_receive, nullptr);
  // The last received word is element 4148, at byte offset 4148 * 4 = 16592, so its word address
  // is the staging address plus 16592, divided by 4.
  EXPECT_EQ(last_receive->word_address, (staging_address + 16592) / 4);
}

// Transfers over disjoint tiles both start at cycle 0; one sharing a tile
// with the first starts one cycle after the first ends.
TEST(LowerExchanges, ChunksSharingATileAreSerialized) {
  // Tile 5 holds nothing and stays inactive. Tiles 0→1 and 2→3 are disjoint and both start at
  // cycle 0, while 4→1 shares tile 1 with the first transfer.
  ProgramBuilder b(6);
  const auto a = vector_shard(b, 0, 16, value_definition());
  const auto c = vector_shard(b, 2, 16, value_definition());
  const auto e = vector_shard(b, 4, 16, value_definition());
  const auto to_1 = vector_shard(b, 1, 16, staging_definition());
  const auto to_3 = vector_shard(b, 3, 16, staging_definition());
  const auto also_to_1 = vector_shard(b, 1, 16, staging_definition());
  b.exchange({LogicalExchange{b.full(a), {to_1}}, LogicalExchange{b.full(c), {to_3}},
              LogicalExchange{b.full(e), {also_to_1}}});
  const auto phases = lowered(b.program, placed(b.program));
  ASSERT_EQ(phases.size(), 1u);
  const auto events = events_of(phases[0]);
  ASSERT_EQ(events.size(), 6u);
  // This is the send cycle of a point-to-point chunk that starts at cycle 0.
  const auto point_send = [](std::uint16_t from, std::uint16_t to) {
    return static_cast<std::uint32_t>(112 - ox::time_to_mux(physical(from), physical(to)));
  };
  EXPECT_EQ(send_cycles(events[0]), std::vector<std::uint32_t>{point_send(0, 1)});
  EXPECT_EQ(send_cycles(events[2]), std::vector<std::uint32_t>{point_send(2, 3)});
  EXPECT_EQ(send_cycles(events[4]),
            std::vector<std::uint32_t>{point_to_point_end(0, 1, 16) + 1 + multicast_lead(4, 1)});
  EXPECT_EQ(phases[0].rows[5], cx::inactive_exchange_row());
  // Every active tile decodes to the phase's cycle count and is bracketed by entry and return.
  for (std::uint16_t tile : {0, 1, 2, 3, 4}) {
    EXPECT_EQ(events[tile].cycles, phases[0].event_cycles);
    EXPECT_EQ(phases[0].rows[tile].front(), ox::EXCHANGE_ROW_ENTRY);
    EXPECT_EQ(phases[0].rows[tile].back(), ox::EXCHANGE_ROW_RETURN);
  }
}

// One source to three tiles: a single multicast chunk, every destination
// receiving the same bytes.
TEST(LowerExchanges, SeveralDestinationsShareOneMulticast) {
  ProgramBuilder b(4);
  // The destinations are listed out of tile order (3, 0, 1). Tile 2 must still send once, and each
  // destination must get one received run.
  const auto source = vector_shard(b, 2, 100, value_definition());
  std::vector<LowShardId> destinations;
  for (std::uint16_t tile : {3, 0, 1}) {
    destinations.push_back(vector_shard(b, tile, 100, staging_definition()));
  }
  b.exchange({LogicalExchange{b.full(source), destinations}});
  const auto phases = lowered(b.program, placed(b.program));
  ASSERT_EQ(phases.size(), 1u);
  const auto events = events_of(phases[0]);
  EXPECT_EQ(send_cycles(events[2]).size(), 1u);
  for (std::uint16_t tile : {0, 1, 3}) EXPECT_EQ(events[tile].received.size(), 1u);
}

// A view of a row-major matrix's column block: one span per row, packed one
// after another into the destination.
TEST(LowerExchanges, SpansArePackedIntoTheDestination) {
  ProgramBuilder b(2);
  const auto source = b.shard(0, {4, 8}, mid::Precision::F32{}, mid::ElementOrder::RowMajor{},
                              mid::MemoryClass::Ipu21Standard, value_definition());
  const auto staging = b.shard(1, {4, 2}, mid::Precision::F32{}, mid::ElementOrder::RowMajor{},
                               mid::MemoryClass::Ipu21Standard, staging_definition());
  ShardView view = b.full(source);
  // Narrowing the column extent leaves two of eight columns in each of the four rows. Each row is
  // a separate span, so tile 1 records four received runs.
  view.extents[1] = {1, 2, 4, 4};
  b.exchange({LogicalExchange{view, {staging}}});
  const auto phases = lowered(b.program, placed(b.program));
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(events_of(phases[0])[1].received.size(), 4u);
}

// One refusal case pairs a program builder with the exact error that lowering must return.
struct ErrorCase {
  std::string name;
  // Builds the program; returns the shard to leave unplaced, if any.
  std::function<std::optional<LowShardId>(ProgramBuilder&)> build;
  Error error;
};

class LowerExchangesError : public testing::TestWithParam<ErrorCase> {};

TEST_P(LowerExchangesError, Refuses) {
  ProgramBuilder b(3);
  // After placement, the returned shard's address is removed, so lowering meets a shard the
  // placement does not know.
  const auto unplaced = GetParam().build(b);
  auto placement = placed(b.program);
  if (unplaced) placement.shard_addresses.erase(*unplaced);
  auto phases = cx::lower_exchanges(b.program, placement, ox::Topology::c600());
  ASSERT_FALSE(phases.has_value());
  EXPECT_EQ(phases.error(), GetParam().error);
}

// Puts the source on tile 0 and destination i on tile i + 1, all with the given definition. It
// returns nullopt, so no shard is unplaced.
std::optional<LowShardId> one_transfer(ProgramBuilder& b, std::uint32_t source_elements,
                                       std::vector<std::uint32_t> destination_elements,
                                       ShardDefinition definition = staging_definition()) {
  const auto source = vector_shard(b, 0, source_elements, value_definition());
  std::vector<LowShardId> destinations;
  std::uint16_t tile = 1;
  for (auto elements : destination_elements) {
    destinations.push_back(vector_shard(b, tile++, elements, definition));
  }
  b.exchange({LogicalExchange{b.full(source), destinations}});
  return std::nullopt;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LowerExchangesError,
    testing::Values(
        ErrorCase{
            "NotStaging",
            [](ProgramBuilder& b) { return one_transfer(b, 4, {4}, ShardDefinition::Staging{}); },
            Error::InvalidDestination{}},
        ErrorCase{"UnplacedSource",
                  [](ProgramBuilder& b) {
                    one_transfer(b, 4, {4});
                    // The source is the first shard built, so id 0 is the source.
                    return std::optional{LowShardId{0}};
                  },
                  Error::UnplacedShard{}},
        ErrorCase{"UnplacedDestination",
                  [](ProgramBuilder& b) {
                    one_transfer(b, 4, {4, 4});
                    // The ids are source 0, then destinations 1 and 2, so id 2 is the second
                    // destination on tile 2.
                    return std::optional{LowShardId{2}};
                  },
                  Error::UnplacedShard{}},
        ErrorCase{"SixByteSpan",
                  [](ProgramBuilder& b) -> std::optional<LowShardId> {
                    // 3 F16 elements make 6 bytes, which is not a whole number of 4-byte words.
                    const auto source =
                        b.shard(0, {3}, mid::Precision::F16{}, mid::ElementOrder::RowMajor{},
                                mid::MemoryClass::Ipu21Standard, value_definition());
                    const auto staging =
                        b.shard(1, {3}, mid::Precision::F16{}, mid::ElementOrder::RowMajor{},
                                mid::MemoryClass::Ipu21Standard, staging_definition());
                    b.exchange({LogicalExchange{b.full(source), {staging}}});
                    return std::nullopt;
                  },
                  Error::UnalignedPayload{}},
        ErrorCase{"DestinationsDiffer",
                  [](ProgramBuilder& b) {
                    // The destinations hold 4 and 8 elements, so they do not agree with each
                    // other.
                    return one_transfer(b, 4, {4, 8});
                  },
                  Error::SizeMismatch{}},
        ErrorCase{"SourceDiffers", [](ProgramBuilder& b) { return one_transfer(b, 4, {8}); },
                  Error::SizeMismatch{}},
        ErrorCase{"NoDestination", [](ProgramBuilder& b) { return one_transfer(b, 4, {}); },
                  Error::SizeMismatch{}},
        ErrorCase{"DestinationOnSource",
                  [](ProgramBuilder& b) -> std::optional<LowShardId> {
                    // With the destination on the source's own tile, the error comes from the
                    // exchange layer as DuplicateTile rather than from lowering.
                    const auto source = vector_shard(b, 0, 4, value_definition());
                    const auto staging = vector_shard(b, 0, 4, staging_definition());
                    b.exchange({LogicalExchange{b.full(source), {staging}}});
                    return std::nullopt;
                  },
                  ox::ExchangeError{ox::ExchangeError::DuplicateTile{}}}),
    testing_support::CaseName{});

}  // namespace
}  // namespace orvik::test
