#pragma once
// The card's tile topology and the point-to-point and multicast exchange
// plans built on it. Defined in topology.cpp and, for the plans,
// topology_plans.cpp.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "orvik/exchange/error.hpp"
#include "orvik/exchange/plan.hpp"

namespace orvik::exchange {

// The map from logical tile numbers to physical tile ids of one card, and
// the plans built on it.
struct Topology {
  // Physical tile id, indexed by logical tile id.
  std::vector<std::uint16_t> logical_to_physical;

  // The 1472 tiles of the C600 card.
  [[nodiscard]] static Topology c600();

  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  // Moves `count` words from one tile to another, the first word reaching
  // the receiver's multiplexer at cycle 112. Allocates nothing.
  [[nodiscard]] std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                                  std::uint16_t receiver_logical,
                                                                  std::uint32_t count) const;

  // Moves `count` words from one tile to several, starting `schedule_offset`
  // cycles after the earliest start the receivers allow.
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> multicast(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
      std::uint32_t count, std::uint32_t schedule_offset) const;

  friend bool operator==(const Topology&, const Topology&) = default;
};

}  // namespace orvik::exchange
