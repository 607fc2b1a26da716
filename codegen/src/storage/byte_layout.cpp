/*
 * Maps a shard's storage between linear element indices, tensor coordinates and byte ranges.
 * Storage sizes come from each axis's physical extent times the element size, with every product
 * overflow-checked. Row-major orders decode indices digit by digit. AMP orders split off the batch
 * axes and place each element of the trailing matrix through amp_matrix_coordinates, whose
 * formulas follow the role's block shapes. right_k64_panel_spans recognizes a view that is exactly
 * one aligned 64 by 64 panel of a RightK64 shard and lists its bytes per batch directly, returning
 * an empty optional when the shape does not qualify.
 */
#include "orvik/codegen/storage/byte_layout.hpp"

#include <limits>

#include "element_count.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::storage {

namespace {

using detail::element_count;
using mid::AmpOrder;

// The compiler builtin reports overflow instead of letting the product wrap.
std::optional<std::uint64_t> checked_mul_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// The role's block multiples, checked before any index is mapped.
bool amp_block_fits(AmpOrder role, std::uint32_t m, std::uint32_t rows, std::uint32_t cols) {
  switch (role) {
    case AmpOrder::Left: return cols % m == 0;
    case AmpOrder::Right: return rows % m == 0 && cols % 16 == 0;
    // The micro dimension must divide 64; 4-byte elements give m = 8, so 8 row blocks per panel.
    case AmpOrder::RightK64: return rows % 64 == 0 && cols % 16 == 0 && 64 % m == 0;
    case AmpOrder::Output: return cols % 16 == 0;
  }
  // Reached only for a role value outside the enumerators.
  return false;
}

}  // namespace

std::uint32_t amp_micro_dimension(const mid::Precision& precision) noexcept {
  // 2-byte elements give m = 16 and 4-byte elements m = 8.
  return 32 / precision.bytes();
}

std::vector<std::uint32_t> physical_shape(const LowShard& shard) {
  std::vector<std::uint32_t> widths;
  widths.reserve(shard.extents.size());
  for (const low::ShardExtent& extent : shard.extents) widths.push_back(extent.physical_extent());
  return widths;
}

std::expected<std::uint32_t, StorageError> shard_storage_bytes(const LowShard& shard) {
  const std::vector<std::uint32_t> widths = physical_shape(shard);
  auto count = element_count(widths);
  if (!count) return std::unexpected(StorageError::Overflow{});
  // Physical widths 3 by 64 with 2-byte elements need 384 bytes.
  auto bytes = checked_mul_u64(*count, shard.tensor_type.format.precision.bytes());
  if (!bytes) return std::unexpected(StorageError::Overflow{});
  auto narrow = checked_u32(*bytes);
  if (!narrow) return std::unexpected(StorageError::Overflow{});
  return *narrow;
}

std::expected<void, StorageError> validate_view(const LowShard& shard, const ShardView& view) {
  if (view.shard != shard.id) return std::unexpected(StorageError::WrongShard{});
  if (view.extents.size() != shard.extents.size())
    return std::unexpected(StorageError::InvalidView{});
  for (std::size_t a = 0; a < view.extents.size(); ++a) {
    const low::ShardExtent& v = view.extents[a];
    const low::ShardExtent& s = shard.extents[a];
    // The view's start, logical end and physical end must be ordered and lie inside the shard's
    // start and physical end on the same axis; the shard's logical end is not consulted.
    const bool fits = v.axis == s.axis && s.start <= v.start && v.start <= v.logical_end &&
                      v.logical_end <= v.physical_end && v.physical_end <= s.physical_end;
    if (!fits) return std::unexpected(StorageError::InvalidView{});
  }
  return {};
}

