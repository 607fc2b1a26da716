#include "analysis.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "orvik/codegen/place/arena.hpp"
#include "orvik/codegen/place/memory_map.hpp"
#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::place {

namespace {

using low::KernelRequirements;
using low::KernelRun;
using low::LowShard;
using low::RepeatRun;
using low::TileWork;
using low::TileWorkList;

const LowShard& shard_of(const LowProgram& program, LowShardId id) {
  ORVIK_ASSERT(id.index() < program.shards.size());
  return program.shards[id.index()];
}

mid::MemoryClass class_of(const LowShard& shard) {
  return shard.tensor_type.format.layout.memory_class;
}

const KernelRun& kernel_run(const LowProgram& program, const TileWork::Kernel& entry) {
  ORVIK_ASSERT(entry.id.index() < program.kernel_runs.size());
  return program.kernel_runs[entry.id.index()];
}

const low::LocalCopy& local_copy(const LowProgram& program, const TileWork::LocalCopy& entry) {
  ORVIK_ASSERT(entry.id.index() < program.local_copies.size());
  return program.local_copies[entry.id.index()];
}

const RepeatRun& repeat_run(const LowProgram& program, const TileWork::Repeat& entry) {
  ORVIK_ASSERT(entry.id.index() < program.repeat_runs.size());
  return program.repeat_runs[entry.id.index()];
}

// Joins the storage of two shards of one tile.
std::expected<void, PlacementError> checked_union(const LowProgram& program, DisjointSets& sets,
                                                  LowShardId left, LowShardId right) {
  for (LowShardId id : {left, right}) {
    if (id.index() >= program.shards.size()) {
      return std::unexpected(PlacementError::InvalidAlias{id.value});
    }
  }
  if (program.shards[left.index()].tile != program.shards[right.index()].tile) {
    return std::unexpected(PlacementError::IncompatibleAlias{});
  }
  sets.union_(left.index(), right.index());
  return {};
}

// Repeats run in place: carried and invariant shards share storage with the
// body's arguments, and an iterated input's argument starts at its first
// element.
std::expected<void, PlacementError> collect_repeat_constraints(const LowProgram& program,
                                                               const TileWorkList& list,
                                                               StorageGroups& groups) {
  for (const TileWork& entry : list.work) {
    const auto* repeat_entry = entry.get_if<TileWork::Repeat>();
    if (!repeat_entry) continue;
    const RepeatRun& repeat = repeat_run(program, *repeat_entry);
    for (const low::RepeatCarried& carried : repeat.carried) {
      ORVIK_CHECK(checked_union(program, groups.sets, carried.initial, carried.argument));
      ORVIK_CHECK(checked_union(program, groups.sets, carried.initial, carried.yielded));
      ORVIK_CHECK(checked_union(program, groups.sets, carried.initial, carried.result));
    }
    for (const low::RepeatInvariant& invariant : repeat.invariants) {
      ORVIK_CHECK(checked_union(program, groups.sets, invariant.input, invariant.argument));
    }
    for (const low::RepeatIterated& iterated : repeat.iterated) {
      if (iterated.inputs.empty()) return std::unexpected(PlacementError::IteratedStride{});
      ORVIK_CHECK(checked_union(program, groups.sets, iterated.inputs.front(), iterated.argument));
      // The elements are laid out together on this tile in one class.
      const LowShard& first = program.shards[iterated.inputs.front().index()];
      for (LowShardId input : iterated.inputs) {
        if (input.index() >= program.shards.size()) {
          return std::unexpected(PlacementError::InvalidAlias{input.value});
        }
        const LowShard& shard = program.shards[input.index()];
        if (shard.tile != list.tile || class_of(shard) != class_of(first)) {
          return std::unexpected(PlacementError::IncompatibleAlias{});
        }
      }
      groups.iterated.push_back(
          IteratedGroup{list.tile, iterated.inputs, iterated.stride_bytes, iterated.alignment});
    }
    ORVIK_CHECK(collect_repeat_constraints(program, repeat.body, groups));
  }
  return {};
}

void apply(Requirement& requirement, const mid::OperandRequirement& operand) {
  requirement.alignment = std::max(requirement.alignment, operand.alignment);
  requirement.access_tail = std::max(requirement.access_tail, operand.access_tail_bytes);
}

void collect_kernel_requirements(const KernelRun& run, std::vector<Requirement>& requirements) {
  auto at = [&](LowShardId id) -> Requirement& {
    ORVIK_ASSERT(id.index() < requirements.size());
    return requirements[id.index()];
  };
  const KernelRequirements& kernel = run.requirements();
  if (const auto* conversion = kernel.get_if<KernelRequirements::Conversion>()) {
    if (!run.inputs.empty()) {
      for (const low::ShardView& view : run.inputs.front().views) {
        apply(at(view.shard), conversion->input);
      }
    }
    apply(at(run.output.shard), conversion->output);
    return;
  }
  const mid::OperatorRequirements& operator_ =
      std::get<KernelRequirements::Operator>(kernel.variant).requirements;
  for (const mid::MemoryRelation& relation : operator_.memory_relations) {
    const auto& distinct = std::get<mid::MemoryRelation::DistinctElements>(relation.variant);
    for (const mid::MemoryOperand& operand : distinct.operands) {
      if (const auto* input = operand.get_if<mid::MemoryOperand::Input>()) {
        if (input->index >= run.inputs.size()) continue;
        for (const low::ShardView& view : run.inputs[input->index].views) {
          at(view.shard).distinct_element = true;
        }
      } else {
        at(run.output.shard).distinct_element = true;
      }
    }
  }
  const std::size_t paired = std::min(run.inputs.size(), operator_.inputs.size());
  for (std::size_t i = 0; i < paired; ++i) {
    for (const low::ShardView& view : run.inputs[i].views) {
      apply(at(view.shard), operator_.inputs[i]);
    }
  }
  apply(at(run.output.shard), operator_.output);
}

void collect_requirements(const LowProgram& program, const TileWorkList& list,
                          std::vector<Requirement>& requirements) {
  for (const TileWork& entry : list.work) {
    if (const auto* copy_entry = entry.get_if<TileWork::LocalCopy>()) {
      // The copy routines move 64-bit words.
      const low::LocalCopy& copy = local_copy(program, *copy_entry);
      for (LowShardId id : {copy.source, copy.destination}) {
        ORVIK_ASSERT(id.index() < requirements.size());
        requirements[id.index()].alignment = std::max(requirements[id.index()].alignment, 8u);
      }
    } else if (const auto* kernel = entry.get_if<TileWork::Kernel>()) {
      collect_kernel_requirements(kernel_run(program, *kernel), requirements);
    } else if (const auto* repeat = entry.get_if<TileWork::Repeat>()) {
      collect_requirements(program, repeat_run(program, *repeat).body, requirements);
    }
  }
}

// Per exchange phase, the shards its transfers touch on each tile: sources
// and destinations, ordered by tile. Built once, so that a tile's work list
// finds its own shards without walking every transfer of the phase.
class PhaseShards {
 public:
  explicit PhaseShards(const LowProgram& program) : by_phase_(program.exchange_phases.size()) {
    for (std::size_t p = 0; p < program.exchange_phases.size(); ++p) {
      std::vector<std::pair<std::uint16_t, std::size_t>>& entries = by_phase_[p];
      for (const low::LogicalExchange& transfer : program.exchange_phases[p].transfers) {
        entries.emplace_back(shard_of(program, transfer.source.shard).tile,
                             transfer.source.shard.index());
        for (LowShardId destination : transfer.destinations) {
          entries.emplace_back(shard_of(program, destination).tile, destination.index());
        }
      }
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }

  template <class Visit>
  void for_each(low::ExchangePhaseId phase, std::uint16_t tile, Visit&& visit) const {
    ORVIK_ASSERT(phase.index() < by_phase_.size());
    const auto& entries = by_phase_[phase.index()];
    auto it = std::lower_bound(entries.begin(), entries.end(), tile,
                               [](const auto& entry, std::uint16_t t) { return entry.first < t; });
    for (; it != entries.end() && it->first == tile; ++it) visit(it->second);
  }

 private:
  std::vector<std::vector<std::pair<std::uint16_t, std::size_t>>> by_phase_;
};

void touch_item(const LowProgram& program, const PhaseShards& phases, std::uint16_t tile,
                const TileWork& entry, std::uint32_t event, std::vector<Lifetime>& lifetimes) {
  auto touch = [&](LowShardId id) {
    ORVIK_ASSERT(id.index() < lifetimes.size());
    lifetimes[id.index()].touch(event);
  };
  if (const auto* exchange = entry.get_if<TileWork::Exchange>()) {
    phases.for_each(exchange->id, tile, [&](std::size_t shard) { lifetimes[shard].touch(event); });
  } else if (const auto* copy_entry = entry.get_if<TileWork::LocalCopy>()) {
    const low::LocalCopy& copy = local_copy(program, *copy_entry);
    touch(copy.source);
    touch(copy.destination);
  } else if (const auto* kernel = entry.get_if<TileWork::Kernel>()) {
    const KernelRun& run = kernel_run(program, *kernel);
    for (const low::KernelOperand& operand : run.inputs) {
      for (const low::ShardView& view : operand.views) touch(view.shard);
    }
    touch(run.output.shard);
  } else {
    // A whole repeat is one event.
    const RepeatRun& repeat = repeat_run(program, std::get<TileWork::Repeat>(entry.variant));
    for (const low::RepeatCarried& carried : repeat.carried) {
      touch(carried.initial);
      touch(carried.argument);
      touch(carried.yielded);
      touch(carried.result);
    }
    for (const low::RepeatInvariant& invariant : repeat.invariants) {
      touch(invariant.input);
      touch(invariant.argument);
    }
    for (const low::RepeatIterated& iterated : repeat.iterated) {
      for (LowShardId input : iterated.inputs) touch(input);
      touch(iterated.argument);
    }
    for (const TileWork& item : repeat.body.work) {
      touch_item(program, phases, repeat.body.tile, item, event, lifetimes);
    }
  }
}

}  // namespace

void Lifetime::touch(std::uint32_t event) noexcept {
  if (!seen) {
    first = last = event;
    seen = true;
    return;
  }
  first = std::min(first, event);
  last = std::max(last, event);
}

void Lifetime::include(const Lifetime& other) noexcept {
  if (!other.seen) return;
  touch(other.first);
  touch(other.last);
}

std::vector<Lifetime> collect_lifetimes(const LowProgram& program) {
  std::vector<Lifetime> lifetimes(program.shards.size());
  auto touch = [&](LowShardId id, std::uint32_t event) {
    ORVIK_ASSERT(id.index() < lifetimes.size());
    lifetimes[id.index()].touch(event);
  };
  for (const low::LowInput& input : program.inputs) {
    for (LowShardId shard : input.shards) touch(shard, 0);
  }
  const PhaseShards phases(program);
  for (const TileWorkList& list : program.tiles) {
    std::uint32_t event = 1;
    for (const TileWork& entry : list.work) {
      touch_item(program, phases, list.tile, entry, event, lifetimes);
      if (event != std::numeric_limits<std::uint32_t>::max()) ++event;
    }
    for (const low::LowValue& output : program.outputs) {
      if (list.tile < output.shards.size()) touch(output.shards[list.tile], event);
    }
  }
  for (Lifetime& lifetime : lifetimes) {
    if (!lifetime.seen) lifetime.touch(0);
  }
  return lifetimes;
}

std::expected<StorageGroups, PlacementError> storage_groups(const LowProgram& program) {
  const std::size_t count = program.shards.size();
  StorageGroups groups;
  groups.sets = DisjointSets(count);
  for (const LowShard& shard : program.shards) {
    if (const auto* alias = shard.definition.get_if<low::ShardDefinition::Alias>()) {
      ORVIK_CHECK(checked_union(program, groups.sets, shard.id, alias->shard));
    }
  }
  for (const TileWorkList& list : program.tiles) {
    ORVIK_CHECK(collect_repeat_constraints(program, list, groups));
  }

  std::vector<Requirement> requirements(count);
  for (const TileWorkList& list : program.tiles) collect_requirements(program, list, requirements);

  groups.root.resize(count);
  groups.members.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    groups.root[i] = groups.sets.find(i);
    groups.members[groups.root[i]].push_back(i);
  }
  for (const std::vector<std::size_t>& members : groups.members) {
    if (members.empty()) continue;
    const LowShard& first = program.shards[members.front()];
    for (std::size_t member : members) {
      const LowShard& shard = program.shards[member];
      if (shard.tile != first.tile || class_of(shard) != class_of(first)) {
        return std::unexpected(PlacementError::IncompatibleAlias{});
      }
    }
  }

