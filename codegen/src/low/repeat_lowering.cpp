/*
 * Lowers a mid-level repeat operation into one repeat run per tile. lower_repeat checks arities
 * and the in-place rules, lowers the body once for all tiles, then builds each tile's run with
 * tile_run. tile_run maps every bound value to the tile's local shard, checks that shards sharing
 * memory have matching storage, and fixes a byte stride for each iterated sequence through
 * body_storage_requirement and shard_stride. Runs are stored only after every tile succeeds and
 * the id space is checked, and the aliases that put loop state in the initial value's memory are
 * applied last.
 */
#include "orvik/codegen/low/repeat_lowering.hpp"

#include <limits>

#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::low {

namespace {

// The arities of the operation, the repeat and its body agree, and every
// sequence has a value for every iteration; longer sequences are read only
// up to the count.
bool consistent_arities(const mid::MidOperation& operation, const mid::MidRepeat& repeat) {
  // Inputs are laid out with the carried ones first and the invariant ones after; carried is
  // compared with the input count first so the unsigned subtraction cannot wrap.
  const std::size_t carried = repeat.carried_inputs;
  const mid::MidRegion& body = repeat.body;
  if (carried > operation.inputs.size() ||
      operation.inputs.size() - carried != repeat.invariant_inputs)
    return false;
  if (operation.results.size() != carried || body.yields.size() != carried) return false;
  // Body arguments mirror the inputs in order and then add one per iterated sequence; e.g. 2
  // inputs and 3 sequences need exactly 5 arguments.
  if (body.arguments.size() < operation.inputs.size() ||
      body.arguments.size() - operation.inputs.size() != repeat.iterated_inputs.size())
    return false;
  for (const std::vector<MidValueId>& sequence : repeat.iterated_inputs) {
    if (sequence.size() < repeat.count) return false;
  }
  return true;
}

// Every value the repeat binds on each tile: carried inputs, arguments,
// yields and results; invariant inputs and arguments; the sequence values
// read and their arguments.
std::vector<MidValueId> bound_values(const mid::MidOperation& operation,
                                     const mid::MidRepeat& repeat) {
  const mid::MidRegion& body = repeat.body;
  std::vector<MidValueId> values;
  // The indexing below is unchecked and relies on consistent_arities having passed.
  for (std::size_t i = 0; i < repeat.carried_inputs; ++i) {
    values.insert(values.end(),
                  {operation.inputs[i], body.arguments[i], body.yields[i], operation.results[i]});
  }
  for (std::size_t k = repeat.carried_inputs; k < operation.inputs.size(); ++k)
    values.insert(values.end(), {operation.inputs[k], body.arguments[k]});
  for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
    const std::vector<MidValueId>& sequence = repeat.iterated_inputs[j];
    // Only the first count values of each sequence are bound; duplicates are kept, so a value can
    // appear more than once.
    values.insert(values.end(), sequence.begin(), sequence.begin() + repeat.count);
    values.push_back(body.arguments[operation.inputs.size() + j]);
  }
  return values;
}

// Whether two shards of one binding have the same storage.
bool same_storage(const LowShard& a, const LowShard& b) {
  return a.tensor_type == b.tensor_type && a.extents == b.extents;
}

// A pending redefinition of shard as an alias of target, applied only after every tile's run has
// been built and stored.
struct Alias {
  LowShardId shard;
  LowShardId target;
};