std::expected<void, StorageError> decode_row_major(std::span<const std::uint32_t> widths,
                                                   std::uint64_t linear,
                                                   std::vector<std::uint32_t>& output) {
  auto count = element_count(widths);
  // An index at or past the element count is reported as overflow, as is a count that does not
  // fit.
  if (!count || linear >= *count) return std::unexpected(StorageError::Overflow{});
  output.resize(widths.size());
  // Digits are peeled from the last axis, which varies fastest: widths {3, 4} and index 7 give {1,
  // 3}.
  for (std::size_t a = widths.size(); a-- > 0;) {
    output[a] = static_cast<std::uint32_t>(linear % widths[a]);
    linear /= widths[a];
  }
  return {};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError> amp_matrix_coordinates(
    AmpOrder role, const mid::Precision& precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t linear) {
  const std::uint32_t m = amp_micro_dimension(precision);
  const std::uint32_t cols = columns;
  if (!amp_block_fits(role, m, rows, cols)) return std::unexpected(StorageError::AmpBlock{role});
  // Row-stacked orders hold a whole column block of all rows together.
  std::uint32_t g = 0;
  // Left and Output store one block of m or 16 columns for all rows before the next block, so g is
  // rows times the block width.
  if (role == AmpOrder::Left || role == AmpOrder::Output) {
    auto group = checked_mul_u32(rows, role == AmpOrder::Left ? m : 16);
    if (!group) return std::unexpected(StorageError::Overflow{});
    g = *group;
  }
  // Widened to 64 bits so rows times columns cannot wrap.
  if (static_cast<std::uint64_t>(linear) >= static_cast<std::uint64_t>(rows) * cols)
    return std::unexpected(StorageError::Overflow{});
  const std::uint32_t i = linear;
  switch (role) {
    case AmpOrder::Left: {
      // With m = 8 and rows = 2, g = 16, so index 19 is block 1 at offset 3: row 0, column 8 + 3 =
      // 11.
      const std::uint32_t block = i / g;
      const std::uint32_t w = i % g;
      return std::pair{w / m, block * m + w % m};
    }
    case AmpOrder::Right: {
      // Tiles of m rows by 16 columns run down all row blocks before the next 16-column group;
      // inside a tile the micro row varies fastest, and the lane index e / m goes through
      // lane_column.
      const std::uint32_t micro = 16 * m;
      const std::uint32_t row_blocks = rows / m;
      const std::uint32_t h = i / micro;
      const std::uint32_t e = i % micro;
      return std::pair{m * (h % row_blocks) + e % m, 16 * (h / row_blocks) + lane_column(e / m)};
    }
    case AmpOrder::RightK64: {
      // As Right, but tiles are grouped into 64-row panels: within a panel they run over its 64/m
      // row blocks, then across all column groups, before the next panel starts 64 rows down.
      const std::uint32_t blocks_per_panel = 64 / m;
      const std::uint32_t panel_blocks = (cols / 16) * blocks_per_panel;
      const std::uint32_t h = i / (16 * m);
      const std::uint32_t e = i % (16 * m);
      const std::uint32_t within = h % panel_blocks;
      return std::pair{64 * (h / panel_blocks) + m * (within % blocks_per_panel) + e % m,
                       16 * (within / blocks_per_panel) + lane_column(e / m)};
    }
    case AmpOrder::Output: {
      // The row is f / 16, and the lane f % 16 is placed inside column block i / g.
      const std::uint32_t f = i % g;
      return std::pair{f / 16, 16 * (i / g) + lane_column(f % 16)};
    }
  }
  // Unreachable for the four known roles.
  return std::unexpected(StorageError::AmpBlock{role});
}

std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates(
    const LowShard& shard, std::span<const std::uint32_t> widths, std::uint64_t physical) {
  auto count = element_count(widths);
  if (!count || physical >= *count) return std::unexpected(StorageError::Overflow{});
  std::vector<std::uint32_t> coordinates;
  const auto* amp = shard.tensor_type.format.layout.order.get_if<mid::ElementOrder::Amp>();
  if (amp == nullptr) {
    ORVIK_CHECK(decode_row_major(widths, physical, coordinates));
    return coordinates;
  }
  const std::size_t rank = widths.size();
  if (rank < 2) return std::unexpected(StorageError::AmpRank{});
  const std::uint32_t rows = widths[rank - 2];
  const std::uint32_t cols = widths[rank - 1];
  const std::span<const std::uint32_t> batch_widths = widths.first(rank - 2);
  const mid::Precision& precision = shard.tensor_type.format.precision;
  std::vector<std::uint32_t> batch;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  // Stacked orders map batch and row together as one tall matrix, then split the row back: with
  // rows = 4, stacked row 9 is batch 2, row 1.
  if (amp->order == AmpOrder::Left || amp->order == AmpOrder::Output) {
    // The batch matrices are stacked one under another.
    auto batches = element_count(batch_widths);
    // A saturated product fails the 32-bit check and is reported as overflow instead of wrapping.
    auto stacked = batches ? checked_u32(sat_mul(*batches, rows)) : std::nullopt;
    if (!stacked) return std::unexpected(StorageError::Overflow{});
    auto index = checked_u32(physical);
    if (!index) return std::unexpected(StorageError::Overflow{});
    ORVIK_TRY(rc, amp_matrix_coordinates(amp->order, precision, *stacked, cols, *index));
    ORVIK_CHECK(decode_row_major(batch_widths, rc.first / rows, batch));
    row = rc.first % rows;
    col = rc.second;
  } else {
    // The batch matrices follow one another.
    const std::uint64_t matrix = static_cast<std::uint64_t>(rows) * cols;
    // Each matrix occupies rows times columns consecutive elements; this is nonzero here, because
    // a zero width makes the count zero and was rejected above.
    ORVIK_CHECK(decode_row_major(batch_widths, physical / matrix, batch));
    auto index = checked_u32(physical % matrix);
    if (!index) return std::unexpected(StorageError::Overflow{});
    ORVIK_TRY(rc, amp_matrix_coordinates(amp->order, precision, rows, cols, *index));
    row = rc.first;
    col = rc.second;
  }
  // Batch coordinates come first, then row and column.
  coordinates = std::move(batch);
  coordinates.push_back(row);
  coordinates.push_back(col);
  return coordinates;
}

std::expected<std::optional<std::vector<ByteSpan>>, StorageError> right_k64_panel_spans(
    const LowShard& shard, const ShardView& view) {
  ORVIK_CHECK(validate_view(shard, view));
  using Answer = std::optional<std::vector<ByteSpan>>;
  const std::size_t rank = shard.extents.size();
  if (rank < 2) return Answer{};
  const auto* amp = shard.tensor_type.format.layout.order.get_if<mid::ElementOrder::Amp>();
  if (amp == nullptr || amp->order != AmpOrder::RightK64) return Answer{};
  // A view that narrows any batch axis falls back to the general path.
  for (std::size_t a = 0; a + 2 < rank; ++a)
    if (view.extents[a] != shard.extents[a]) return Answer{};
  const low::ShardExtent& shard_rows = shard.extents[rank - 2];
  const low::ShardExtent& shard_cols = shard.extents[rank - 1];
  const low::ShardExtent& view_rows = view.extents[rank - 2];
  const low::ShardExtent& view_cols = view.extents[rank - 1];
  const std::uint64_t rows = shard_rows.physical_extent();
  const std::uint64_t cols = shard_cols.physical_extent();
  // Whole 64 by 64 panels are required, which is stricter than RightK64's own 16-column multiple.
  if (rows % 64 != 0 || cols % 64 != 0) return Answer{};
  if (view_rows.physical_extent() != 64 || view_cols.physical_extent() != 64) return Answer{};
  const std::uint64_t row_off = view_rows.start - shard_rows.start;
  const std::uint64_t col_off = view_cols.start - shard_cols.start;
  if (row_off % 64 != 0 || col_off % 64 != 0) return Answer{};

  const std::uint64_t element = shard.tensor_type.format.precision.bytes();
  // A 64-row panel stores its 16-column groups one after another, so four consecutive groups form
  // one contiguous 4096-element block; with cols = 128, row offset 64 and column offset 64 give
  // block 1 × 2 + 1 = 3.
  const std::uint64_t panel = (row_off / 64) * (cols / 64) + col_off / 64;
  const std::uint64_t panel_bytes = 64 * 64 * element;
  auto matrix_bytes = checked_u32(sat_mul(sat_mul(rows, cols), element));
  auto start = checked_u32(panel * panel_bytes);
  if (!matrix_bytes || !start) return std::unexpected(StorageError::Overflow{});
  std::uint64_t batches = 1;
  for (std::size_t a = 0; a + 2 < rank; ++a)
    batches = sat_mul(batches, shard.extents[a].physical_extent());

  std::vector<ByteSpan> spans;
  // Batch matrices follow one another, so consecutive offsets touch only when the panel is the
  // whole matrix, and those merge into a single span.
  for (std::uint64_t b = 0; b < batches; ++b) {
    auto offset = checked_u32(b * *matrix_bytes + *start);
    if (!offset) return std::unexpected(StorageError::Overflow{});
    if (!spans.empty() && std::uint64_t{spans.back().offset} + spans.back().bytes == *offset) {
      auto grown = checked_u32(std::uint64_t{spans.back().bytes} + panel_bytes);
      if (!grown) return std::unexpected(StorageError::Overflow{});
      spans.back().bytes = *grown;
    } else {
      spans.push_back({*offset, static_cast<std::uint32_t>(panel_bytes)});
    }
  }
  return Answer{std::move(spans)};
}

}  // namespace orvik::codegen::storage
