#pragma once
// The byte layout of a shard's storage for the row-major order and the four
// AMP orders of the matrix kernels: how large a shard's storage is and which
// byte spans a view occupies in it. The spans of views are computed in
// byte_layout_spans.cpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/shard.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::storage {

using low::LowShard;
using low::ShardView;
using low::StorageError;

// `bytes` bytes from byte `offset` of a shard's storage.
struct ByteSpan {
  std::uint32_t offset = 0;
  std::uint32_t bytes = 0;
  ORVIK_FIELDS(ByteSpan, offset, bytes)
};

// Elements in 32 bytes: 32 for F8F143, 16 for F16, 8 for F32.
[[nodiscard]] std::uint32_t amp_micro_dimension(const mid::Precision& precision) noexcept;

// The column within a group of 16 that lane `lane` (0 to 15) holds, and back.
[[nodiscard]] constexpr std::uint32_t lane_column(std::uint32_t lane) noexcept {
  return 2 * (4 * ((lane >> 1) & 1) + lane / 4) + (lane & 1);
}
[[nodiscard]] constexpr std::uint32_t column_lane(std::uint32_t column) noexcept {
  return 4 * ((column >> 1) & 3) + 2 * ((column >> 3) & 1) + (column & 1);
}

// Storage size of the shard, padding included.
[[nodiscard]] std::expected<std::uint32_t, StorageError> shard_storage_bytes(const LowShard& shard);

// Whether `view` is a sub-box of `shard`.
[[nodiscard]] std::expected<void, StorageError> validate_view(const LowShard& shard,
                                                              const ShardView& view);

// The bytes `view` occupies in the shard's storage, in increasing offset
// order, maximal (no span ends where the next begins). The view's padding
// counts as part of it. Computed from the structure of the element order:
// the cost grows with the number of spans, not with the shard's size.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError> view_byte_spans(
    const LowShard& shard, const ShardView& view);

// The spans of a view that is exactly one aligned 64 x 64 panel of a
// RightK64 shard (one span per batch matrix, merged where they touch);
// nothing for any other view.
[[nodiscard]] std::expected<std::optional<std::vector<ByteSpan>>, StorageError>
right_k64_panel_spans(const LowShard& shard, const ShardView& view);

// Local coordinates of storage index `physical` in a shard of physical shape
// `widths` stored in the shard's element order; Overflow for an index not
// below the element count.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates(
    const LowShard& shard, std::span<const std::uint32_t> widths, std::uint64_t physical);

// (row, column) of storage index `linear` of one rows x columns matrix in
// AMP order `role`.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError>
amp_matrix_coordinates(mid::AmpOrder role, const mid::Precision& precision, std::uint32_t rows,
                       std::uint32_t columns, std::uint32_t linear);

// Row-major coordinates of `linear` (the last axis varies fastest) into
// `output`, resized to the rank; Overflow for an index not below the element
// count (and so for any shape with a zero width).
[[nodiscard]] std::expected<void, StorageError> decode_row_major(
    std::span<const std::uint32_t> widths, std::uint64_t linear,
    std::vector<std::uint32_t>& output);

// The physical shape of a shard: stored elements per axis.
[[nodiscard]] std::vector<std::uint32_t> physical_shape(const LowShard& shard);

}  // namespace orvik::codegen::storage
