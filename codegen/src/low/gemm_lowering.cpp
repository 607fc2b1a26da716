/*
 * Lowers a blocked GEMM into per-tile kernel runs, local copies and exchanges. check_gemm
 * validates the operation and derives K, N and the right block's byte size. GemmIndex caches which
 * output shards cover a column block and which right shard holds a block, and block_views narrows
 * the three operands to one block. When the right operand is split along K,
 * lower_streamed_blocked_gemm walks inner blocks outermost and copies every right block into a
 * per-tile panel. Otherwise lower_blocked_gemm walks column groups outermost and reads contiguous
 * local blocks in place. Each step's transfers, copies and runs are gathered in StepWork and
 * appended by finish_step.
 */
#include "orvik/codegen/low/gemm_lowering.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <map>
#include <utility>

#include "orvik/codegen/low/sharding.hpp"
#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::low {

namespace {

using mid::MemoryClass;

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The shards, sizes and blocking of one GEMM, after the common checks.
struct GemmOperands {
  MidValueId left;
  MidValueId right;
  MidValueId result;
  std::span<const LowShardId> left_shards;
  std::span<const LowShardId> right_shards;
  std::span<const LowShardId> output_shards;
  std::uint64_t inner = 0;    // K
  std::uint64_t columns = 0;  // N
  std::uint32_t block_bytes = 0;
};

// Refuses plans whose block sizes do not divide the padded K and N evenly. The block size uses the
// right requirement's precision: a 16 by 64 F16 block is 16 × 64 × 2 = 2048 bytes, and a product
// past 32 bits is refused. Operand types are read from each value's first shard.
std::expected<GemmOperands, LowLoweringError> check_gemm(
    const LoweringState& state, const mid::MidOperation& operation, std::uint32_t inner_block,
    std::uint32_t output_column_block, const mid::OperatorRequirements& requirements) {
  if (operation.inputs.size() != 2) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  if (inner_block == 0 || output_column_block == 0 || requirements.inputs.size() < 2)
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
  GemmOperands gemm;
  gemm.left = operation.inputs[0];
  gemm.right = operation.inputs[1];
  gemm.result = operation.results[0];
  ORVIK_TRY(left_shards, state.value_shards(gemm.left));
  ORVIK_TRY(right_shards, state.value_shards(gemm.right));
  ORVIK_TRY(output_shards, state.value_shards(gemm.result));
  gemm.left_shards = left_shards;
  gemm.right_shards = right_shards;
  gemm.output_shards = output_shards;
  const TensorType& left_type = state.shard(left_shards.front()).tensor_type;
  const TensorType& right_type = state.shard(right_shards.front()).tensor_type;
  const TensorType& output_type = state.shard(output_shards.front()).tensor_type;
  // Every block indexes the last two axes of all three operands.
  if (left_type.shape.rank() < 2 || output_type.shape.rank() < 2 || right_type.shape.rank() < 2)
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
  // K comes from the left operand and N from the output, both after layout padding, so padded
  // columns are blocked and computed too.
  ORVIK_TRY(left_padded, left_type.format.layout.padded_shape(left_type.shape));
  ORVIK_TRY(output_padded, output_type.format.layout.padded_shape(output_type.shape));
  gemm.inner = left_padded.extents.back();
  gemm.columns = output_padded.extents.back();
  if (gemm.inner % inner_block != 0 || gemm.columns % output_column_block != 0)
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
  auto block_bytes = checked_u32(std::uint64_t{inner_block} * output_column_block *
                                 requirements.inputs[1].format.precision.bytes());
  if (!block_bytes) return std::unexpected(LowLoweringError::IdOverflow{});
  gemm.block_bytes = *block_bytes;
  return gemm;
}

// Answers that stay the same for every inner block and group of one
// operation, computed once: the output shards covering a column block, and
// the first right shard holding a block.
class GemmIndex {
 public:
  // Holds references, so the state and the operands must outlive the index; its cached answers are
  // never invalidated.
  GemmIndex(const LoweringState& state, const GemmOperands& gemm) : state_(state), gemm_(gemm) {}

