#pragma once
// The byte spans of a view computed literally: every storage index of the
// shard mapped to its coordinates, one element at a time. Far too slow for
// real shards; the structural computation must agree with it exactly.

#include <expected>
#include <vector>

#include "orvik/codegen/storage.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::test {

inline std::expected<std::vector<codegen::storage::ByteSpan>, codegen::low::StorageError>
literal_view_byte_spans(const codegen::low::LowShard& shard, const codegen::low::ShardView& view) {
  using namespace codegen::storage;
  ORVIK_CHECK(validate_view(shard, view));
  ORVIK_TRY(panel, right_k64_panel_spans(shard, view));
  if (panel) return std::move(*panel);
  const std::vector<std::uint32_t> widths = physical_shape(shard);
  std::uint64_t count = 1;
  for (std::uint32_t width : widths) count *= width;
  const std::uint64_t element = shard.tensor_type.format.precision.bytes();
  std::vector<ByteSpan> spans;
  for (std::uint64_t i = 0; i < count; ++i) {
    ORVIK_TRY(local, physical_coordinates(shard, widths, i));
    bool inside = true;
    for (std::size_t a = 0; a < widths.size() && inside; ++a) {
      const std::uint64_t coordinate = std::uint64_t{local[a]} + shard.extents[a].start;
      inside = view.extents[a].start <= coordinate && coordinate < view.extents[a].physical_end;
    }
    if (!inside) continue;
    const std::uint64_t offset = i * element;
    if (offset > 0xFFFFFFFFu) return std::unexpected(codegen::low::StorageError::Overflow{});
    if (!spans.empty() && std::uint64_t{spans.back().offset} + spans.back().bytes == offset) {
      const std::uint64_t grown = std::uint64_t{spans.back().bytes} + element;
      if (grown > 0xFFFFFFFFu) return std::unexpected(codegen::low::StorageError::Overflow{});
      spans.back().bytes = static_cast<std::uint32_t>(grown);
    } else {
      spans.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(element)});
    }
  }
  return spans;
}

}  // namespace orvik::test
