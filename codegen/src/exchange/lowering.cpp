// Lowering logical exchange phases to one timed exchange row per tile.

#include "orvik/codegen/exchange/lowering.hpp"

#include <algorithm>
#include <utility>

#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/exchange/encoding.hpp"
#include "orvik/exchange/plan.hpp"
#include "orvik/exchange/row_builder.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::exchange {
namespace {

using ::orvik::exchange::MAX_TRANSFER_WORDS;
using ::orvik::exchange::MulticastPlan;
using ::orvik::exchange::PlanProgramBuilder;
using ::orvik::exchange::PlanRow;

using Error = ExchangeLoweringError;

constexpr std::uint32_t MAX_CHUNK_BYTES = MAX_TRANSFER_WORDS * 4;

[[nodiscard]] std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
[[nodiscard]] std::unexpected<Error> overflow() { return fail(Error::Overflow{}); }

// A shard on a tile the program does not have: no physical tile can take
// part for it.
[[nodiscard]] Error tile_outside(std::uint16_t tile) {
  return ExchangeError{ExchangeError::Tile{tile}};
}

// A destination shard of one transfer.
struct Destination {
  std::uint16_t tile;
  std::uint32_t address;
  std::uint32_t bytes;
};

// The state of the phase being lowered, kept from one phase to the next.
// Builders and availability are indexed by tile: a full-card phase touches
// every tile, so a direct index beats any search. A tile's builder is
// cleared by copying an empty one over it, which keeps the storage its row
// grew: the rows of a tile then grow their storage once for the whole
// program instead of word by word in every phase.
struct PhaseState {
  explicit PhaseState(std::uint16_t tile_count)
      : builders(tile_count), active(tile_count), availability(tile_count) {}

  // Ready for the next phase: no tile active, every tile free at cycle 0.
  void start_phase() {
    std::fill(active.begin(), active.end(), false);
    std::fill(availability.begin(), availability.end(), 0);
    horizon = 0;
  }

  // The finished row of an active tile; clears its builder.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, Error> finish(std::uint16_t tile) {
    static const PlanProgramBuilder EMPTY;
    PlanProgramBuilder finished = builders[tile];
    builders[tile] = EMPTY;
    ORVIK_TRY(row, std::move(finished).finish(horizon));
    return row;
  }

  // Empty for a tile that is not active.
  std::vector<PlanProgramBuilder> builders;
  std::vector<bool> active;
  // Per tile, the cycle at which its last chunk ends.
  std::vector<std::uint32_t> availability;
  std::uint32_t horizon = 0;
};

// Merges a plan row into the tile's row; returns the cycle at which the
// plan row ends. A merged row keeps its events at the cycles its plan gave
// them and ends no earlier than the tile's earlier events, so the tile's
// events now end where the plan row's do.
[[nodiscard]] std::expected<std::uint32_t, Error> append_row(PhaseState& state, std::uint16_t tile,
                                                             const PlanRow& row) {
  ORVIK_ASSERT(tile < state.builders.size());
  PlanProgramBuilder& builder = state.builders[tile];
  ORVIK_CHECK(builder.append_scheduled_row(row));
  state.active[tile] = true;
  return builder.event_cycles();
}

// The plan of one chunk, before its addresses are patched: point-to-point
// when a single receiver can take it at cycle 0, otherwise a multicast
// delayed by the schedule offset.
[[nodiscard]] std::expected<MulticastPlan, Error> chunk_plan(const Topology& topology,
                                                             const ScheduledTransfer& transfer,
                                                             std::vector<std::uint16_t>& tiles) {
  tiles.clear();
  for (const auto& destination : transfer.destinations) tiles.push_back(destination.tile);
  if (tiles.size() == 1 && transfer.schedule_offset == 0) {
    ORVIK_TRY(plan, topology.point_to_point(transfer.source, tiles[0], transfer.words));
    ORVIK_TRY(sender_physical, topology.physical(transfer.source));
    ORVIK_TRY(receiver, ::orvik::exchange::finalize_point_receiver(plan.receiver, sender_physical));
    return MulticastPlan{plan.sender, {receiver}};
  }
  ORVIK_TRY(plan, topology.multicast(transfer.source, tiles, transfer.words, 0));
  ORVIK_CHECK(::orvik::exchange::offset_plan(plan.sender, transfer.schedule_offset));
  for (auto& row : plan.receivers) {
    ORVIK_CHECK(::orvik::exchange::offset_plan(row, transfer.schedule_offset));
  }
  return plan;
}

// Builds and merges one chunk's plan; returns the cycle at which it ends.
[[nodiscard]] std::expected<std::uint32_t, Error> append_transfer(
    const Topology& topology, const ScheduledTransfer& transfer, PhaseState& state,
    std::vector<std::uint16_t>& tiles) {
  if (transfer.words == 0) return fail(Error::UnalignedPayload{});
  ORVIK_TRY(plan, chunk_plan(topology, transfer, tiles));
  ORVIK_ASSERT(plan.receivers.size() == transfer.destinations.size());
  ORVIK_CHECK(::orvik::exchange::patch_sender_address(plan.sender, transfer.source_address));
  for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
    ORVIK_CHECK(::orvik::exchange::patch_receiver_address(plan.receivers[i],
                                                          transfer.destinations[i].address));
  }
  ORVIK_TRY(end, append_row(state, transfer.source, plan.sender));
  for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
    ORVIK_TRY(cycles, append_row(state, transfer.destinations[i].tile, plan.receivers[i]));
    end = std::max(end, cycles);
  }
  state.horizon = std::max(state.horizon, end);
  return end;
}

