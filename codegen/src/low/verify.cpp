/*
 * Checks a finished LowProgram for structural consistency and returns the first violation found. A
 * fresh Verifier is built for each call of verify, and its constructor sizes the reference
 * counters and records, for each staging shard, which exchange phases fill it. run checks shards,
 * phases and the tile lists' order, then walks every tile's work list. The walk counts references,
 * checks each read against the phases already seen in that list and collects each list's phase
 * sequence. It enters a repeat body the first time the repeat is met. check_regions compares the
 * collected sequences across tiles, and last every kernel run, local copy and repeat run must be
 * referenced exactly once, so walk must run before these checks.
 */
#include "orvik/codegen/low/verify.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::low {

namespace {

using Violation = LowProgramViolation;

class Verifier {
 public:
  explicit Verifier(const LowProgram& program) : program_(program) {
    kernel_refs_.resize(program.kernel_runs.size());
    copy_refs_.resize(program.local_copies.size());
    repeat_refs_.resize(program.repeat_runs.size());
    // Every destination of every transfer gets the phase's id, so a shard filled by several phases
    // maps to all of them.
    for (const ExchangePhase& phase : program.exchange_phases) {
      for (const LogicalExchange& transfer : phase.transfers) {
        for (LowShardId destination : transfer.destinations) fillers_[destination].insert(phase.id);
      }
    }
  }

  std::expected<void, Violation> run() {
    ORVIK_CHECK(check_shards());
    ORVIK_CHECK(check_phases());
    // The reported tile is the first index where one side runs out: 3 lists for a tile_count of 4
    // reports tile 3.
    if (program_.tiles.size() != program_.tile_count)
      return std::unexpected(Violation::WorkListTile{static_cast<std::uint16_t>(
          std::min<std::size_t>(program_.tiles.size(), program_.tile_count))});
    for (std::size_t t = 0; t < program_.tiles.size(); ++t) {
      // tiles[t] must be tile t's list; check_regions later indexes the top-level sequences by
      // this position.
      if (program_.tiles[t].tile != t)
        return std::unexpected(Violation::WorkListTile{static_cast<std::uint16_t>(t)});
    }
    std::map<ExchangePhaseId, std::vector<ExchangePhaseId>> top_sequence;
    // Top-level walks append one sequence per list in tile order, empty or not, so
    // top_sequences_[t] belongs to tile t.
    for (const TileWorkList& list : program_.tiles) ORVIK_CHECK(walk(list, true));
    ORVIK_CHECK(check_regions());
    // A count of 0 is an unreferenced run and 2 or more a run listed in several places.
    for (std::size_t i = 0; i < kernel_refs_.size(); ++i) {
      if (kernel_refs_[i] != 1)
        return std::unexpected(Violation::KernelRunReferences{
            KernelRunId{static_cast<std::uint32_t>(i)}, kernel_refs_[i]});
    }
    for (std::size_t i = 0; i < copy_refs_.size(); ++i) {
      if (copy_refs_[i] != 1)
        return std::unexpected(Violation::LocalCopyReferences{
            LocalCopyId{static_cast<std::uint32_t>(i)}, copy_refs_[i]});
    }
    // A repeat referenced twice fails here even though walk entered its body only once.
    for (std::size_t i = 0; i < repeat_refs_.size(); ++i) {
      if (repeat_refs_[i] != 1)
        return std::unexpected(Violation::RepeatRunReferences{
            RepeatRunId{static_cast<std::uint32_t>(i)}, repeat_refs_[i]});
    }
    return {};
  }

 private:
  const LowShard* shard(LowShardId id) const {
    // Out-of-range ids give nullptr so callers report a violation instead of indexing past the
    // shards.
    return id.index() < program_.shards.size() ? &program_.shards[id.index()] : nullptr;
  }

  std::expected<void, Violation> check_shards() const {
    // Value-defined shards grouped by value, each group in shard-id order.
    std::map<MidValueId, std::vector<const LowShard*>> canonical;
    for (std::size_t i = 0; i < program_.shards.size(); ++i) {
      const LowShard& s = program_.shards[i];
      if (s.id.index() != i) return std::unexpected(Violation::ShardId{s.id});
      if (const auto* value = s.definition.get_if<ShardDefinition::Value>())
        canonical[value->value].push_back(&s);
    }
    for (const auto& [value, shards] : canonical) {
      // The group's size must equal the tile count declared by its first shard's tiling, and
      // shards[t] must be on tile t: a value tiled over 4 needs four shards on tiles 0, 1, 2, 3 in
      // id order. A wrong size fails at t = 0 and names the first shard.
      const std::size_t declared = shards.front()->tensor_type.format.layout.tiling.tile_count;
      for (std::size_t t = 0; t < shards.size(); ++t) {
        if (shards[t]->tile != t || shards.size() != declared)
          return std::unexpected(Violation::CanonicalShards{value, shards[t]->id});
      }
    }
    return {};
  }

