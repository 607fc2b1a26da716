#pragma once
// Helpers of the exchange lowering tests: hand-built phases over a few
// tiles, placed by the placement pass, and the decoded events of a lowered
// phase.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvik/codegen/exchange.hpp"
#include "orvik/codegen/place.hpp"
#include "orvik/exchange.hpp"
#include "place/program_builder.hpp"

namespace orvik::test {

namespace cx = codegen::exchange;
namespace ox = ::orvik::exchange;

inline ShardDefinition value_definition() { return ShardDefinition::Value{MidValueId{0}}; }
inline ShardDefinition staging_definition() { return ShardDefinition::ExchangeStaging{}; }

// An F32 vector of `elements` elements on `tile`.
inline LowShardId vector_shard(ProgramBuilder& b, std::uint16_t tile, std::uint32_t elements,
                               ShardDefinition definition) {
  return b.shard(tile, {elements}, mid::Precision::F32{}, mid::ElementOrder::RowMajor{},
                 mid::MemoryClass::Ipu21Standard, std::move(definition));
}

// Places the program and checks the placement's rules.
inline codegen::place::Placement placed(const LowProgram& program) {
  auto placement = codegen::place::place(program);
  EXPECT_TRUE(placement.has_value()) << placement.error();
  if (!placement) return {};
  auto verified = codegen::place::verify(program, *placement);
  EXPECT_TRUE(verified.has_value()) << verified.error();
  return std::move(*placement);
}

// Lowers every phase, and checks each lowered phase's rows and what they
// deliver.
inline std::vector<cx::PhysicalExchangePhase> lowered(const LowProgram& program,
                                                      const codegen::place::Placement& placement) {
  const auto topology = ox::Topology::c600();
  auto phases = cx::lower_exchanges(program, placement, topology);
  EXPECT_TRUE(phases.has_value()) << phases.error();
  if (!phases) return {};
  auto verified = cx::verify_exchanges(program, placement, *phases, topology);
  EXPECT_TRUE(verified.has_value()) << verified.error();
  return std::move(*phases);
}

// The decoded rows of a phase (already checked).
inline std::vector<ox::TileEvents> events_of(const cx::PhysicalExchangePhase& phase) {
  auto events = ox::check_phase_rows(phase.rows, ox::Topology::c600(), phase.event_cycles);
  EXPECT_TRUE(events.has_value()) << events.error();
  return events ? std::move(*events) : std::vector<ox::TileEvents>{};
}

// The cycles at which a tile issues its sends (continued sends excluded).
inline std::vector<std::uint32_t> send_cycles(const ox::TileEvents& tile) {
  std::vector<std::uint32_t> cycles;
  for (const auto& event : tile.events)
    if (const auto* send = event.get_if<ox::RowEvent::Send>()) cycles.push_back(send->cycle);
  return cycles;
}

inline std::uint16_t physical(std::uint16_t logical) {
  return ox::c600_logical_to_physical(logical);
}

}  // namespace orvik::test