  // The output shards whose columns cover [c0, c1), in list order.
  const std::vector<LowShardId>& targets(std::uint32_t c0, std::uint32_t c1) {
    // A shard counts only if its last-axis range covers the whole block: with extents [0, 128),
    // block [64, 128) is covered and [96, 160) is not.
    auto [it, inserted] = targets_.try_emplace({c0, c1});
    if (inserted) {
      for (LowShardId id : gemm_.output_shards) {
        const ShardExtent& last = state_.shard(id).extents.back();
        if (last.start <= c0 && last.physical_end >= c1) it->second.push_back(id);
      }
    }
    return it->second;
  }

  // Whether a non-empty output shard holds any of the columns [c0, c1);
  // answered once per column block, like its targets.
  bool columns_overlapped(std::uint32_t c0, std::uint32_t c1) {
    // Unlike targets, this counts partial overlap and ignores shards that store nothing: extents
    // [0, 96) overlap block [64, 128) without covering it.
    auto [it, inserted] = overlapped_.try_emplace({c0, c1}, false);
    if (inserted) {
      for (LowShardId id : gemm_.output_shards) {
        const LowShard& shard = state_.shard(id);
        const ShardExtent& last = shard.extents.back();
        if (!stores_nothing(shard) && last.start < c1 && last.physical_end > c0) {
          it->second = true;
          break;
        }
      }
    }
    return it->second;
  }

  // The result may sit on any tile. The fast path takes the shard at list position tile when it
  // holds the block and lives on that tile. Otherwise the first holder in list order is cached per
  // block; unlike right_shard_for_block, this slow path does not prefer the requested tile.
  std::optional<LowShardId> right_shard(std::uint16_t tile, std::uint32_t c0, std::uint32_t c1,
                                        std::uint32_t k0, std::uint32_t k1) {
    // A canonical shard's tile is its position.
    if (tile < gemm_.right_shards.size() && holds(gemm_.right_shards[tile], c0, c1, k0, k1) &&
        state_.shard(gemm_.right_shards[tile]).tile == tile)
      return gemm_.right_shards[tile];
    auto [it, inserted] = first_right_.try_emplace({c0, c1, k0, k1});
    if (inserted) {
      for (LowShardId id : gemm_.right_shards) {
        if (holds(id, c0, c1, k0, k1)) {
          it->second = id;
          break;
        }
      }
    }
    return it->second;
  }

  // Columns are the last axis and the inner dimension the second-to-last; a shard of rank below
  // two holds nothing.
  bool holds(LowShardId id, std::uint32_t c0, std::uint32_t c1, std::uint32_t k0,
             std::uint32_t k1) const {
    const ExtentList& extents = state_.shard(id).extents;
    if (extents.size() < 2) return false;
    const ShardExtent& columns = extents[extents.size() - 1];
    const ShardExtent& inner = extents[extents.size() - 2];
    return columns.start <= c0 && columns.physical_end >= c1 && inner.start <= k0 &&
           inner.physical_end >= k1;
  }