  std::expected<void, Violation> check_phases() const {
    for (const ExchangePhase& phase : program_.exchange_phases) {
      for (std::size_t i = 1; i < phase.transfers.size(); ++i) {
        // Sources must strictly increase within a phase, so two transfers from the same source
        // view are rejected too.
        if (!(phase.transfers[i - 1].source < phase.transfers[i].source))
          return std::unexpected(Violation::TransferOrder{phase.id});
      }
      for (const LogicalExchange& transfer : phase.transfers) {
        const LowShard* source = shard(transfer.source.shard);
        if (source == nullptr)
          return std::unexpected(
              Violation::InvalidView{transfer.source.shard, StorageError::WrongShard{}});
        if (auto valid = storage::validate_view(*source, transfer.source); !valid)
          return std::unexpected(Violation::InvalidView{source->id, valid.error()});
        for (LowShardId id : transfer.destinations) {
          const LowShard* destination = shard(id);
          // A destination must be a staging shard on a different tile from the source, with the
          // same rank and the same physical extent on each axis.
          bool fits = destination != nullptr &&
                      destination->definition.is<ShardDefinition::ExchangeStaging>() &&
                      destination->tile != source->tile &&
                      destination->extents.size() == transfer.source.extents.size();
          // Stops at the first axis whose extents differ, since fits gates the loop.
          for (std::size_t a = 0; fits && a < destination->extents.size(); ++a)
            fits = destination->extents[a].physical_extent() ==
                   transfer.source.extents[a].physical_extent();
          if (!fits) return std::unexpected(Violation::ExchangeDestination{phase.id, id});
        }
      }
    }
    return {};
  }

  // A view read on `tile`: it exists, fits its shard, lies on the tile and,
  // on an exchange staging shard, was filled by an earlier phase of the list.
  std::expected<void, Violation> check_read(const ShardView& view, std::uint16_t tile,
                                            KernelRunId run,
                                            const std::set<ExchangePhaseId>& seen) const {
    const LowShard* s = shard(view.shard);
    if (s == nullptr)
      return std::unexpected(Violation::InvalidView{view.shard, StorageError::WrongShard{}});
    if (auto valid = storage::validate_view(*s, view); !valid)
      return std::unexpected(Violation::InvalidView{s->id, valid.error()});
    // ForeignView names the kernel run whose operand lies on another tile.
    if (s->tile != tile) return std::unexpected(Violation::ForeignView{run, s->id, tile});
    ORVIK_CHECK(check_filled(*s, tile, seen));
    return {};
  }

  std::expected<void, Violation> check_filled(const LowShard& s, std::uint16_t tile,
                                              const std::set<ExchangePhaseId>& seen) const {
    // Only staging shards need filling; every other shard passes.
    if (!s.definition.is<ShardDefinition::ExchangeStaging>()) return {};
    auto filled = fillers_.find(s.id);
    if (filled != fillers_.end()) {
      // One filling phase already seen in this list is enough.
      for (ExchangePhaseId phase : filled->second)
        if (seen.contains(phase)) return {};
    }
    return std::unexpected(Violation::UnfilledStaging{tile, s.id});
  }

