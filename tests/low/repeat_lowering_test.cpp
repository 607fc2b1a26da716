/*
 * Tests lowering of repeat operations, whose body is lowered once and run `count` times on each
 * tile. Values bind to a loop as carried state, as invariants or as iterated sequences. The small
 * builders `gelu` and `add` attach pointwise operators with a chosen output aliasing, and
 * `AddLoop`, `two_carried` and `sequence_loop` wrap such operators in a `repeat` using the
 * operations taken from the graph. The parameterized `RepeatInPlace` cases check that lowering
 * refuses loops whose carried state cannot stay in one storage, naming the carried index at fault.
 * The remaining tests exercise the helpers `value_can_alias`, `body_storage_requirement` and
 * `shard_stride` directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "case_name.hpp"
#include "low/mid_fixture.hpp"
#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid/planner.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::test {
namespace {

using low::LowLoweringError;
using low::ShardDefinition;

const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};
// The output gets its own storage, so a yield made this way cannot reuse a carried value's memory.
const mid::OutputAliasing FRESH = mid::OutputAliasing::Fresh{};
// The output may reuse the storage of input 0; `OVER_EITHER` allows input 0 or input 1.
const mid::OutputAliasing OVER_FIRST = mid::OutputAliasing::MayAliasInputs{{0}};
const mid::OutputAliasing OVER_EITHER = mid::OutputAliasing::MayAliasInputs{{0, 1}};

TensorType rows(std::vector<std::uint32_t> shape, std::uint16_t tiles,
                const Precision& precision = F32) {
  return TensorType(mid::TensorShape(shape), precision, Layout::row_sharded(tiles));
}

// Adds a tile-local gelu, then sets the aliasing on the operator plan that `pointwise` returns.
void gelu(PlannedProgram& p, MidValueId x, MidValueId y, const mid::OutputAliasing& aliasing) {
  p.pointwise(mid::MidOperator::Gelu{}, mid::TileKernelSpec::Gelu{},
              mid::PointwiseInputMapping::TileLocal, {x}, y)
      .operator_plan->requirements.output_aliasing = aliasing;
}

void add(PlannedProgram& p, MidValueId a, MidValueId b, MidValueId y,
         const mid::OutputAliasing& aliasing,
         mid::PointwiseInputMapping mapping = mid::PointwiseInputMapping::TileLocal) {
  p.pointwise(mid::MidOperator::Add{{}}, mid::TileKernelSpec::Add{}, mapping, {a, b}, y)
      .operator_plan->requirements.output_aliasing = aliasing;
}

// The error lowering gives when carried value `i` cannot be updated in its own storage.
LowLoweringError in_place(std::size_t i) { return LowLoweringError::RepeatRequiresInPlace{i}; }

// x <- x + b, `count` times, on `tiles` tiles: x carried, b invariant.
struct AddLoop {
  PlannedProgram p;
  // `x` is the initial carried value and `b` the invariant; `ax` and `ab` are the body's arguments
  // for them, `y` the body's yield and `r` the loop result.
  MidValueId x, b, ax, ab, y, r;

  explicit AddLoop(std::uint32_t count, std::uint16_t tiles = 4) {
    x = p.value(rows({8, 16}, tiles));
    b = p.value(rows({8, 16}, tiles));
    ax = p.value(rows({8, 16}, tiles));
    ab = p.value(rows({8, 16}, tiles));
    y = p.value(rows({8, 16}, tiles));
    r = p.value(rows({8, 16}, tiles));
    add(p, ax, ab, y, OVER_FIRST);
    // Argument order as used throughout: count, carried inputs, invariants, iterated sequences,
    // body arguments, body operations, yields, results. The add built just above becomes the body.
    p.repeat(count, {x}, {b}, {}, {ax, ab}, p.take_operations(0), {y}, {r});
    p.graph.outputs = {r};
  }
};

// Expects the tile to do exactly one piece of top-level work, the loop, and returns that repeat
// run.
const low::RepeatRun& only_repeat(const low::LowProgram& program, std::uint16_t tile) {
  const auto work = program.work(tile);
  EXPECT_EQ(work.size(), 1u);
  return *work.at(0).get_if<low::TileWorkRef::Repeat>()->repeat;
}

const ShardDefinition& definition(const low::LowProgram& program, LowShardId id) {
  return program.shards[id.index()].definition;
}

// Lowering does not unroll: 3 and 300 iterations give the same program apart from the count, with
// one body kernel per tile.
TEST(RepeatLowering, LowersTheBodyOnceWhateverTheCount) {
  auto three = AddLoop(3).p.lower(4);
  auto many = AddLoop(300).p.lower(4);
  ASSERT_TRUE(three.has_value()) << three.error();
  ASSERT_TRUE(many.has_value()) << many.error();
  EXPECT_EQ(three->kernel_runs.size(), 4u);
  EXPECT_EQ(three->repeat_runs.size(), 4u);
  for (std::uint16_t t = 0; t < 4; ++t) {
    const low::RepeatRun& run = only_repeat(*three, t);
    EXPECT_EQ(run.count, 3u);
    EXPECT_EQ(run.body.tile, t);
    ASSERT_EQ(run.body.work.size(), 1u);
    EXPECT_TRUE(run.body.work[0].is<low::TileWork::Kernel>());
    EXPECT_EQ(run.provenance.reason, low::WorkReason(low::WorkReason::Repeat{}));
    ASSERT_EQ(run.carried.size(), 1u);
    ASSERT_EQ(run.invariants.size(), 1u);
    const low::RepeatCarried& carried = run.carried[0];
    // The loop state lives in the initial shard's memory throughout.
    EXPECT_TRUE(definition(*three, carried.initial).is<ShardDefinition::Value>());
    EXPECT_EQ(definition(*three, carried.argument),
              ShardDefinition(ShardDefinition::Alias{carried.initial}));
    EXPECT_EQ(definition(*three, carried.yielded),
              ShardDefinition(ShardDefinition::Alias{carried.argument}));
    EXPECT_EQ(definition(*three, carried.result),
              ShardDefinition(ShardDefinition::Alias{carried.initial}));
    // The invariant's argument is a separate value shard, not an alias of the input.
    EXPECT_TRUE(definition(*three, run.invariants[0].argument).is<ShardDefinition::Value>());
    for (LowShardId id : {carried.initial, carried.argument, carried.yielded, carried.result,
                          run.invariants[0].input, run.invariants[0].argument})
      EXPECT_EQ(three->shards[id.index()].tile, t);
  }
  // Only the count tells the two programs apart.
  for (low::RepeatRun& run : many->repeat_runs) run.count = 3;
  EXPECT_EQ(*three, *many);
}

TEST(RepeatLowering, TilesWithoutBindingsStillRunTheBodyPhases) {
  // The loop's values live on tiles 0 and 1 of 4; the body broadcasts a
  // one-tile bias it reads from the enclosing program, in a phase every tile
  // takes part in.
  PlannedProgram p;
  const MidValueId x = p.value(rows({8, 16}, 2));
  const MidValueId bias = p.value(TensorType({1, 16}, F32, Layout::row_sharded(1)));
  const MidValueId ax = p.value(rows({8, 16}, 2));
  const MidValueId y = p.value(rows({8, 16}, 2));
  const MidValueId r = p.value(rows({8, 16}, 2));
  add(p, ax, bias, y, OVER_FIRST, mid::PointwiseInputMapping::BroadcastToOutput);
  p.repeat(5, {x}, {}, {}, {ax}, p.take_operations(0), {y}, {r});
  p.graph.outputs = {r};
  auto program = p.lower(4);
  ASSERT_TRUE(program.has_value()) << program.error();
  ASSERT_EQ(program->exchange_phases.size(), 1u);
  for (std::uint16_t t = 0; t < 4; ++t) {
    const low::RepeatRun& run = only_repeat(*program, t);
    EXPECT_EQ(run.count, 5u);
    // Tiles 2 and 3 hold no carried shard, yet they still run the repeat with the same count,
    // because they take part in the body's exchange.
    EXPECT_EQ(run.carried.size(), t < 2 ? 1u : 0u);
    EXPECT_TRUE(run.invariants.empty() && run.iterated.empty());
    ASSERT_FALSE(run.body.work.empty());
    // The broadcast of the bias is the first thing each body does, referencing exchange phase 0.
    EXPECT_EQ(run.body.work[0], low::TileWork(low::TileWork::Exchange{{0}}));
  }

  // A tile holding some of the bound values but not all cannot run the loop.
  PlannedProgram partial;
  const MidValueId px = partial.value(rows({8, 16}, 2));
  const MidValueId pb = partial.value(TensorType({1, 16}, F32, Layout::row_sharded(1)));
  const MidValueId pax = partial.value(rows({8, 16}, 2));
  const MidValueId pab = partial.value(TensorType({1, 16}, F32, Layout::row_sharded(1)));
  const MidValueId py = partial.value(rows({8, 16}, 2));
  const MidValueId pr = partial.value(rows({8, 16}, 2));
  add(partial, pax, pab, py, OVER_FIRST, mid::PointwiseInputMapping::BroadcastToOutput);
  partial.repeat(5, {px}, {pb}, {}, {pax, pab}, partial.take_operations(0), {py}, {pr});
  // Tile 1 holds its part of `px` but not the one-tile invariant `pb`, which is the value named in
  // the error.
  EXPECT_EQ(partial.lower(4).error(), LowLoweringError(LowLoweringError::UnknownValue{pb}));
}

// `name` labels the instantiated case via `CaseName`, `build` makes a fresh program, and
// `expected` is the exact lowering error.
struct InPlaceCase {
  std::string name;
  std::function<PlannedProgram()> build;
  LowLoweringError expected;
};

class RepeatInPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(RepeatInPlace, RefusesLoopsThatWouldOverwriteLiveValues) {
  EXPECT_EQ(GetParam().build().lower(4).error(), GetParam().expected);
}

// Two carried values a and c, yielded as `make_body` computes them.
PlannedProgram two_carried(
    const std::function<std::pair<MidValueId, MidValueId>(PlannedProgram&, MidValueId, MidValueId)>&
        make_body) {
  PlannedProgram p;
  const MidValueId a = p.value(rows({8, 16}, 4));
  const MidValueId c = p.value(rows({8, 16}, 4));
  const MidValueId aa = p.value(rows({8, 16}, 4));
  const MidValueId ac = p.value(rows({8, 16}, 4));
  const auto [ya, yc] = make_body(p, aa, ac);
  const MidValueId ra = p.value(rows({8, 16}, 4));
  const MidValueId rc = p.value(rows({8, 16}, 4));
  p.repeat(2, {a, c}, {}, {}, {aa, ac}, p.take_operations(0), {ya, yc}, {ra, rc});
  p.graph.outputs = {ra, rc};
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatInPlace,
    testing::Values(
        InPlaceCase{"fresh_yield",
                    [] {
                      PlannedProgram p;
                      const MidValueId x = p.value(rows({8, 16}, 4));
                      const MidValueId ax = p.value(rows({8, 16}, 4));
                      const MidValueId y = p.value(rows({8, 16}, 4));
                      const MidValueId r = p.value(rows({8, 16}, 4));
                      gelu(p, ax, y, FRESH);
                      p.repeat(2, {x}, {}, {}, {ax}, p.take_operations(0), {y}, {r});
                      return p;
                    },
                    in_place(0)},
        InPlaceCase{"input_read_after_the_loop",
                    [] {
                      AddLoop loop(2);
                      // A gelu after the loop reads `x`, whose storage the loop overwrites.
                      gelu(loop.p, loop.x, loop.p.value(rows({8, 16}, 4)), FRESH);
                      return loop.p;
                    },
                    in_place(0)},
        InPlaceCase{"input_is_a_program_output",
                    [] {
                      AddLoop loop(2);
                      // `x` stays live as a program output, so the loop cannot reuse its storage.
                      loop.p.graph.outputs = {loop.r, loop.x};
                      return loop.p;
                    },
                    in_place(0)},
        InPlaceCase{"input_bound_twice",
                    [] {
                      AddLoop loop(2);
                      // The repeat's inputs are replaced with `x` twice, so one storage would be
                      // bound to two slots.
                      loop.p.graph.operations.back().inputs = {loop.x, loop.x};
                      return loop.p;
                    },
                    in_place(0)},
        InPlaceCase{"input_also_iterated",
                    [] {
                      PlannedProgram p;
                      const MidValueId x = p.value(rows({8, 16}, 4));
                      const MidValueId s = p.value(rows({8, 16}, 4));
                      const MidValueId ax = p.value(rows({8, 16}, 4));
                      const MidValueId as = p.value(rows({8, 16}, 4));
                      const MidValueId y = p.value(rows({8, 16}, 4));
                      const MidValueId r = p.value(rows({8, 16}, 4));
                      add(p, ax, as, y, OVER_FIRST);
                      // `x` is carried and also the second entry of the iterated sequence `{s, x}`
                      // that the body reads.
                      p.repeat(2, {x}, {}, {{s, x}}, {ax, as}, p.take_operations(0), {y}, {r});
                      return p;
                    },
                    in_place(0)},
        InPlaceCase{"argument_read_after_its_yield",
                    [] {
                      return two_carried([](PlannedProgram& p, MidValueId aa, MidValueId ac) {
                        const MidValueId ya = p.value(rows({8, 16}, 4));
                        const MidValueId yc = p.value(rows({8, 16}, 4));
                        gelu(p, aa, ya, OVER_FIRST);
                        gelu(p, ac, yc, OVER_FIRST);
                        // Reads c's old contents after yc was written over them.
                        gelu(p, ac, p.value(rows({8, 16}, 4)), FRESH);
                        return std::pair{ya, yc};
                      });
                    },
                    in_place(1)},
        InPlaceCase{"one_value_yielded_twice",
                    [] {
                      return two_carried([](PlannedProgram& p, MidValueId aa, MidValueId ac) {
                        const MidValueId y = p.value(rows({8, 16}, 4));
                        add(p, aa, ac, y, OVER_EITHER);
                        // The single `y` may reuse either argument's storage but cannot be both
                        // yields; carried value 1 is the one refused.
                        return std::pair{y, y};
                      });
                    },
                    in_place(1)},
        InPlaceCase{"nested_input_is_a_yield_of_the_body",
                    [] {
                      // The outer body yields v, which an inner loop would
                      // overwrite as its second carried value.
                      PlannedProgram p;
                      const MidValueId x = p.value(rows({8, 16}, 4));
                      const MidValueId ax = p.value(rows({8, 16}, 4));
                      const MidValueId v = p.value(rows({8, 16}, 4));
                      const MidValueId q = p.value(rows({8, 16}, 4));
                      const MidValueId iq = p.value(rows({8, 16}, 4));
                      const MidValueId iv = p.value(rows({8, 16}, 4));
                      const MidValueId rq = p.value(rows({8, 16}, 4));
                      const MidValueId rv = p.value(rows({8, 16}, 4));
                      const MidValueId r = p.value(rows({8, 16}, 4));
                      gelu(p, ax, q, FRESH);
                      gelu(p, ax, v, OVER_FIRST);
                      // The inner loop has no operations and yields its arguments unchanged; its
                      // carried inputs are `q` and `v`.
                      p.repeat(3, {q, v}, {}, {}, {iq, iv}, {}, {iq, iv}, {rq, rv});
                      // `v` is built first, outside the outer loop, and is then taken into the
                      // outer body as its yield.
                      p.repeat(2, {x}, {}, {}, {ax}, p.take_operations(0), {v}, {r});
                      return p;
                    },
                    in_place(1)}),
    testing_support::CaseName{});

TEST(RepeatLowering, AcceptsLoopsThatRunInPlace) {
  // A chain of operators that may write over their first input; the
  // argument read before the yield is written; c yielded unchanged.
  PlannedProgram p = two_carried([](PlannedProgram& p, MidValueId aa, MidValueId ac) {
    const MidValueId t = p.value(rows({8, 16}, 4));
    const MidValueId ya = p.value(rows({8, 16}, 4));
    // The fresh read of `aa` happens before `t` may overwrite it.
    gelu(p, aa, p.value(rows({8, 16}, 4)), FRESH);
    gelu(p, aa, t, OVER_FIRST);
    // `ya` may take `t`'s storage, which may be `aa`'s, so the new a lands in a's storage.
    add(p, t, ac, ya, OVER_FIRST);
    return std::pair{ya, ac};
  });
  auto program = p.lower(4);
  ASSERT_TRUE(program.has_value()) << program.error();
  for (std::uint16_t t = 0; t < 4; ++t) {
    const low::RepeatRun& run = only_repeat(*program, t);
    ASSERT_EQ(run.carried.size(), 2u);
    // Three body operations give three work items per tile.
    EXPECT_EQ(run.body.work.size(), 3u);
    const low::RepeatCarried& unchanged = run.carried[1];
    // A value yielded as-is keeps the argument shard, which aliases the initial one.
    EXPECT_EQ(unchanged.yielded, unchanged.argument);
    EXPECT_EQ(definition(*program, unchanged.yielded),
              ShardDefinition(ShardDefinition::Alias{unchanged.initial}));
  }
}

TEST(RepeatLowering, ABodyGemmRunsOnEveryTileThatComputesIt) {
  // acc <- acc + x w over a 2 x 2 tile grid.
  PlannedProgram p;
  const TensorType left(mid::TensorShape({128, 64}), F16, Layout::amp_left_grid(64, 4, 2, 2));
  const TensorType right(mid::TensorShape({64, 128}), F16, Layout::amp_right_grid(64, 4, 2, 2));
  const TensorType out(mid::TensorShape({128, 128}), F16, Layout::amp_output_grid(4, 2, 2));
  const MidValueId acc = p.value(out);
  const MidValueId x = p.value(left);
  const MidValueId w = p.value(right);
  const MidValueId a_acc = p.value(out);
  const MidValueId ax = p.value(left);
  const MidValueId aw = p.value(right);
  const MidValueId product = p.value(out);
  const MidValueId sum = p.value(out);
  const MidValueId result = p.value(out);
  p.gemm(ax, aw, product);
  add(p, a_acc, product, sum, OVER_FIRST);
  // `acc` is carried while `x` and `w` are invariant, over 7 iterations.
  p.repeat(7, {acc}, {x, w}, {}, {a_acc, ax, aw}, p.take_operations(0), {sum}, {result});
  p.graph.outputs = {result};
  auto program = p.lower(4);
  ASSERT_TRUE(program.has_value()) << program.error();
  for (std::uint16_t t = 0; t < 4; ++t) {
    const low::RepeatRun& run = only_repeat(*program, t);
    std::size_t gemms = 0;
    // Counts body kernels whose provenance is the product, i.e. the gemm, on this tile.
    for (const low::TileWorkRef& ref : program->work(run.body)) {
      if (const auto* kernel = ref.get_if<low::TileWorkRef::Kernel>())
        gemms += kernel->run->provenance().value == product ? 1 : 0;
    }
    EXPECT_EQ(gemms, 1u);
  }
}

// x <- x + s[i] over a sequence of `entries` values, the second of them
// with `second_rows` rows.
PlannedProgram sequence_loop(std::uint32_t count, std::size_t entries,
                             std::uint32_t second_rows = 8) {
  PlannedProgram p;
  const MidValueId x = p.value(rows({8, 16}, 4));
  std::vector<MidValueId> sequence;
  for (std::size_t k = 0; k < entries; ++k)
    sequence.push_back(p.value(rows({k == 1 ? second_rows : 8, 16}, 4)));
  const MidValueId ax = p.value(rows({8, 16}, 4));
  const MidValueId as = p.value(rows({8, 16}, 4));
  const MidValueId y = p.value(rows({8, 16}, 4));
  const MidValueId r = p.value(rows({8, 16}, 4));
  add(p, ax, as, y, OVER_FIRST);
  // The sequence is the single iterated binding; the body reads entry i through `as` in iteration
  // i.
  p.repeat(count, {x}, {}, {sequence}, {ax, as}, p.take_operations(0), {y}, {r});
  p.graph.outputs = {r};
  return p;
}

TEST(RepeatLowering, ReadsTheFirstCountValuesOfASequence) {
  auto program = sequence_loop(3, 5).lower(4);
  ASSERT_TRUE(program.has_value()) << program.error();
  for (std::uint16_t t = 0; t < 4; ++t) {
    const low::RepeatRun& run = only_repeat(*program, t);
    ASSERT_EQ(run.iterated.size(), 1u);
    const low::RepeatIterated& iterated = run.iterated[0];
    // Count 3 over a 5-entry sequence binds only the first three entries.
    ASSERT_EQ(iterated.inputs.size(), 3u);
    // 2 rows of 16 F32 elements per tile.
    EXPECT_EQ(iterated.stride_bytes, 128u);
    EXPECT_EQ(iterated.alignment, 8u);
    for (LowShardId id : iterated.inputs) EXPECT_EQ(program->shards[id.index()].tile, t);
  }
}

TEST(RepeatLowering, RefusesInconsistentRepeats) {
  // Two entries cannot feed three iterations.
  EXPECT_EQ(sequence_loop(3, 2).lower(4).error(),
            LowLoweringError(LowLoweringError::InvalidRepeat{}));
  // Entry 1 has 4 rows instead of 8, so the blocks of iterated binding 0 differ in size.
  EXPECT_EQ(sequence_loop(3, 3, 4).lower(4).error(),
            LowLoweringError(LowLoweringError::InvalidIteratedBlocks{0}));
  PlannedProgram results = sequence_loop(3, 3);
  // An extra result with no matching yield makes the repeat inconsistent.
  results.graph.operations.back().results.push_back(results.value(rows({8, 16}, 4)));
  EXPECT_EQ(results.lower(4).error(), LowLoweringError(LowLoweringError::InvalidRepeat{}));
  // The argument must have the storage of the value it stands for.
  AddLoop mismatched(2);
  // The body argument becomes F16 while the carried `x` is F32.
  mismatched.p.graph.values[mismatched.ax.index()].tensor_type = rows({8, 16}, 4, F16);
  EXPECT_EQ(mismatched.p.lower(4).error(), LowLoweringError(LowLoweringError::InvalidRepeat{}));
}

// The test only finishes if `value_can_alias` visits each value once instead of walking every
// path.
TEST(ValueCanAlias, FollowsAliasingChainsWithoutRevisitingValues) {
  // v[k + 1] = v[k] + v[k]: read literally, 2^depth paths lead back to v[0].
  PlannedProgram p;
  std::vector<MidValueId> chain{p.value(rows({8, 16}, 4))};
  const MidValueId other = p.value(rows({8, 16}, 4));
  for (int k = 0; k < 64; ++k) {
    chain.push_back(p.value(rows({8, 16}, 4)));
    add(p, chain[chain.size() - 2], chain[chain.size() - 2], chain.back(), OVER_EITHER);
  }
  // 64 adds deep, the last value can still reach the first through aliasing.
  EXPECT_TRUE(low::value_can_alias(chain.back(), chain.front(), p.graph.operations));
  // `other` feeds no operation, so nothing aliases it.
  EXPECT_FALSE(low::value_can_alias(chain.back(), other, p.graph.operations));
  // A value aliases itself even with no operations.
  EXPECT_TRUE(low::value_can_alias(other, other, {}));

  PlannedProgram q;
  const MidValueId a = q.value(rows({8, 16}, 4));
  const MidValueId b = q.value(rows({8, 16}, 4));
  const MidValueId must = q.value(rows({8, 16}, 4));
  const MidValueId beyond = q.value(rows({8, 16}, 4));
  const MidValueId cast = q.value(rows({8, 16}, 4, F16));
  // The output must alias input 1, `b`, and so cannot alias `a`.
  add(q, a, b, must, mid::OutputAliasing::MustAliasInput{1});
  // Index 2 names no input of a two-input add, so no aliasing follows.
  add(q, a, b, beyond, mid::OutputAliasing::MayAliasInputs{{2}});
  // A cast's output never counts as aliasing its input here.
  q.cast(a, cast);
  EXPECT_TRUE(low::value_can_alias(must, b, q.graph.operations));
  EXPECT_FALSE(low::value_can_alias(must, a, q.graph.operations));
  EXPECT_FALSE(low::value_can_alias(beyond, a, q.graph.operations));
  EXPECT_FALSE(low::value_can_alias(cast, a, q.graph.operations));
  // Only the given operations are searched.
  EXPECT_FALSE(low::value_can_alias(must, b, std::span(q.graph.operations).subspan(1)));
}

TEST(BodyStorage, RequirementsAndStrides) {
  PlannedProgram p;
  const MidValueId left = p.value(TensorType({64, 64}, F16, Layout::row_sharded(1)));
  const MidValueId right = p.value(TensorType({64, 64}, F16, Layout::row_sharded(1)));
  const MidValueId out = p.value(TensorType({64, 64}, F16, Layout::row_sharded(1)));
  const MidValueId unread = p.value(TensorType({64, 64}, F16, Layout::row_sharded(1)));
  p.gemm(left, right, out, 64, 64, 64, 16);
  p.cast(right, p.value(TensorType({64, 64}, F32, Layout::row_sharded(1))));
  // `right` is read by both the gemm and the cast; its requirement differs from that of `left` and
  // of a value no body operation reads, which both get `{8, 0}`.
  EXPECT_EQ(low::body_storage_requirement(right, p.graph.operations),
            (low::StorageRequirement{64, 16}));
  EXPECT_EQ(low::body_storage_requirement(left, p.graph.operations),
            (low::StorageRequirement{8, 0}));
  EXPECT_EQ(low::body_storage_requirement(unread, p.graph.operations),
            (low::StorageRequirement{8, 0}));

  // A tile-0 staging shard whose extents cover each axis in full, starting at 0.
  auto shard = [](std::vector<std::uint32_t> extents, const Precision& precision) {
    low::LowShard s{LowShardId{0},
                    0,
                    TensorType(mid::TensorShape(extents), precision, Layout::row_sharded(1)),
                    {},
                    ShardDefinition::Staging{}};
    for (std::size_t a = 0; a < extents.size(); ++a)
      s.extents.push_back({static_cast<std::uint16_t>(a), 0, extents[a], extents[a]});
    return s;
  };
  // 25 F32 elements are 100 bytes. The expected values fit the added bytes (second argument) being
  // included before rounding up to a multiple of the first: 100 rounds to 128, and 100 + 28 = 128.
  EXPECT_EQ(low::shard_stride(shard({25}, F32), 64, 0), 128u);
  EXPECT_EQ(low::shard_stride(shard({25}, F32), 8, 28), 128u);
  // With a first argument of 0 there is no rounding: 100 + 1 = 101.
  EXPECT_EQ(low::shard_stride(shard({25}, F32), 0, 1), 101u);
  // A zero-length axis gives a zero stride.
  EXPECT_EQ(low::shard_stride(shard({0, 16}, F32), 8, 0), 0u);
  // 65536 * 16384 * 4 bytes is exactly 2^32.
  EXPECT_EQ(low::shard_stride(shard({65536, 16384}, F32), 8, 0).error(),
            LowLoweringError(LowLoweringError::IdOverflow{}));
  // The element count alone already exceeds any 32-bit size.
  EXPECT_EQ(low::shard_stride(shard({4294967295u, 4294967295u, 4294967295u}, F32), 8, 0).error(),
            LowLoweringError(LowLoweringError::IdOverflow{}));
  // 1023 * 1024 * 1024 * 4 = 2^32 - 4194304; adding 4194303 gives 2^32 - 1, and rounding that up
  // to 8 reaches 2^32.
  EXPECT_EQ(low::shard_stride(shard({1023, 1024, 1024}, F32), 8, 4194303).error(),
            LowLoweringError(LowLoweringError::IdOverflow{}));
}

}  // namespace
}  // namespace orvik::test
