/*
 * Exercises LoweringState. create builds one canonical shard per tile of each mid value and
 * rejects tile counts the program cannot hold. The append methods record kernel runs, local
 * copies, repeats and exchange phases in the state while adding entries to caller-owned per-tile
 * work lists. A LowProgram built from that state then resolves those entries to pointers into its
 * own vectors. Kernel run ids index kernel_runs over all tiles in append order, which lets a
 * repeat body on one tile name a run recorded for another. operation_provenance derives the ids
 * and reason attached to an operation's work.
 */
#include <gtest/gtest.h>

#include "orvik/codegen/low.hpp"
#include "orvik/log.hpp"

namespace orvik::codegen::low {
namespace {

using mid::Layout;
using mid::MidGraph;
using mid::MidValue;
using mid::Precision;

// Value v gets id v and types[v]. The graph ValueId is 0 for every value and is never read here.
MidGraph graph_of(const std::vector<TensorType>& types) {
  MidGraph graph;
  for (std::size_t v = 0; v < types.size(); ++v)
    graph.values.push_back(
        MidValue{MidValueId{static_cast<std::uint32_t>(v)}, types[v], graph::ValueId{0}});
  return graph;
}

// 8 rows over 2 tiles give 4 rows each.
TensorType rows_on(std::uint16_t tiles, std::uint32_t rows = 8) {
  return TensorType({rows, 4}, Precision::F32{}, Layout::row_sharded(tiles));
}

TEST(LoweringStateCreate, CanonicalShardsPerValue) {
  const MidGraph graph = graph_of(
      {rows_on(4), rows_on(2),
       TensorType({3}, Precision::F16{}, Layout::row_major(mid::TensorTiling::replicated(3)))});
  // The program has 4 tiles. Values on 4, 2 and 3 tiles give 9 shards, and a value on fewer tiles
  // puts shard t on tile t from tile 0.
  auto state = LoweringState::create(graph, 4);
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_EQ(state->shards.size(), 4u + 2u + 3u);
  ASSERT_EQ(state->canonical.size(), 3u);
  for (std::size_t v = 0; v < 3; ++v) {
    auto shards = state->value_shards(MidValueId{static_cast<std::uint32_t>(v)});
    ASSERT_TRUE(shards.has_value());
    for (std::size_t t = 0; t < shards->size(); ++t) {
      const LowShard& shard = state->shard((*shards)[t]);
      EXPECT_EQ(shard.id, (*shards)[t]);
      EXPECT_EQ(shard.tile, t);
      EXPECT_EQ(shard.tensor_type, graph.values[v].tensor_type);
      EXPECT_EQ(shard.definition, ShardDefinition(ShardDefinition::Value{graph.values[v].id}));
      EXPECT_EQ(state->local_shard(graph.values[v].id, static_cast<std::uint16_t>(t)),
                (*shards)[t]);
    }
  }
  // The value on two tiles has shards only there.
  EXPECT_EQ(state->shard(state->canonical[1][1]).extents[0], (ShardExtent{0, 4, 8, 8}));
  // Tile 2 exists, but value 1 has no shard there, which is reported as UnknownValue.
  EXPECT_EQ(state->local_shard(MidValueId{1}, 2).error(),
            LowLoweringError(LowLoweringError::UnknownValue{MidValueId{1}}));
  // Only ids 0 to 2 exist.
  EXPECT_EQ(state->value_shards(MidValueId{3}).error(),
            LowLoweringError(LowLoweringError::UnknownValue{MidValueId{3}}));
  // full_view spans the shard's whole extent list, padding included.
  EXPECT_EQ(state->full_view(LowShardId{5}),
            (ShardView{LowShardId{5}, state->shard(LowShardId{5}).extents}));
}

TEST(LoweringStateCreate, Errors) {
  // The error carries the value, its tile count and the program's tile count.
  EXPECT_EQ(LoweringState::create(graph_of({rows_on(2), rows_on(8)}), 4).error(),
            LowLoweringError(LowLoweringError::TileCountMismatch{MidValueId{1}, 8, 4}));
  TensorType no_tiles = rows_on(1);
  // A tile count of 0 is a mismatch too, although it does not exceed 4.
  no_tiles.format.layout.tiling.tile_count = 0;
  EXPECT_EQ(LoweringState::create(graph_of({no_tiles}), 4).error(),
            LowLoweringError(LowLoweringError::TileCountMismatch{MidValueId{0}, 0, 4}));
  // 5 rows do not split into blocks of 2.
  const TensorType indivisible(
      {5, 4}, Precision::F32{},
      Layout::row_major(mid::TensorTiling{
          2, 1, {mid::AxisTiling(mid::TensorAxis::FromStart{0}, 2, 2, mid::Padding::Reject)}}));
  auto layout = LoweringState::create(graph_of({indivisible}), 4);
  ASSERT_FALSE(layout);
  EXPECT_TRUE(layout.error().is<LowLoweringError::Layout>()) << layout.error();

  // StorageError converts implicitly into the Storage alternative that wraps it.
  const LowLoweringError storage = StorageError(StorageError::AmpRank{});
  EXPECT_EQ(storage, LowLoweringError(LowLoweringError::Storage{StorageError::AmpRank{}}));
}

// The single operand and the output are both the full view of `output`, so runs from one spec
// differ only in the shard they name.
KernelRun run_on(const LoweringState& state, LowShardId output, mid::TileKernelSpec spec) {
  return KernelRun(
      WorkProvenance{graph::OperationId{3}, MidValueId{0}, WorkReason::OperatorKernel{}},
      TileKernel::Planned{std::move(spec)}, {KernelOperand{{state.full_view(output)}}},
      state.full_view(output),
      KernelRequirements::Conversion{
          mid::OperandRequirement(state.shard(output).tensor_type.format, 8),
          mid::OperandRequirement(state.shard(output).tensor_type.format, 8)});
}

TEST(LoweringStateWork, KernelRunsShareMetadataAndWorkResolves) {
  auto created = LoweringState::create(graph_of({rows_on(2)}), 2);
  ASSERT_TRUE(created.has_value());
  LoweringState& state = *created;
  std::vector<TileWorkList> tiles = empty_work_lists(2);
  ASSERT_TRUE(
      state.append_kernel(tiles, 0, run_on(state, LowShardId{0}, mid::TileKernelSpec::Gelu{})));
  ASSERT_TRUE(
      state.append_kernel(tiles, 1, run_on(state, LowShardId{1}, mid::TileKernelSpec::Gelu{})));
  ASSERT_TRUE(
      state.append_kernel(tiles, 1, run_on(state, LowShardId{1}, mid::TileKernelSpec::Add{})));
  ASSERT_TRUE(
      state.append_local_copy(tiles, 0, LocalCopy{LowShardId{0}, 0, LowShardId{0}, 16, 16}));
  ASSERT_EQ(state.kernel_runs.size(), 3u);
  // Three runs make two metadata entries: the two Gelu runs share one and Add gets its own.
  EXPECT_EQ(state.kernel_metadata.size(), 2u);
  EXPECT_EQ(state.kernel_runs[0].shared_metadata(), state.kernel_runs[1].shared_metadata());
  EXPECT_NE(state.kernel_runs[1].shared_metadata(), state.kernel_runs[2].shared_metadata());

  // The body's only entry is KernelRunId 2, the Add appended on tile 1, although the repeat itself
  // goes on tile 0.
  RepeatRun repeat{WorkProvenance{std::nullopt, std::nullopt, WorkReason::Repeat{}},
                   2,
                   {},
                   {},
                   {},
                   TileWorkList{0, {TileWork::Kernel{KernelRunId{2}}}}};
  ASSERT_TRUE(state.append_repeat(tiles, 0, repeat));

  LowProgram program{2,     state.shards,      state.phases,       {},
                     tiles, state.kernel_runs, state.local_copies, state.repeat_runs,
                     {}};
  // Tile 0's entries come back in append order: kernel, local copy, repeat.
  const std::vector<TileWorkRef> zero = program.work(std::uint16_t{0});
  ASSERT_EQ(zero.size(), 3u);
  EXPECT_EQ(zero[0].get_if<TileWorkRef::Kernel>()->run, &program.kernel_runs[0]);
  EXPECT_EQ(zero[1].get_if<TileWorkRef::LocalCopy>()->copy, &program.local_copies[0]);
  const RepeatRun* body_owner = zero[2].get_if<TileWorkRef::Repeat>()->repeat;
  ASSERT_EQ(body_owner, &program.repeat_runs[0]);
  const std::vector<TileWorkRef> body = program.work(body_owner->body);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].get_if<TileWorkRef::Kernel>()->run, &program.kernel_runs[2]);
  // Tile 1 holds only its Gelu and Add.
  EXPECT_EQ(program.work(std::uint16_t{1}).size(), 2u);
}