 private:
  const LoweringState& state_;
  const GemmOperands& gemm_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<LowShardId>> targets_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, bool> overlapped_;
  std::map<std::array<std::uint32_t, 4>, std::optional<LowShardId>> first_right_;
};

// The operand views of one target for one block.
struct BlockViews {
  ShardView left;
  LowShardId right_shard;
  ShardView right;
  ShardView output;
};

// Left comes from the target's own tile and is narrowed on its last axis to [k0, k1). Output is
// narrowed on its last axis to [c0, c1), and right on both of its last two axes. A block that no
// right shard holds is refused.
std::expected<BlockViews, LowLoweringError> block_views(const LoweringState& state,
                                                        const GemmOperands& gemm, GemmIndex& index,
                                                        LowShardId target, std::uint32_t k0,
                                                        std::uint32_t k1, std::uint32_t c0,
                                                        std::uint32_t c1) {
  const LowShard& output = state.shard(target);
  const std::uint16_t tile = output.tile;
  ORVIK_TRY(left_id, state.local_shard(gemm.left, tile));
  const LowShard& left = state.shard(left_id);
  const ViewRange left_ranges[] = {{left.extents.size() - 1, k0, k1}};
  ORVIK_TRY(left_view, narrow_view(left, left_ranges));
  auto right_id = index.right_shard(tile, c0, c1, k0, k1);
  if (!right_id) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
  const LowShard& right = state.shard(*right_id);
  const std::size_t rank = right.extents.size();
  const ViewRange right_ranges[] = {{rank - 2, k0, k1}, {rank - 1, c0, c1}};
  ORVIK_TRY(right_view, narrow_view(right, right_ranges));
  const ViewRange output_ranges[] = {{output.extents.size() - 1, c0, c1}};
  ORVIK_TRY(output_view, narrow_view(output, output_ranges));
  return BlockViews{std::move(left_view), *right_id, std::move(right_view), std::move(output_view)};
}

// Kernel metadata of one operation, interned once per kernel variant.
class GemmKernels {
 public:
  // An operation has at most four metadata instances, interned on first use: initialize or
  // accumulate, each with standard or interleaved weights. Runs of one variant share one pointer,
  // which the build plan uses as its convention key.
  GemmKernels(LoweringState& state, const mid::MidOperation& operation,
              const mid::TileKernelSpec& initialize, const mid::TileKernelSpec& accumulate,
              const mid::OperatorRequirements& requirements, MidValueId result)
      : state_(state),
        provenance_{operation.source, result, WorkReason::OperatorKernel{}},
        requirements_(requirements) {
    specs_[0] = initialize;
    specs_[1] = accumulate;
  }

  // first_block selects the initialize spec. Interleaved weights apply only to GEMM specs, and
  // other spec kinds share the standard slot. The spec copy is edited only when its metadata is
  // first interned. Inputs are ordered left, then right.
  KernelRun run(bool first_block, bool interleaved_weights, ShardView left, ShardView right,
                ShardView output) {
    const std::size_t variant = (first_block ? 0 : 1);
    mid::TileKernelSpec spec = specs_[variant];
    const bool interleaved = interleaved_weights && spec.is<mid::TileKernelSpec::Gemm>();
    std::shared_ptr<const KernelRunMetadata>& metadata = metadata_[variant][interleaved ? 1 : 0];
    if (!metadata) {
      if (interleaved)
        std::get<mid::TileKernelSpec::Gemm>(spec.variant).weights =
            mid::GemmWeightLoad::Interleaved;
      metadata = state_.intern_metadata(
          KernelRunMetadata{provenance_, TileKernel::Planned{std::move(spec)},
                            KernelRequirements::Operator{requirements_}});
    }
    OperandList inputs;
    inputs.emplace_back().views.push_back(std::move(left));
    inputs.emplace_back().views.push_back(std::move(right));
    return KernelRun(metadata, std::move(inputs), std::move(output));
  }

