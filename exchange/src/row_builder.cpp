/*
 * Builds one tile's exchange row from several plan rows that each start at cycle 0 of the phase.
 * append_scheduled_row trims the new row's leading plain delays by the cycles the tile has already
 * used, checks the new total for overflow, and only then appends the surviving words and updates
 * event_cycles_. finish pads the row to the phase horizon, closes it with the return word and
 * resets the builder, so appends must come before finish, which needs an rvalue builder.
 */
#include "orvik/exchange/row_builder.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "orvik/exchange/timing.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::exchange {
namespace {

[[nodiscard]] std::unexpected<ExchangeError> schedule_error(std::string_view message) {
  return std::unexpected(ExchangeError{ExchangeError::Schedule{message}});
}

}  // namespace

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const PlanRow& row) {
  if (row[0] != EXCHANGE_ROW_ENTRY) return schedule_error("exchange row entry");
  const auto return_word = std::find(row.begin() + 1, row.end(), EXCHANGE_ROW_RETURN);
  if (return_word == row.end()) return schedule_error("exchange row return");

  // The words between entry and return, edited in place of the row.
  std::array<std::uint32_t, PLAN_ROW_WORDS> body{};
  // Counts only the words strictly between entry and return.
  const auto body_size = static_cast<std::size_t>(return_word - (row.begin() + 1));
  std::copy(row.begin() + 1, return_word, body.begin());
  // Leading delays that fall entirely into time the tile already used.
  std::array<bool, PLAN_ROW_WORDS> consumed{};

  // The first row is taken as it stands, since no time is used yet.
  if (event_cycles_ != 0) {
    std::uint32_t remaining = event_cycles_;
    for (std::size_t i = 0; i < body_size; ++i) {
      const std::uint32_t advance = instruction_advance(body[i]);
      // Words with no advance are kept and neither use up nor overlap time.
      if (advance == 0) continue;
      if (remaining >= advance) {
        if (instruction_family(body[i]) != InstructionFamily::PlainDelay) {
          return schedule_error("overlapping tile exchange roles");
        }
        remaining -= advance;
        consumed[i] = true;
        continue;
      }
      // Example: 100 cycles used and a row opening with delays of 60 and 70: the first is dropped
      // (40 left) and the second shortened to 30, so the next event still starts at cycle 130.
      auto shortened = set_instruction_advance(body[i], advance - remaining);
      if (!shortened) return std::unexpected(shortened.error());
      remaining = 0;
      break;
    }
    // The row ran out of timed words before it reached the cycle the tile is free.
    if (remaining != 0) return schedule_error("overlapping tile exchange roles");
  }

  // The new total is checked before anything is written, so an overflow
  // leaves the builder unchanged as well.
  std::uint32_t total = event_cycles_;
  for (std::size_t i = 0; i < body_size; ++i) {
    if (consumed[i]) continue;
    const auto next = checked_add_u32(total, instruction_advance(body[i]));
    if (!next) return schedule_error("plan event horizon overflow");
    total = *next;
  }
  for (std::size_t i = 0; i < body_size; ++i) {
    if (!consumed[i]) words_.push_back(body[i]);
  }
  event_cycles_ = total;
  return {};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(
    std::uint32_t horizon) && {
  // An equal horizon adds no padding, only the return word.
  if (horizon < event_cycles_) return schedule_error("plan horizon precedes tile events");
  std::uint32_t padding = horizon - event_cycles_;
  std::vector<std::uint32_t> finished = std::move(words_);
  while (padding > 0) {
    const std::uint32_t chunk = std::min(padding, MAX_DELAY_CYCLES);
    finished.push_back(delay(chunk - 1));
    padding -= chunk;
  }
  finished.push_back(EXCHANGE_ROW_RETURN);
  // The moved-from builder is reset so it can start a new row.
  words_ = {EXCHANGE_ROW_ENTRY};
  event_cycles_ = 0;
  return finished;
}

}  // namespace orvik::exchange
