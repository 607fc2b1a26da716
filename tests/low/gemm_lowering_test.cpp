/*
 * Tests how blocked GEMM operations in hand-built planned programs lower to per-tile kernel runs.
 * They cover the order of Initialize and Accumulate runs, where each run's right block comes from
 * (the weights in place, local copies and aliases, exchange slots or staging), and which malformed
 * plans are refused with which error. Each test builds values and one GEMM through PlannedProgram,
 * lowers through its lower(), which also verifies, and inspects the runs that runs_of lists per
 * tile. The last two tests check the indexed helpers right_shard_for_block and
 * interleaved_capacity_available against plain walks over every shard.
 */
#include <gtest/gtest.h>

#include "low/mid_fixture.hpp"
#include "orvik/codegen/storage.hpp"

namespace orvik::test {
namespace {

using mid::AmpOrder;
using mid::GemmKernelMode;

// Shared precisions; F16 is the default of both helpers below.
const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};

// Builds a tensor whose layout is row_sharded over `tiles`, with F16 elements unless another
// precision is given.
TensorType rows(std::vector<std::uint32_t> shape, std::uint16_t tiles,
                const Precision& precision = F16) {
  return TensorType(mid::TensorShape(shape), precision, Layout::row_sharded(tiles));
}

// Builds a tensor replicated `replicas` times in the given element order, in layout_of's default
// standard memory class.
TensorType whole(std::vector<std::uint32_t> shape, ElementOrder order, std::uint16_t replicas,
                 const Precision& precision = F16) {
  return TensorType(mid::TensorShape(shape), precision,
                    layout_of(std::move(order), mid::TensorTiling::replicated(replicas)));
}

// Start of the last axis of the output extent, which is the run's output column block; with
// 64-column blocks it is 0, 64, 128 and so on.
std::uint32_t output_column(const low::KernelRun& run) { return run.output.extents.back().start; }
// Start of the last axis of the left operand's first view, which is the inner offset of the run,
// since the left operand is rows by K.
std::uint32_t inner_start(const low::KernelRun& run) {
  return run.inputs[0].views[0].extents.back().start;
}

// A 128 by 256 output in 64-column blocks gives 4 column blocks, and K = 128 in 64-wide inner
// blocks gives 2. Each tile therefore has 8 runs, and the RightK64 weights replicated on both
// tiles need no exchange or copy.
TEST(BlockedGemm, ResidentPanelsReadInPlace) {
  PlannedProgram p;
  const MidValueId x = p.value(rows({128, 128}, 2));
  const MidValueId w = p.value(whole({128, 256}, ElementOrder::Amp{AmpOrder::RightK64}, 2));
  const MidValueId y = p.value(rows({128, 256}, 2));
  p.gemm(x, w, y);
  auto program = p.lower(2);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_TRUE(program->exchange_phases.empty());
  EXPECT_TRUE(program->local_copies.empty());
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const auto runs = runs_of(*program, tile);
    // 4 column blocks times 2 inner blocks.
    ASSERT_EQ(runs.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(mode_of(*runs[i]), i < 4 ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate);
      // The first four runs cover columns 0 to 192 at inner offset 0, and the next four cover the
      // same columns at 64; for example i = 5 gives column 64 and inner offset 64.
      EXPECT_EQ(output_column(*runs[i]), 64 * (i % 4));
      EXPECT_EQ(inner_start(*runs[i]), i < 4 ? 0u : 64u);
      // The right block is read from the weights themselves.
      EXPECT_EQ(program->shards[runs[i]->inputs[1].views[0].shard.index()].definition,
                low::ShardDefinition(low::ShardDefinition::Value{w}));
    }
    // Runs of one operation share their metadata per kernel variant.
    EXPECT_EQ(runs[0]->shared_metadata(), runs[3]->shared_metadata());
    // The fixture's gemm gives the first pushed operation OperationId 0, and the run is attributed
    // to that operation, its result y and the operator kernel.
    EXPECT_EQ(runs[4]->provenance(),
              (low::WorkProvenance{graph::OperationId{0}, y, low::WorkReason::OperatorKernel{}}));
  }
}

