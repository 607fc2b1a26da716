/*
 * Checks that low::verify accepts lowered programs and, for each single corruption applied to a
 * copy, reports exactly the violation of the first rule broken. Each test lowers a small planned
 * program on 4 tiles, asserts that it verifies, and reads shard, tile and phase ids out of it. It
 * then applies every Corruption to a fresh copy and compares verify's error with the expected
 * LowProgramViolation. The lambdas use ids read from the unbroken program, and these name the same
 * entries in each copy because every copy starts from that program.
 */
#include <gtest/gtest.h>

#include <functional>

#include "low/mid_fixture.hpp"

namespace orvik::test {
namespace {

using low::LowProgramViolation;

// A broadcast addition on 4 tiles: one phase, staging shards on tiles 1 to
// 3, one run per tile; and a fragmented GEMM with local copies.
low::LowProgram sample_program() {
  PlannedProgram p;
  const MidValueId x = p.value(TensorType({8, 16}, Precision::F32{}, Layout::row_sharded(4)));
  // The bias has one row held on one tile, while y is split over 4. The broadcast therefore needs
  // copies of it on the other tiles, which is where the exchange phase and its staging shards come
  // from.
  const MidValueId b = p.value(TensorType({1, 16}, Precision::F32{}, Layout::row_sharded(1)));
  const MidValueId y = p.value(TensorType({8, 16}, Precision::F32{}, Layout::row_sharded(4)));
  p.pointwise(mid::MidOperator::Add{{}}, mid::TileKernelSpec::Add{},
              mid::PointwiseInputMapping::BroadcastToOutput, {x, b}, y);
  const MidValueId l = p.value(TensorType({64, 128}, Precision::F16{}, Layout::row_sharded(1)));
  const MidValueId w = p.value(TensorType({128, 128}, Precision::F16{}, Layout::row_sharded(1)));
  const MidValueId o = p.value(TensorType({64, 128}, Precision::F16{}, Layout::row_sharded(1)));
  p.gemm(l, w, o);
  // The result is dereferenced unchecked, so every test here depends on this program lowering for
  // 4 tiles.
  return *p.lower(4);
}

// One named mutation of a lowered program, paired with the exact violation verify must return for
// it. The name only labels failure messages.
struct Corruption {
  std::string name;
  std::function<void(low::LowProgram&)> apply;
  LowProgramViolation expected;
};

TEST(VerifyLowProgram, NamesTheFirstBrokenRule) {
  const low::LowProgram program = sample_program();
  // The unbroken program must pass first; otherwise a failure below could come from the program
  // itself rather than from the corruption.
  ASSERT_TRUE(low::verify(program).has_value());
  ASSERT_EQ(program.exchange_phases.size(), 1u);
  const low::ExchangePhaseId phase{0};
  // The first destination of the first transfer in the single phase: a staging shard, together
  // with the tile that holds it.
  const LowShardId staging = program.exchange_phases[0].transfers[0].destinations[0];
  const std::uint16_t staging_tile = program.shards[staging.index()].tile;
  // The output shard of run 1. Assigning run 1's output to run 0 must then produce a ForeignView
  // naming this shard.
  const LowShardId other_output = program.kernel_runs[1].output.shard;
  // Index of the first Kernel entry in a tile's work list. It returns 0 when the list has none, so
  // it is only called for tiles that run a kernel.
  auto kernel_position = [](const low::LowProgram& p, std::uint16_t tile) {
    for (std::size_t i = 0; i < p.tiles[tile].work.size(); ++i)
      if (p.tiles[tile].work[i].is<low::TileWork::Kernel>()) return i;
    return std::size_t{0};
  };
  const std::vector<Corruption> corruptions = {
      {"a phase missing from one list",
       [](low::LowProgram& p) { p.tiles[0].work.erase(p.tiles[0].work.begin()); },
       LowProgramViolation::PhaseReference{phase, 0}},
      {"a phase listed twice",
       [](low::LowProgram& p) { p.tiles[1].work.push_back(low::TileWork::Exchange{{0}}); },
       LowProgramViolation::PhaseReference{phase, 1}},
      {"a run listed twice",
       [&](low::LowProgram& p) {
         // Appending a second copy of tile 0's kernel entry makes run 0 appear twice, hence the
         // expected count of 2.
         p.tiles[0].work.push_back(p.tiles[0].work[kernel_position(p, 0)]);
       },
       LowProgramViolation::KernelRunReferences{low::KernelRunId{0}, 2}},
      {"a run listed nowhere",
       [&](low::LowProgram& p) {
         // Erasing tile 3's kernel entry leaves run 3 with no reference at all, hence the count of
         // 0.
         p.tiles[3].work.erase(p.tiles[3].work.begin() +
                               static_cast<std::ptrdiff_t>(kernel_position(p, 3)));
       },
       LowProgramViolation::KernelRunReferences{low::KernelRunId{3}, 0}},
      {"a dangling entry",
       [](low::LowProgram& p) { p.tiles[1].work.push_back(low::TileWork::LocalCopy{{99999}}); },
       LowProgramViolation::DanglingEntry{1}},
      {"a run read before its exchange",
       [&](low::LowProgram& p) {
         // The swap moves the kernel run ahead of the front entry of the list. The run then reads
         // its staging shard before the exchange that fills it.
         auto& work = p.tiles[staging_tile].work;
         std::swap(work[0], work[kernel_position(p, staging_tile)]);
       },
       LowProgramViolation::UnfilledStaging{staging_tile, staging}},
      {"an operand of two views",
       [](low::LowProgram& p) {
         // Duplicating the first view of run 0's first input gives that operand 2 views, which is
         // the count the violation carries.
         p.kernel_runs[0].inputs[0].views.push_back(p.kernel_runs[0].inputs[0].views[0]);
       },
       LowProgramViolation::OperandViews{low::KernelRunId{0}, 0, 2}},
      {"a view on another tile",
       [](low::LowProgram& p) { p.kernel_runs[0].output = p.kernel_runs[1].output; },
       LowProgramViolation::ForeignView{low::KernelRunId{0}, other_output, 0}},
      {"a destination that is not staging",
       [](low::LowProgram& p) {
         p.shards[p.exchange_phases[0].transfers[0].destinations[0].index()].definition =
             low::ShardDefinition::Staging{};
       },
       LowProgramViolation::ExchangeDestination{phase, staging}},
      {"a copy past its shard", [](low::LowProgram& p) { p.local_copies[0].bytes = 1u << 20; },
       LowProgramViolation::LocalCopyBounds{low::LocalCopyId{0}}},
      {"work lists out of tile order",
       [](low::LowProgram& p) { std::swap(p.tiles[1].tile, p.tiles[2].tile); },
       LowProgramViolation::WorkListTile{1}},
      {"a missing work list", [](low::LowProgram& p) { p.tiles.pop_back(); },
       LowProgramViolation::WorkListTile{3}},
      {"transfers out of order",
       [](low::LowProgram& p) {
         auto& transfers = p.exchange_phases[0].transfers;
         transfers.push_back(transfers.front());
       },
       LowProgramViolation::TransferOrder{phase}},
      {"a canonical shard on the wrong tile", [](low::LowProgram& p) { p.shards[1].tile = 2; },
       LowProgramViolation::CanonicalShards{MidValueId{0}, LowShardId{1}}},
  };
  // Each corruption starts from a fresh copy, so each expected violation is caused by that
  // corruption alone. ASSERT_FALSE stops the test at the first corruption verify accepts.
  for (const Corruption& corruption : corruptions) {
    low::LowProgram broken = program;
    corruption.apply(broken);
    auto verified = low::verify(broken);
    ASSERT_FALSE(verified.has_value()) << corruption.name;
    EXPECT_EQ(verified.error(), corruption.expected) << corruption.name;
  }
}

// x <- x + bias on 4 tiles, the bias broadcast from tile 0 in a body phase.
low::LowProgram repeat_program() {
  PlannedProgram p;
  const TensorType rows({8, 16}, Precision::F32{}, Layout::row_sharded(4));
  const MidValueId x = p.value(rows);
  const MidValueId bias = p.value(TensorType({1, 16}, Precision::F32{}, Layout::row_sharded(1)));
  const MidValueId ax = p.value(rows);
  const MidValueId y = p.value(rows);
  const MidValueId r = p.value(rows);
  // Allowing the add's output to alias input 0 (ax) lets y reuse ax's memory.
  p.pointwise(mid::MidOperator::Add{{}}, mid::TileKernelSpec::Add{},
              mid::PointwiseInputMapping::BroadcastToOutput, {ax, bias}, y)
      .operator_plan->requirements.output_aliasing = mid::OutputAliasing::MayAliasInputs{{0}};
  p.repeat(4, {x}, {}, {}, {ax}, p.take_operations(0), {y}, {r});
  p.graph.outputs = {r};
  return *p.lower(4);
}

TEST(VerifyLowProgram, NamesTheFirstBrokenRuleOfARepeat) {
  const low::LowProgram program = repeat_program();
  ASSERT_TRUE(low::verify(program).has_value());
  // The rest of the test indexes runs 0 and 1 and their first carried binding, so these must
  // exist.
  ASSERT_EQ(program.repeat_runs.size(), 4u);
  const low::RepeatRunId second{1};
  // The first carried binding of run 1. Its argument, yielded, initial and result shard ids are
  // the targets of the corruptions below.
  const low::RepeatCarried carried = program.repeat_runs[1].carried.at(0);
  const std::vector<Corruption> corruptions = {
      {"a body phase missing on one tile",
       [](low::LowProgram& p) {
         // Dropping the first entry of run 0's body work list removes a reference to phase 0,
         // hence PhaseReference{0, 0}.
         auto& work = p.repeat_runs[0].body.work;
         work.erase(work.begin());
       },
       LowProgramViolation::PhaseReference{low::ExchangePhaseId{0}, 0}},
      {"an argument in memory of its own",
       [&](low::LowProgram& p) {
         // Redefining the argument shard as Staging gives it memory of its own, which breaks run
         // 1's binding.
         p.shards[carried.argument.index()].definition = low::ShardDefinition::Staging{};
       },
       LowProgramViolation::RepeatBinding{second, carried.argument}},
      {"a yield over other memory",
       [&](low::LowProgram& p) {
         // Redefining the yielded shard as an alias of the initial shard binds the yield to other
         // memory.
         p.shards[carried.yielded.index()].definition =
             low::ShardDefinition::Alias{carried.initial};
       },
       LowProgramViolation::RepeatBinding{second, carried.yielded}},
      {"a result on another tile",
       [&](low::LowProgram& p) {
         // Run 1 now names run 0's result shard. The expected violation therefore names that
         // shard, taken from the unbroken program.
         p.repeat_runs[1].carried[0].result = program.repeat_runs[0].carried[0].result;
       },
       LowProgramViolation::RepeatBinding{second, program.repeat_runs[0].carried[0].result}},
  };
  for (const Corruption& corruption : corruptions) {
    low::LowProgram broken = program;
    corruption.apply(broken);
    auto verified = low::verify(broken);
    ASSERT_FALSE(verified.has_value()) << corruption.name;
    EXPECT_EQ(verified.error(), corruption.expected) << corruption.name;
  }
}

}  // namespace
}  // namespace orvik::test
