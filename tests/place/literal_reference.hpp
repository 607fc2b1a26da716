/*
 * Reference versions of the placement allocator and of the lifetime and requirement walks, written
 * as directly as possible so tests can compare the real code against them. LiteralArena keeps a
 * sorted free list and a list of live allocations: each allocation first frees whatever died
 * before its first event, then takes the best-fitting range. literal_lifetimes numbers each tile's
 * top-level work items from 1 and widens every touched shard's lifetime to that event.
 * literal_requirements takes the maximum alignment and access tail over every kernel and copy that
 * uses a shard, and marks shards that need distinct elements.
 */
#pragma once
// The allocator and the lifetime walk exactly as first written down: the
// arena appends and re-sorts its free list on every change, and lifetimes
// walk every transfer of every phase for every tile that lists it. Far too
// slow for a full card; placement must agree with them exactly.

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "orvik/codegen/place.hpp"

namespace orvik::test {

// Free list kept sorted by base, plus the allocations not yet released; maximum_ starts at the
// first range's base, or 0 with no ranges.
class LiteralArena {
 public:
  explicit LiteralArena(std::vector<codegen::place::FreeRange> ranges)
      : free_(std::move(ranges)), maximum_(free_.empty() ? 0 : free_.front().base) {}

  // Allocations still live at `first` are kept. Among the free ranges, the one leaving the fewest
  // bytes after the aligned end wins, and the lower start breaks ties. The chosen range is split
  // into the gap before the aligned start and the tail after the end. Returns nullopt when no
  // range fits.
  std::optional<std::uint32_t> allocate(std::uint32_t bytes, std::uint32_t alignment,
                                        std::uint32_t first, std::uint32_t last) {
    std::vector<Active> kept;
    for (const Active& a : active_) {
      // Dead strictly before `first`: an allocation whose last event is `first` itself still
      // overlaps this one.
      if (a.last < first) {
        release(a.address, a.address + a.bytes);
      } else {
        kept.push_back(a);
      }
    }
    active_ = kept;
    std::optional<std::size_t> best;
    std::pair<std::uint32_t, std::uint32_t> best_key{};
    for (std::size_t i = 0; i < free_.size(); ++i) {
      // A range whose aligned start cannot be computed, for example one that would pass 32 bits,
      // is skipped rather than failing the call.
      const auto start = codegen::place::align_up(free_[i].base, alignment);
      if (!start) continue;
      const std::uint64_t end = std::uint64_t{*start} + bytes;
      // The end is summed in 64 bits so that a start near the top of the address space cannot wrap
      // and seem to fit.
      if (end > std::numeric_limits<std::uint32_t>::max() || end > free_[i].limit) continue;
      // Example: a 0x100-byte request in [0x1000, 0x2000) at alignment 4 gives key {0xF00,
      // 0x1000}.
      const std::pair<std::uint32_t, std::uint32_t> key{
          free_[i].limit - static_cast<std::uint32_t>(end), *start};
      if (!best || key < best_key) {
        best = i;
        best_key = key;
      }
    }
    if (!best) return std::nullopt;
    const auto range = free_[*best];
    const std::uint32_t start = best_key.second;
    const std::uint32_t end = start + bytes;
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(*best));
    // The split parts are not merged with their neighbours here; only release merges. A zero-byte
    // request can put back a range equal to the one it removed.
    if (range.base < start) free_.push_back({range.base, start});
    if (end < range.limit) free_.push_back({end, range.limit});
    sort_free();
    active_.push_back({last, start, bytes});
    // The high-water mark covers every allocation ever made, including ones already released.
    maximum_ = std::max(maximum_, end);
    return start;
  }

  // Adds [base, limit) and merges ranges that touch exactly. Overlapping ranges are left unmerged.
  // An empty range stays as a separate entry unless a range ends exactly at its base.
  void release(std::uint32_t base, std::uint32_t limit) {
    free_.push_back({base, limit});
    sort_free();
    std::vector<codegen::place::FreeRange> merged;
    for (const auto& range : free_) {
      if (!merged.empty() && merged.back().limit == range.base) {
        merged.back().limit = std::max(merged.back().limit, range.limit);
      } else {
        merged.push_back(range);
      }
    }
    free_ = merged;
  }