  std::expected<void, Violation> walk(const TileWorkList& list, bool top_level) {
    // seen and sequence are per list: a repeat body starts with an empty set, so phases listed
    // outside the body do not count as filling staging shards read inside it.
    std::set<ExchangePhaseId> seen;
    std::vector<ExchangePhaseId> sequence;
    for (const TileWork& entry : list.work) {
      if (const auto* exchange = entry.get_if<TileWork::Exchange>()) {
        if (exchange->id.index() >= program_.exchange_phases.size())
          return std::unexpected(Violation::DanglingEntry{list.tile});
        // Phase ids must strictly increase along a list, which rejects a phase listed twice and
        // also makes each recorded sequence sorted.
        if (!sequence.empty() && !(sequence.back() < exchange->id))
          return std::unexpected(Violation::PhaseReference{exchange->id, list.tile});
        sequence.push_back(exchange->id);
        seen.insert(exchange->id);
      } else if (const auto* kernel = entry.get_if<TileWork::Kernel>()) {
        if (kernel->id.index() >= program_.kernel_runs.size())
          return std::unexpected(Violation::DanglingEntry{list.tile});
        ++kernel_refs_[kernel->id.index()];
        const KernelRun& run = program_.kernel_runs[kernel->id.index()];
        for (std::size_t k = 0; k < run.inputs.size(); ++k) {
          // Each input operand must have exactly one view; the count found is reported otherwise.
          if (run.inputs[k].views.size() != 1)
            return std::unexpected(
                Violation::OperandViews{kernel->id, k, run.inputs[k].views.size()});
          ORVIK_CHECK(check_read(run.inputs[k].views.front(), list.tile, kernel->id, seen));
        }
        // The output goes through the same checks as inputs, so an output on a staging shard must
        // also have been filled earlier in the list.
        ORVIK_CHECK(check_read(run.output, list.tile, kernel->id, seen));
      } else if (const auto* copy = entry.get_if<TileWork::LocalCopy>()) {
        if (copy->id.index() >= program_.local_copies.size())
          return std::unexpected(Violation::DanglingEntry{list.tile});
        ++copy_refs_[copy->id.index()];
        ORVIK_CHECK(check_copy(copy->id, list.tile, seen));
      } else {
        const auto& repeat = std::get<TileWork::Repeat>(entry.variant);
        if (repeat.id.index() >= program_.repeat_runs.size())
          return std::unexpected(Violation::DanglingEntry{list.tile});
        const TileWorkList& body = program_.repeat_runs[repeat.id.index()].body;
        // A body must belong to the tile of the list that references it.
        if (body.tile != list.tile) return std::unexpected(Violation::WorkListTile{list.tile});
        // Only the first reference checks and walks the body, so its kernels and copies are
        // counted once; further references only raise the count that run rejects.
        if (++repeat_refs_[repeat.id.index()] == 1) {
          ORVIK_CHECK(check_repeat(repeat.id));
          ORVIK_CHECK(walk(body, false));
        }
      }
    }
    // Top-level lists always record a sequence so there is one per tile; bodies record only
    // sequences with phases.
    if (top_level) {
      top_sequences_.push_back(std::move(sequence));
    } else if (!sequence.empty()) {
      body_sequences_.push_back({list.tile, std::move(sequence)});
    }
    return {};
  }

  // The run's shards lie on its tile, its carried shards share the initial
  // shard's memory, and its sequences have elements at an aligned stride.
  std::expected<void, Violation> check_repeat(RepeatRunId id) const {
    const RepeatRun& run = program_.repeat_runs[id.index()];
    const auto on_tile = [&](LowShardId s) {
      const LowShard* found = shard(s);
      return found != nullptr && found->tile == run.body.tile;
    };
    const auto aliases = [&](LowShardId s, LowShardId target) {
      // Indexes shards directly; it is called only after on_tile has accepted both ids.
      const auto* alias = program_.shards[s.index()].definition.get_if<ShardDefinition::Alias>();
      return alias != nullptr && alias->shard == target;
    };
    const auto refused = [&](LowShardId s) {
      return std::unexpected(Violation::RepeatBinding{id, s});
    };
    for (const RepeatCarried& carried : run.carried) {
      for (LowShardId s : {carried.initial, carried.argument, carried.yielded, carried.result})
        if (!on_tile(s)) return refused(s);
      if (!aliases(carried.argument, carried.initial)) return refused(carried.argument);
      // The yielded shard may be the argument itself or an alias of it.
      if (carried.yielded != carried.argument && !aliases(carried.yielded, carried.argument))
        return refused(carried.yielded);
      if (!aliases(carried.result, carried.initial)) return refused(carried.result);
    }
    for (const RepeatInvariant& invariant : run.invariants) {
      for (LowShardId s : {invariant.input, invariant.argument})
        if (!on_tile(s)) return refused(s);
    }
    for (const RepeatIterated& iterated : run.iterated) {
      if (!on_tile(iterated.argument)) return refused(iterated.argument);
      for (LowShardId s : iterated.inputs)
        if (!on_tile(s)) return refused(s);
      // Alignment 0 is tested before the modulo so it is never a divisor; for example a 48-byte
      // stride passes with alignment 16 and a 40-byte one fails.
      if (iterated.inputs.empty() || iterated.alignment == 0 ||
          iterated.stride_bytes % iterated.alignment != 0)
        return refused(iterated.argument);
    }
    return {};
  }