// With the matching left, right and output grid layouts on 4 tiles, each tile finds its operands
// locally: exactly one run per tile, with no exchange and no copy.
TEST(BlockedGemm, TileGridNeedsNoExchange) {
  PlannedProgram p;
  const MidValueId x = p.value(TensorType({128, 64}, F16, Layout::amp_left_grid(64, 4, 2, 2)));
  const MidValueId w = p.value(TensorType({64, 128}, F16, Layout::amp_right_grid(64, 4, 2, 2)));
  const MidValueId y = p.value(TensorType({128, 128}, F16, Layout::amp_output_grid(4, 2, 2)));
  p.gemm(x, w, y);
  auto program = p.lower(4);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_TRUE(program->exchange_phases.empty());
  EXPECT_TRUE(program->local_copies.empty());
  for (std::uint16_t tile = 0; tile < 4; ++tile) EXPECT_EQ(runs_of(*program, tile).size(), 1u);
}

// A 64 by 64 F16 block is 64 * 64 * 2 = 8192 bytes, which is where the block size below comes
// from.
TEST(BlockedGemm, StagingStrideSizesTheColumnGroups) {
  // 8192-byte blocks: a tail of 1808 makes a stride of 10000 (3 slots).
  PlannedProgram p;
  const MidValueId x = p.value(rows({64, 128}, 1));
  const MidValueId w = p.value(whole({128, 384}, ElementOrder::Amp{AmpOrder::RightK64}, 1));
  const MidValueId y = p.value(rows({64, 384}, 1));
  // The arguments are inner block 64, column block 64, right alignment 16 and right tail 1808.
  p.gemm(x, w, y, 64, 64, 16, 1808);
  auto program = p.lower(1);
  ASSERT_TRUE(program.has_value()) << program.error();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  for (const low::KernelRun* run : runs_of(*program, 0))
    order.push_back({output_column(*run), inner_start(*run)});
  // 384 / 64 gives 6 column blocks, processed in groups of three: both inner blocks of columns 0
  // to 128 run before column 192 starts.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {0, 0},   {64, 0},  {128, 0}, {0, 64},   {64, 64},  {128, 64},
      {192, 0}, {256, 0}, {320, 0}, {192, 64}, {256, 64}, {320, 64}};
  EXPECT_EQ(order, expected);

  // The copy keeps the values x, w and y. Clearing the operations lets the new GEMM take
  // OperationId 0 again, and its tail of 31808 gives a stride of 8192 + 31808 = 40000 bytes, which
  // lowering rejects.
  PlannedProgram too_wide = p;
  too_wide.graph.operations.clear();
  too_wide.gemm(x, w, y, 64, 64, 16, 40000 - 8192);
  EXPECT_EQ(too_wide.lower(1).error(),
            low::LowLoweringError(low::LowLoweringError::InvalidOperatorPlan{}));
}

// K = 256 gives 4 inner blocks and N = 64 a single column block, so each tile has 4 runs. Only the
// first initializes, and the inner starts run 0, 64, 128, 192.
TEST(BlockedGemm, AccumulatesInInnerOrder) {
  PlannedProgram p;
  const MidValueId x = p.value(rows({64, 256}, 2));
  const MidValueId w = p.value(whole({256, 64}, ElementOrder::Amp{AmpOrder::RightK64}, 2));
  const MidValueId y = p.value(rows({64, 64}, 2));
  p.gemm(x, w, y);
  auto program = p.lower(2);
  ASSERT_TRUE(program.has_value()) << program.error();
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const auto runs = runs_of(*program, tile);
    ASSERT_EQ(runs.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(mode_of(*runs[i]),
                i == 0 ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate);
      EXPECT_EQ(inner_start(*runs[i]), 64 * i);
    }
  }
}

