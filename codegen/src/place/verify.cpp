/*
 * Checks a finished placement against the rules placement must keep and returns the first
 * violation it finds. verify rebuilds the storage groups and requires every shard to have an
 * address. It checks each shard's extent, sized by its root group's byte count, against its memory
 * class's lower bound, the region limit and its tile's data end. Next, in this order, it checks
 * that operands a kernel requires to be distinct share no memory element, that every shard meets
 * its group's alignment, that no two roots on a tile overlap in both bytes and lifetime, and that
 * iterated inputs sit at their strides.
 */
#include "orvik/codegen/place/verify.hpp"

#include <algorithm>

#include "analysis.hpp"
#include "orvik/codegen/place/memory_map.hpp"
#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::place {

namespace {

using V = PlacementViolation;

LowShardId id_of(std::size_t index) { return LowShardId{static_cast<std::uint32_t>(index)}; }

mid::MemoryClass class_of(const low::LowShard& shard) {
  return shard.tensor_type.format.layout.memory_class;
}

// One root's storage on a tile; end is 64-bit, so address plus size cannot wrap.
struct Placed {
  std::uint32_t address;
  std::uint64_t end;
  std::size_t root;
};

// Lifetimes are inclusive step ranges, so [1, 3] and [3, 5] overlap while [1, 2] and [3, 5] do
// not.
bool lifetimes_overlap(const Lifetime& a, const Lifetime& b) {
  return !(a.last < b.first || b.last < a.first);
}

std::expected<void, V> check_distinct_elements(const LowProgram& program,
                                               const std::vector<std::uint32_t>& address) {
  for (const low::KernelRun& run : program.kernel_runs) {
    const auto* operator_ = run.requirements().get_if<low::KernelRequirements::Operator>();
    if (!operator_) continue;
    for (const mid::MemoryRelation& relation : operator_->requirements.memory_relations) {
      const auto& distinct = std::get<mid::MemoryRelation::DistinctElements>(relation.variant);
      std::vector<std::size_t> shards;
      for (const mid::MemoryOperand& operand : distinct.operands) {
        if (const auto* input = operand.get_if<mid::MemoryOperand::Input>()) {
          // An input operand that names no input of the run is skipped.
          if (input->index >= run.inputs.size()) continue;
          for (const low::ShardView& view : run.inputs[input->index].views) {
            shards.push_back(view.shard.index());
          }
        } else {
          shards.push_back(run.output.shard.index());
        }
      }
      for (std::size_t i = 0; i < shards.size(); ++i) {
        for (std::size_t j = i + 1; j < shards.size(); ++j) {
          const low::LowShard& a = program.shards[shards[i]];
          const low::LowShard& b = program.shards[shards[j]];
          // A shard is never compared with itself or with a shard in another memory class.
          if (a.id == b.id || class_of(a) != class_of(b)) continue;
          // Storage is compared in whole memory elements: with 8-byte elements, a shard of 8 bytes
          // at 12 covers elements [1, 3), so a shard at 20 shares element 2 even though their
          // bytes do not overlap.
          const std::uint64_t element = memory_element_bytes(class_of(a));
          auto elements =
              [&](const low::LowShard& shard) -> std::pair<std::uint64_t, std::uint64_t> {
            const std::uint64_t begin = address[shard.id.index()];
            const std::uint64_t bytes = storage::shard_storage_bytes(shard).value_or(0);
            return {begin / element, (begin + bytes + element - 1) / element};
          };
          const auto [a_first, a_end] = elements(a);
          const auto [b_first, b_end] = elements(b);
          if (a_first < a_end && b_first < b_end && a_first < b_end && b_first < a_end) {
            return std::unexpected(
                V::SharedElement{a.id, address[a.id.index()], b.id, address[b.id.index()]});
          }
        }
      }
    }
  }
  return {};
}

std::expected<void, V> check_iterated(const LowProgram& program,
                                      const std::vector<std::uint32_t>& address) {
  for (const low::RepeatRun& repeat : program.repeat_runs) {
    for (const low::RepeatIterated& iterated : repeat.iterated) {
      if (iterated.inputs.empty()) continue;
      // Input k must sit at the first input's address plus k strides, and the argument must sit at
      // the first input's address.
      const std::uint64_t base = address[iterated.inputs.front().index()];
      for (std::size_t k = 0; k < iterated.inputs.size(); ++k) {
        const std::uint64_t expected = base + std::uint64_t{iterated.stride_bytes} * k;
        const LowShardId shard = iterated.inputs[k];
        if (address[shard.index()] != expected) {
          return std::unexpected(V::IteratedStride{shard, address[shard.index()], expected});
        }
      }
      if (address[iterated.argument.index()] != base) {
        return std::unexpected(
            V::IteratedStride{iterated.argument, address[iterated.argument.index()], base});
      }
    }
  }
  return {};
}

}  // namespace