[[nodiscard]] std::expected<std::vector<Destination>, Error> destinations_of(
    const LowProgram& program, const Placement& placement, const low::LogicalExchange& transfer) {
  std::vector<Destination> destinations;
  destinations.reserve(transfer.destinations.size());
  for (const auto id : transfer.destinations) {
    ORVIK_ASSERT(id.index() < program.shards.size());
    const low::LowShard& shard = program.shards[id.index()];
    if (!shard.definition.is<low::ShardDefinition::ExchangeStaging>()) {
      return fail(Error::InvalidDestination{});
    }
    const std::uint32_t* address = placement.shard_addresses.address(id);
    if (!address) return fail(Error::UnplacedShard{});
    if (shard.tile >= program.tile_count) return fail(tile_outside(shard.tile));
    ORVIK_TRY(bytes, storage::shard_storage_bytes(shard));
    destinations.push_back({shard.tile, *address, bytes});
  }
  return destinations;
}

[[nodiscard]] std::expected<void, Error> lower_transfer(
    const LowProgram& program, const Placement& placement, const Topology& topology,
    const low::LogicalExchange& transfer, PhaseState& state, std::vector<std::uint16_t>& tiles) {
  ORVIK_ASSERT(transfer.source.shard.index() < program.shards.size());
  const low::LowShard& source = program.shards[transfer.source.shard.index()];
  const std::uint32_t* base = placement.shard_addresses.address(source.id);
  if (!base) return fail(Error::UnplacedShard{});
  const std::uint32_t source_base = *base;
  if (source.tile >= program.tile_count) return fail(tile_outside(source.tile));

  ORVIK_TRY(destinations, destinations_of(program, placement, transfer));
  if (destinations.empty()) return fail(Error::SizeMismatch{});
  const std::uint32_t expected = destinations.front().bytes;
  for (const auto& destination : destinations) {
    if (destination.bytes != expected) return fail(Error::SizeMismatch{});
  }

  ORVIK_TRY(spans, storage::view_byte_spans(source, transfer.source));
  ScheduledTransfer chunk;
  chunk.source = source.tile;
  chunk.destinations.reserve(destinations.size());
  std::uint32_t packed_offset = 0;
  for (const auto& span : spans) {
    if (span.bytes == 0 || span.bytes % 4 != 0 || span.offset % 4 != 0) {
      return fail(Error::UnalignedPayload{});
    }
    std::uint32_t chunk_offset = 0;
    while (chunk_offset < span.bytes) {
      const std::uint32_t chunk_bytes = std::min(span.bytes - chunk_offset, MAX_CHUNK_BYTES);
      const auto span_start = checked_add_u32(source_base, span.offset);
      if (!span_start) return overflow();
      const auto source_address = checked_add_u32(*span_start, chunk_offset);
      if (!source_address) return overflow();
      const auto packed = checked_add_u32(packed_offset, chunk_offset);
      if (!packed) return overflow();
      chunk.destinations.clear();
      std::uint32_t start = state.availability[source.tile];
      for (const auto& destination : destinations) {
        const auto address = checked_add_u32(destination.address, *packed);
        if (!address) return overflow();
        chunk.destinations.push_back({destination.tile, *address});
        start = std::max(start, state.availability[destination.tile]);
      }
      // A chunk starts one cycle after the latest end of any earlier chunk
      // it shares a tile with.
      if (start != 0) {
        const auto next = checked_add_u32(start, 1);
        if (!next) return overflow();
        start = *next;
      }
      chunk.source_address = *source_address;
      chunk.words = chunk_bytes / 4;
      chunk.schedule_offset = start;
      ORVIK_TRY(end, append_transfer(topology, chunk, state, tiles));
      state.availability[source.tile] = end;
      for (const auto& destination : destinations) state.availability[destination.tile] = end;
      chunk_offset += chunk_bytes;
    }
    const auto packed = checked_add_u32(packed_offset, span.bytes);
    if (!packed) return overflow();
    packed_offset = *packed;
  }
  if (packed_offset != expected) return fail(Error::SizeMismatch{});
  return {};
}

[[nodiscard]] std::expected<PhysicalExchangePhase, Error> lower_phase(
    const LowProgram& program, const Placement& placement, const Topology& topology,
    const low::ExchangePhase& phase, PhaseState& state, std::vector<std::uint16_t>& tiles) {
  state.start_phase();
  for (const auto& transfer : phase.transfers) {
    ORVIK_CHECK(lower_transfer(program, placement, topology, transfer, state, tiles));
  }
  PhysicalExchangePhase physical{phase.id, {}, state.horizon};
  physical.rows.reserve(program.tile_count);
  for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
    if (!state.active[tile]) {
      physical.rows.push_back(inactive_exchange_row());
      continue;
    }
    ORVIK_TRY(row, state.finish(tile));
    physical.rows.push_back(std::move(row));
  }
  return physical;
}

}  // namespace

std::vector<std::uint32_t> inactive_exchange_row() {
  return {::orvik::exchange::SANS_INACTIVE_INSTRUCTION,
          0x41800001,
          ::orvik::exchange::EXCHANGE_ROW_RETURN,
          0,
          0,
          0,
          0,
          0,
          0};
}

std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchanges(
    const LowProgram& program, const Placement& placement, const Topology& topology) {
  std::vector<PhysicalExchangePhase> phases;
  phases.reserve(program.exchange_phases.size());
  // The destination tiles of one chunk, reused across chunks.
  std::vector<std::uint16_t> tiles;
  PhaseState state(program.tile_count);
  for (const auto& phase : program.exchange_phases) {
    ORVIK_TRY(physical, lower_phase(program, placement, topology, phase, state, tiles));
    phases.push_back(std::move(physical));
  }
  return phases;
}

}  // namespace orvik::codegen::exchange