  std::uint32_t maximum_cursor() const { return maximum_; }
  const std::vector<codegen::place::FreeRange>& free_ranges() const { return free_; }

 private:
  struct Active {
    std::uint32_t last;
    std::uint32_t address;
    std::uint32_t bytes;
  };
  // A stable sort keeps ranges with equal bases in the order they were inserted. The arena test
  // compares free lists element by element, so this order matters.
  void sort_free() {
    std::stable_sort(free_.begin(), free_.end(),
                     [](const auto& a, const auto& b) { return a.base < b.base; });
  }
  std::vector<codegen::place::FreeRange> free_;
  std::vector<Active> active_;
  std::uint32_t maximum_;
};

namespace literal_detail {
using namespace codegen::low;

// Widens the lifetime of every shard the item uses on `tile` to `event`. Exchange phases appear on
// every tile's list, so only the transfer ends that live on this tile are touched. Copies, kernels
// and repeat bindings are touched whatever their tile.
inline void touch_item(const LowProgram& program, std::uint16_t tile, const TileWorkRef& item,
                       std::uint32_t event, std::vector<codegen::place::Lifetime>& lifetimes) {
  auto touch = [&](LowShardId id) { lifetimes[id.index()].touch(event); };
  if (const auto* exchange = item.get_if<TileWorkRef::Exchange>()) {
    for (const LogicalExchange& transfer :
         program.exchange_phases[exchange->id.index()].transfers) {
      if (program.shards[transfer.source.shard.index()].tile == tile) touch(transfer.source.shard);
      for (LowShardId destination : transfer.destinations) {
        if (program.shards[destination.index()].tile == tile) touch(destination);
      }
    }
  } else if (const auto* copy = item.get_if<TileWorkRef::LocalCopy>()) {
    touch(copy->copy->source);
    touch(copy->copy->destination);
  } else if (const auto* kernel = item.get_if<TileWorkRef::Kernel>()) {
    for (const KernelOperand& operand : kernel->run->inputs) {
      for (const ShardView& view : operand.views) touch(view.shard);
    }
    touch(kernel->run->output.shard);
  } else {
    // Every other alternative has been handled above, so this must be a repeat. std::get would
    // throw on any further kind of work.
    const RepeatRun& repeat = *std::get<TileWorkRef::Repeat>(item.variant).repeat;
    for (const RepeatCarried& c : repeat.carried) {
      touch(c.initial);
      touch(c.argument);
      touch(c.yielded);
      touch(c.result);
    }
    for (const RepeatInvariant& i : repeat.invariants) {
      touch(i.input);
      touch(i.argument);
    }
    for (const RepeatIterated& i : repeat.iterated) {
      for (LowShardId input : i.inputs) touch(input);
      touch(i.argument);
    }
    // The body is walked with the repeat's own event, so the whole repeat counts as one event on
    // its tile.
    for (const TileWorkRef& inner : program.work(repeat.body)) {
      touch_item(program, repeat.body.tile, inner, event, lifetimes);
    }
  }
}
}  // namespace literal_detail

inline std::vector<codegen::place::Lifetime> literal_lifetimes(
    const codegen::low::LowProgram& program) {
  // Program inputs are live from event 0, before any work item.
  std::vector<codegen::place::Lifetime> lifetimes(program.shards.size());
  for (const auto& input : program.inputs) {
    for (auto shard : input.shards) lifetimes[shard.index()].touch(0);
  }
  for (const auto& list : program.tiles) {
    std::uint32_t event = 1;
    for (const auto& item : program.work(list)) {
      literal_detail::touch_item(program, list.tile, item, event, lifetimes);
      // The counter stops at the largest 32-bit value instead of wrapping back to 0.
      if (event != std::numeric_limits<std::uint32_t>::max()) ++event;
    }
    // Each output is indexed by tile. It is touched one event after the tile's last item, so
    // outputs stay live to the end of the list.
    for (const auto& output : program.outputs) {
      if (list.tile < output.shards.size())
        lifetimes[output.shards[list.tile].index()].touch(event);
    }
  }
  for (auto& lifetime : lifetimes) {
    // A shard that no walk reached gets the lifetime {0, 0}.
    if (!lifetime.seen) lifetime.touch(0);
  }
  return lifetimes;
}

