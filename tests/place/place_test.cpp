/*
 * Tests for tile placement. Each test builds a small program with ProgramBuilder, places it
 * through `placed`, and checks the chosen addresses, the reuse of dead storage, alias and repeat
 * sharing, iterated strides, and each PlacementError. `placed` also checks the fast lifetime and
 * requirement walks against the literal ones. Lower-level tests drive DisjointSets, align_up and
 * Arena directly, running Arena side by side with LiteralArena on a seeded random sequence. The
 * verifier tests change a good placement in one way at a time and expect the matching
 * PlacementViolation.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "orvik/codegen/place.hpp"
#include "orvik/log.hpp"
#include "place/literal_reference.hpp"
#include "place/program_builder.hpp"

namespace orvik::codegen::place {
namespace {

using low::LowProgram;
using low::LowShardId;
using low::RepeatRun;
using low::TileWorkList;
using mid::MemoryClass;
using mid::Precision;
using test::format_of;
using test::ProgramBuilder;
using test::requirement;

constexpr MemoryClass STANDARD = MemoryClass::Ipu21Standard;
constexpr MemoryClass INTERLEAVED = MemoryClass::Ipu21Interleaved;

mid::TileKernelSpec gelu() { return mid::TileKernelSpec::Gelu{}; }
mid::TileKernelSpec add() { return mid::TileKernelSpec::Add{}; }

// An F32 row-major operand in the given memory class, with the given alignment and no access tail.
mid::OperandRequirement f32_requirement(std::uint32_t alignment,
                                        MemoryClass memory_class = STANDARD) {
  return requirement(format_of(Precision::F32{}, mid::ElementOrder::RowMajor{}, memory_class),
                     alignment);
}

// A single DistinctElements relation over the given operands.
mid::MemoryRelation distinct(std::vector<mid::MemoryOperand> operands) {
  return mid::MemoryRelation::DistinctElements{std::move(operands)};
}

// Places the program, checks the placement with the verifier, and the
// lifetimes and requirements against the literal walks.
std::optional<Placement> placed(const LowProgram& program) {
  // These are EXPECT checks, so a mismatch is reported but placement still runs and the caller
  // sees its result too.
  EXPECT_EQ(collect_lifetimes(program), test::literal_lifetimes(program));
  EXPECT_EQ(collect_requirements(program), test::literal_requirements(program));
  auto placement = place(program);
  // Callers ASSERT_TRUE on the result: a failed placement ends the test after it has been reported
  // here.
  if (!placement) {
    ADD_FAILURE() << placement.error();
    return std::nullopt;
  }
  auto verified = verify(program, *placement);
  EXPECT_TRUE(verified) << verified.error();
  return std::move(*placement);
}

std::uint32_t at(const Placement& placement, LowShardId shard) {
  return placement.shard_addresses.at(shard);
}

// One shard updated in place by a kernel that asks for `alignment`, or for
// memory elements of its own.
TEST(Place, FirstAllocationOfATile) {
  // Each case gives the alignment and memory class the kernel asks for, whether its output needs
  // elements of its own, and the address expected for x.
  struct Case {
    const char* name;
    std::uint32_t alignment;
    bool distinct_element;
    MemoryClass memory_class;
    std::uint32_t address;
  };
  const Case cases[] = {
      // The range below interleaved memory leaves less over than the one above.
      {"alignment 4", 4, false, STANDARD, 0x586E0},
      {"alignment 32", 32, false, STANDARD, 0x586E0},
      {"alignment 64", 64, false, STANDARD, 0x58700},
      {"distinct element", 4, true, STANDARD, 0x5C000},
      {"interleaved", 4, false, INTERLEAVED, 0x80000},
      {"interleaved distinct element", 4, true, INTERLEAVED, 0x80000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own one-tile program, so the only allocation on the tile is x.
    ProgramBuilder b(1);
    const LowShardId x =
        b.shard(0, {4, 4}, Precision::F32{}, mid::ElementOrder::RowMajor{}, c.memory_class);
    std::vector<mid::MemoryRelation> relations;
    // Input and output are the same shard x, so listing the output alone is enough for the
    // relation.
    if (c.distinct_element) relations.push_back(distinct({mid::MemoryOperand::Output{}}));
    // gelu reads and writes x in place, so x is both the single input and the output.
    b.kernel(gelu(),
             test::operator_requirements({f32_requirement(c.alignment, c.memory_class)},
                                         f32_requirement(c.alignment, c.memory_class), relations),
             {b.full(x)}, b.full(x));
    const auto placement = placed(b.program);
    ASSERT_TRUE(placement);
    EXPECT_EQ(at(*placement, x), c.address);
  }
}

TEST(Place, StandardDataUsesInterleavedMemoryAboveTheInterleavedData) {
  ProgramBuilder b(2);
  // Four F32 elements take 16 bytes.
  const LowShardId small =
      b.shard(0, {4}, Precision::F32{}, mid::ElementOrder::RowMajor{}, INTERLEAVED);
  // 200,000 bytes: more than lies below interleaved memory.
  const LowShardId large = b.shard(0, {50'000});
  const auto placement = placed(b.program);
  ASSERT_TRUE(placement);
  // The interleaved data ends at 0x80010: the standard pass gets
  // [0x586E0, 0x80000) and [0x88000, 0xE8000).
  EXPECT_EQ(at(*placement, small), 0x80000u);
  EXPECT_EQ(at(*placement, large), 0x88000u);
  // The tile's data end is the end of the last standard shard, which lies above the interleaved
  // data.
  EXPECT_EQ(placement->tile_data_end[0], 0x88000u + 200'000u);
  // Nothing on tile 1.
  EXPECT_EQ(placement->tile_data_end[1], IPU21_INTERLEAVED_MEMORY_BASE);
}

// One 16-byte standard shard. It starts at the data base, yet the tile's data end is reported as
// the interleaved memory base rather than the shard's end.
TEST(Place, TileWithoutInterleavedDataEndsAtInterleavedMemory) {
  ProgramBuilder b(1);
  const LowShardId x = b.shard(0, {4});
  const auto placement = placed(b.program);
  ASSERT_TRUE(placement);
  EXPECT_EQ(at(*placement, x), IPU21_DATA_BASE);
  EXPECT_EQ(placement->tile_data_end[0], IPU21_INTERLEAVED_MEMORY_BASE);
}

// a = x + y, g = gelu(a), row-sharded over two tiles.
struct SumThenGelu {
  // Each shard is 4 × 8 F32 values, 128 bytes. The add asks for 8-byte alignment, which the
  // verifier tests rely on.
  ProgramBuilder b{2};
  std::vector<LowShardId> x, y, a, g;
  SumThenGelu() {
    for (std::uint16_t t = 0; t < 2; ++t) {
      x.push_back(b.shard(t, {4, 8}));
      y.push_back(b.shard(t, {4, 8}));
      a.push_back(b.shard(t, {4, 8}));
      g.push_back(b.shard(t, {4, 8}));
    }
    b.input(x);
    b.input(y);
    // Per tile, the add is event 1 and the gelu event 2. x and y are inputs, live from 0, and g is
    // an output, live past the list's end.
    for (std::uint16_t t = 0; t < 2; ++t) {
      b.kernel(
          add(),
          test::operator_requirements({f32_requirement(8), f32_requirement(8)}, f32_requirement(8)),
          {b.full(x[t]), b.full(y[t])}, b.full(a[t]));
      b.kernel(gelu(), test::operator_requirements({f32_requirement(4)}, f32_requirement(4)),
               {b.full(a[t])}, b.full(g[t]));
    }
    b.output(g);
  }
};

// Trace for each tile: x and y live over [0, 1], a over [1, 2] and g from 2 on.
TEST(Place, DeadValuesLeaveTheirStorageToLaterOnes) {
  SumThenGelu p;
  const auto placement = placed(p.b.program);
  ASSERT_TRUE(placement);
  for (std::size_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    const std::uint32_t x = at(*placement, p.x[t]);
    const std::uint32_t y = at(*placement, p.y[t]);
    const std::uint32_t a = at(*placement, p.a[t]);
    // x and y are live while a is produced.
    EXPECT_NE(a, x);
    EXPECT_NE(a, y);
    // Both are dead when g is produced; a is read by that very kernel.
    EXPECT_EQ(at(*placement, p.g[t]), std::min(x, y));
    EXPECT_NE(at(*placement, p.g[t]), a);
  }
}

TEST(Place, AliasesAndRepeatBindingsShareStorage) {
  ProgramBuilder b(1);
  const LowShardId initial = b.shard(0, {8});
  // argument, yielded and result are chained aliases of initial, so all four fall into one storage
  // set.
  const LowShardId argument = b.alias(initial);
  const LowShardId yielded = b.alias(argument);
  const LowShardId result = b.alias(initial);
  const LowShardId invariant = b.shard(0, {8});
  // invariant_argument is a separate Staging shard, not an alias. Only the repeat's invariant
  // binding ties it to invariant.
  const LowShardId invariant_argument = b.shard(0, {8});
  b.input({initial});
  b.input({invariant});
  TileWorkList body;
  b.kernel(
      add(),
      test::operator_requirements({f32_requirement(4), f32_requirement(4)}, f32_requirement(4)),
      {b.full(argument), b.full(invariant_argument)}, b.full(yielded), &body);
  // RepeatRun fields in order: provenance, iteration count 3, the carried binding, the invariant
  // binding, no iterated bindings, and the body holding the add.
  b.repeat(0, RepeatRun{test::provenance(),
                        3,
                        {{initial, argument, yielded, result}},
                        {{invariant, invariant_argument}},
                        {},
                        std::move(body)});
  b.output({result});
  const auto placement = placed(b.program);
  ASSERT_TRUE(placement);
  for (LowShardId shard : {argument, yielded, result}) {
    EXPECT_EQ(at(*placement, shard), at(*placement, initial));
  }
  EXPECT_EQ(at(*placement, invariant_argument), at(*placement, invariant));
  // The invariant and the carried value are both live during the repeat, so they must not share
  // storage.
  EXPECT_NE(at(*placement, invariant), at(*placement, initial));
}

// A repeat reading inputs[k] through `argument` in iteration k.
struct Iterated {
  ProgramBuilder b{1};
  std::vector<LowShardId> inputs;
  LowShardId argument;
  // sizes gives the element count of each input, four bytes per element. argument takes the first
  // size, or 4 when there are no inputs. stride and alignment are passed unchanged into the single
  // iterated binding, and the repeat runs once per input.
  Iterated(std::vector<std::uint32_t> sizes, std::uint32_t stride, std::uint32_t alignment) {
    for (std::uint32_t size : sizes) inputs.push_back(b.shard(0, {size}));
    argument = b.shard(0, {sizes.empty() ? 4 : sizes.front()});
    const LowShardId out = b.shard(0, {4});
    b.input(inputs);
    TileWorkList body;
    b.kernel(gelu(), test::operator_requirements({f32_requirement(4)}, f32_requirement(4)),
             {b.full(argument)}, b.full(out), &body);
    b.repeat(0, RepeatRun{test::provenance(),
                          static_cast<std::uint32_t>(sizes.size()),
                          {},
                          {},
                          {{inputs, argument, stride, alignment}},
                          std::move(body)});
  }
};

TEST(Place, IteratedInputsLieAtAFixedStride) {
  Iterated p({4, 4, 4}, 32, 64);
  const auto placement = placed(p.b.program);
  ASSERT_TRUE(placement);
  const std::uint32_t base = at(*placement, p.inputs[0]);
  EXPECT_EQ(base % 64, 0u);
  // With stride 32, the three 16-byte inputs lie at base, base + 32 and base + 64. The argument
  // shares inputs[0]'s storage.
  for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(at(*placement, p.inputs[k]), base + 32 * k);
  EXPECT_EQ(at(*placement, p.argument), base);
}

TEST(Place, Errors) {
  struct Case {
    const char* name;
    std::function<LowProgram()> program;
    PlacementError error;
  };
  // Each case builds its program inside a function, so every case starts from a fresh builder.
  const Case cases[] = {
      {"alias to a missing shard",
       [] {
         ProgramBuilder b(1);
         const LowShardId x = b.shard(0, {4});
         // Only one shard exists, so index 99 refers to nothing.
         b.program.shards[x.index()].definition = low::ShardDefinition::Alias{LowShardId{99}};
         return b.program;
       },
       PlacementError::InvalidAlias{99}},
      {"alias across tiles",
       [] {
         ProgramBuilder b(2);
         const LowShardId x = b.shard(0, {4});
         b.shard(1, {4}, Precision::F32{}, mid::ElementOrder::RowMajor{}, STANDARD,
                 low::ShardDefinition::Alias{x});
         return b.program;
       },
       PlacementError::IncompatibleAlias{}},
      {"alias across memory classes",
       [] {
         ProgramBuilder b(1);
         const LowShardId x = b.shard(0, {4});
         b.shard(0, {4}, Precision::F32{}, mid::ElementOrder::RowMajor{}, INTERLEAVED,
                 low::ShardDefinition::Alias{x});
         return b.program;
       },
       PlacementError::IncompatibleAlias{}},
      {"iterated input larger than the stride",
       [] {
         // The second input holds 8 F32 values, 32 bytes, which is more than the 16-byte stride.
         return Iterated({4, 8}, 16, 4).b.program;
       },
       PlacementError::IteratedStride{}},
      {"iterated binding without inputs", [] { return Iterated({}, 16, 4).b.program; },
       PlacementError::IteratedStride{}},
      {"iterated input used twice",
       [] {
         Iterated p({4, 4}, 16, 4);
         // The binding now lists inputs[0] twice, so two iterations would have to read the same
         // storage.
         p.b.program.repeat_runs[0].iterated[0].inputs[1] = p.inputs[0];
         return p.b.program;
       },
       PlacementError::IteratedOverlap{}},
      {"iterated alignment not a power of two",
       [] {
         // 12 is not a power of two; align_up reports the same Overflow error for it.
         return Iterated({4, 4}, 16, 12).b.program;
       },
       PlacementError::Overflow{}},
      {"standard data beyond the tile",
       [] {
         ProgramBuilder b(1);
         // 150,000 F32 elements are 600,000 bytes, the size carried by the error.
         b.shard(0, {150'000});
         return b.program;
       },
       PlacementError::OutOfMemory{0, STANDARD, 600'000}},
      {"interleaved data beyond the region",
       [] {
         ProgramBuilder b(1);
         // 106,500 × 4 = 426,000 bytes of interleaved data.
         b.shard(0, {106'500}, Precision::F32{}, mid::ElementOrder::RowMajor{}, INTERLEAVED);
         return b.program;
       },
       PlacementError::OutOfMemory{0, INTERLEAVED, 426'000}},
      {"unsized shard",
       [] {
         ProgramBuilder b(1);
         // 70,000 × 70,000 elements is more than 32 bits can count, so the storage size cannot be
         // computed at all.
         b.shard(0, {70'000, 70'000});
         return b.program;
       },
       PlacementError::Storage{low::StorageError::Overflow{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placement = place(c.program());
    ASSERT_FALSE(placement);
    EXPECT_EQ(placement.error(), c.error);
  }
}

TEST(Place, FailedAllocationEmitsAnErrorEvent) {
  ProgramBuilder b(1);
  // The shard is used by no work, so its lifetime is {0, 0}. That gives the event's first and last
  // fields, and alignment 4 with nothing asking for more.
  b.shard(0, {150'000});
  log::CapturingSubscriber subscriber;
  // The subscriber captures events only while `scope` is alive, which covers the place call.
  const log::ScopedSubscriber scope(subscriber);
  ASSERT_FALSE(place(b.program));
  const auto events = subscriber.events_named("tile allocation does not fit");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event.level, log::Level::Error);
  EXPECT_EQ(event.target, "orvik_codegen::place");
  EXPECT_EQ(*event.find("tile"), log::FieldValue(std::uint64_t{0}));
  EXPECT_EQ(*event.find("class"), log::FieldValue(std::string("Ipu21Standard")));
  EXPECT_EQ(*event.find("bytes"), log::FieldValue(std::uint64_t{600'000}));
  EXPECT_EQ(*event.find("alignment"), log::FieldValue(std::uint64_t{4}));
  EXPECT_EQ(*event.find("first"), log::FieldValue(std::uint64_t{0}));
  EXPECT_EQ(*event.find("last"), log::FieldValue(std::uint64_t{0}));
  EXPECT_EQ(*event.find("tensor_type"), log::FieldValue(to_text(b.program.shards[0].tensor_type)));
}

// Tile 0's list is add, gelu, exchange at events 1 to 3. Tile 1's list adds the copy at 4 and the
// cast at 5. So g[0] is touched at 4 and g[1] at 6, one event past each list.
TEST(Place, LifetimesFollowExchangesCopiesAndRepeatsPerTile) {
  SumThenGelu p;
  ProgramBuilder& b = p.b;
  // Tile 0's a goes to a staging shard on tile 1, copied on into another.
  const LowShardId staging = b.shard(1, {4, 8}, Precision::F32{}, mid::ElementOrder::RowMajor{},
                                     STANDARD, low::ShardDefinition::ExchangeStaging{});
  const LowShardId copy = b.shard(1, {4, 8});
  b.exchange({low::LogicalExchange{b.full(p.a[0]), {staging}}});
  b.copy(1, low::LocalCopy{staging, 0, copy, 0, 128});
  // A conversion kernel: one input and one output requirement.
  const LowShardId cast = b.shard(1, {4, 8}, Precision::F16{});
  b.kernel(mid::TileKernelSpec::Cast{Precision::F32{}, Precision::F16{}},
           low::KernelRequirements::Conversion{requirement(format_of(Precision::F32{}), 16, 8),
                                               requirement(format_of(Precision::F16{}), 32)},
           {b.full(copy)}, b.full(cast));
  const auto requirements = collect_requirements(b.program);
  // copy gets alignment 16 and tail 8 from the cast's input, both above the 8 a copy endpoint
  // needs.
  EXPECT_EQ(requirements[copy.index()], (Requirement{16, 8, false}));
  EXPECT_EQ(requirements[cast.index()], (Requirement{32, 0, false}));
  EXPECT_EQ(requirements[staging.index()], (Requirement{8, 0, false}));
  const auto lifetimes = collect_lifetimes(b.program);
  EXPECT_EQ(lifetimes, test::literal_lifetimes(b.program));
  EXPECT_EQ(lifetimes[p.a[0].index()], (Lifetime{1, 3, true}));
  EXPECT_EQ(lifetimes[staging.index()], (Lifetime{3, 4, true}));
  EXPECT_EQ(lifetimes[copy.index()], (Lifetime{4, 5, true}));
  // Outputs live to the end of their tile's list.
  EXPECT_EQ(lifetimes[p.g[0].index()], (Lifetime{2, 4, true}));
  EXPECT_EQ(lifetimes[p.g[1].index()], (Lifetime{2, 6, true}));
  const auto placement = placed(b.program);
  ASSERT_TRUE(placement);
}

TEST(DisjointSets, LongChainsFindTheirRootWithoutRecursion) {
  constexpr std::size_t N = 1'000'000;
  DisjointSets sets(N);
  // The parents are set directly to form one chain 999,999 links long.
  for (std::size_t i = 1; i < N; ++i) sets.parents[i] = i - 1;
  EXPECT_EQ(sets.find(N - 1), 0u);
  // find compresses the path: a node halfway along now points straight at the root.
  EXPECT_EQ(sets.parents[N / 2], 0u);
  sets.union_(7, 0);
  // 7 and 0 already share root 0, so the union changes nothing.
  EXPECT_EQ(sets.find(3), 0u);
  DisjointSets pair(2);
  pair.union_(1, 0);
  // union_(1, 0) puts 0's root under 1, so the first argument's root becomes the new root.
  EXPECT_EQ(pair.find(0), 1u);
}

TEST(AlignUp, RoundsToPowersOfTwo) {
  // An alignment of 0 leaves the value unchanged.
  EXPECT_EQ(align_up(5, 0), 5u);
  EXPECT_EQ(align_up(5, 4), 8u);
  EXPECT_EQ(align_up(0x586E0, 64), 0x58700u);
  EXPECT_EQ(align_up(5, 12), std::unexpected(PlacementError(PlacementError::Overflow{})));
  // Rounding up past the largest 32-bit value is reported as Overflow rather than wrapping to 0.
  EXPECT_EQ(align_up(0xFFFFFFFF, 2), std::unexpected(PlacementError(PlacementError::Overflow{})));
}

TEST(Arena, AgreesWithTheLiteralAllocator) {
  const FreeRange ranges[] = {{IPU21_DATA_BASE, IPU21_INTERLEAVED_MEMORY_BASE},
                              {0x88000, IPU21_INTERLEAVED_REGION_LIMIT}};
  Arena arena(ranges);
  test::LiteralArena literal({ranges[0], ranges[1]});
  // The generator is seeded with a fixed value, so every run replays the same 4000 steps and a
  // failure can be reproduced.
  std::uint64_t seed = 12345;
  auto next = [&](std::uint32_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((seed >> 33) % bound);
  };
  const std::uint32_t alignments[] = {0, 1, 4, 8, 64, 16384};
  std::uint32_t event = 0;
  for (int step = 0; step < 4000; ++step) {
    // Events never go back, as they never do in one tile's work list.
    event += next(3);
    // Empty allocations too: they leave empty free ranges behind.
    const std::uint32_t bytes = next(5) == 0 ? 0 : 4 * (1 + next(next(2) ? 64 : 8000));
    const std::uint32_t alignment = alignments[next(6)];
    const std::uint32_t last = event + next(40);
    ASSERT_EQ(arena.allocate(bytes, alignment, event, last),
              literal.allocate(bytes, alignment, event, last))
        << "step " << step;
    // Free lists must match range by range, including empty ranges and their order.
    ASSERT_EQ(arena.free_ranges(), literal.free_ranges()) << "step " << step;
    ASSERT_EQ(arena.maximum_cursor(), literal.maximum_cursor());
  }
}

TEST(Arena, ReleaseMergesTouchingRanges) {
  const FreeRange range{0x1000, 0x2000};
  Arena arena({&range, 1});
  EXPECT_EQ(arena.allocate(0x100, 4, 0, 0), 0x1000u);
  EXPECT_EQ(arena.allocate(0x100, 4, 0, 0), 0x1100u);
  EXPECT_EQ(arena.maximum_cursor(), 0x1200u);
  EXPECT_EQ(arena.free_ranges(), (std::vector<FreeRange>{{0x1200, 0x2000}}));
  // Both are dead at event 1: their storage merges back into one range.
  EXPECT_EQ(arena.allocate(0x1000, 4, 1, 1), 0x1000u);
  EXPECT_EQ(arena.allocate(1, 4, 1, 1), std::nullopt);
  // The two halves touch at 0x1800, so the release merges them back into the single original
  // range.
  arena.release(0x1000, 0x1800);
  arena.release(0x1800, 0x2000);
  EXPECT_EQ(arena.free_ranges(), (std::vector<FreeRange>{{0x1000, 0x2000}}));
}

TEST(Verify, NamesTheFirstBrokenRule) {
  SumThenGelu p;
  const auto good = placed(p.b.program);
  ASSERT_TRUE(good);
  // x[0] is 128 bytes. It is live over events 0 and 1, together with a[0], and it needs 8-byte
  // alignment from the add.
  const std::uint32_t x = at(*good, p.x[0]);
  struct Case {
    const char* name;
    std::function<void(Placement&)> change;
    PlacementViolation violation;
  };
  // Each case changes one thing in a copy of the good placement.
  const Case cases[] = {
      {"unplaced", [&](Placement& q) { q.shard_addresses.erase(p.y[1]); },
       PlacementViolation::Unplaced{p.y[1]}},
      {"below the data base", [&](Placement& q) { q.shard_addresses[p.x[0]] = 0x58000; },
       PlacementViolation::OutsideRegion{p.x[0], 0x58000, 0x58080}},
      {"beyond the data end", [&](Placement& q) { q.tile_data_end[0] = x + 64; },
       PlacementViolation::OutsideRegion{p.x[0], x, x + 128}},
      {"misaligned", [&](Placement& q) { q.shard_addresses[p.x[0]] = x + 4; },
       PlacementViolation::Misaligned{p.x[0], x + 4, 8}},
      {"live values overlap", [&](Placement& q) { q.shard_addresses[p.a[0]] = x + 64; },
       PlacementViolation::Overlap{p.x[0], x, p.a[0], x + 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placement changed = *good;
    c.change(changed);
    EXPECT_EQ(verify(p.b.program, changed), std::unexpected(c.violation));
  }
}

TEST(Verify, DistinctElementsAndIteratedStrides) {
  ProgramBuilder b(1);
  // 16 F32 values, 64 bytes each.
  const LowShardId in = b.shard(0, {16});
  const LowShardId out = b.shard(0, {16});
  b.kernel(gelu(),
           test::operator_requirements(
               {f32_requirement(4)}, f32_requirement(4),
               {distinct({mid::MemoryOperand::Input{0}, mid::MemoryOperand::Output{}})}),
           {b.full(in)}, b.full(out));
  const auto good = placed(b.program);
  ASSERT_TRUE(good);
  EXPECT_NE(at(*good, in) / 0x4000, at(*good, out) / 0x4000);
  Placement shared = *good;
  // Moving out 0x100 bytes past in's address puts it in the same element as in, which the distinct
  // relation forbids.
  shared.shard_addresses[out] = at(*good, in) + 0x100;
  EXPECT_EQ(verify(b.program, shared),
            std::unexpected(PlacementViolation(
                PlacementViolation::SharedElement{in, at(*good, in), out, at(*good, in) + 0x100})));

  Iterated p({4, 4, 4}, 32, 64);
  const auto iterated = placed(p.b.program);
  ASSERT_TRUE(iterated);
  Placement moved = *iterated;
  const std::uint32_t base = at(*iterated, p.inputs[0]);
  // inputs[2] should be at base + 2 × 32 = base + 64. Moving it 4 bytes further breaks the stride.
  moved.shard_addresses[p.inputs[2]] = base + 68;
  EXPECT_EQ(verify(p.b.program, moved),
            std::unexpected(PlacementViolation(
                PlacementViolation::IteratedStride{p.inputs[2], base + 68, base + 64})));
}

}  // namespace
}  // namespace orvik::codegen::place