  const std::vector<Lifetime> lifetimes = collect_lifetimes(program);
  groups.requirements.resize(count);
  groups.lifetimes.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    Requirement& combined = groups.requirements[groups.root[i]];
    combined.alignment = std::max(combined.alignment, requirements[i].alignment);
    combined.access_tail = std::max(combined.access_tail, requirements[i].access_tail);
    combined.distinct_element = combined.distinct_element || requirements[i].distinct_element;
    groups.lifetimes[groups.root[i]].include(lifetimes[i]);
  }
  return groups;
}

std::expected<std::uint32_t, PlacementError> group_storage_bytes(const LowProgram& program,
                                                                 const StorageGroups& groups,
                                                                 std::size_t root) {
  std::uint32_t largest = 0;
  for (std::size_t member : groups.members[root]) {
    ORVIK_TRY(bytes, storage::shard_storage_bytes(program.shards[member]));
    largest = std::max(largest, bytes);
  }
  const Requirement& requirement = groups.requirements[root];
  const auto bytes = checked_add_u32(largest, requirement.access_tail);
  if (!bytes) return std::unexpected(PlacementError::Overflow{});
  if (!requirement.distinct_element) return *bytes;
  return align_up(*bytes, memory_element_bytes(class_of(program.shards[groups.members[root][0]])));
}

std::uint32_t group_storage_alignment(const LowProgram& program, const StorageGroups& groups,
                                      std::size_t root) {
  const Requirement& requirement = groups.requirements[root];
  if (!requirement.distinct_element) return requirement.alignment;
  return std::max(requirement.alignment,
                  memory_element_bytes(class_of(program.shards[groups.members[root][0]])));
}

}  // namespace orvik::codegen::place