namespace literal_detail {
// Alignment and access tail only grow: a shard ends up with the strictest demand of any kernel
// that uses it.
inline void raise(codegen::place::Requirement& r, const codegen::mid::OperandRequirement& o) {
  r.alignment = std::max(r.alignment, o.alignment);
  r.access_tail = std::max(r.access_tail, o.access_tail_bytes);
}

inline void collect_requirements(const LowProgram& program, const TileWorkList& list,
                                 std::vector<codegen::place::Requirement>& requirements) {
  for (const TileWorkRef& item : program.work(list)) {
    if (const auto* copy = item.get_if<TileWorkRef::LocalCopy>()) {
      for (LowShardId id : {copy->copy->source, copy->copy->destination}) {
        // Both ends of a local copy need at least 8-byte alignment. In the lifetime test, staging
        // gets {8, 0} this way, while copy gets alignment 16 because the cast asks for more.
        requirements[id.index()].alignment = std::max(requirements[id.index()].alignment, 8u);
      }
    } else if (const auto* kernel = item.get_if<TileWorkRef::Kernel>()) {
      const KernelRun& run = *kernel->run;
      // A conversion constrains only the views of its first input and its output, and has no
      // memory relations.
      if (const auto* conversion = run.requirements().get_if<KernelRequirements::Conversion>()) {
        if (!run.inputs.empty()) {
          for (const ShardView& view : run.inputs[0].views) {
            raise(requirements[view.shard.index()], conversion->input);
          }
        }
        raise(requirements[run.output.shard.index()], conversion->output);
        continue;
      }
      const auto& op = std::get<KernelRequirements::Operator>(run.requirements().variant);
      for (const auto& relation : op.requirements.memory_relations) {
        // Each memory relation is read as DistinctElements; any other kind would make std::get
        // throw.
        const auto& distinct =
            std::get<codegen::mid::MemoryRelation::DistinctElements>(relation.variant);
        for (const auto& operand : distinct.operands) {
          if (const auto* input = operand.get_if<codegen::mid::MemoryOperand::Input>()) {
            // An input index beyond the run's inputs is ignored. Any operand that is not an input
            // marks the output.
            if (input->index >= run.inputs.size()) continue;
            for (const ShardView& view : run.inputs[input->index].views) {
              requirements[view.shard.index()].distinct_element = true;
            }
          } else {
            requirements[run.output.shard.index()].distinct_element = true;
          }
        }
      }
      // Requirements are paired with inputs by position, up to the shorter of the two lists.
      for (std::size_t i = 0; i < std::min(run.inputs.size(), op.requirements.inputs.size()); ++i) {
        for (const ShardView& view : run.inputs[i].views) {
          raise(requirements[view.shard.index()], op.requirements.inputs[i]);
        }
      }
      raise(requirements[run.output.shard.index()], op.requirements.output);
    } else if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
      // Only the kernels and copies inside a repeat body add requirements. The repeat's bindings
      // and exchange phases add none.
      collect_requirements(program, repeat->repeat->body, requirements);
    }
  }
}
}  // namespace literal_detail

inline std::vector<codegen::place::Requirement> literal_requirements(
    const codegen::low::LowProgram& program) {
  std::vector<codegen::place::Requirement> requirements(program.shards.size());
  for (const auto& list : program.tiles) {
    literal_detail::collect_requirements(program, list, requirements);
  }
  return requirements;
}

}  // namespace orvik::test
