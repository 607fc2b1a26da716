/*
 * Turns the low program into step lists for each tile. create checks the execution tile count,
 * gives each physical exchange phase a code slot inside the exchange window, records each logical
 * phase's sorted source shards, and derives the filler structure. lower_tile then lowers a
 * scheduled tile's work list through lower_work. An execution tile past the scheduled ones gets
 * filler steps that call the inactive row of each phase, in the same order and repeats.
 */
#include "orvik/codegen/tile/lowering.hpp"

#include <algorithm>
#include <limits>

#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::tile {

// Keeps only exchanges: each top-level exchange becomes an entry without a count, and each repeat
// becomes an entry with its count and the exchanges of its body, in order. Kernels and copies are
// dropped.
std::vector<TileProgramLowering::FillerEntry> TileProgramLowering::filler_structure(
    const LowProgram& program, const low::TileWorkList& list) {
  using Entry = FillerEntry;
  std::vector<Entry> entries;
  for (const low::TileWork& work : list.work) {
    if (const auto* exchange = work.get_if<low::TileWork::Exchange>()) {
      entries.push_back(Entry{std::nullopt, {exchange->id}});
    } else if (const auto* repeat = work.get_if<low::TileWork::Repeat>()) {
      const low::RepeatRun& run = program.repeat_runs.at(repeat->id.index());
      Entry entry{run.count, {}};
      for (const low::TileWork& inner : run.body.work) {
        if (const auto* body_exchange = inner.get_if<low::TileWork::Exchange>()) {
          entry.phases.push_back(body_exchange->id);
        }
      }
      // A repeat with no exchange in its body adds no entry, so every kept entry has at least one
      // phase, which filler_steps relies on when it reads front().
      if (!entry.phases.empty()) entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::expected<std::uint32_t, TileLoweringError> align_up(std::uint32_t value,
                                                         std::uint32_t alignment) {
  ORVIK_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0 &&
               "alignment is a power of two");
  // Rounds up by adding alignment - 1 and clearing the low bits: 13 with alignment 4 gives 16 & ~3
  // = 16, and 16 stays 16. A sum past 32 bits is Overflow.
  const auto sum = checked_add_u32(value, alignment - 1);
  if (!sum) return std::unexpected(TileLoweringError::Overflow{});
  return *sum & ~(alignment - 1);
}

std::expected<TileProgramLowering, TileLoweringError> TileProgramLowering::create(
    const LowProgram& program, const Placement& placement,
    std::span<const PhysicalExchangePhase> exchanges, const KernelBuildPlan& kernels,
    std::uint32_t exchange_code_base, std::uint16_t execution_tile_count) {
  if (execution_tile_count < program.tile_count) {
    return std::unexpected(
        TileLoweringError::MissingExecutionTiles{program.tile_count, execution_tile_count});
  }
  TileProgramLowering lowering(program, placement, exchanges, kernels);
  lowering.execution_tile_count_ = execution_tile_count;
  ORVIK_TRY(start, align_up(exchange_code_base, 4));
  std::uint32_t cursor = start;
  // Phases are laid out back to back in the given order, each slot as long as the phase's longest
  // row but at least MINIMUM_PHASE_WORDS words of 4 bytes. With start 12 and a longest row of 20
  // words above the minimum, the next phase starts at 92.
  for (const PhysicalExchangePhase& phase : exchanges) {
    lowering.phase_addresses_.emplace(phase.id, cursor);
    std::size_t longest = MINIMUM_PHASE_WORDS;
    for (const auto& row : phase.rows) longest = std::max(longest, row.size());
    const auto words = checked_u32(longest);
    const auto bytes = words ? checked_mul_u32(*words, 4) : std::nullopt;
    const auto end = bytes ? checked_add_u32(cursor, *bytes) : std::nullopt;
    if (!end) return std::unexpected(TileLoweringError::Overflow{});
    cursor = *end;
  }
  // cursor is one past the last slot byte, so the window is checked once, after every slot is
  // placed.
  if (cursor > EXCHANGE_CODE_LIMIT) {
    return std::unexpected(
        TileLoweringError::ExchangeCodeWindow{exchange_code_base, cursor, EXCHANGE_CODE_LIMIT});
  }
  // phases_ keeps pointers into the caller's exchanges, which must outlive the lowering.
  for (const PhysicalExchangePhase& phase : exchanges) lowering.phases_.emplace(phase.id, &phase);
  lowering.exchange_code_start_ = start;
  lowering.exchange_code_end_ = cursor;

  // phase_sources_ is indexed by position in program.exchange_phases, and each list is sorted and
  // deduplicated so lower_exchange can binary-search it.
  lowering.phase_sources_.reserve(program.exchange_phases.size());
  for (const low::ExchangePhase& phase : program.exchange_phases) {
    std::vector<low::LowShardId> sources;
    sources.reserve(phase.transfers.size());
    for (const low::LogicalExchange& transfer : phase.transfers) {
      sources.push_back(transfer.source.shard);
    }
    std::ranges::sort(sources);
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    lowering.phase_sources_.push_back(std::move(sources));
  }

  // Every tile's list holds every phase, so any scheduled tile's list shows
  // the order and repeat structure of the phases; without scheduled tiles,
  // the physical phases in order.
  if (program.tile_count > 0) {
    lowering.filler_ = filler_structure(program, program.tiles.front());
  } else {
    for (const PhysicalExchangePhase& phase : exchanges) {
      lowering.filler_.push_back(FillerEntry{std::nullopt, {phase.id}});
    }
  }
  return lowering;
}

std::expected<TileProgram, TileLoweringError> TileProgramLowering::lower_tile(
    std::uint16_t tile) const {
  if (tile >= execution_tile_count_) {
    // Reports the tile count this tile would need, tile + 1, held at 65535.
    const auto scheduled = static_cast<std::uint16_t>(std::min<std::uint32_t>(
        std::uint32_t{tile} + 1, std::numeric_limits<std::uint16_t>::max()));
    return std::unexpected(
        TileLoweringError::MissingExecutionTiles{scheduled, execution_tile_count_});
  }
  // Tiles at or past program.tile_count but below the execution count have no work of their own
  // and get filler.
  if (tile < program_->tile_count) {
    ORVIK_TRY(steps, lower_work(program_->tiles.at(tile), nullptr));
    return TileProgram{tile, std::move(steps)};
  }
  ORVIK_TRY(steps, filler_steps());
  return TileProgram{tile, std::move(steps)};
}

std::expected<std::uint32_t, TileLoweringError> TileProgramLowering::phase_address(
    ExchangePhaseId id) const {
  const auto found = phase_addresses_.find(id);
  if (found == phase_addresses_.end()) return std::unexpected(TileLoweringError::UnknownExchange{});
  return found->second;
}

std::expected<std::vector<TileStep>, TileLoweringError> TileProgramLowering::filler_steps() const {
  const std::vector<std::uint32_t> inactive = exchange::inactive_exchange_row();
  const auto inactive_step = [&](ExchangePhaseId id) -> std::expected<TileStep, TileLoweringError> {
    if (!phases_.contains(id)) return std::unexpected(TileLoweringError::UnknownExchange{});
    ORVIK_TRY(address, phase_address(id));
    return TileStep(ExchangeStep{address, inactive, {}});
  };
  std::vector<TileStep> steps;
  for (const FillerEntry& entry : filler_) {
    // An entry without a count stands for one top-level phase.
    if (!entry.repeat_count) {
      ORVIK_TRY(step, inactive_step(entry.phases.front()));
      steps.push_back(std::move(step));
      continue;
    }
    RepeatStep repeat;
    repeat.count = *entry.repeat_count;
    for (const ExchangePhaseId id : entry.phases) {
      ORVIK_TRY(step, inactive_step(id));
      repeat.body.push_back(std::move(step));
    }
    steps.emplace_back(std::move(repeat));
  }
  return steps;
}

}  // namespace orvik::codegen::tile