// The repeat run of tile `tile`, with the aliases it needs; a tile holding
// no shard of any bound value runs the body without bindings.
std::expected<RepeatRun, LowLoweringError> tile_run(
    const LoweringState& state, const mid::MidOperation& operation, const mid::MidRepeat& repeat,
    std::span<const MidValueId> bound, std::span<const StorageRequirement> requirements,
    std::uint16_t tile, std::vector<Alias>& aliases) {
  // The body and the three binding lists start empty; lower_repeat fills in the body afterwards.
  RepeatRun run{operation_provenance(operation), repeat.count, {}, {}, {}, {}};
  std::optional<MidValueId> missing;
  std::size_t held = 0;
  // Counts the bound values that have a shard on this tile and remembers the first that lacks one,
  // because a tile must hold all of them or none.
  for (MidValueId value : bound) {
    if (state.local_shard(value, tile))
      ++held;
    else if (!missing)
      missing = value;
  }
  // A tile holding none of the bound values still gets a run with empty bindings, so every tile
  // gets one repeat run per repeat.
  if (held == 0) return run;
  // A tile holding only some of the bound values is an error that names the first missing one.
  if (missing) return std::unexpected(LowLoweringError::UnknownValue{*missing});

  const mid::MidRegion& body = repeat.body;
  // Dereferencing is sound here because the loop above has shown that every bound value has a
  // shard on this tile.
  const auto shard_of = [&](MidValueId value) { return *state.local_shard(value, tile); };
  for (std::size_t i = 0; i < repeat.carried_inputs; ++i) {
    const RepeatCarried carried{shard_of(operation.inputs[i]), shard_of(body.arguments[i]),
                                shard_of(body.yields[i]), shard_of(operation.results[i])};
    const LowShard& initial = state.shard(carried.initial);
    // All four shards of a carried value must match the initial shard, since they will share its
    // memory.
    for (LowShardId other : {carried.argument, carried.yielded, carried.result}) {
      if (!same_storage(initial, state.shard(other)))
        return std::unexpected(LowLoweringError::InvalidRepeat{});
    }
    // Argument and result alias the initial shard, and the yield aliases the argument. The yield's
    // alias is skipped when the body yields its argument unchanged, which would otherwise make the
    // shard alias itself.
    aliases.push_back({carried.argument, carried.initial});
    if (carried.yielded != carried.argument) aliases.push_back({carried.yielded, carried.argument});
    aliases.push_back({carried.result, carried.initial});
    run.carried.push_back(carried);
  }
  for (std::size_t k = repeat.carried_inputs; k < operation.inputs.size(); ++k) {
    const RepeatInvariant invariant{shard_of(operation.inputs[k]), shard_of(body.arguments[k])};
    if (!same_storage(state.shard(invariant.input), state.shard(invariant.argument)))
      return std::unexpected(LowLoweringError::InvalidRepeat{});
    run.invariants.push_back(invariant);
  }
  for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
    const std::vector<MidValueId>& sequence = repeat.iterated_inputs[j];
    // The stride starts at zero, and the alignment is the strictest one the body's reads of this
    // argument ask for.
    RepeatIterated iterated{
        {}, shard_of(body.arguments[operation.inputs.size() + j]), 0, requirements[j].alignment};
    iterated.inputs.reserve(repeat.count);
    for (std::size_t k = 0; k < repeat.count; ++k) {
      const LowShardId input = shard_of(sequence[k]);
      // Every element of a sequence must have the same stride so the loop can step through them by
      // a fixed byte offset; the first element sets it.
      ORVIK_TRY(stride, shard_stride(state.shard(input), requirements[j].alignment,
                                     requirements[j].access_tail));
      if (iterated.inputs.empty())
        iterated.stride_bytes = stride;
      else if (stride != iterated.stride_bytes)
        return std::unexpected(LowLoweringError::InvalidIteratedBlocks{j});
      iterated.inputs.push_back(input);
    }
    // This is reached when count is zero: no stride can be fixed, so any iterated sequence is
    // refused.
    if (iterated.inputs.empty()) return std::unexpected(LowLoweringError::InvalidIteratedBlocks{j});
    // Only the first element's storage is compared with the argument's; the other elements are
    // checked only for an equal stride.
    if (!same_storage(state.shard(iterated.inputs.front()), state.shard(iterated.argument)))
      return std::unexpected(LowLoweringError::InvalidRepeat{});
    run.iterated.push_back(std::move(iterated));
  }
  return run;
}

}  // namespace