// Row-major weights do not hold a 64 by 64 block contiguously, so each block's rows are copied
// locally rather than read in place.
TEST(BlockedGemm, FragmentedBlocksAreCopiedOnceAndAliased) {
  PlannedProgram p;
  const MidValueId x = p.value(rows({64, 128}, 1));
  const MidValueId w = p.value(whole({128, 128}, ElementOrder::RowMajor{}, 1));
  const MidValueId y = p.value(rows({64, 128}, 1));
  p.gemm(x, w, y);
  auto program = p.lower(1);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_TRUE(program->exchange_phases.empty());
  // Two column blocks by two inner blocks, 64 rows of 128 bytes each.
  EXPECT_EQ(program->local_copies.size(), 4u * 64u);
  const auto runs = runs_of(*program, 0);
  ASSERT_EQ(runs.size(), 4u);
  // The first run's right view is a local copy of w's shard. A later run's right shard aliases
  // that copy and keeps its memory class, which is why the copy count stays at 4 * 64.
  const low::LowShard& first = program->shards[runs[0]->inputs[1].views[0].shard.index()];
  const low::LowShard& later = program->shards[runs[2]->inputs[1].views[0].shard.index()];
  EXPECT_EQ(first.definition, low::ShardDefinition(low::ShardDefinition::LocalCopy{LowShardId{1}}));
  EXPECT_EQ(later.definition, low::ShardDefinition(low::ShardDefinition::Alias{first.id}));
  EXPECT_EQ(later.tensor_type.format.layout.memory_class,
            first.tensor_type.format.layout.memory_class);
}

TEST(BlockedGemm, RemoteRightBlocksArriveInSlots) {
  // The weights live on tile 0 only; tile 1 receives them.
  PlannedProgram p;
  // x and y are sharded over 2 tiles, but w has one replica. With K = 64 as one inner block and
  // 128 / 64 = 2 column blocks, tile 1 needs two transfers in a single phase, which is attributed
  // to operand 1 of operation 0.
  const MidValueId x = p.value(rows({128, 64}, 2));
  const MidValueId w = p.value(whole({64, 128}, ElementOrder::Amp{AmpOrder::RightK64}, 1));
  const MidValueId y = p.value(rows({128, 128}, 2));
  p.gemm(x, w, y);
  auto program = p.lower(2);
  ASSERT_TRUE(program.has_value()) << program.error();
  ASSERT_EQ(program->exchange_phases.size(), 1u);
  const low::ExchangePhase& phase = program->exchange_phases[0];
  EXPECT_EQ(phase.provenance,
            (low::WorkProvenance{graph::OperationId{0}, w, low::WorkReason::OperatorInput{1}}));
  ASSERT_EQ(phase.transfers.size(), 2u);
  for (const low::LogicalExchange& transfer : phase.transfers)
    EXPECT_EQ(program->shards[transfer.destinations.at(0).index()].tile, 1);
}

TEST(BlockedGemm, StreamedWeightsTravelPerInnerBlock) {
  // With weights streamed over the inner axis, K = 128 gives 128 / 64 = 2 phases. F16 staging sits
  // in interleaved memory with Interleaved weight loads, F32 staging in standard memory with
  // Standard loads, and every run reads its right block from a Staging shard.
  for (const Precision& precision : {F16, F32}) {
    SCOPED_TRACE(to_text(precision));
    // Weights split over their inner axis on 2 tiles, output rows on 2.
    PlannedProgram p;
    const MidValueId x = p.value(rows({128, 128}, 2, precision));
    const MidValueId w =
        p.value(TensorType({128, 128}, precision, Layout::amp_right_streamed(64, 2, 2, 1)));
    const MidValueId y = p.value(rows({128, 128}, 2, precision));
    p.gemm(x, w, y);
    auto program = p.lower(2);
    ASSERT_TRUE(program.has_value()) << program.error();
    // N fits one group: one phase per inner block.
    ASSERT_EQ(program->exchange_phases.size(), 2u);
    for (const low::ExchangePhase& phase : program->exchange_phases)
      EXPECT_EQ(phase.provenance.reason, low::WorkReason(low::WorkReason::OperatorInput{1}));
    const bool interleaved = precision == F16;
    for (const low::LowShard& shard : program->shards) {
      if (!shard.definition.is<low::ShardDefinition::Staging>()) continue;
      EXPECT_EQ(shard.tensor_type.format.layout.memory_class == MemoryClass::Ipu21Interleaved,
                interleaved);
    }
    for (const low::KernelRun& run : program->kernel_runs) {
      const auto& planned = std::get<low::TileKernel::Planned>(run.kernel().variant);
      EXPECT_EQ(std::get<mid::TileKernelSpec::Gemm>(planned.spec.variant).weights,
                interleaved ? mid::GemmWeightLoad::Interleaved : mid::GemmWeightLoad::Standard);
      EXPECT_TRUE(program->shards[run.inputs[1].views[0].shard.index()]
                      .definition.is<low::ShardDefinition::Staging>());
    }
  }
}