 private:
  LoweringState& state_;
  WorkProvenance provenance_;
  const mid::OperatorRequirements& requirements_;
  // Placeholders, overwritten in the constructor.
  std::array<mid::TileKernelSpec, 2> specs_{mid::TileKernelSpec::Gelu{},
                                            mid::TileKernelSpec::Gelu{}};
  // [initialize or accumulate][standard or interleaved weights]
  std::array<std::array<std::shared_ptr<const KernelRunMetadata>, 2>, 2> metadata_;
};

bool interleaved_shard(const LowShard& shard) {
  return shard.tensor_type.format.layout.memory_class == MemoryClass::Ipu21Interleaved;
}

// Work of one scheduling step, appended together at its end.
struct StepWork {
  // Right-block views to send, each with the staging shards that receive it.
  TransferMap transfers;
  // Local copies per tile, for right blocks that must be gathered into a staging shard or panel.
  std::vector<std::pair<std::uint16_t, LocalCopy>> copies;
  // Stored at once; listed after the phase and the copies.
  std::vector<std::pair<std::uint16_t, KernelRunId>> runs;
};

std::expected<void, LowLoweringError> store_run(LoweringState& state, StepWork& step,
                                                std::uint16_t tile, KernelRun run) {
  ORVIK_TRY(id, state.store_kernel(std::move(run)));
  step.runs.push_back({tile, id});
  return {};
}

// The exchange phase comes first because streamed copies read the received staging, and copies
// come before the kernels that read the filled shards. The exchange is tagged as input 1, the
// right operand. The step is then reset for reuse.
std::expected<void, LowLoweringError> finish_step(LoweringState& state, StepWork& step,
                                                  const mid::MidOperation& operation,
                                                  MidValueId right,
                                                  std::vector<TileWorkList>& tiles) {
  ORVIK_CHECK(state.append_phase(
      std::move(step.transfers),
      WorkProvenance{operation.source, right, WorkReason::OperatorInput{1}}, tiles));
  for (auto& [tile, copy] : step.copies) {
    ORVIK_CHECK(state.append_local_copy(tiles, tile, copy));
  }
  for (auto [tile, id] : step.runs) state.list_kernel(tiles, tile, id);
  step = StepWork{};
  return {};
}

// One local copy per span of `source` into consecutive bytes of
// `destination` from offset 0.
std::expected<void, LowLoweringError> copy_spans(const std::vector<storage::ByteSpan>& spans,
                                                 LowShardId source, LowShardId destination,
                                                 std::uint16_t tile, StepWork& step) {
  // Spans at offsets 0 and 1024, 256 bytes each, land at destination offsets 0 and 256. The
  // running offset is checked for 32-bit overflow.
  std::uint32_t offset = 0;
  for (const storage::ByteSpan& span : spans) {
    step.copies.push_back({tile, LocalCopy{source, span.offset, destination, offset, span.bytes}});
    auto next = checked_add_u32(offset, span.bytes);
    if (!next) return std::unexpected(LowLoweringError::IdOverflow{});
    offset = *next;
  }
  return {};
}

// The parts of the uniform-staging answer that do not change while the
// operation is lowered: per output shard, its tile and the bytes its right
// block's copy would take, or a definite "no".
struct UniformProbe {
  // possible is true only if every output shard passed; otherwise records may be partial and are
  // not used.
  bool possible = false;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> records;
};

// Uniform staging applies only when every output shard's right block is on the same tile, is F16,
// and is split into at least two spans; the first shard that fails gives a definite no. With an
// index, the right shard comes from its cache; without one, from right_shard_for_block.
std::expected<UniformProbe, LowLoweringError> probe_uniform_staging(
    const LoweringState& state, std::span<const LowShardId> output_shards,
    std::span<const LowShardId> right_shards, BlockRange columns, BlockRange inner,
    GemmIndex* index) {
  UniformProbe probe;
  for (LowShardId id : output_shards) {
    const std::uint16_t tile = state.shard(id).tile;
    const std::optional<LowShardId> right =
        index != nullptr
            ? index->right_shard(tile, columns.start, columns.end, inner.start, inner.end)
            : right_shard_for_block(state, right_shards, tile, columns.start, columns.end,
                                    inner.start, inner.end);
    if (!right) return probe;
    const LowShard& shard = state.shard(*right);
    if (shard.tile != tile || !shard.tensor_type.format.precision.is<mid::Precision::F16>() ||
        shard.extents.size() < 2)
      return probe;
    const std::size_t rank = shard.extents.size();
    const ViewRange ranges[] = {{rank - 2, inner.start, inner.end},
                                {rank - 1, columns.start, columns.end}};
    ORVIK_TRY(view, narrow_view(shard, ranges));
    ORVIK_TRY(spans, storage::view_byte_spans(shard, view));
    if (spans.size() < 2) return probe;
    std::uint64_t bytes = 0;
    for (const storage::ByteSpan& span : spans) bytes += span.bytes;
    if (bytes > U32_MAX) return std::unexpected(LowLoweringError::IdOverflow{});
    probe.records.push_back({tile, static_cast<std::uint32_t>(bytes)});
  }
  probe.possible = true;
  return probe;
}

// Reads the state's interleaved use at each call, so the answer for a fixed probe can change
// between calls.
std::expected<bool, LowLoweringError> uniform_fits(const LoweringState& state,
                                                   const UniformProbe& probe,
                                                   std::uint32_t access_tail) {
  if (!probe.possible) return false;
  for (const auto& [tile, bytes] : probe.records) {
    ORVIK_TRY(fits, interleaved_capacity_available(state, tile, bytes, access_tail));
    if (!fits) return false;
  }
  return true;
}

// The right operand counts as streamed when its requirement splits its second-from-end axis, the
// inner one, into more than one partition.
bool right_is_streamed(const mid::OperatorRequirements& requirements) {
  for (const mid::AxisTiling& axis : requirements.inputs[1].format.layout.tiling.axes) {
    if (axis.axis == mid::TensorAxis(mid::TensorAxis::FromEnd{2}) && axis.partitions > 1)
      return true;
  }
  return false;
}

// The new shard takes the source's tensor type, memory class included, and the view's extents. Its
// id field is left default, and the id comes back from push_shard.
LowShard staging_shard(const LowShard& like, std::uint16_t tile, const ShardView& view,
                       ShardDefinition definition) {
  return LowShard{LowShardId{}, tile, like.tensor_type, view.extents, std::move(definition)};
}

}  // namespace