std::expected<void, LowLoweringError> lower_repeat(LoweringState& state,
                                                   const mid::MidOperation& operation,
                                                   const mid::MidRepeat& repeat,
                                                   const RegionReads& region, std::size_t position,
                                                   std::vector<TileWorkList>& tiles) {
  if (!consistent_arities(operation, repeat))
    return std::unexpected(LowLoweringError::InvalidRepeat{});
  // The in-place rules are checked before the body is lowered or any run is built.
  ORVIK_CHECK(check_in_place(operation, repeat, region, position));
  const mid::MidRegion& body = repeat.body;
  const std::vector<MidValueId> bound = bound_values(operation, repeat);
  for (MidValueId value : bound) ORVIK_CHECK(state.value_shards(value));
  std::vector<StorageRequirement> requirements;
  requirements.reserve(repeat.iterated_inputs.size());
  for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
    // The requirement comes from the body's reads of the sequence's argument, not from the
    // sequence values themselves.
    requirements.push_back(
        body_storage_requirement(body.arguments[operation.inputs.size() + j], body.operations));
  }

  // The body once, whatever the count.
  ORVIK_TRY(bodies, state.lower_region(body.operations, body.yields));
  std::vector<RepeatRun> runs;
  runs.reserve(state.tile_count);
  std::vector<Alias> aliases;
  for (std::uint16_t t = 0; t < state.tile_count; ++t) {
    // An error on any tile abandons the whole repeat before any run is stored.
    ORVIK_TRY(run, tile_run(state, operation, repeat, bound, requirements, t, aliases));
    // bodies holds one lowered body per tile, indexed by tile number.
    run.body = std::move(bodies[t]);
    runs.push_back(std::move(run));
  }
  // Ids are 32-bit and equal the store's size, so at most 2^32 runs fit. Checking the total up
  // front keeps append_repeat from failing partway through the tiles.
  if (std::uint64_t{state.repeat_runs.size()} + runs.size() >
      std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1)
    return std::unexpected(LowLoweringError::IdOverflow{});
  for (std::uint16_t t = 0; t < state.tile_count; ++t)
    ORVIK_CHECK(state.append_repeat(tiles, t, std::move(runs[t])));
  // The loop state lives in the initial value's memory throughout.
  for (const Alias& alias : aliases) state.alias_shard(alias.shard, alias.target);
  return {};
}

StorageRequirement body_storage_requirement(MidValueId value,
                                            std::span<const mid::MidOperation> operations) {
  // Starts from the default requirement and takes the largest alignment and access tail over every
  // operand position where the body reads the value; a value read nowhere keeps the defaults.
  StorageRequirement requirement;
  for (const mid::MidOperation& operation : operations) {
    for (std::size_t p = 0; p < operation.inputs.size(); ++p) {
      if (operation.inputs[p] != value) continue;
      const mid::OperandRequirement* needed = nullptr;
      // An operator plan covers the positions it lists. Past its list, or when there is no
      // operator plan, the conversion plan's single input requirement applies to any position.
      if (operation.operator_plan && p < operation.operator_plan->requirements.inputs.size())
        needed = &operation.operator_plan->requirements.inputs[p];
      else if (operation.conversion_plan)
        needed = &operation.conversion_plan->input;
      if (needed == nullptr) continue;
      requirement.alignment = std::max(requirement.alignment, needed->alignment);
      requirement.access_tail = std::max(requirement.access_tail, needed->access_tail_bytes);
    }
  }
  return requirement;
}

std::expected<std::uint32_t, LowLoweringError> shard_stride(const LowShard& shard,
                                                            std::uint32_t alignment,
                                                            std::uint32_t access_tail) {
  // The stride is the shard's element count times its element size plus the access tail, rounded
  // up to a multiple of the alignment. Anything that overflows 64 bits or does not fit in 32 is
  // refused.
  constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t elements = 1;
  for (const ShardExtent& extent : shard.extents) {
    const std::uint64_t extent_elements = extent.physical_extent();
    // A zero extent makes the product zero and skips the division; e.g. extents 3 and 0 give zero
    // elements.
    if (extent_elements != 0 && elements > LIMIT / extent_elements)
      return std::unexpected(LowLoweringError::IdOverflow{});
    elements *= extent_elements;
  }
  const std::uint64_t element_bytes = shard.tensor_type.format.precision.bytes();
  if (elements > (LIMIT - access_tail) / element_bytes)
    return std::unexpected(LowLoweringError::IdOverflow{});
  const std::uint64_t bytes = elements * element_bytes + access_tail;
  // An alignment of zero is treated as one.
  const std::uint64_t step = std::max<std::uint64_t>(alignment, 1);
  // This is ceiling division: 10 bytes with alignment 4 give whole 3 and a stride of 12.
  const std::uint64_t whole = bytes / step + (bytes % step != 0 ? 1 : 0);
  // This tests whole times step against the 32-bit limit without multiplying first.
  if (whole > std::numeric_limits<std::uint32_t>::max() / step)
    return std::unexpected(LowLoweringError::IdOverflow{});
  return static_cast<std::uint32_t>(whole * step);
}

}  // namespace orvik::codegen::low
