/*
 * Analyses a low program before placement chooses addresses. It merges shards that must share
 * storage into disjoint sets and records the element inputs of iterated repeats. It then walks
 * every tile's work list to learn when each shard is used and what alignment, access tail and
 * element separation kernels and copies demand of it. storage_groups runs these in order (aliases,
 * repeat constraints, then one ProgramWalk) and folds each shard's requirement and lifetime into
 * its group's root. The size and alignment helpers read those folded results, so they need groups
 * built by storage_groups from the same program.
 */
#include "analysis.hpp"

#include <algorithm>
#include <limits>
#include <map>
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

// Each accessor asserts the id is in range before indexing.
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
  // Both ids are range-checked before any shard is read, so a bad id is reported as InvalidAlias
  // with its raw value.
  for (LowShardId id : {left, right}) {
    if (id.index() >= program.shards.size()) {
      return std::unexpected(PlacementError::InvalidAlias{id.value});
    }
  }
  // Storage is only ever shared between shards of one tile.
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
    // Only repeat entries add constraints; all other work is skipped.
    if (!repeat_entry) continue;
    const RepeatRun& repeat = repeat_run(program, *repeat_entry);
    for (const low::RepeatCarried& carried : repeat.carried) {
      // All four carried shards join initial's set, so the initial value, the body's argument,
      // what it yields and the final result share one storage.
      ORVIK_CHECK(checked_union(program, groups.sets, carried.initial, carried.argument));
      ORVIK_CHECK(checked_union(program, groups.sets, carried.initial, carried.yielded));
      ORVIK_CHECK(checked_union(program, groups.sets, carried.initial, carried.result));
    }
    for (const low::RepeatInvariant& invariant : repeat.invariants) {
      ORVIK_CHECK(checked_union(program, groups.sets, invariant.input, invariant.argument));
    }
    for (const low::RepeatIterated& iterated : repeat.iterated) {
      // The argument is joined to the first element, so an iterated input needs at least one.
      if (iterated.inputs.empty()) return std::unexpected(PlacementError::IteratedStride{});
      ORVIK_CHECK(checked_union(program, groups.sets, iterated.inputs.front(), iterated.argument));
      // The elements are laid out together on this tile in one class.
      const LowShard& first = program.shards[iterated.inputs.front().index()];
      // The front was range-checked by checked_union; every element is checked here and must sit
      // on this list's tile in the first element's memory class.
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
    // Recursing into the body collects constraints from repeats nested at any depth.
    ORVIK_CHECK(collect_repeat_constraints(program, repeat.body, groups));
  }
  return {};
}

// Per exchange phase, the shards its transfers touch on each tile: sources
// and destinations, ordered by tile. Built once, so that a tile's work list
// finds its own shards without walking every transfer of the phase.
class PhaseShards {
 public:
  // Each transfer adds a (tile, shard index) pair for its source and each destination, so a shard
  // in several transfers appears several times; the stable sort groups pairs by tile and keeps
  // transfer order within a tile.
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

// Demands combine by the strictest: the largest alignment, the largest access tail, and distinct
// elements if either asks.
void raise(Requirement& requirement, const Requirement& demand) {
  requirement.alignment = std::max(requirement.alignment, demand.alignment);
  requirement.access_tail = std::max(requirement.access_tail, demand.access_tail);
  requirement.distinct_element = requirement.distinct_element || demand.distinct_element;
}

// An operand requirement alone never asks for distinct elements; that comes only from memory
// relations.
Requirement demand_of(const mid::OperandRequirement& operand) {
  return Requirement{operand.alignment, operand.access_tail_bytes, false};
}

// What the kernel of one metadata instance demands of each operand's shards:
// it depends only on the requirements record, so it is worked out once per
// instance rather than per run.
struct OperandDemands {
  // By input operand index; operands beyond the list demand nothing.
  std::vector<Requirement> inputs;
  Requirement output;
};

// Conversions have one input and one output; any other requirements must hold an Operator, since
// std::get throws otherwise.
OperandDemands operand_demands(const KernelRequirements& requirements) {
  OperandDemands demands;
  if (const auto* conversion = requirements.get_if<KernelRequirements::Conversion>()) {
    demands.inputs.push_back(demand_of(conversion->input));
    demands.output = demand_of(conversion->output);
    return demands;
  }
  const mid::OperatorRequirements& operator_ =
      std::get<KernelRequirements::Operator>(requirements.variant).requirements;
  for (const mid::OperandRequirement& input : operator_.inputs) {
    demands.inputs.push_back(demand_of(input));
  }
  demands.output = demand_of(operator_.output);
  // Each memory relation is read as a DistinctElements relation.
  for (const mid::MemoryRelation& relation : operator_.memory_relations) {
    const auto& distinct = std::get<mid::MemoryRelation::DistinctElements>(relation.variant);
    for (const mid::MemoryOperand& operand : distinct.operands) {
      if (const auto* input = operand.get_if<mid::MemoryOperand::Input>()) {
        // An input index past the listed inputs grows the list with default-constructed entries so
        // the mark is kept; index 3 with two listed inputs makes four entries.
        if (input->index >= demands.inputs.size()) demands.inputs.resize(input->index + 1);
        demands.inputs[input->index].distinct_element = true;
      } else {
        demands.output.distinct_element = true;
      }
    }
  }
  return demands;
}

// One walk over every tile's work list, repeat bodies included: the events
// at which each shard is used and, when asked, what kernels and copies
// demand of each shard.
class ProgramWalk {
 public:
  // requirements may be null, in which case only lifetimes are gathered; otherwise it needs one
  // entry per shard, since demand indexes it by shard.
  ProgramWalk(const LowProgram& program, std::vector<Requirement>* requirements,
              bool persistent_inputs = false)
      : program_(program),
        persistent_inputs_(persistent_inputs),
        phases_(program),
        requirements_(requirements),
        lifetimes_(program.shards.size()) {}

