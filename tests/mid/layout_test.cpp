/*
 * Checks the layout rules: element sizes and ordering of precisions, which element orders need
 * direct population, and how axes counted from either end resolve. It also checks what padded
 * shape or error each tiling gives for a tensor shape, and how grid operands assign parts to tile
 * indices. Grid constructors with one row or column must equal the plain forms, and blocks along
 * an axis are dealt evenly over parts. Most results are compared against fixed values worked out
 * by hand, so a change to a rounding or stride rule shows up as a table mismatch.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "case_name.hpp"
#include "orvik/codegen/mid.hpp"

namespace orvik::codegen::mid {
namespace {

// Axis counted from the front: fs(i) resolves to index i whatever the rank.
TensorAxis fs(std::uint16_t i) { return TensorAxis::FromStart{i}; }
// Axis counted from the back: fe(n) resolves to rank minus n, so on rank 2 fe(1) is axis 1 and
// fe(2) is axis 0; fe(0) names no axis.
TensorAxis fe(std::uint16_t n) { return TensorAxis::FromEnd{n}; }

// An F8F143 takes one byte whatever its scale exponent. Ordering puts every F8 below F16 below
// F32, and F8 values order by their exponent, so two exponents are never equal.
TEST(Precision, BytesAndOrder) {
  EXPECT_EQ(Precision(Precision::F8F143{-3}).bytes(), 1u);
  EXPECT_EQ(Precision(Precision::F16{}).bytes(), 2u);
  EXPECT_EQ(Precision(Precision::F32{}).bytes(), 4u);
  EXPECT_NE(Precision(Precision::F8F143{1}), Precision(Precision::F8F143{2}));
  EXPECT_LT(Precision(Precision::F8F143{5}), Precision(Precision::F16{}));
  EXPECT_LT(Precision(Precision::F8F143{-5}), Precision(Precision::F8F143{5}));
  EXPECT_LT(Precision(Precision::F16{}), Precision(Precision::F32{}));
  // The text form names the variant and its field, as error messages print it.
  EXPECT_EQ(to_text(Precision(Precision::F8F143{-3})), "F8F143 { scale_exponent: -3 }");
}

// Among row-major and all four Amp orders, only RightK64 reports that it cannot be produced by a
// rearrangement.
TEST(ElementOrder, OnlyRightK64NeedsDirectPopulation) {
  EXPECT_FALSE(ElementOrder(ElementOrder::RowMajor{}).requires_direct_population());
  for (AmpOrder order : {AmpOrder::Left, AmpOrder::Right, AmpOrder::Output})
    EXPECT_FALSE(ElementOrder(ElementOrder::Amp{order}).requires_direct_population());
  EXPECT_TRUE(ElementOrder(ElementOrder::Amp{AmpOrder::RightK64}).requires_direct_population());
}

// Resolution returns the index or an AxisOutOfRange error; indices at or past the rank and fe(0)
// fail.
TEST(TensorAxis, Resolve) {
  EXPECT_EQ(fs(0).resolve(2), 0u);
  EXPECT_EQ(fe(1).resolve(2), 1u);
  EXPECT_EQ(fe(2).resolve(2), 0u);
  // The error carries the axis as written, not a resolved index, together with the rank it was
  // checked against.
  EXPECT_EQ(fe(0).resolve(2).error(), LayoutError(LayoutError::AxisOutOfRange{fe(0), 2}));
  EXPECT_EQ(fe(3).resolve(2).error(), LayoutError(LayoutError::AxisOutOfRange{fe(3), 2}));
  EXPECT_EQ(fs(2).resolve(2).error(), LayoutError(LayoutError::AxisOutOfRange{fs(2), 2}));
}

// One table row: a layout, an input shape, and either the padded shape or the exact error
// expected.
struct PaddedCase {
  const char* name;
  Layout layout;
  TensorShape shape;
  std::expected<TensorShape, LayoutError> expected;
};

// Wraps a hand-built tiling in a row-major layout; arguments are tile count, replicas, then the
// axis tilings.
Layout tiled(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout::row_major(TensorTiling{tile_count, replicas, std::move(axes)});
}

// Padding an extent of 2^32 - 1 up to a multiple of 64 cannot fit in 32 bits, which drives the
// overflow case.
const std::uint32_t MAX_EXTENT = std::numeric_limits<std::uint32_t>::max();

class PaddedShape : public testing::TestWithParam<PaddedCase> {};

// A successful pad may only grow the element count; a failure must match the expected error
// exactly. The messages after each assertion are built only when it fails, which is when the other
// alternative is present.
TEST_P(PaddedShape, PadsOrRefuses) {
  const PaddedCase& c = GetParam();
  auto padded = c.layout.padded_shape(c.shape);
  if (c.expected) {
    ASSERT_TRUE(padded) << padded.error();
    EXPECT_EQ(*padded, *c.expected);
    EXPECT_GE(padded->elements(), c.shape.elements());
  } else {
    ASSERT_FALSE(padded) << *padded;
    EXPECT_EQ(padded.error(), c.expected.error());
  }
}

// Worked rows: 70 columns in blocks of 64 pad to 128, while Reject reports axis 1, extent 70,
// block 64. Streamed 100 by 130 pads to 128 by 192. On rank 3, fe(1) and fs(2) both resolve to
// axis 2, so that axis is a duplicate. Six tiles against four partitions times one replica
// mismatch. With 8 tiles, 4 partitions and 2 replicas, stride 2 gives parts 0,0,1,1,2,2,3,3, but
// stride 4 gives 0,0,0,0,1,1,1,1 and leaves parts unreached. Two axes both at stride 1 read the
// same tile digit.
INSTANTIATE_TEST_SUITE_P(
    Table, PaddedShape,
    testing::Values(
        PaddedCase{
            "amp_left_pads_inner", Layout::amp_left(64, 2), {2, 5, 70}, TensorShape{2, 5, 128}},
        PaddedCase{"row_sharded_rows", Layout::row_sharded(5), {2, 5, 70}, TensorShape{2, 5, 70}},
        PaddedCase{"reject_indivisible",
                   tiled(1, 1, {AxisTiling(fe(1), 1, 64, Padding::Reject)}),
                   {3, 70},
                   std::unexpected(LayoutError::IndivisibleAxis{1, 70, 64})},
        PaddedCase{"zero_pads",
                   tiled(1, 1, {AxisTiling(fe(1), 1, 64, Padding::Zero)}),
                   {3, 70},
                   TensorShape{3, 128}},
        PaddedCase{"extent_overflow",
                   tiled(1, 1, {AxisTiling(fe(1), 1, 64, Padding::Zero)}),
                   {MAX_EXTENT},
                   std::unexpected(LayoutError::ExtentOverflow{0})},
        PaddedCase{
            "empty_group", tiled(0, 1, {}), {4}, std::unexpected(LayoutError::EmptyTileGroup{})},
        PaddedCase{
            "no_replicas", tiled(1, 0, {}), {4}, std::unexpected(LayoutError::EmptyTileGroup{})},
        PaddedCase{"zero_partitions",
                   tiled(1, 1, {AxisTiling(fe(1), 0, 1, Padding::Zero)}),
                   {4},
                   std::unexpected(LayoutError::EmptyAxisTiling{})},
        PaddedCase{"zero_block",
                   tiled(1, 1, {AxisTiling(fe(1), 1, 0, Padding::Zero)}),
                   {4},
                   std::unexpected(LayoutError::EmptyAxisTiling{})},
        PaddedCase{"zero_stride",
                   tiled(2, 1, {AxisTiling(fe(1), 2, 1, Padding::Zero).with_tile_stride(0)}),
                   {4},
                   std::unexpected(LayoutError::EmptyAxisTiling{})},
        PaddedCase{"tile_count_overflow",
                   tiled(1, 65535,
                         {AxisTiling(fe(1), 65535, 1, Padding::Zero),
                          AxisTiling(fe(2), 2, 1, Padding::Zero)}),
                   {4, 4},
                   std::unexpected(LayoutError::TileCountOverflow{})},
        PaddedCase{"axis_out_of_range",
                   tiled(1, 1, {AxisTiling(fe(3), 1, 1, Padding::Zero)}),
                   {4, 4},
                   std::unexpected(LayoutError::AxisOutOfRange{fe(3), 2})},
        PaddedCase{
            "duplicate_axis",
            tiled(1, 1,
                  {AxisTiling(fe(1), 1, 1, Padding::Zero), AxisTiling(fs(2), 1, 1, Padding::Zero)}),
            {4, 4, 4},
            std::unexpected(LayoutError::DuplicateAxis{2})},
        PaddedCase{"tile_count_mismatch",
                   tiled(6, 1, {AxisTiling(fe(1), 4, 1, Padding::Zero)}),
                   {8},
                   std::unexpected(LayoutError::TileCountMismatch{6, 4})},
        PaddedCase{"replicated",
                   Layout::row_major(TensorTiling::replicated(7)),
                   {3, 5, 7},
                   TensorShape{3, 5, 7}},
        PaddedCase{
            "right_grid", Layout::amp_right_grid(64, 8, 2, 4), {64, 256}, TensorShape{64, 256}},
        PaddedCase{"stride_reaches_two_parts",
                   tiled(8, 2, {AxisTiling(fe(1), 4, 1, Padding::Zero).with_tile_stride(4)}),
                   {8},
                   std::unexpected(LayoutError::InvalidTileMapping{})},
        PaddedCase{"replicas_below_a_strided_axis",
                   tiled(8, 2, {AxisTiling(fe(1), 4, 1, Padding::Zero).with_tile_stride(2)}),
                   {8},
                   TensorShape{8}},
        PaddedCase{"axes_on_one_digit",
                   tiled(4, 1,
                         {AxisTiling(fe(1), 2, 1, Padding::Zero).with_tile_stride(1),
                          AxisTiling(fe(2), 2, 1, Padding::Zero).with_tile_stride(1)}),
                   {4, 4},
                   std::unexpected(LayoutError::InvalidTileMapping{})},
        PaddedCase{"streamed_grid",
                   Layout::amp_right_streamed(64, 6, 2, 3),
                   {100, 130},
                   TensorShape{128, 192}}),
    testing_support::CaseName{});

// Reads the owning part of each tile on one axis tiling straight from the
// stride rule.
std::uint32_t part_of(const TensorTiling& tiling, std::size_t axis, std::uint32_t tile) {
  // The strides are dereferenced unchecked, so this helper is only called on tilings that are
  // known to be valid.
  const auto strides = *tiling.axis_strides();
  // Part is the tile index divided by the axis stride, wrapped by the partition count. For
  // example, stride 2, 4 partitions, tile 5 gives part 2.
  return (tile / strides[axis]) % tiling.axes[axis].partitions;
}

// With 2 rows and 4 columns on 8 tiles, tile t holds column part t % 4 of the right operand and
// row part t / 4 of the left. It holds output part t % 4 on axis 0 and t / 4 on axis 1, so each
// tile's operands meet on the same output block.
TEST(Layout, GridOperandsLineUpOnTileIndex) {
  const std::uint16_t rows = 2, columns = 4, n = 8;
  const Layout left = Layout::amp_left_grid(64, n, rows, columns);
  const Layout right = Layout::amp_right_grid(64, n, rows, columns);
  const Layout output = Layout::amp_output_grid(n, rows, columns);
  std::map<std::uint32_t, int> holders;
  for (std::uint32_t t = 0; t < n; ++t) {
    EXPECT_EQ(part_of(right.tiling, 1, t), t % columns);
    EXPECT_EQ(part_of(output.tiling, 0, t), t % columns);
    EXPECT_EQ(part_of(output.tiling, 1, t), (t / columns) % rows);
    EXPECT_EQ(part_of(left.tiling, 0, t), (t / columns) % rows);
    ++holders[part_of(right.tiling, 1, t)];
  }
  // Each of the four right-operand column parts is held by exactly two tiles, one per row part.
  for (const auto& [part, count] : holders) EXPECT_EQ(count, rows) << part;
  // The streamed right operand puts its column parts on axis 0 and its row parts on axis 1, yet
  // keeps the same tile-to-part mapping.
  const Layout streamed = Layout::amp_right_streamed(64, n, rows, columns);
  for (std::uint32_t t = 0; t < n; ++t) {
    EXPECT_EQ(part_of(streamed.tiling, 0, t), t % columns);
    EXPECT_EQ(part_of(streamed.tiling, 1, t), (t / columns) % rows);
  }
}

// A grid with one column, or one row for the right operand, collapses to the plain constructor and
// compares equal to it.
TEST(Layout, DegenerateGridsFallBackToPlainForms) {
  EXPECT_EQ(Layout::amp_left_grid(64, 4, 4, 1), Layout::amp_left(64, 4));
  EXPECT_EQ(Layout::amp_right_grid(32, 4, 1, 4), Layout::amp_right(32, 4));
  EXPECT_EQ(Layout::amp_output_grid(4, 4, 1), Layout::amp_output(4));
  EXPECT_EQ(Layout::amp_output_replicated_grid(4, 4, 1), Layout::amp_output(4));
  EXPECT_NE(Layout::amp_left_grid(64, 8, 4, 2), Layout::amp_left(64, 8));
  // Eight tiles in 4 rows by 2 columns leave the left operand replicated over the two column
  // parts.
  EXPECT_EQ(Layout::amp_left_grid(64, 8, 4, 2).tiling.replicas, 2);
  EXPECT_EQ(Layout::amp_output_replicated_grid(8, 4, 2).tiling.replicas, 2);
  // The 64-deep interleaved right grid sits in interleaved memory, strides its column axis by 1,
  // and uses an order that needs direct population.
  const Layout k64 = Layout::amp_right_k64_interleaved_grid(4, 1, 4);
  EXPECT_EQ(k64.memory_class, MemoryClass::Ipu21Interleaved);
  EXPECT_EQ(k64.tiling.axes[1].tile_stride, std::optional<std::uint16_t>(1));
  EXPECT_TRUE(k64.order.requires_direct_population());
}

TEST(Layout, ConstructorsHaveTheirClassesAndTilings) {
  // sharded gives one tile per partition, no replicas, block 1, and refuses indivisible extents.
  EXPECT_EQ(TensorTiling::sharded(fe(2), 3),
            (TensorTiling{3, 1, {AxisTiling(fe(2), 3, 1, Padding::Reject)}}));
  EXPECT_EQ(Layout::head_sharded(2).tiling.axes.front().axis, fe(3));
  EXPECT_EQ(Layout::amp_output(4).memory_class, MemoryClass::Ipu21Interleaved);
  EXPECT_EQ(Layout::amp_left(64, 4).memory_class, MemoryClass::Ipu21Standard);
  // Eight tiles with 2 replicas and 4 partitions give the lone axis stride 2, so replicas take the
  // lowest digit of the tile index.
  EXPECT_EQ((TensorTiling{8, 2, {AxisTiling(fe(1), 4, 1, Padding::Zero)}}.axis_strides()),
            (std::vector<std::uint32_t>{2}));
}

TEST(Layout, AxisPartsDealBlocksEvenly) {
  // 10 blocks over 4 parts: 3, 3, 2, 2.
  const std::vector<AxisPartBlocks> expected{{0, 3}, {3, 3}, {6, 2}, {8, 2}};
  // Each part gets the floor share, and the first total % parts parts get one extra block; the
  // start is the running sum.
  for (std::uint64_t p = 0; p < 4; ++p) EXPECT_EQ(axis_part_blocks(10, 4, p), expected[p]);
  // With more parts than blocks, the trailing parts are empty and start at the total.
  EXPECT_EQ(axis_part_blocks(2, 4, 3), (AxisPartBlocks{2, 0}));
}

TEST(Layout, ShardPredicates) {
  const TensorShape shape{128, 256};
  // 128 rows over 4 tiles split into equal shards of 32.
  EXPECT_TRUE(layout_shards_are_even(TensorType(shape, Precision::F16{}, Layout::row_sharded(4))));
  // 130 columns pad to three blocks of 64, which five parts cannot share evenly.
  EXPECT_FALSE(
      layout_shards_are_even(TensorType({130, 256}, Precision::F16{}, Layout::amp_right(64, 5))));
  EXPECT_FALSE(layout_has_empty_shards(Layout::row_sharded(4), shape));
  // Three rows over four tiles leaves a tile empty; a bad layout counts as
  // having empty shards.
  EXPECT_TRUE(layout_has_empty_shards(Layout::row_sharded(4), {3, 8}));
  EXPECT_TRUE(layout_has_empty_shards(Layout::row_sharded(4), {8}));
  // 130 columns pad to 192: three blocks of 64 over five parts.
  EXPECT_TRUE(layout_has_empty_shards(Layout::amp_right(64, 5), {64, 130}));
  // Three blocks over three parts leave no part empty.
  EXPECT_FALSE(layout_has_empty_shards(Layout::amp_right(64, 3), {64, 130}));
  // Three blocks over two parts deal 2 and 1, so the shards are uneven even though none is empty.
  EXPECT_FALSE(
      layout_shards_are_even(TensorType({64, 130}, Precision::F32{}, Layout::amp_right(64, 2))));
}

}  // namespace
}  // namespace orvik::codegen::mid
