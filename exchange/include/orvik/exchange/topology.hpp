#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "orvik/exchange/error.hpp"

namespace orvik::exchange {

// The map from logical tile numbers to physical tile ids of one card.
struct Topology {
  // Physical tile id, indexed by logical tile id.
  std::vector<std::uint16_t> logical_to_physical;

  // The 1472 tiles of the C600 card.
  [[nodiscard]] static Topology c600();

  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  friend bool operator==(const Topology&, const Topology&) = default;
};

}  // namespace orvik::exchange