  // Program inputs live from event 0. Events are numbered per tile, item n being event n from 1,
  // and the counter stops at the maximum rather than wrapping. Outputs on a tile are touched one
  // event after its last item; with persistent inputs, so are the tile's inputs.
  std::vector<Lifetime> run() {
    for (const low::LowInput& input : program_.inputs) {
      for (LowShardId shard : input.shards) touch(shard, 0);
    }
    for (const TileWorkList& list : program_.tiles) {
      std::uint32_t event = 1;
      for (const TileWork& entry : list.work) {
        visit(list.tile, entry, event);
        if (event != std::numeric_limits<std::uint32_t>::max()) ++event;
      }
      for (const low::LowValue& output : program_.outputs) {
        // Output shards are indexed by tile, so an output with fewer shards than the tile number
        // has none here.
        if (list.tile < output.shards.size()) touch(output.shards[list.tile], event);
      }
      if (persistent_inputs_) {
        for (const low::LowInput& input : program_.inputs) {
          for (LowShardId shard : input.shards) {
            if (program_.shards[shard.index()].tile == list.tile) touch(shard, event);
          }
        }
      }
    }
    // Shards no work uses still get a lifetime at event 0 alone, so every lifetime returned is
    // seen.
    for (Lifetime& lifetime : lifetimes_) {
      if (!lifetime.seen) lifetime.touch(0);
    }
    return std::move(lifetimes_);
  }

 private:
  void touch(LowShardId id, std::uint32_t event) {
    ORVIK_ASSERT(id.index() < lifetimes_.size());
    lifetimes_[id.index()].touch(event);
  }

  void demand(LowShardId id, const Requirement& demand) {
    if (requirements_) raise((*requirements_)[id.index()], demand);
  }

  // Demands are cached per metadata address: the last key skips the map lookup for consecutive
  // runs of one operation, and the map works each instance out once. The cached pointer stays
  // valid because std::map does not move nodes on insertion.
  const OperandDemands& demands_of(const KernelRun& run) {
    // Runs of one operation usually follow each other.
    const low::KernelRunMetadata* key = &run.metadata();
    if (key != last_key_) {
      last_key_ = key;
      auto [it, inserted] = demands_.try_emplace(key);
      if (inserted) it->second = operand_demands(run.requirements());
      last_demands_ = &it->second;
    }
    return *last_demands_;
  }

  // Every shard an item uses is touched at `event`; a whole repeat is one
  // event.
  void visit(std::uint16_t tile, const TileWork& entry, std::uint32_t event) {
    // An exchange touches only the shards of this tile that the phase's transfers use.
    if (const auto* exchange = entry.get_if<TileWork::Exchange>()) {
      phases_.for_each(exchange->id, tile,
                       [&](std::size_t shard) { lifetimes_[shard].touch(event); });
    } else if (const auto* copy_entry = entry.get_if<TileWork::LocalCopy>()) {
      const low::LocalCopy& copy = local_copy(program_, *copy_entry);
      touch(copy.source, event);
      touch(copy.destination, event);
      // The copy routines move 64-bit words.
      demand(copy.source, Requirement{8, 0, false});
      demand(copy.destination, Requirement{8, 0, false});
    } else if (const auto* kernel = entry.get_if<TileWork::Kernel>()) {
      const KernelRun& run = kernel_run(program_, *kernel);
      for (const low::KernelOperand& operand : run.inputs) {
        for (const low::ShardView& view : operand.views) touch(view.shard, event);
      }
      touch(run.output.shard, event);
      if (requirements_) {
        const OperandDemands& demands = demands_of(run);
        // Only indices present in both the run's inputs and the demand list are raised; extras on
        // either side demand nothing.
        const std::size_t count = std::min(run.inputs.size(), demands.inputs.size());
        for (std::size_t i = 0; i < count; ++i) {
          for (const low::ShardView& view : run.inputs[i].views)
            demand(view.shard, demands.inputs[i]);
        }
        demand(run.output.shard, demands.output);
      }
    } else {
      // Any item that is not an exchange, copy or kernel is taken to be a repeat.
      const RepeatRun& repeat = repeat_run(program_, std::get<TileWork::Repeat>(entry.variant));
      for (const low::RepeatCarried& carried : repeat.carried) {
        for (LowShardId id : {carried.initial, carried.argument, carried.yielded, carried.result}) {
          touch(id, event);
        }
      }
      for (const low::RepeatInvariant& invariant : repeat.invariants) {
        touch(invariant.input, event);
        touch(invariant.argument, event);
      }
      for (const low::RepeatIterated& iterated : repeat.iterated) {
        for (LowShardId input : iterated.inputs) touch(input, event);
        touch(iterated.argument, event);
      }
      // Body items reuse the repeat's event, so every shard the repeat and its body use is live at
      // that same event.
      for (const TileWork& item : repeat.body.work) visit(repeat.body.tile, item, event);
    }
  }

