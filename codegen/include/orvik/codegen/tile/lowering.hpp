#pragma once
// Tile program lowering: every tile's work list becomes its TileProgram with
// every address resolved. Exchange phases become calls to the tile's row in
// a shared exchange-code window, kernel runs materialized compute steps,
// local copies copy-routine calls and repeats RepeatSteps whose iterated
// inputs are reached through repeat pointers. Tiles beyond the program's
// (filler tiles) take part in every phase with inactive rows. Defined in
// lowering.cpp, with the work lists in lowering_work.cpp.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "orvik/codegen/exchange/lowering.hpp"
#include "orvik/codegen/kernel/build_plan.hpp"
#include "orvik/codegen/kernel/materialize.hpp"
#include "orvik/codegen/low/program.hpp"
#include "orvik/codegen/place/placement.hpp"
#include "orvik/codegen/program/tile_program.hpp"
#include "orvik/codegen/tile/error.hpp"

namespace orvik::codegen::tile {

using exchange::PhysicalExchangePhase;
using kernel::KernelBuildPlan;
using low::ExchangePhaseId;
using low::LowProgram;
using place::Placement;

// The exchange-code window ends at or below this address.
inline constexpr std::uint32_t EXCHANGE_CODE_LIMIT = 0x50000;
// Every phase takes at least this many words of the window.
inline constexpr std::uint32_t MINIMUM_PHASE_WORDS = 9;

// (value + alignment - 1) rounded down to a multiple of `alignment`, a power
// of two; nothing if the sum leaves 32 bits.
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> align_up(std::uint32_t value,
                                                                       std::uint32_t alignment);

// Built once, then asked for one tile at a time, in any order, from one
// thread; it borrows its inputs for its lifetime. The programs it returns refer to the rows of
// `exchanges`, which must outlive them.
class TileProgramLowering {
 public:
  // Places the rows of all phases one after another from
  // align_up(exchange_code_base, 4), each phase taking the longest of its
  // rows and at least MINIMUM_PHASE_WORDS words, at the same address on
  // every tile.
  [[nodiscard]] static std::expected<TileProgramLowering, TileLoweringError> create(
      const LowProgram& program, const Placement& placement,
      std::span<const PhysicalExchangePhase> exchanges, const KernelBuildPlan& kernels,
      std::uint32_t exchange_code_base, std::uint16_t execution_tile_count);

  // The program of `tile`: its work list resolved, or for a filler tile an
  // inactive exchange step per phase, inside repeats as the work lists have
  // them so that every tile runs the same phases in the same order.
  [[nodiscard]] std::expected<TileProgram, TileLoweringError> lower_tile(std::uint16_t tile) const;

  // The first byte after the last phase slot.
  [[nodiscard]] std::uint32_t exchange_code_end() const noexcept { return exchange_code_end_; }
  // Where the window starts: the base rounded up to a word.
  [[nodiscard]] std::uint32_t exchange_code_start() const noexcept { return exchange_code_start_; }
  [[nodiscard]] const std::map<ExchangePhaseId, std::uint32_t>& phase_addresses() const noexcept {
    return phase_addresses_;
  }
  [[nodiscard]] std::uint16_t execution_tile_count() const noexcept {
    return execution_tile_count_;
  }

 private:
  // A phase a filler tile calls, at top level or inside a repeat of `count`.
  struct FillerEntry {
    std::optional<std::uint32_t> repeat_count;
    std::vector<ExchangePhaseId> phases;
  };
  // The repeat whose body is being lowered: its pointers and the shards
  // reached through them.
  struct RepeatScope {
    std::map<low::LowShardId, TileAddress> overrides;
    std::vector<RepeatPointer> pointers;
  };

  TileProgramLowering(const LowProgram& program, const Placement& placement,
                      std::span<const PhysicalExchangePhase> exchanges,
                      const KernelBuildPlan& kernels)
      : program_(&program),
        placement_(&placement),
        exchanges_(exchanges),
        kernels_(&kernels),
        operand_addresses_(program.shards, placement.shard_addresses) {}

  // The phases of `list` as a filler tile runs them: top-level phases one by
  // one, and the phases of every repeat body under the repeat's count.
  [[nodiscard]] static std::vector<FillerEntry> filler_structure(const LowProgram& program,
                                                                 const low::TileWorkList& list);
  [[nodiscard]] std::expected<std::vector<TileStep>, TileLoweringError> lower_work(
      const low::TileWorkList& list, const RepeatScope* repeat) const;
  [[nodiscard]] std::expected<ExchangeStep, TileLoweringError> lower_exchange(
      ExchangePhaseId id, std::uint16_t tile, const RepeatScope* repeat) const;
  [[nodiscard]] std::expected<ComputeStep, TileLoweringError> lower_local_copy(
      const low::LocalCopy& copy, std::uint16_t tile, const RepeatScope* repeat) const;
  [[nodiscard]] std::expected<RepeatStep, TileLoweringError> lower_repeat(
      const low::RepeatRun& repeat) const;
  [[nodiscard]] std::expected<std::vector<TileStep>, TileLoweringError> filler_steps() const;
  [[nodiscard]] std::expected<std::uint32_t, TileLoweringError> phase_address(
      ExchangePhaseId id) const;

  const LowProgram* program_;
  const Placement* placement_;
  std::span<const PhysicalExchangePhase> exchanges_;
  const KernelBuildPlan* kernels_;
  // The byte offset of every operand view materialized so far: many runs
  // share their views. A cache only; it changes no result.
  mutable kernel::OperandAddresses operand_addresses_;
  std::map<ExchangePhaseId, const PhysicalExchangePhase*> phases_;
  std::map<ExchangePhaseId, std::uint32_t> phase_addresses_;
  // Per logical phase, the shards its transfers send from, sorted.
  std::vector<std::vector<low::LowShardId>> phase_sources_;
  std::vector<FillerEntry> filler_;
  std::uint32_t exchange_code_start_ = 0;
  std::uint32_t exchange_code_end_ = 0;
  std::uint16_t execution_tile_count_ = 0;
};

}  // namespace orvik::codegen::tile
