#pragma once
// Merges the plan rows one tile takes part in during an exchange phase into
// the tile's single exchange row.

#include <cstdint>
#include <expected>
#include <vector>

#include "orvik/exchange/encoding.hpp"
#include "orvik/exchange/error.hpp"
#include "orvik/exchange/plan.hpp"

namespace orvik::exchange {

class PlanProgramBuilder {
 public:
  PlanProgramBuilder() = default;

  // The tile's row so far, starting with EXCHANGE_ROW_ENTRY.
  [[nodiscard]] const std::vector<std::uint32_t>& words() const noexcept { return words_; }
  // The total advance of `words`: the cycle at which the tile's last event
  // ends.
  [[nodiscard]] std::uint32_t event_cycles() const noexcept { return event_cycles_; }

  // Lays an executable plan row, which starts at cycle 0 of the phase, over
  // the tile's timeline: the row's leading delays are shortened by the time
  // already used, so every event keeps the cycle its plan gave it. Refused
  // when an event other than a plain delay would fall into used time, or
  // when the row ends before the tile is free. A refused row leaves the
  // builder unchanged.
  [[nodiscard]] std::expected<void, ExchangeError> append_scheduled_row(const PlanRow& row);

  // The finished row: padded with plain delays so that it runs exactly
  // `horizon` cycles, then EXCHANGE_ROW_RETURN. Paddings longer than one
  // delay word holds are split over as many words as they need.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish(
      std::uint32_t horizon) &&;

  friend bool operator==(const PlanProgramBuilder&, const PlanProgramBuilder&) = default;

 private:
  std::vector<std::uint32_t> words_{EXCHANGE_ROW_ENTRY};
  std::uint32_t event_cycles_ = 0;
};

}  // namespace orvik::exchange
