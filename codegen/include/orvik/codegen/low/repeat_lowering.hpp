#pragma once
// Lowering of planned repeats. The body is lowered once into per-tile work
// lists and every tile gets one repeat run that executes its body list
// `count` times, whatever the count. The loop runs in place: a carried
// value's initial, argument, yielded and result shards share memory, so the
// lowering refuses repeats whose carried values cannot be computed in place.
// The in-place rules are in repeat_lowering_in_place.cpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/shard.hpp"
#include "orvik/codegen/low/state.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::low {

// What the operations of a region that read a value need of its storage.
struct StorageRequirement {
  std::uint32_t alignment = 8;
  std::uint32_t access_tail = 0;
  ORVIK_FIELDS(StorageRequirement, alignment, access_tail)
};

// Which values a region still needs after each of its operations: those read
// by a later operation (inside nested repeat bodies too) and those it hands
// on, the program's outputs or a body's yields. Built once per region.
class RegionReads {
 public:
  RegionReads(std::span<const mid::MidOperation> operations, std::span<const MidValueId> outputs);

  // The position of the last operation that reads `value`, if any does.
  [[nodiscard]] std::optional<std::size_t> last_read(MidValueId value) const;
  // Whether `value` is read after operation `position` or handed on.
  [[nodiscard]] bool needed_after(MidValueId value, std::size_t position) const;

 private:
  std::map<MidValueId, std::size_t> last_read_;
  std::set<MidValueId> outputs_;
};

// Calls `visit` for every value `operation` reads: its inputs and, for a
// repeat, the sequence values it iterates over and whatever its body reads.
void for_each_read(const mid::MidOperation& operation, const auto& visit);

// Lowers the repeat `operation`, at `position` of the region being lowered
// whose reads are `region`, appending one repeat run to every list of `tiles`.
[[nodiscard]] std::expected<void, LowLoweringError> lower_repeat(
    LoweringState& state, const mid::MidOperation& operation, const mid::MidRepeat& repeat,
    const RegionReads& region, std::size_t position, std::vector<TileWorkList>& tiles);

// Whether `value` can occupy the memory of `target`: it is the target, or
// the operation of `operations` producing it may write its result over an
// input that can itself occupy the target's memory.
[[nodiscard]] bool value_can_alias(MidValueId value, MidValueId target,
                                   std::span<const mid::MidOperation> operations);

// The largest alignment (at least 8) and access tail that the operations
// reading `value` require of its storage.
[[nodiscard]] StorageRequirement body_storage_requirement(
    MidValueId value, std::span<const mid::MidOperation> operations);

// The distance between consecutive sequence elements stored like `shard`:
// its storage plus the access tail, rounded up to the alignment.
[[nodiscard]] std::expected<std::uint32_t, LowLoweringError> shard_stride(
    const LowShard& shard, std::uint32_t alignment, std::uint32_t access_tail);

// The check of the in-place rules: the first carried position whose value
// cannot be computed in place, as RepeatRequiresInPlace.
[[nodiscard]] std::expected<void, LowLoweringError> check_in_place(
    const mid::MidOperation& operation, const mid::MidRepeat& repeat, const RegionReads& region,
    std::size_t position);

void for_each_read(const mid::MidOperation& operation, const auto& visit) {
  for (MidValueId input : operation.inputs) visit(input);
  const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>();
  if (repeat == nullptr) return;
  // Only the first `count` values of a sequence are ever read.
  for (const std::vector<MidValueId>& sequence : repeat->repeat.iterated_inputs) {
    const std::size_t read = std::min<std::size_t>(sequence.size(), repeat->repeat.count);
    for (std::size_t k = 0; k < read; ++k) visit(sequence[k]);
  }
  for (const mid::MidOperation& inner : repeat->repeat.body.operations) for_each_read(inner, visit);
}

}  // namespace orvik::codegen::low