// Returns a holder on the given tile if one exists, otherwise the first holder in list order,
// otherwise none.
std::optional<LowShardId> right_shard_for_block(const LoweringState& state,
                                                std::span<const LowShardId> right_shards,
                                                std::uint16_t tile, std::uint32_t column_start,
                                                std::uint32_t column_end, std::uint32_t inner_start,
                                                std::uint32_t inner_end) {
  std::optional<LowShardId> first;
  for (LowShardId id : right_shards) {
    const LowShard& shard = state.shard(id);
    if (shard.extents.size() < 2) continue;
    const ShardExtent& columns = shard.extents[shard.extents.size() - 1];
    const ShardExtent& inner = shard.extents[shard.extents.size() - 2];
    if (!(columns.start <= column_start && columns.physical_end >= column_end &&
          inner.start <= inner_start && inner.physical_end >= inner_end))
      continue;
    if (shard.tile == tile) return id;
    if (!first) first = id;
  }
  return first;
}

// Each shard already on the tile counts as its bytes plus one access tail, with saturating
// arithmetic; the candidate and its own tail are then added. For example, 1000 bytes in two shards
// with an 8-byte tail use 1016, and a 2048-byte block brings the total to 3072, which is compared
// with INTERLEAVED_CAPACITY_BYTES. A tile past the table counts as empty, and a tile holding an
// unsized shard is refused as a storage overflow.
std::expected<bool, LowLoweringError> interleaved_capacity_available(const LoweringState& state,
                                                                     std::uint16_t tile,
                                                                     std::uint32_t bytes,
                                                                     std::uint32_t access_tail) {
  std::uint64_t used = 0;
  if (tile < state.interleaved_use.size()) {
    const LoweringState::InterleavedUse& use = state.interleaved_use[tile];
    if (!use.unsized.empty()) return std::unexpected(StorageError(StorageError::Overflow{}));
    used = sat_add(use.bytes, sat_mul(use.shards, access_tail));
    if (used > U32_MAX) return std::unexpected(LowLoweringError::IdOverflow{});
  }
  const std::uint64_t total = used + bytes + access_tail;
  return total <= INTERLEAVED_CAPACITY_BYTES;
}

// Uncached form of the probe, over the single column and inner range it is given.
std::expected<bool, LowLoweringError> use_uniform_interleaved_gemm_staging(
    const LoweringState& state, std::span<const LowShardId> output_shards,
    std::span<const LowShardId> right_shards, BlockRange columns, BlockRange inner,
    std::uint32_t access_tail) {
  ORVIK_TRY(probe,
            probe_uniform_staging(state, output_shards, right_shards, columns, inner, nullptr));
  return uniform_fits(state, probe, access_tail);
}