  const LowProgram& program_;
  bool persistent_inputs_ = false;
  const PhaseShards phases_;
  std::vector<Requirement>* requirements_;
  std::vector<Lifetime> lifetimes_;
  std::map<const low::KernelRunMetadata*, OperandDemands> demands_;
  // Both start null, so the first kernel run always consults the map.
  const low::KernelRunMetadata* last_key_ = nullptr;
  const OperandDemands* last_demands_ = nullptr;
};

}  // namespace

// The first touch sets both ends and later ones only widen the range, so order does not matter;
// touching 5, 2, then 7 gives first 2 and last 7.
void Lifetime::touch(std::uint32_t event) noexcept {
  if (!seen) {
    first = last = event;
    seen = true;
    return;
  }
  first = std::min(first, event);
  last = std::max(last, event);
}

// Touching the other's two ends covers its whole range; an unseen lifetime adds nothing.
void Lifetime::include(const Lifetime& other) noexcept {
  if (!other.seen) return;
  touch(other.first);
  touch(other.last);
}

std::vector<Lifetime> collect_lifetimes(const LowProgram& program) {
  // Walks without persistent inputs and without gathering requirements.
  return ProgramWalk(program, nullptr).run();
}

std::vector<Requirement> collect_requirements(const LowProgram& program) {
  std::vector<Requirement> requirements(program.shards.size());
  (void)ProgramWalk(program, &requirements).run();
  return requirements;
}

std::expected<StorageGroups, PlacementError> storage_groups(const LowProgram& program,
                                                            bool persistent_inputs) {
  const std::size_t count = program.shards.size();
  StorageGroups groups;
  // Every shard starts in a set of its own.
  groups.sets = DisjointSets(count);
  for (const LowShard& shard : program.shards) {
    if (const auto* alias = shard.definition.get_if<low::ShardDefinition::Alias>()) {
      // An alias shard joins the shard it names, on the same tile only.
      ORVIK_CHECK(checked_union(program, groups.sets, shard.id, alias->shard));
    }
  }
  for (const TileWorkList& list : program.tiles) {
    ORVIK_CHECK(collect_repeat_constraints(program, list, groups));
  }

  std::vector<Requirement> requirements(count);
  const std::vector<Lifetime> lifetimes =
      ProgramWalk(program, &requirements, persistent_inputs).run();

  // Roots are read after all unions, so they are final, and members come out ascending because
  // shards are visited in index order.
  groups.root.resize(count);
  groups.members.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    groups.root[i] = groups.sets.find(i);
    groups.members[groups.root[i]].push_back(i);
  }
  // checked_union tests only the tile, so this is where a group mixing memory classes is rejected.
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

  groups.requirements.resize(count);
  groups.lifetimes.resize(count);
  // Each member folds its requirement and lifetime into its root's entry; entries of non-root
  // indices stay default.
  for (std::size_t i = 0; i < count; ++i) {
    raise(groups.requirements[groups.root[i]], requirements[i]);
    groups.lifetimes[groups.root[i]].include(lifetimes[i]);
  }
  return groups;
}

// root must be a group root. The bytes are the largest member's storage plus the access tail,
// failing with Overflow past 32 bits; with distinct elements, they round up to whole elements of
// the first member's class. A 30-byte member, 4-byte tail and 8-byte elements give 34, rounded to
// 40.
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

// root must be a group root; with distinct elements, the alignment is at least one memory element
// of the group's class.
std::uint32_t group_storage_alignment(const LowProgram& program, const StorageGroups& groups,
                                      std::size_t root) {
  const Requirement& requirement = groups.requirements[root];
  if (!requirement.distinct_element) return requirement.alignment;
  return std::max(requirement.alignment,
                  memory_element_bytes(class_of(program.shards[groups.members[root][0]])));
}

}  // namespace orvik::codegen::place