TEST(BlockedGemm, UncoveredColumnBlocks) {
  // Output columns split in 48-column parts: no part covers a 64-column
  // block whole.
  PlannedProgram p;
  const MidValueId x = p.value(rows({64, 64}, 2));
  const MidValueId w = p.value(whole({64, 96}, ElementOrder::RowMajor{}, 2));
  const MidValueId y = p.value(
      TensorType({64, 96}, F16,
                 Layout::row_major(mid::TensorTiling::sharded(mid::TensorAxis::FromEnd{1}, 2))));
  // The arguments are inner block 64 and column block 32.
  p.gemm(x, w, y, 64, 32);
  // 96 columns in blocks of 32: parts [0, 48) and [48, 96) leave [32, 64)
  // to no single shard.
  EXPECT_EQ(p.lower(2).error(),
            low::LowLoweringError(low::LowLoweringError::InvalidOperatorPlan{}));

  // The same 48-column output split is refused when the weights are streamed rather than
  // replicated.
  PlannedProgram streamed;
  const MidValueId sx = streamed.value(rows({64, 128}, 2));
  const MidValueId sw =
      streamed.value(TensorType({128, 96}, F16, Layout::amp_right_streamed(64, 2, 2, 1)));
  const MidValueId sy = streamed.value(
      TensorType({64, 96}, F16,
                 Layout::row_major(mid::TensorTiling::sharded(mid::TensorAxis::FromEnd{1}, 2))));
  streamed.gemm(sx, sw, sy, 64, 32);
  EXPECT_EQ(streamed.lower(2).error(),
            low::LowLoweringError(low::LowLoweringError::InvalidOperatorPlan{}));
}

// Each case edits one GEMM on a copy of p and expects the listed error from lowering on 1 tile. K
// = 96 is not a multiple of the default inner block of 64, so the other cases pass 32, which gives
// 3 inner blocks; v is a one-dimensional value.
TEST(BlockedGemm, CommonChecks) {
  PlannedProgram p;
  const MidValueId x = p.value(rows({64, 96}, 1));
  const MidValueId w = p.value(whole({96, 64}, ElementOrder::RowMajor{}, 1));
  const MidValueId y = p.value(rows({64, 64}, 1));
  const MidValueId v = p.value(whole({64}, ElementOrder::RowMajor{}, 1));
  struct Case {
    std::string name;
    std::function<void(PlannedProgram&)> build;
    low::LowLoweringError error;
  };
  const std::vector<Case> cases = {
      {"K not a multiple of the inner block", [&](PlannedProgram& q) { q.gemm(x, w, y); },
       low::LowLoweringError::InvalidOperatorPlan{}},
      {"zero inner block", [&](PlannedProgram& q) { q.gemm(x, w, y, 0, 64); },
       low::LowLoweringError::InvalidOperatorPlan{}},
      {"one input", [&](PlannedProgram& q) { q.gemm(x, w, y, 32, 64).inputs.pop_back(); },
       low::LowLoweringError::InvalidOperatorPlan{}},
      {"two results", [&](PlannedProgram& q) { q.gemm(x, w, y, 32, 64).results.push_back(y); },
       low::LowLoweringError::ResultArity{}},
      {"a vector of weights", [&](PlannedProgram& q) { q.gemm(x, v, y, 32, 64); },
       low::LowLoweringError::InvalidOperatorPlan{}},
      {"an unknown value",
       [&](PlannedProgram& q) { q.gemm(x, w, y, 32, 64).inputs[0] = MidValueId{17}; },
       low::LowLoweringError::UnknownValue{MidValueId{17}}},
      {"no plan", [&](PlannedProgram& q) { q.gemm(x, w, y, 32, 64).operator_plan.reset(); },
       low::LowLoweringError::MissingOperatorPlan{}},
  };
  for (const Case& c : cases) {
    // Copying p means each case starts from the same four values and no operations.
    PlannedProgram q = p;
    c.build(q);
    EXPECT_EQ(q.lower(1).error(), c.error) << c.name;
  }
}