// Each (column group, inner block) pair is one step, closed by finish_step. The staging stride is
// block bytes plus access tail, rounded up to the alignment, which is at least 4 and must be a
// power of two: 2048 + 8 aligned to 16 gives 2064. A group holds as many column blocks as the
// staging budget fits at that stride, capped at GEMM_MAX_GROUP_BLOCKS; zero fits is refused.
std::expected<void, LowLoweringError> lower_blocked_gemm(
    LoweringState& state, const mid::MidOperation& operation, const mid::TileKernelSpec& initialize,
    const mid::TileKernelSpec& accumulate, std::uint32_t inner_block,
    std::uint32_t output_column_block, const mid::OperatorRequirements& requirements,
    std::vector<TileWorkList>& tiles) {
  if (requirements.inputs.size() >= 2 && right_is_streamed(requirements))
    return lower_streamed_blocked_gemm(state, operation, initialize, accumulate, inner_block,
                                       output_column_block, requirements, tiles);
  ORVIK_TRY(gemm, check_gemm(state, operation, inner_block, output_column_block, requirements));
  const mid::OperandRequirement& right_requirement = requirements.inputs[1];
  const std::uint32_t access_tail = right_requirement.access_tail_bytes;

  const std::uint32_t alignment = std::max<std::uint32_t>(right_requirement.alignment, 4);
  if (!std::has_single_bit(alignment))
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
  auto tailed = checked_add_u32(gemm.block_bytes, access_tail);
  auto stride = tailed ? checked_align_up_u32(*tailed, alignment) : std::nullopt;
  if (!stride) return std::unexpected(LowLoweringError::IdOverflow{});
  const std::uint32_t slots = GEMM_STAGING_BUDGET_BYTES / *stride;
  if (slots == 0) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
  const std::uint32_t group = std::min(slots, GEMM_MAX_GROUP_BLOCKS);
  auto group_columns = checked_mul_u32(output_column_block, group);
  if (!group_columns) return std::unexpected(LowLoweringError::IdOverflow{});

  GemmIndex index(state, gemm);
  GemmKernels kernels(state, operation, initialize, accumulate, requirements, gemm.result);
  // The first contiguous copy per (tile, column start); later copies alias it.
  std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> staging;
  // Exchange staging per tile and column position within a group.
  std::vector<std::array<std::optional<LowShardId>, GEMM_MAX_GROUP_BLOCKS>> remote(
      state.tile_count);
  // Uniform-staging probes per column start, taken on the first inner block and reused for later
  // ones.
  std::map<std::uint32_t, UniformProbe> probes;
  StepWork step;

  // Column groups are outermost, so a group's columns pass through every inner block before the
  // next group starts; k0 == 0 selects the initialize kernel for each block.
  for (std::uint64_t g0 = 0; g0 < gemm.columns; g0 += *group_columns) {
    const std::uint64_t g1 = std::min(g0 + *group_columns, gemm.columns);
    for (std::uint64_t k0 = 0; k0 < gemm.inner; k0 += inner_block) {
      const auto k_start = static_cast<std::uint32_t>(k0);
      const auto k_end = static_cast<std::uint32_t>(k0 + inner_block);
      for (std::uint64_t c0 = g0; c0 < g1; c0 += output_column_block) {
        const auto c_start = static_cast<std::uint32_t>(c0);
        const auto c_end = static_cast<std::uint32_t>(c0 + output_column_block);
        const std::vector<LowShardId>& targets = index.targets(c_start, c_end);
        // On this path every column block must have a covering output shard.
        if (targets.empty()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        auto probe = probes.find(c_start);
        if (probe == probes.end()) {
          ORVIK_TRY(found, probe_uniform_staging(state, targets, gemm.right_shards,
                                                 {c_start, c_end}, {0, inner_block}, &index));
          probe = probes.emplace(c_start, std::move(found)).first;
        }
        ORVIK_TRY(uniform, uniform_fits(state, probe->second, access_tail));
        // The block's position inside its group, from 0 to group - 1.
        const std::size_t slot = (c0 - g0) / output_column_block;
        for (LowShardId target : targets) {
          const std::uint16_t tile = state.shard(target).tile;
          ORVIK_TRY(views, block_views(state, gemm, index, target, k_start, k_end, c_start, c_end));
          ShardView operand;
          const LowShard& right = state.shard(views.right_shard);
          // A local right block that is one contiguous span is read in place; a fragmented one is
          // gathered by local copies into a staging shard.
          if (right.tile == tile) {
            ORVIK_TRY(spans, storage::view_byte_spans(right, views.right));
            if (spans.size() == 1) {
              operand = std::move(views.right);
            } else {
              LowShard copy = staging_shard(right, tile, views.right,
                                            ShardDefinition::LocalCopy{views.right_shard});
              // Interleaved memory is used only when the probe says every target's block fits
              // interleaved.
              if (uniform)
                copy.tensor_type.format.layout.memory_class = MemoryClass::Ipu21Interleaved;
              auto cached = staging.find({tile, c_start});
              if (cached != staging.end()) {
                // Shares the first copy's memory, so it takes its class too.
                copy.definition = ShardDefinition::Alias{cached->second};
                copy.tensor_type.format.layout.memory_class =
                    state.shard(cached->second).tensor_type.format.layout.memory_class;
              }
              const LowShardId source_id = views.right_shard;
              ORVIK_TRY(id, state.push_shard(std::move(copy)));
              if (cached == staging.end()) staging.emplace(std::pair{tile, c_start}, id);
              // Copies are issued for aliases too, refilling the shared memory with this inner
              // block.
              ORVIK_CHECK(copy_spans(spans, source_id, id, tile, step));
              operand = state.full_view(id);
            }
          } else {
            // A block on another tile is received into the exchange staging for its tile and slot,
            // which is created once and reused by every group and inner block.
            std::optional<LowShardId>& slot_shard = remote[tile][slot];
            if (!slot_shard) {
              ORVIK_TRY(id, state.push_shard(staging_shard(right, tile, views.right,
                                                           ShardDefinition::ExchangeStaging{})));
              slot_shard = id;
            }
            // Several targets may receive the same view, so each receiving shard is appended to
            // that view's list.
            step.transfers[views.right].push_back(*slot_shard);
            operand = state.full_view(*slot_shard);
          }
          // The interleaved kernel variant follows the memory class of the shard the kernel
          // actually reads.
          const bool interleaved = interleaved_shard(state.shard(operand.shard));
          ORVIK_CHECK(store_run(state, step, tile,
                                kernels.run(k0 == 0, interleaved, std::move(views.left),
                                            std::move(operand), std::move(views.output))));
        }
      }
      ORVIK_CHECK(finish_step(state, step, operation, gemm.right, tiles));
    }
  }
  return {};
}

// Inner blocks are outermost, so every column group finishes one inner block before the next
// begins. Every right block, local or received, is copied into a panel per tile and column start,
// and that panel is reused for each inner block. The group size counts block bytes only, with at
// least one block.
std::expected<void, LowLoweringError> lower_streamed_blocked_gemm(
    LoweringState& state, const mid::MidOperation& operation, const mid::TileKernelSpec& initialize,
    const mid::TileKernelSpec& accumulate, std::uint32_t inner_block,
    std::uint32_t output_column_block, const mid::OperatorRequirements& requirements,
    std::vector<TileWorkList>& tiles) {
  ORVIK_TRY(gemm, check_gemm(state, operation, inner_block, output_column_block, requirements));
  const mid::OperandRequirement& right_requirement = requirements.inputs[1];
  const std::uint32_t access_tail = right_requirement.access_tail_bytes;

  // Panels are interleaved only for F16 weights, and only if each output shard's tile alone could
  // hold one block plus its tail. One tile without room turns interleaving off for the whole
  // operation.
  bool interleaved = right_requirement.format.precision.is<mid::Precision::F16>();
  for (LowShardId id : gemm.output_shards) {
    if (!interleaved) break;
    ORVIK_TRY(fits, interleaved_capacity_available(state, state.shard(id).tile, gemm.block_bytes,
                                                   access_tail));
    interleaved = fits;
  }
  const std::uint32_t group =
      std::min(std::max<std::uint32_t>(GEMM_STAGING_BUDGET_BYTES / gemm.block_bytes, 1),
               GEMM_MAX_GROUP_BLOCKS);
  auto group_columns = checked_mul_u32(output_column_block, group);
  if (!group_columns) return std::unexpected(LowLoweringError::IdOverflow{});

  GemmIndex index(state, gemm);
  GemmKernels kernels(state, operation, initialize, accumulate, requirements, gemm.result);
  std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> received;
  std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> panels;
  StepWork step;

  for (std::uint64_t k0 = 0; k0 < gemm.inner; k0 += inner_block) {
    const auto k_start = static_cast<std::uint32_t>(k0);
    const auto k_end = static_cast<std::uint32_t>(k0 + inner_block);
    for (std::uint64_t g0 = 0; g0 < gemm.columns; g0 += *group_columns) {
      const std::uint64_t g1 = std::min(g0 + *group_columns, gemm.columns);
      for (std::uint64_t c0 = g0; c0 < g1; c0 += output_column_block) {
        const auto c_start = static_cast<std::uint32_t>(c0);
        const auto c_end = static_cast<std::uint32_t>(c0 + output_column_block);
        // Unlike the non-streamed path, a column block with no covering shard is skipped when no
        // storing output shard touches it.
        const std::vector<LowShardId>& targets = index.targets(c_start, c_end);
        // Columns held by an output shard that no shard covers whole would
        // stay uncomputed.
        if (targets.empty() && index.columns_overlapped(c_start, c_end))
          return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        for (LowShardId target : targets) {
          const std::uint16_t tile = state.shard(target).tile;
          ORVIK_TRY(views, block_views(state, gemm, index, target, k_start, k_end, c_start, c_end));
          const LowShard& right = state.shard(views.right_shard);
          ShardView source = views.right;
          if (right.tile != tile) {
            // Received staging is reused for the same tile and column start across inner blocks.
            auto cached = received.find({tile, c_start});
            if (cached == received.end()) {
              ORVIK_TRY(id, state.push_shard(staging_shard(right, tile, views.right,
                                                           ShardDefinition::ExchangeStaging{})));
              cached = received.emplace(std::pair{tile, c_start}, id).first;
            }
            step.transfers[views.right].push_back(cached->second);
            source = state.full_view(cached->second);
          }
          // The panel is filled by local copies even from a contiguous local block, so the kernel
          // always reads one shard per tile and column start.
          auto panel = panels.find({tile, c_start});
          if (panel == panels.end()) {
            LowShard shard = staging_shard(state.shard(views.right_shard), tile, views.right,
                                           ShardDefinition::Staging{});
            if (interleaved)
              shard.tensor_type.format.layout.memory_class = MemoryClass::Ipu21Interleaved;
            ORVIK_TRY(id, state.push_shard(std::move(shard)));
            panel = panels.emplace(std::pair{tile, c_start}, id).first;
          }
          // The source is either the right view itself or the whole received staging; finish_step
          // places these copies after the step's exchange.
          ORVIK_TRY(spans, storage::view_byte_spans(state.shard(source.shard), source));
          ORVIK_CHECK(copy_spans(spans, source.shard, panel->second, tile, step));
          ShardView operand = state.full_view(panel->second);
          const bool interleaved_weights = interleaved_shard(state.shard(panel->second));
          ORVIK_CHECK(store_run(state, step, tile,
                                kernels.run(k0 == 0, interleaved_weights, std::move(views.left),
                                            std::move(operand), std::move(views.output))));
        }
      }
      ORVIK_CHECK(finish_step(state, step, operation, gemm.right, tiles));
    }
  }
  return {};
}

}  // namespace orvik::codegen::low
