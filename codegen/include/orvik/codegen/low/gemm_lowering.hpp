#pragma once
// Blocked GEMM lowering: per tile, one kernel run per (output column block,
// inner block), with each weight block read in place, copied into a
// contiguous buffer or received by exchange, and on-tile staging bounded per
// group of column blocks.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/state.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"

namespace orvik::codegen::low {

// Staging memory per tile for the weight blocks of one column group.
inline constexpr std::uint32_t GEMM_STAGING_BUDGET_BYTES = 32768;
inline constexpr std::uint32_t GEMM_MAX_GROUP_BLOCKS = 4;
// Interleaved memory of one tile.
inline constexpr std::uint64_t INTERLEAVED_CAPACITY_BYTES = 425984;

// A half-open range of element indices on one axis.
struct BlockRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  ORVIK_FIELDS(BlockRange, start, end)
};

// Lowers a planned GEMM with blocked dispatch; a right operand split along
// its inner axis is streamed.
[[nodiscard]] std::expected<void, LowLoweringError> lower_blocked_gemm(
    LoweringState& state, const mid::MidOperation& operation, const mid::TileKernelSpec& initialize,
    const mid::TileKernelSpec& accumulate, std::uint32_t inner_block,
    std::uint32_t output_column_block, const mid::OperatorRequirements& requirements,
    std::vector<TileWorkList>& tiles);

// The streamed path: every inner block travels to the tiles that use it and
// is copied into a contiguous panel there.
[[nodiscard]] std::expected<void, LowLoweringError> lower_streamed_blocked_gemm(
    LoweringState& state, const mid::MidOperation& operation, const mid::TileKernelSpec& initialize,
    const mid::TileKernelSpec& accumulate, std::uint32_t inner_block,
    std::uint32_t output_column_block, const mid::OperatorRequirements& requirements,
    std::vector<TileWorkList>& tiles);

// The right shard holding columns [column_start, column_end) and inner
// elements [inner_start, inner_end): one on `tile` if any, else the first.
[[nodiscard]] std::optional<LowShardId> right_shard_for_block(
    const LoweringState& state, std::span<const LowShardId> right_shards, std::uint16_t tile,
    std::uint32_t column_start, std::uint32_t column_end, std::uint32_t inner_start,
    std::uint32_t inner_end);

// Whether the contiguous copies of the right blocks of one column block may
// all go to interleaved memory.
[[nodiscard]] std::expected<bool, LowLoweringError> use_uniform_interleaved_gemm_staging(
    const LoweringState& state, std::span<const LowShardId> output_shards,
    std::span<const LowShardId> right_shards, BlockRange columns, BlockRange inner,
    std::uint32_t access_tail);

// Whether `bytes` more (plus the access tail) fit the tile's interleaved
// memory beside the interleaved shards already stored there.
[[nodiscard]] std::expected<bool, LowLoweringError> interleaved_capacity_available(
    const LoweringState& state, std::uint16_t tile, std::uint32_t bytes, std::uint32_t access_tail);

}  // namespace orvik::codegen::low