  std::expected<void, Violation> check_copy(LocalCopyId id, std::uint16_t tile,
                                            const std::set<ExchangePhaseId>& seen) const {
    const LocalCopy& copy = program_.local_copies[id.index()];
    // Both ends must lie on the tile and offset plus bytes must fit the shard's storage, summed in
    // 64 bits so it cannot wrap: offset 96 with 64 bytes on a 128-byte shard fails.
    for (auto [shard_id, offset] : {std::pair{copy.source, copy.source_offset},
                                    std::pair{copy.destination, copy.destination_offset}}) {
      const LowShard* s = shard(shard_id);
      if (s == nullptr || s->tile != tile) return std::unexpected(Violation::LocalCopyBounds{id});
      auto bytes = storage::shard_storage_bytes(*s);
      if (!bytes || std::uint64_t{offset} + copy.bytes > *bytes)
        return std::unexpected(Violation::LocalCopyBounds{id});
    }
    // Only the source must have been filled; its index is in range because the loop above accepted
    // it.
    ORVIK_CHECK(check_filled(program_.shards[copy.source.index()], tile, seen));
    return {};
  }

  // Top-level phases appear in every top-level list; the phases of a repeat
  // body appear in the same order in every body that lists any of them.
  std::expected<void, Violation> check_regions() const {
    std::vector<std::size_t> lists_per_phase(program_.exchange_phases.size(), 0);
    std::set<ExchangePhaseId> top;
    for (const auto& sequence : top_sequences_) top.insert(sequence.begin(), sequence.end());
    // binary_search relies on the sorted sequences walk recorded; a list lacking a top-level phase
    // is reported with its list index as the tile.
    for (std::size_t t = 0; t < top_sequences_.size(); ++t) {
      if (top_sequences_[t].size() != top.size()) {
        for (ExchangePhaseId phase : top) {
          if (!std::binary_search(top_sequences_[t].begin(), top_sequences_[t].end(), phase))
            return std::unexpected(Violation::PhaseReference{phase, static_cast<std::uint16_t>(t)});
        }
      }
    }
    // Marks phases referenced; UnreferencedPhase is checked at the end.
    for (ExchangePhaseId phase : top) lists_per_phase[phase.index()] = 1;
    std::map<ExchangePhaseId, const std::vector<ExchangePhaseId>*> body_region;
    for (const auto& [tile, sequence] : body_sequences_) {
      for (ExchangePhaseId phase : sequence) {
        // A phase may not be listed both at top level and inside a body.
        if (top.contains(phase)) return std::unexpected(Violation::PhaseReference{phase, tile});
        // Every body listing a phase must have the same whole sequence as the first body that
        // listed it.
        auto [it, inserted] = body_region.try_emplace(phase, &sequence);
        if (!inserted && *it->second != sequence)
          return std::unexpected(Violation::PhaseReference{phase, tile});
        lists_per_phase[phase.index()] = 1;
      }
    }
    // A body's phases are its region's: each tile's run lists them once.
    std::map<ExchangePhaseId, std::vector<std::uint16_t>> body_tiles;
    for (const auto& [tile, sequence] : body_sequences_)
      for (ExchangePhaseId phase : sequence) body_tiles[phase].push_back(tile);
    for (auto& [phase, tiles] : body_tiles) {
      std::sort(tiles.begin(), tiles.end());
      // The sorted tiles must be exactly 0 to tile_count - 1: with a tile_count of 3, {0, 1, 2, 2}
      // passes this loop and is caught by the size check, which reports tile 2.
      for (std::uint16_t t = 0; t < program_.tile_count; ++t) {
        if (t >= tiles.size() || tiles[t] != t)
          return std::unexpected(Violation::PhaseReference{phase, t});
      }
      if (tiles.size() != program_.tile_count)
        return std::unexpected(Violation::PhaseReference{phase, tiles.back()});
    }
    // Every phase must appear in some list, whether top level or in a body.
    for (std::size_t p = 0; p < lists_per_phase.size(); ++p) {
      if (lists_per_phase[p] == 0)
        return std::unexpected(
            Violation::UnreferencedPhase{ExchangePhaseId{static_cast<std::uint32_t>(p)}});
    }
    return {};
  }

  const LowProgram& program_;
  // Staging shard to the phases whose transfers write it, built once by the constructor.
  std::map<LowShardId, std::set<ExchangePhaseId>> fillers_;
  // Per-run reference counts, indexed by id and raised by walk.
  std::vector<std::size_t> kernel_refs_;
  std::vector<std::size_t> copy_refs_;
  std::vector<std::size_t> repeat_refs_;
  // One sorted phase sequence per top-level list, in tile order.
  std::vector<std::vector<ExchangePhaseId>> top_sequences_;
  // Tile and phase sequence of each walked body that lists phases.
  std::vector<std::pair<std::uint16_t, std::vector<ExchangePhaseId>>> body_sequences_;
};

}  // namespace

std::expected<void, LowProgramViolation> verify(const LowProgram& program) {
  // A new Verifier per call, since run mutates its counters and sequences.
  return Verifier(program).run();
}

}  // namespace orvik::codegen::low