// The indexed answers equal a walk over every right shard.
TEST(BlockedGemm, RightShardIndexAgreesWithTheLiteralRule) {
  // Weights of 128 by 256 in a right grid over 8 tiles; every tile is asked for every 64 by 64
  // block.
  PlannedProgram p;
  const MidValueId w = p.value(TensorType({128, 256}, F16, Layout::amp_right_grid(64, 8, 2, 4)));
  auto state = low::LoweringState::create(p.graph, 8);
  ASSERT_TRUE(state.has_value());
  const auto right = *state->value_shards(w);
  for (std::uint16_t tile = 0; tile < 8; ++tile) {
    for (std::uint32_t c0 = 0; c0 < 256; c0 += 64) {
      for (std::uint32_t k0 = 0; k0 < 128; k0 += 64) {
        // The literal rule: a shard qualifies if axis 0 covers [k0, k0 + 64) and axis 1 covers
        // [c0, c0 + 64), measured to physical_end. A qualifying shard on the asked tile wins at
        // once; otherwise the first qualifying shard wins, and if none qualifies the result is
        // nullopt.
        std::optional<LowShardId> literal;
        for (LowShardId id : right) {
          const auto& e = state->shard(id).extents;
          if (e[1].start <= c0 && e[1].physical_end >= c0 + 64 && e[0].start <= k0 &&
              e[0].physical_end >= k0 + 64) {
            if (state->shard(id).tile == tile) {
              literal = id;
              break;
            }
            if (!literal) literal = id;
          }
        }
        EXPECT_EQ(low::right_shard_for_block(*state, right, tile, c0, c0 + 64, k0, k0 + 64),
                  literal);
      }
    }
  }
}

// The running per-tile totals answer as a walk over every shard of the tile.
TEST(BlockedGemm, InterleavedCapacityAgreesWithTheLiteralWalk) {
  // The output grid value on 4 tiles supplies the starting shards; shard 1 serves as a template
  // for the extra interleaved shards.
  PlannedProgram p;
  p.value(TensorType({256, 256}, F16, Layout::amp_output_grid(4, 2, 2)));
  auto created = low::LoweringState::create(p.graph, 4);
  ASSERT_TRUE(created.has_value());
  low::LoweringState& state = *created;
  // Staging, exchange staging and aliases on tiles 1 and 2.
  low::LowShard like = state.shard(LowShardId{1});
  like.tensor_type.format.layout.memory_class = MemoryClass::Ipu21Interleaved;
  // i from 0 to 5 puts shards on tiles 1, 2, 1, 2, 1, 2; i = 0 and i = 3 are exchange staging, and
  // the rest are staging.
  for (int i = 0; i < 6; ++i) {
    like.tile = static_cast<std::uint16_t>(1 + i % 2);
    like.definition = i % 3 == 0 ? low::ShardDefinition(low::ShardDefinition::ExchangeStaging{})
                                 : low::ShardDefinition(low::ShardDefinition::Staging{});
    ASSERT_TRUE(state.push_shard(like).has_value());
  }
  state.alias_shard(LowShardId{5}, LowShardId{4});
  // Sums the storage bytes plus one tail for each interleaved shard of the tile, skipping exchange
  // staging and aliases. It then adds the request's bytes and tail and compares the total with
  // INTERLEAVED_CAPACITY_BYTES.
  auto literal = [&](std::uint16_t tile, std::uint32_t bytes, std::uint32_t tail) {
    std::uint64_t used = 0;
    for (const low::LowShard& shard : state.shards) {
      if (shard.tile != tile ||
          shard.tensor_type.format.layout.memory_class != MemoryClass::Ipu21Interleaved ||
          shard.definition.is<low::ShardDefinition::ExchangeStaging>() ||
          shard.definition.is<low::ShardDefinition::Alias>())
        continue;
      used += *storage::shard_storage_bytes(shard) + tail;
    }
    return used + bytes + tail <= low::INTERLEAVED_CAPACITY_BYTES;
  };
  // Tiles 0 and 3 have no added shards, while tiles 1 and 2 do, so the totals differ by tile; each
  // request size is checked with each tail.
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    for (std::uint32_t bytes : {0u, 8192u, 300000u, 360000u, 400000u}) {
      for (std::uint32_t tail : {0u, 64u, 8000u}) {
        EXPECT_EQ(*low::interleaved_capacity_available(state, tile, bytes, tail),
                  literal(tile, bytes, tail))
            << tile << " " << bytes << " " << tail;
      }
    }
  }
}

}  // namespace
}  // namespace orvik::test