std::expected<void, PlacementViolation> verify(const LowProgram& program,
                                               const Placement& placement) {
  // Groups are rebuilt here from the program alone, without place's persistent_inputs option.
  auto groups = storage_groups(program);
  if (!groups) return std::unexpected(V::Invalid{groups.error()});

  const std::size_t count = program.shards.size();
  // Missing addresses are reported starting from the lowest shard id.
  std::vector<std::uint32_t> address(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto it = placement.shard_addresses.find(id_of(i));
    if (it == placement.shard_addresses.end()) return std::unexpected(V::Unplaced{id_of(i)});
    address[i] = it->second;
  }

  // Per tile, every group's storage with its access tail.
  std::vector<std::vector<Placed>> by_tile(program.tile_count);
  for (std::size_t i = 0; i < count; ++i) {
    const low::LowShard& shard = program.shards[i];
    const std::size_t root = groups->root[i];
    auto bytes = group_storage_bytes(program, *groups, root);
    if (!bytes) return std::unexpected(V::Invalid{bytes.error()});
    const std::uint64_t end = std::uint64_t{address[i]} + *bytes;
    const std::uint32_t low = class_of(shard) == mid::MemoryClass::Ipu21Interleaved
                                  ? IPU21_INTERLEAVED_MEMORY_BASE
                                  : IPU21_DATA_BASE;
    // A tile with no entry in tile_data_end is bounded only by the region limit.
    const std::uint64_t data_end = shard.tile < placement.tile_data_end.size()
                                       ? placement.tile_data_end[shard.tile]
                                       : IPU21_INTERLEAVED_REGION_LIMIT;
    if (address[i] < low || end > IPU21_INTERLEAVED_REGION_LIMIT || end > data_end) {
      return std::unexpected(V::OutsideRegion{shard.id, address[i], end});
    }
    // Only roots enter the overlap scan; the other members were bounds-checked above.
    if (root == i && shard.tile < by_tile.size()) {
      by_tile[shard.tile].push_back({address[i], end, root});
    }
  }

  ORVIK_CHECK(check_distinct_elements(program, address));

  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t alignment = group_storage_alignment(program, *groups, groups->root[i]);
    // Every member is checked against its root group's alignment, not only the root.
    if (alignment > 1 && address[i] % alignment != 0) {
      return std::unexpected(V::Misaligned{id_of(i), address[i], alignment});
    }
  }

  for (std::vector<Placed>& placed : by_tile) {
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
      return a.address != b.address ? a.address < b.address : a.root < b.root;
    });
    for (std::size_t i = 0; i < placed.size(); ++i) {
      // After sorting by address, the inner scan stops at the first root that starts at or past
      // i's end; empty ranges never conflict.
      for (std::size_t j = i + 1; j < placed.size() && placed[j].address < placed[i].end; ++j) {
        if (placed[j].address == placed[j].end || placed[i].address == placed[i].end) continue;
        if (lifetimes_overlap(groups->lifetimes[placed[i].root],
                              groups->lifetimes[placed[j].root])) {
          return std::unexpected(V::Overlap{id_of(placed[i].root), placed[i].address,
                                            id_of(placed[j].root), placed[j].address});
        }
      }
    }
  }

  ORVIK_CHECK(check_iterated(program, address));
  return {};
}

}  // namespace orvik::codegen::place
