// Work lists of scheduled tiles: exchange, copy, kernel and repeat entries.

#include <algorithm>
#include <limits>

#include "orvik/codegen/kernel/materialize.hpp"
#include "orvik/codegen/tile/copy_call.hpp"
#include "orvik/codegen/tile/lowering.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::tile {
namespace {

// One end of a copy: the address the step passes, and a value that is a
// multiple of 8 or 4 exactly when every address it takes is.
struct CopyEnd {
  TileAddress address;
  // For example, a pointer starting at 64 with stride 24 gives 64 | 24 = 88, a multiple of 8, so
  // every address 64 + 24k is 8-aligned. With stride 20 the witness is 84, only a multiple of 4.
  std::uint32_t alignment_witness = 0;
};

}  // namespace

// Lowers each entry in order. repeat is null at top level. Inside a repeat body it is the
// enclosing scope, whose overrides redirect kernel operands and copy ends and make exchanges that
// send a pointed shard fail.
std::expected<std::vector<TileStep>, TileLoweringError> TileProgramLowering::lower_work(
    const low::TileWorkList& list, const RepeatScope* repeat) const {
  static const std::map<low::LowShardId, TileAddress> NO_OVERRIDES;
  std::vector<TileStep> steps;
  steps.reserve(list.work.size());
  for (const low::TileWorkRef& work : program_->work(list)) {
    if (const auto* exchange = work.get_if<low::TileWorkRef::Exchange>()) {
      ORVIK_TRY(step, lower_exchange(exchange->id, list.tile, repeat));
      steps.emplace_back(std::move(step));
    } else if (const auto* copy = work.get_if<low::TileWorkRef::LocalCopy>()) {
      ORVIK_TRY(step, lower_local_copy(*copy->copy, list.tile, repeat));
      steps.emplace_back(std::move(step));
    } else if (const auto* kernel = work.get_if<low::TileWorkRef::Kernel>()) {
      auto step = kernel::materialize_kernel_run(*kernel->run, operand_addresses_, *kernels_,
                                                 repeat ? repeat->overrides : NO_OVERRIDES);
      if (!step) return std::unexpected(std::move(step).error());
      steps.emplace_back(std::move(*step));
    } else {
      // Any other entry is lowered as a repeat.
      const auto& run = work.get_if<low::TileWorkRef::Repeat>()->repeat;
      // Only one level of repeat is lowered: a repeat met inside a repeat body fails with
      // NestedRepeat.
      if (repeat) return std::unexpected(TileLoweringError::NestedRepeat{});
      ORVIK_TRY(step, lower_repeat(*run));
      steps.emplace_back(std::move(step));
    }
  }
  return steps;
}

std::expected<ExchangeStep, TileLoweringError> TileProgramLowering::lower_exchange(
    ExchangePhaseId id, std::uint16_t tile, const RepeatScope* repeat) const {
  const auto phase = phases_.find(id);
  if (phase == phases_.end()) return std::unexpected(TileLoweringError::UnknownExchange{});
  // A row sends from one fixed address, so it cannot follow a pointer that
  // moves every iteration.
  if (repeat && id.index() < phase_sources_.size()) {
    const auto& sources = phase_sources_[id.index()];
    for (const auto& [shard, address] : repeat->overrides) {
      // Sources are sorted, so each overridden shard is found by binary search.
      if (std::ranges::binary_search(sources, shard)) {
        return std::unexpected(TileLoweringError::IteratedExchange{});
      }
    }
  }
  ORVIK_TRY(address, phase_address(id));
  const auto& rows = phase->second->rows;
  // A tile with no row in the physical phase fails with MissingExchangeRow.
  if (tile >= rows.size()) return std::unexpected(TileLoweringError::MissingExchangeRow{tile});
  return ExchangeStep{address, ExchangeRow::borrow(rows[tile]), {}};
}

