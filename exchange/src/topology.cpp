/*
 * Builds the C600 table in which entry i holds c600_logical_to_physical(i), and looks up entries
 * with a range check that returns a Tile error instead of reading past the table.
 */
#include "orvik/exchange/topology.hpp"

#include "orvik/exchange/timing.hpp"

namespace orvik::exchange {

Topology Topology::c600() {
  Topology topology;
  topology.logical_to_physical.reserve(C600_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < C600_TILE_COUNT; ++logical) {
    topology.logical_to_physical.push_back(c600_logical_to_physical(logical));
  }
  return topology;
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    return std::unexpected(ExchangeError{ExchangeError::Tile{logical}});
  }
  return logical_to_physical[logical];
}

}  // namespace orvik::exchange
