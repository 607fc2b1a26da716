// The byte spans of a view, from the structure of the element order rather
// than element by element.
//
// Every element order stores a shard as a row-major walk over a few storage
// digits: the axes themselves for row-major; for the AMP orders, blocks of
// columns or rows, the rows, the lanes of a 16-column group and the micro
// rows. Each tensor coordinate is a mixed-radix number over some of these
// digits (the column's lowest digit through the lane permutation). A range of
// one coordinate is then a small union of digit boxes, a view the product of
// its axes' unions, and each box a regular set of contiguous runs that can be
// listed directly. Sorting and merging the runs gives the spans.

#include <algorithm>
#include <limits>

#include "element_count.hpp"
#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"
#include "orvik/support/small_vector.hpp"

namespace orvik::codegen::storage {

namespace {

using detail::element_count;
using mid::AmpOrder;

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// How one axis coordinate maps to storage digits: a mixed-radix number over
// `digits` (most significant first); with `lanes`, the last digit holds the
// lane of the column within its 16-column group.
struct AxisDigits {
  SmallVector<std::size_t, 3> digits;
  bool lanes = false;
};

struct DigitLayout {
  // Radix of every storage digit, most significant first.
  SmallVector<std::uint64_t, 10> radices;
  // One per tensor axis.
  SmallVector<AxisDigits, 6> axes;
};

// A half-open range of one digit.
struct DigitRange {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

// One range per storage digit; the lists below stay inline for the ranks
// and orders of real shards, so a call allocates only its result.
using Box = SmallVector<DigitRange, 10>;
using Boxes = SmallVector<Box, 4>;

DigitLayout digit_layout(const mid::ElementOrder& order, std::span<const std::uint32_t> widths,
                         std::uint32_t m) {
  DigitLayout layout;
  const std::size_t rank = widths.size();
  const auto* amp = order.get_if<mid::ElementOrder::Amp>();
  if (amp == nullptr) {
    for (std::size_t a = 0; a < rank; ++a) {
      layout.radices.push_back(widths[a]);
      layout.axes.push_back({{a}, false});
    }
    return layout;
  }
  const std::size_t batch = rank - 2;
  const std::uint64_t rows = widths[rank - 2];
  const std::uint64_t cols = widths[rank - 1];
  layout.axes.resize(rank);
  auto add_batch = [&] {
    for (std::size_t a = 0; a < batch; ++a) {
      layout.axes[a] = {{layout.radices.size()}, false};
      layout.radices.push_back(widths[a]);
    }
  };
  switch (amp->order) {
    case AmpOrder::Left:
    case AmpOrder::Output: {
      // Column blocks, then the stacked batch rows, then the block's columns.
      const std::uint64_t block = amp->order == AmpOrder::Left ? m : 16;
      layout.radices.push_back(cols / block);
      add_batch();
      layout.axes[rank - 2] = {{batch + 1}, false};
      layout.radices.push_back(rows);
      layout.axes[rank - 1] = {{0, batch + 2}, amp->order == AmpOrder::Output};
      layout.radices.push_back(block);
      break;
    }
    case AmpOrder::Right: {
      // Per batch matrix: column groups, row blocks, lanes, micro rows.
      add_batch();
      for (std::uint64_t radix : {cols / 16, rows / m, std::uint64_t{16}, std::uint64_t{m}})
        layout.radices.push_back(radix);
      layout.axes[rank - 2] = {{batch + 1, batch + 3}, false};
      layout.axes[rank - 1] = {{batch, batch + 2}, true};
      break;
    }
    case AmpOrder::RightK64: {
      // Per batch matrix: 64-row panels, column groups, row blocks of the
      // panel, lanes, micro rows.
      add_batch();
      for (std::uint64_t radix :
           {rows / 64, cols / 16, std::uint64_t{64 / m}, std::uint64_t{16}, std::uint64_t{m}})
        layout.radices.push_back(radix);
      layout.axes[rank - 2] = {{batch, batch + 2, batch + 4}, false};
      layout.axes[rank - 1] = {{batch + 1, batch + 3}, true};
      break;
    }
  }
  return layout;
}

// Splits [a, b) of a mixed-radix number with `radices` (most significant
// first) into boxes, one range per digit each: at most 2n - 1 boxes.
void decompose(std::uint64_t a, std::uint64_t b, std::span<const std::uint64_t> radices,
               Box& prefix, Boxes& boxes) {
  if (a >= b) return;
  if (radices.size() == 1) {
    prefix.push_back({a, b});
    boxes.push_back(prefix);
    prefix.pop_back();
    return;
  }
  const std::span<const std::uint64_t> inner = radices.subspan(1);
  std::uint64_t size = 1;
  for (std::uint64_t radix : inner) size *= radix;
  std::uint64_t h0 = a / size;
  const std::uint64_t l0 = a % size;
  const std::uint64_t h1 = b / size;
  const std::uint64_t l1 = b % size;
  if (h0 == h1) {
    prefix.push_back({h0, h0 + 1});
    decompose(l0, l1, inner, prefix, boxes);
    prefix.pop_back();
    return;
  }
  if (l0 > 0) {
    prefix.push_back({h0, h0 + 1});
    decompose(l0, size, inner, prefix, boxes);
    prefix.pop_back();
    ++h0;
  }
  if (h0 < h1) {
    Box box = prefix;
    box.push_back({h0, h1});
    for (std::uint64_t radix : inner) box.push_back({0, radix});
    boxes.push_back(std::move(box));
  }
  if (l1 > 0) {
    prefix.push_back({h1, h1 + 1});
    decompose(0, l1, inner, prefix, boxes);
    prefix.pop_back();
  }
}

// The digit boxes of the coordinate range [a, b) of one axis.
Boxes axis_boxes(const DigitLayout& layout, const AxisDigits& axis, std::uint64_t a,
                 std::uint64_t b) {
  SmallVector<std::uint64_t, 3> radices;
  for (std::size_t digit : axis.digits) radices.push_back(layout.radices[digit]);
  Boxes boxes;
  Box prefix;
  decompose(a, b, radices, prefix, boxes);
  if (!axis.lanes) return boxes;
  // Columns of a group map to lanes through the lane permutation: a column
  // range becomes a set of lanes, split into runs of consecutive lanes.
  Boxes lane_boxes;
  for (Box& box : boxes) {
    std::uint32_t mask = 0;
    for (std::uint64_t c = box.back().lo; c < box.back().hi; ++c)
      mask |= 1u << column_lane(static_cast<std::uint32_t>(c));
    for (std::uint32_t lane = 0; lane < 16;) {
      if ((mask >> lane & 1u) == 0) {
        ++lane;
        continue;
      }
      std::uint32_t end = lane;
      while (end < 16 && (mask >> end & 1u) != 0) ++end;
      box.back() = {lane, end};
      lane_boxes.push_back(box);
      lane = end;
    }
  }
  return lane_boxes;
}

// A run of storage indices.
struct Run {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
using Runs = SmallVector<Run, 16>;

// Lists the runs of one digit box: the digits inside the innermost partial
// digit are whole, so each combination of the outer digits is one run.
void box_runs(std::span<const std::uint64_t> radices, std::span<const DigitRange> box, Runs& runs) {
  const std::size_t n = radices.size();
  // A rank-0 shard stores its one element.
  if (n == 0) {
    runs.push_back({0, 1});
    return;
  }
  SmallVector<std::uint64_t, 10> strides(n);
  strides[n - 1] = 1;
  for (std::size_t d = n - 1; d-- > 0;) strides[d] = strides[d + 1] * radices[d + 1];
  std::size_t partial = n;
  for (std::size_t d = n; d-- > 0;) {
    if (box[d].lo != 0 || box[d].hi != radices[d]) {
      partial = d;
      break;
    }
  }
  if (partial == n) {
    runs.push_back({0, strides[0] * radices[0]});
    return;
  }
  const std::uint64_t length = (box[partial].hi - box[partial].lo) * strides[partial];
  SmallVector<std::uint64_t, 10> digit(partial);
  std::uint64_t base = box[partial].lo * strides[partial];
  for (std::size_t d = 0; d < partial; ++d) {
    digit[d] = box[d].lo;
    base += box[d].lo * strides[d];
  }
  while (true) {
    runs.push_back({base, length});
    // Odometer over the outer digits, innermost first.
    std::size_t d = partial;
    while (d > 0) {
      --d;
      if (++digit[d] < box[d].hi) {
        base += strides[d];
        break;
      }
      base -= (digit[d] - 1 - box[d].lo) * strides[d];
      digit[d] = box[d].lo;
      if (d == 0) return;
    }
    if (partial == 0) return;
  }
}

// Checks made before any storage index is mapped: the same conditions, in
// the same order, as mapping the first index of a nonempty shard, then the
// index limits of the whole walk.
std::expected<void, StorageError> check_order(const LowShard& shard,
                                              std::span<const std::uint32_t> widths,
                                              std::uint64_t count) {
  const auto* amp = shard.tensor_type.format.layout.order.get_if<mid::ElementOrder::Amp>();
  if (amp == nullptr) return {};
  const std::size_t rank = widths.size();
  if (rank < 2) return std::unexpected(StorageError::AmpRank{});
  const std::uint64_t rows = widths[rank - 2];
  const std::uint64_t cols = widths[rank - 1];
  const bool stacked = amp->order == AmpOrder::Left || amp->order == AmpOrder::Output;
  if (stacked) {
    auto batches = element_count(widths.first(rank - 2));
    if (!batches || sat_mul(*batches, rows) > U32_MAX)
      return std::unexpected(StorageError::Overflow{});
  }
  // The block multiples are the matrix mapping's own check.
  const std::uint32_t stacked_rows =
      stacked ? static_cast<std::uint32_t>(count / cols) : static_cast<std::uint32_t>(rows);
  ORVIK_CHECK(amp_matrix_coordinates(amp->order, shard.tensor_type.format.precision, stacked_rows,
                                     static_cast<std::uint32_t>(cols), 0));
  const std::uint64_t matrix_elements = stacked ? count : rows * cols;
  if (matrix_elements - 1 > U32_MAX) return std::unexpected(StorageError::Overflow{});
  return {};
}

}  // namespace

std::expected<std::vector<ByteSpan>, StorageError> view_byte_spans(const LowShard& shard,
                                                                   const ShardView& view) {
  ORVIK_TRY(panel, right_k64_panel_spans(shard, view));
  if (panel) return std::move(*panel);

  SmallVector<std::uint32_t, 8> widths;
  bool whole = true;
  for (std::size_t a = 0; a < shard.extents.size(); ++a) {
    widths.push_back(shard.extents[a].physical_extent());
    whole = whole && view.extents[a].start == shard.extents[a].start &&
            view.extents[a].physical_end == shard.extents[a].physical_end;
  }
  auto count = element_count(widths);
  if (!count) return std::unexpected(StorageError::Overflow{});
  if (*count == 0) return std::vector<ByteSpan>{};
  ORVIK_CHECK(check_order(shard, widths, *count));
  const std::uint64_t element_bytes = shard.tensor_type.format.precision.bytes();
  if (whole) {
    // The whole storage, in any order.
    if (*count > U32_MAX / element_bytes) return std::unexpected(StorageError::Overflow{});
    return std::vector<ByteSpan>{{0, static_cast<std::uint32_t>(*count * element_bytes)}};
  }

  const mid::Precision& precision = shard.tensor_type.format.precision;
  const DigitLayout layout =
      digit_layout(shard.tensor_type.format.layout.order, widths, amp_micro_dimension(precision));

  // The product of the axes' boxes.
  Boxes boxes{Box(layout.radices.size())};
  for (std::size_t a = 0; a < widths.size(); ++a) {
    const std::uint64_t lo = view.extents[a].start - shard.extents[a].start;
    const std::uint64_t hi = view.extents[a].physical_end - shard.extents[a].start;
    const auto ranges = axis_boxes(layout, layout.axes[a], lo, hi);
    Boxes product;
    product.reserve(boxes.size() * ranges.size());
    for (const Box& box : boxes) {
      for (const Box& range : ranges) {
        Box combined = box;
        for (std::size_t k = 0; k < range.size(); ++k)
          combined[layout.axes[a].digits[k]] = range[k];
        product.push_back(std::move(combined));
      }
    }
    boxes = std::move(product);
  }

  Runs runs;
  for (const Box& box : boxes) box_runs(layout.radices, box, runs);
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.start < b.start; });

  const std::uint64_t element = precision.bytes();
  const std::uint64_t limit = U32_MAX / element;
  std::vector<ByteSpan> spans;
  std::uint64_t span_start = 0;
  std::uint64_t span_end = 0;
  bool open = false;
  auto flush = [&]() -> bool {
    // Every element's offset and every span's length fit 32 bits.
    if (span_end - 1 > limit || span_end - span_start > limit) return false;
    spans.push_back({static_cast<std::uint32_t>(span_start * element),
                     static_cast<std::uint32_t>((span_end - span_start) * element)});
    return true;
  };
  for (const Run& run : runs) {
    if (open && run.start == span_end) {
      span_end += run.length;
      continue;
    }
    ORVIK_ASSERT(!open || run.start > span_end);
    if (open && !flush()) return std::unexpected(StorageError::Overflow{});
    span_start = run.start;
    span_end = run.start + run.length;
    open = true;
  }
  if (open && !flush()) return std::unexpected(StorageError::Overflow{});
  return spans;
}

}  // namespace orvik::codegen::storage