std::expected<ComputeStep, TileLoweringError> TileProgramLowering::lower_local_copy(
    const low::LocalCopy& copy, std::uint16_t tile, const RepeatScope* repeat) const {
  // Every failure of this copy reports this one error, carrying the copy's full description.
  const TileLoweringError invalid = TileLoweringError::InvalidLocalCopy{
      tile, copy.source, copy.source_offset, copy.destination, copy.destination_offset, copy.bytes};
  // Inside a repeat a shard reached through a pointer moves every
  // iteration: the copy follows the pointer, as kernel runs do.
  const auto end_of = [&](low::LowShardId shard,
                          std::uint32_t offset) -> std::expected<CopyEnd, TileLoweringError> {
    if (repeat) {
      const auto pointed = repeat->overrides.find(shard);
      if (pointed != repeat->overrides.end()) {
        const auto* pointer = pointed->second.get_if<TileAddress::RepeatPointer>();
        // A pointer index outside the scope's pointers falls through to the shard's placed
        // address.
        if (pointer != nullptr && pointer->index < repeat->pointers.size()) {
          const RepeatPointer& moving = repeat->pointers[pointer->index];
          const auto pointer_offset = checked_add_u32(pointer->offset, offset);
          const auto first = pointer_offset
                                 ? checked_add_u32(moving.initial_address, *pointer_offset)
                                 : std::nullopt;
          if (!first) return std::unexpected(invalid);
          // The step keeps the pointer with the copy offset folded in. first, the address in the
          // first iteration, only builds the alignment witness.
          return CopyEnd{TileAddress::RepeatPointer{pointer->index, *pointer_offset},
                         *first | moving.stride_bytes};
        }
      }
    }
    const auto placed = placement_->shard_addresses.find(shard);
    if (placed == placement_->shard_addresses.end()) return std::unexpected(invalid);
    const auto address = checked_add_u32(placed->second, offset);
    if (!address) return std::unexpected(invalid);
    // For a fixed address the witness is the address itself.
    return CopyEnd{TileAddress::Absolute{*address}, *address};
  };
  ORVIK_TRY(source, end_of(copy.source, copy.source_offset));
  ORVIK_TRY(destination, end_of(copy.destination, copy.destination_offset));
  // A byte count or alignment that no copy routine covers makes the copy invalid.
  auto call =
      aligned_copy_call(copy.bytes, source.alignment_witness, destination.alignment_witness);
  if (!call) return std::unexpected(invalid);
  // The routine writes the destination and reads the single source, with the arguments chosen by
  // the copy call.
  return ComputeStep{std::string(call->symbol),
                     destination.address,
                     {source.address},
                     std::move(call->arguments),
                     {}};
}

std::expected<RepeatStep, TileLoweringError> TileProgramLowering::lower_repeat(
    const low::RepeatRun& repeat) const {
  // Input i becomes pointer i. It starts at the placed address of the input's first shard, steps
  // by its stride, and replaces the argument shard throughout the body.
  RepeatScope scope;
  for (std::size_t i = 0; i < repeat.iterated.size(); ++i) {
    const low::RepeatIterated& input = repeat.iterated[i];
    if (input.inputs.empty()) return std::unexpected(TileLoweringError::InvalidRepeat{});
    const auto placed = placement_->shard_addresses.find(input.inputs.front());
    if (placed == placement_->shard_addresses.end()) {
      return std::unexpected(TileLoweringError::InvalidRepeat{});
    }
    // Pointer indices are 16-bit, so a 65537th input is Overflow.
    if (i > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(TileLoweringError::Overflow{});
    }
    // A repeated argument is overwritten with the later pointer, while the earlier pointer stays
    // in the list.
    scope.overrides.insert_or_assign(input.argument,
                                     TileAddress::RepeatPointer{static_cast<std::uint16_t>(i), 0});
    scope.pointers.push_back(RepeatPointer{placed->second, input.stride_bytes});
  }
  // The body is lowered with the finished scope, then the pointers move into the step.
  ORVIK_TRY(body, lower_work(repeat.body, &scope));
  return RepeatStep{repeat.count, std::move(scope.pointers), std::move(body), {}};
}

}  // namespace orvik::codegen::tile