TEST(LoweringStateWork, PhasesReachEveryTileAndLogOnce) {
  auto created = LoweringState::create(graph_of({rows_on(4)}), 4);
  ASSERT_TRUE(created.has_value());
  LoweringState& state = *created;
  std::vector<TileWorkList> tiles = empty_work_lists(4);
  log::CapturingSubscriber captured(log::Level::Debug);
  log::ScopedSubscriber scope(captured);

  const WorkProvenance provenance{graph::OperationId{5}, MidValueId{0},
                                  WorkReason::OperatorInput{1}};
  // An empty transfer map schedules nothing: no phase, no log event and no work on any tile.
  ASSERT_TRUE(state.append_phase({}, provenance, tiles));
  EXPECT_TRUE(state.phases.empty());
  EXPECT_TRUE(captured.events().empty());
  for (const TileWorkList& list : tiles) EXPECT_TRUE(list.work.empty());

  // Copies of shard 0 marked as exchange staging on tiles 3 and then 2 follow the four canonical
  // shards as ids 4 and 5, which the transfers below use.
  LowShard staging = state.shard(LowShardId{0});
  staging.tile = 3;
  staging.definition = ShardDefinition::ExchangeStaging{};
  ASSERT_TRUE(state.push_shard(staging).has_value());
  staging.tile = 2;
  ASSERT_TRUE(state.push_shard(staging).has_value());
  TransferMap transfers;
  transfers[state.full_view(LowShardId{1})] = {LowShardId{5}};
  // Shard 1 is inserted first, yet the phase lists shard 0's transfer first, following the map's
  // key order on source views. Destinations keep their given order.
  transfers[state.full_view(LowShardId{0})] = {LowShardId{4}, LowShardId{5}};
  ASSERT_TRUE(state.append_phase(transfers, provenance, tiles));
  ASSERT_EQ(state.phases.size(), 1u);
  const ExchangePhase& phase = state.phases[0];
  EXPECT_EQ(phase.id, ExchangePhaseId{0});
  ASSERT_EQ(phase.transfers.size(), 2u);
  EXPECT_EQ(phase.transfers[0].source.shard, LowShardId{0});
  EXPECT_EQ(phase.transfers[0].destinations, (std::vector{LowShardId{4}, LowShardId{5}}));
  EXPECT_EQ(phase.transfers[1].source.shard, LowShardId{1});
  // Each of the 4 tiles gets exactly one entry naming phase 0.
  for (const TileWorkList& list : tiles)
    EXPECT_EQ(list.work, (std::vector<TileWork>{TileWork::Exchange{ExchangePhaseId{0}}}));

  const auto events = captured.events_named("scheduled exchange phase");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "orvik_codegen::low");
  EXPECT_EQ(*events[0].find("phase"), log::FieldValue(std::uint64_t{0}));
  // Optional ids are logged as text of the form Some(n).
  EXPECT_EQ(*events[0].find("operation"), log::FieldValue(std::string("Some(5)")));
  EXPECT_EQ(*events[0].find("value"), log::FieldValue(std::string("Some(0)")));
  EXPECT_EQ(*events[0].find("reason"), log::FieldValue(std::string("OperatorInput { input: 1 }")));
}

TEST(LoweringStateWork, OperationProvenanceByKind) {
  mid::MidOperation cast{graph::OperationId{2},
                         {MidValueId{0}},
                         {MidValueId{1}},
                         mid::MidOperationKind::CastPrecision{Precision::F16{}, Precision::F32{}},
                         std::nullopt,
                         std::nullopt,
                         0,
                         {}};
  // The operation id 2 and the result, value 1, fill the provenance, and the kind gives
  // PrecisionCast.
  EXPECT_EQ(operation_provenance(cast),
            (WorkProvenance{graph::OperationId{2}, MidValueId{1}, WorkReason::PrecisionCast{}}));
  // With results cleared and source reset, both ids come back empty while the reason still follows
  // the new kind.
  cast.results.clear();
  cast.source.reset();
  cast.kind = mid::MidOperationKind::Rearrange{Layout::row_sharded(1), Layout::row_sharded(1)};
  EXPECT_EQ(operation_provenance(cast),
            (WorkProvenance{std::nullopt, std::nullopt, WorkReason::LayoutRearrangement{}}));
}

}  // namespace
}  // namespace orvik::codegen::low
