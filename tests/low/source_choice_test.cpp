// Pointwise operands and conversion pieces take their data from the shard
// the lowering rules name: the first input shard in list order that holds
// the region (a replica on the output's own tile first, for conversions).
// The lowering finds them through an index; these tests check its choices
// against a walk over every input shard, over many random shardings.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "low/mid_fixture.hpp"

namespace orvik::test {
namespace {

const Precision F32 = Precision::F32{};

// A random row-major tiling of a [rows, cols] value over at most `tiles`.
Layout random_layout(std::mt19937& random, std::uint16_t tiles) {
  std::uniform_int_distribution<int> kind(0, 4);
  std::uniform_int_distribution<std::uint16_t> count(1, tiles);
  const std::uint16_t n = count(random);
  using mid::AxisTiling;
  using mid::Padding;
  using mid::TensorAxis;
  const int chosen = kind(random);
  if (n < 2 && chosen >= 3) return Layout::row_sharded(n);
  switch (chosen) {
    case 0: return Layout::row_sharded(n);
    case 1: return Layout::row_major(mid::TensorTiling::sharded(TensorAxis::FromEnd{1}, n));
    case 2: return Layout::row_major(mid::TensorTiling::replicated(n));
    case 3: {
      // Rows in blocks of 2 over n / 2 parts, each held twice.
      const std::uint16_t parts = std::max<std::uint16_t>(1, n / 2);
      return Layout::row_major(
          mid::TensorTiling{static_cast<std::uint16_t>(2 * parts),
                            2,
                            {AxisTiling(TensorAxis::FromStart{0}, parts, 2, Padding::Zero)}});
    }
    default: {
      // A 2 x (n / 2) grid, columns walked first.
      const std::uint16_t columns = std::max<std::uint16_t>(1, n / 2);
      return Layout::row_major(mid::TensorTiling{
          static_cast<std::uint16_t>(2 * columns),
          1,
          {AxisTiling(TensorAxis::FromStart{0}, 2, 1, Padding::Zero).with_tile_stride(columns),
           AxisTiling(TensorAxis::FromStart{1}, columns, 1, Padding::Zero).with_tile_stride(1)}});
    }
  }
}

// The shard a view's data comes from: itself, or the source of the
// exchange that fills it.
LowShardId origin(const low::LowProgram& program, LowShardId shard) {
  if (!program.shards[shard.index()].definition.is<low::ShardDefinition::ExchangeStaging>())
    return shard;
  for (const low::ExchangePhase& phase : program.exchange_phases)
    for (const low::LogicalExchange& transfer : phase.transfers)
      for (LowShardId destination : transfer.destinations)
        if (destination == shard) return transfer.source.shard;
  ADD_FAILURE() << "staging shard " << shard << " is never filled";
  return shard;
}

TEST(SourceChoice, PointwiseOperandsComeFromTheFirstHoldingShard) {
  std::mt19937 random(11);
  int lowered = 0;
  for (int sample = 0; sample < 150; ++sample) {
    const std::uint16_t tiles = std::uniform_int_distribution<std::uint16_t>(1, 12)(random);
    const bool row_vector = sample % 3 == 0;
    PlannedProgram p;
    const MidValueId x = p.value(TensorType({12, 10}, F32, random_layout(random, tiles)));
    const MidValueId y =
        p.value(TensorType(row_vector ? mid::TensorShape{1, 10} : mid::TensorShape{12, 10}, F32,
                           random_layout(random, tiles)));
    const MidValueId out = p.value(TensorType({12, 10}, F32, random_layout(random, tiles)));
    p.pointwise(mid::MidOperator::Add{{}}, mid::TileKernelSpec::Add{},
                mid::PointwiseInputMapping::BroadcastToOutput, {x, y}, out);
    auto program = p.lower(tiles);
    if (!program) {
      EXPECT_EQ(program.error(),
                low::LowLoweringError(low::LowLoweringError::InvalidOperatorPlan{}));
      continue;
    }
    ++lowered;
    auto state = low::LoweringState::create(p.graph, tiles);
    ASSERT_TRUE(state.has_value());
    for (const low::KernelRun& run : program->kernel_runs) {
      const low::LowShard& output = program->shards[run.output.shard.index()];
      for (std::size_t k = 0; k < 2; ++k) {
        std::optional<LowShardId> literal;
        // The span lives in the result: keep it while the loop runs.
        const auto shards = state->value_shards(k == 0 ? x : y);
        for (LowShardId id : *shards) {
          if (low::broadcast_view(state->shard(id), output)) {
            literal = id;
            break;
          }
        }
        ASSERT_TRUE(literal.has_value());
        EXPECT_EQ(origin(*program, run.inputs[k].views[0].shard), *literal) << "sample " << sample;
      }
    }
  }
  EXPECT_GT(lowered, 50);
}

TEST(SourceChoice, ConversionPiecesComeFromTheLiteralSources) {
  std::mt19937 random(5);
  for (int sample = 0; sample < 150; ++sample) {
    const std::uint16_t tiles = std::uniform_int_distribution<std::uint16_t>(1, 12)(random);
    PlannedProgram p;
    const MidValueId x = p.value(TensorType({12, 10}, F32, random_layout(random, tiles)));
    const MidValueId y = p.value(TensorType({12, 10}, F32, random_layout(random, tiles)));
    p.rearrange(x, y, mid::ConversionDispatch::Intersections);
    auto program = p.lower(tiles);
    ASSERT_TRUE(program.has_value()) << program.error();
    auto state = low::LoweringState::create(p.graph, tiles);
    ASSERT_TRUE(state.has_value());
    // Literal pieces: (output shard, source shard) for every intersection.
    std::set<std::pair<LowShardId, LowShardId>> literal;
    const auto inputs = state->value_shards(x);
    const auto outputs = state->value_shards(y);
    for (LowShardId o : *outputs) {
      std::map<low::ExtentList, LowShardId> pieces;
      for (LowShardId i : *inputs) {
        auto e = low::intersect_extents(state->shard(i).extents, state->shard(o).extents);
        if (!e) continue;
        auto [piece, inserted] = pieces.try_emplace(*e, i);
        if (!inserted && state->shard(i).tile == state->shard(o).tile) piece->second = i;
      }
      for (const auto& [extents, source] : pieces) literal.insert({o, source});
    }
    std::set<std::pair<LowShardId, LowShardId>> lowered;
    for (const low::LocalCopy& copy : program->local_copies)
      lowered.insert({copy.destination, origin(*program, copy.source)});
    EXPECT_EQ(lowered, literal) << "sample " << sample;
  }
}

}  // namespace
}  // namespace orvik::test
