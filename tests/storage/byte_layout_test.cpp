/*
 * Tests how view_byte_spans turns a view of a shard into byte spans of its storage, each an offset
 * and a length, with touching runs merged. Worked examples pin the result for row-major order and
 * each AMP role, and the error tests reach every StorageError variant. Two comparisons, exhaustive
 * on small shapes and sampled on larger ones, check the structural result against
 * literal_view_byte_spans. That function walks every storage index through physical_coordinates,
 * and the bijection test backs the walk by showing each in-range coordinate comes from exactly one
 * index.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "storage/literal_spans.hpp"
#include "storage/shard_fixture.hpp"

namespace orvik::test {
namespace {

using codegen::low::StorageError;
using codegen::storage::ByteSpan;
using namespace codegen::storage;

const Precision F8 = Precision::F8F143{0};
const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};

// One worked example: lo and hi are the local ranges [lo, hi) per axis handed to local_view, and
// spans is the exact expected list in order.
struct SpanExample {
  std::string name;
  LowShard shard;
  std::vector<std::uint32_t> lo;
  std::vector<std::uint32_t> hi;
  std::vector<ByteSpan> spans;
};

// In the first example, row 1 starts at (1*6 + 2) * 4 = 32 bytes and row 2 at (2*6 + 2) * 4 = 56,
// each two F32 elements long. The RightK64 cases treat a 64x64 F16 panel as 8192 bytes: the lower
// left panel of a 128x128 matrix is the third panel at 16384, each further matrix adds 32768
// bytes, and three whole 64x64 matrices form one 24576-byte run. Full views give 105 * 2 = 210 and
// 1024 * 4 = 4096 bytes.
TEST(ViewByteSpans, WorkedExamples) {
  const std::vector<SpanExample> examples = {
      {"row-major 4x6 F32, rows 1-2, columns 2-3",
       make_shard(row_major(), F32, {4, 6}),
       {1, 2},
       {3, 4},
       {{32, 8}, {56, 8}}},
      {"RightK64 128x128 F16, lower left panel",
       make_shard(amp(AmpOrder::RightK64), F16, {128, 128}),
       {64, 0},
       {128, 64},
       {{16384, 8192}}},
      {"RightK64 3x128x128 F16, lower left panel of each matrix",
       make_shard(amp(AmpOrder::RightK64), F16, {3, 128, 128}),
       {0, 64, 0},
       {3, 128, 64},
       {{16384, 8192}, {49152, 8192}, {81920, 8192}}},
      {"RightK64 3x64x64 F16, the whole panel of each matrix merges",
       make_shard(amp(AmpOrder::RightK64), F16, {3, 64, 64}),
       {0, 0, 0},
       {3, 64, 64},
       {{0, 24576}}},
      {"full view of a row-major shard",
       make_shard(row_major(), F16, {3, 5, 7}),
       {0, 0, 0},
       {3, 5, 7},
       {{0, 210}}},
      {"full view of a Right shard",
       make_shard(amp(AmpOrder::Right), F32, {2, 16, 32}),
       {0, 0, 0},
       {2, 16, 32},
       {{0, 4096}}},
      {"empty view", make_shard(row_major(), F32, {4, 6}), {1, 2}, {1, 6}, {}},
      {"one element of an Output shard",
       make_shard(amp(AmpOrder::Output), F32, {2, 32}),
       {1, 18},
       {2, 19},
       {{(32 + 16 + 4) * 4, 4}}},
      {"one 64-column block of Amp(Left) F16",
       make_shard(amp(AmpOrder::Left), F16, {64, 256}),
       {0, 64},
       {64, 128},
       {{8192, 8192}}},
  };
  for (const SpanExample& example : examples) {
    SCOPED_TRACE(example.name);
    const ShardView view = local_view(example.shard, example.lo, example.hi);
    auto spans = view_byte_spans(example.shard, view);
    // Stops this example before *spans is read when the computation failed.
    ASSERT_TRUE(spans.has_value()) << spans.error();
    EXPECT_EQ(*spans, example.spans);
  }
}

// right_k64_panel_spans has three outcomes: an error for an invalid view, no value when it cannot
// answer, and the spans when the view is exactly one panel. It cannot answer for a view straddling
// panels, as rows 16 to 80 do, or for a shard not in RightK64 order. With the shard starting at
// row 64, local rows and columns 64 to 128 are the fourth panel, at 3 * 8192 bytes.
TEST(ViewByteSpans, PanelFastPathAnswersOnlyForAlignedPanels) {
  const LowShard shard = make_shard(amp(AmpOrder::RightK64), F16, {128, 128}, {64, 0});
  auto aligned = right_k64_panel_spans(shard, local_view(shard, {64, 64}, {128, 128}));
  ASSERT_TRUE(aligned.has_value());
  ASSERT_TRUE(aligned->has_value());
  EXPECT_EQ(**aligned, (std::vector<ByteSpan>{{3 * 8192, 8192}}));
  auto shifted = right_k64_panel_spans(shard, local_view(shard, {16, 0}, {80, 64}));
  ASSERT_TRUE(shifted.has_value());
  EXPECT_FALSE(shifted->has_value());
  const LowShard right = make_shard(amp(AmpOrder::Right), F16, {128, 128});
  EXPECT_FALSE(right_k64_panel_spans(right, local_view(right, {0, 0}, {64, 64}))->has_value());
  // A view outside the shard is refused, not answered.
  ShardView outside = local_view(shard, {64, 64}, {128, 128});
  // Shifting axis 1 by 64 puts the view at columns 128 to 192 of a 128-column shard, which must be
  // an error and not an unanswered fast path.
  outside.extents[1].start += 64;
  outside.extents[1].logical_end += 64;
  outside.extents[1].physical_end += 64;
  EXPECT_EQ(right_k64_panel_spans(shard, outside).error(),
            StorageError(StorageError::InvalidView{}));
}

// lane_column maps each of 16 lanes to a column by the table, pairing consecutive lanes and
// alternating between columns 0-7 and 8-15; column_lane must undo it for every lane.
TEST(LanePermutation, MatchesTheTableAndInverts) {
  const std::uint32_t table[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  for (std::uint32_t lane = 0; lane < 16; ++lane) {
    EXPECT_EQ(lane_column(lane), table[lane]) << lane;
    EXPECT_EQ(column_lane(lane_column(lane)), lane);
  }
}

TEST(StorageErrors, EveryVariant) {
  const LowShard row = make_shard(row_major(), F32, {4, 6});
  ShardView other = local_view(row, {0, 0}, {4, 6});
  // make_shard always gives id 7, so id 8 names a different shard.
  other.shard = LowShardId{8};
  EXPECT_EQ(view_byte_spans(row, other).error(), StorageError(StorageError::WrongShard{}));

  // Each of these views is broken in one way: physical end past the shard, logical end before the
  // start, a single extent for a rank-2 shard, or an extent naming the wrong axis.
  ShardView beyond = local_view(row, {0, 0}, {4, 6});
  beyond.extents[1].physical_end += 1;
  ShardView inverted = local_view(row, {0, 2}, {4, 4});
  inverted.extents[1].logical_end = inverted.extents[1].start - 1;
  ShardView short_rank{row.id, {row.extents[0]}};
  ShardView wrong_axis = local_view(row, {0, 0}, {4, 6});
  wrong_axis.extents[1].axis = 0;
  for (const ShardView& view : {beyond, inverted, short_rank, wrong_axis}) {
    EXPECT_EQ(view_byte_spans(row, view).error(), StorageError(StorageError::InvalidView{}))
        << view;
  }

  // AMP order requires at least two axes, so a rank-1 AMP shard is refused.
  const LowShard flat = make_shard(amp(AmpOrder::Left), F16, {32});
  EXPECT_EQ(view_byte_spans(flat, local_view(flat, {0}, {32})).error(),
            StorageError(StorageError::AmpRank{}));

  struct BlockCase {
    AmpOrder role;
    std::vector<std::uint32_t> widths;
  };
  // Each shape has a width the role's block does not divide, and the error carries the role.
  for (const BlockCase& block :
       {BlockCase{AmpOrder::Left, {4, 24}}, BlockCase{AmpOrder::Right, {24, 16}},
        BlockCase{AmpOrder::Right, {16, 24}}, BlockCase{AmpOrder::RightK64, {96, 16}},
        BlockCase{AmpOrder::Output, {4, 24}}}) {
    const LowShard shard = make_shard(amp(block.role), F16, block.widths);
    EXPECT_EQ(view_byte_spans(shard, local_view(shard, {0, 0}, block.widths)).error(),
              StorageError(StorageError::AmpBlock{block.role}))
        << block.role;
  }

  // 2^31 F32 elements: the view's last bytes lie past 4 GiB.
  const LowShard huge = make_shard(row_major(), F32, {65536, 32768});
  // 65536 * 32768 = 2^31 F32 elements is 2^33 bytes, so the total size overflows. The first row
  // still yields {0, 8}, which shows overflow is judged from the view's own offsets, not from the
  // shard's size.
  EXPECT_EQ(shard_storage_bytes(huge).error(), StorageError(StorageError::Overflow{}));
  EXPECT_EQ(view_byte_spans(huge, local_view(huge, {65535, 0}, {65536, 1})).error(),
            StorageError(StorageError::Overflow{}));
  // Its first row still has 32-bit offsets.
  EXPECT_EQ(*view_byte_spans(huge, local_view(huge, {0, 0}, {1, 2})),
            (std::vector<ByteSpan>{{0, 8}}));
  // AMP indices past 32 bits.
  const LowShard stacked = make_shard(amp(AmpOrder::Left), F16, {65536, 65536, 16});
  // 65536 * 65536 * 16 = 2^36 elements, so even a 16-element view at the origin is refused, since
  // its AMP index arithmetic passes 32 bits.
  EXPECT_EQ(view_byte_spans(stacked, local_view(stacked, {0, 0, 0}, {1, 1, 16})).error(),
            StorageError(StorageError::Overflow{}));
}

// Shape {3, 0} holds no elements, so index 0 is already out of range. {3, 4} holds 12, so index 12
// is refused while 11 decodes to {2, 3}, because 11 = 2 * 4 + 3.
TEST(StorageErrors, IndexServicesRefuseIndicesOutsideTheShard) {
  std::vector<std::uint32_t> out;
  const std::vector<std::uint32_t> zero_width = {3, 0};
  EXPECT_EQ(decode_row_major(zero_width, 0, out).error(), StorageError(StorageError::Overflow{}));
  const std::vector<std::uint32_t> widths = {3, 4};
  EXPECT_EQ(decode_row_major(widths, 12, out).error(), StorageError(StorageError::Overflow{}));
  ASSERT_TRUE(decode_row_major(widths, 11, out).has_value());
  EXPECT_EQ(out, (std::vector<std::uint32_t>{2, 3}));

  // For every AMP role, both a zero-size matrix and an index equal to 64 * 16 lie outside the
  // matrix.
  for (AmpOrder role : {AmpOrder::Left, AmpOrder::Right, AmpOrder::RightK64, AmpOrder::Output}) {
    EXPECT_EQ(amp_matrix_coordinates(role, F16, 0, 0, 0).error(),
              StorageError(StorageError::Overflow{}))
        << role;
    EXPECT_EQ(amp_matrix_coordinates(role, F16, 64, 16, 64 * 16).error(),
              StorageError(StorageError::Overflow{}))
        << role;
  }
  // An empty Output shard refuses every index, yet its empty full view is valid and yields an
  // empty span list.
  const LowShard empty = make_shard(amp(AmpOrder::Output), F16, {0, 16});
  const std::vector<std::uint32_t> empty_widths = {0, 16};
  EXPECT_EQ(physical_coordinates(empty, empty_widths, 0).error(),
            StorageError(StorageError::Overflow{}));
  EXPECT_EQ(view_byte_spans(empty, local_view(empty, {0, 0}, {0, 16})), std::vector<ByteSpan>{});
}

// Every order, role and precision with shapes that satisfy the role's
// multiples, ranks 1 to 5 (AMP from 2).
struct Layout {
  std::string name;
  LowShard shard;
};

// Shard starts come from the first rank entries of starts, so coordinates are checked relative to
// a nonzero shard start. make_shard drops the requested padding on any axis not wider than it. AMP
// widths use the precision's micro dimension m or fixed 16, 32, 64 and their multiples.
std::vector<Layout> compared_layouts() {
  std::vector<Layout> layouts;
  const std::vector<std::uint32_t> starts = {2, 16, 64, 32, 48};
  for (const Precision& precision : {F8, F16, F32}) {
    const std::uint32_t m = amp_micro_dimension(precision);
    const std::string p = to_text(precision);
    auto add = [&](ElementOrder order, std::vector<std::uint32_t> widths, std::uint32_t padding) {
      std::vector<std::uint32_t> shard_starts(starts.begin(), starts.begin() + widths.size());
      layouts.push_back({to_text(order) + " " + p + " " + to_text(widths),
                         make_shard(order, precision, widths, shard_starts, padding)});
    };
    add(row_major(), {}, 0);
    add(row_major(), {7}, 2);
    add(row_major(), {3, 5}, 1);
    add(row_major(), {2, 3, 4}, 0);
    add(row_major(), {2, 1, 3, 2}, 1);
    add(row_major(), {1, 2, 2, 1, 3}, 0);
    add(amp(AmpOrder::Left), {3, 2 * m}, 1);
    add(amp(AmpOrder::Left), {2, 3, m}, 0);
    add(amp(AmpOrder::Left), {2, 1, 2, m}, 1);
    add(amp(AmpOrder::Left), {1, 2, 1, 2, m}, 0);
    add(amp(AmpOrder::Right), {m, 32}, 3);
    add(amp(AmpOrder::Right), {2, 2 * m, 16}, 0);
    add(amp(AmpOrder::Right), {2, 1, m, 16}, 1);
    add(amp(AmpOrder::Right), {1, 2, 1, m, 32}, 0);
    add(amp(AmpOrder::RightK64), {64, 16}, 1);
    add(amp(AmpOrder::RightK64), {2, 128, 32}, 0);
    add(amp(AmpOrder::RightK64), {64, 128}, 5);
    add(amp(AmpOrder::RightK64), {2, 1, 64, 16}, 0);
    add(amp(AmpOrder::Output), {3, 32}, 2);
    add(amp(AmpOrder::Output), {2, 2, 16}, 0);
    add(amp(AmpOrder::Output), {1, 2, 2, 48}, 1);
    add(amp(AmpOrder::Output), {2, 1, 1, 3, 16}, 0);
  }
  return layouts;
}

// Every index below the element count must give in-range coordinates with none repeated. With as
// many indices as coordinates, that makes the map one-to-one and onto. The count itself must be
// refused.
TEST(ViewByteSpans, PhysicalCoordinatesAreABijection) {
  for (const Layout& layout : compared_layouts()) {
    SCOPED_TRACE(layout.name);
    const std::vector<std::uint32_t> widths = physical_shape(layout.shard);
    std::uint64_t count = 1;
    for (std::uint32_t width : widths) count *= width;
    std::set<std::vector<std::uint32_t>> seen;
    for (std::uint64_t i = 0; i < count; ++i) {
      auto local = physical_coordinates(layout.shard, widths, i);
      ASSERT_TRUE(local.has_value()) << local.error();
      ASSERT_EQ(local->size(), widths.size());
      for (std::size_t a = 0; a < widths.size(); ++a) ASSERT_LT((*local)[a], widths[a]);
      ASSERT_TRUE(seen.insert(*local).second) << "index " << i << " repeats a coordinate";
    }
    EXPECT_EQ(physical_coordinates(layout.shard, widths, count).error(),
              StorageError(StorageError::Overflow{}));
  }
}

// All views of the small shapes; random views (single elements, empty and
// full ones among them) where all views would take too long.
TEST(ViewByteSpans, StructuralSpansEqualTheElementWalk) {
  // Each literal walk visits every element, so an odometer over all views costs about views *
  // elements. A width w has w(w+1)/2 non-empty ranges, and shapes above the budget are sampled
  // instead.
  constexpr std::uint64_t BUDGET = 400'000;
  // A fixed seed gives the same sampled views on every run, so a failure reproduces.
  std::mt19937 random(20261213);
  std::size_t compared = 0;
  for (const Layout& layout : compared_layouts()) {
    SCOPED_TRACE(layout.name);
    const std::vector<std::uint32_t> widths = physical_shape(layout.shard);
    std::uint64_t elements = 1;
    std::uint64_t views = 1;
    for (std::uint32_t width : widths) {
      elements *= width;
      views *= std::uint64_t{width} * (width + 1) / 2;
    }
    // On the first mismatch, compare reports both results, spans or errors, and returns false.
    // Every caller then returns from the whole test, so later layouts go unchecked after one
    // failure.
    auto compare = [&](const std::vector<std::uint32_t>& lo, const std::vector<std::uint32_t>& hi) {
      const ShardView view = local_view(layout.shard, lo, hi);
      auto fast = view_byte_spans(layout.shard, view);
      auto literal = literal_view_byte_spans(layout.shard, view);
      ++compared;
      if (fast != literal) {
        ADD_FAILURE() << "view " << to_text(lo) << " to " << to_text(hi) << ": structural "
                      << (fast ? to_text(*fast) : to_text(fast.error())) << ", literal "
                      << (literal ? to_text(*literal) : to_text(literal.error()));
        return false;
      }
      return true;
    };
    const std::size_t rank = widths.size();
    std::vector<std::uint32_t> lo(rank, 0);
    std::vector<std::uint32_t> hi(rank, 0);
    if (views * elements <= BUDGET) {
      // Odometer over every (lo, hi) pair of every axis.
      for (std::size_t a = 0; a < rank; ++a) hi[a] = 1;
      while (true) {
        if (!compare(lo, hi)) return;
        // A rank-0 shard has exactly one view, already compared.
        if (rank == 0) break;
        // The last axis moves fastest: hi grows to the width, then lo steps forward with hi reset
        // to lo + 1. An axis that has used every range wraps to [0, 1) and carries into the axis
        // before it, and wrapping axis 0 ends the walk. For width 2 the ranges run [0,1), [0,2),
        // [1,2).
        std::size_t a = rank;
        while (a > 0) {
          --a;
          if (hi[a] < widths[a]) {
            ++hi[a];
            break;
          }
          if (lo[a] + 1 < widths[a]) {
            ++lo[a];
            hi[a] = lo[a] + 1;
            break;
          }
          lo[a] = 0;
          hi[a] = 1;
          if (a == 0) goto done;
        }
      }
    done:;
    } else {
      for (int sample = 0; sample < 150; ++sample) {
        for (std::size_t a = 0; a < rank; ++a) {
          // Ends are drawn from 0 to the width inclusive, so empty ranges and ranges reaching the
          // width both occur.
          std::uniform_int_distribution<std::uint32_t> pick(0, widths[a]);
          std::uint32_t x = pick(random);
          std::uint32_t y = pick(random);
          // Every seventh sample forces one-element ranges, except that x equal to the width
          // yields an empty range.
          if (sample % 7 == 0) y = x + (x < widths[a] ? 1 : 0);  // single elements
          if (x > y) std::swap(x, y);
          lo[a] = x;
          hi[a] = y;
        }
        if (!compare(lo, hi)) return;
      }
    }
    // Empty and full views.
    if (!compare(std::vector<std::uint32_t>(rank, 0), widths)) return;
    if (rank > 0) {
      std::vector<std::uint32_t> empty_hi = widths;
      // A zero upper bound on the last axis makes the view empty while the other axes stay full.
      empty_hi[rank - 1] = 0;
      if (!compare(std::vector<std::uint32_t>(rank, 0), empty_hi)) return;
    }
  }
  // Fails if the loops compared nothing at all.
  EXPECT_GT(compared, 0u);
}

// Larger shards: random block views, where a literal walk is still cheap
// enough for a few dozen views.
TEST(ViewByteSpans, StructuralSpansEqualTheElementWalkOnLargerShards) {
  std::mt19937 random(7);
  for (AmpOrder role : {AmpOrder::Left, AmpOrder::Right, AmpOrder::RightK64, AmpOrder::Output}) {
    // local_view takes local ranges, so the nonzero starts {0, 64, 128} check the shift into shard
    // coordinates. Random ends may also give empty views, which must agree too.
    const LowShard shard = make_shard(amp(role), F16, {2, 128, 192}, {0, 64, 128});
    for (int sample = 0; sample < 12; ++sample) {
      std::vector<std::uint32_t> lo(3);
      std::vector<std::uint32_t> hi(3);
      const std::vector<std::uint32_t> widths = {2, 128, 192};
      for (std::size_t a = 0; a < 3; ++a) {
        std::uniform_int_distribution<std::uint32_t> pick(0, widths[a]);
        lo[a] = pick(random);
        hi[a] = pick(random);
        if (lo[a] > hi[a]) std::swap(lo[a], hi[a]);
      }
      const ShardView view = local_view(shard, lo, hi);
      EXPECT_EQ(view_byte_spans(shard, view), literal_view_byte_spans(shard, view))
          << role << " " << to_text(lo) << " to " << to_text(hi);
    }
  }
}

}  // namespace
}  // namespace orvik::test
