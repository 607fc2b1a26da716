/*
 * Implements equality, printing and activity checks for tile program steps. A step is active when
 * it is an exchange whose row is nonempty and does not begin with the inactive instruction, or a
 * repeat whose body, searched recursively, holds such a step. Compute steps never count as active.
 * Exchange rows compare by their word contents.
 */
#include "orvik/codegen/program/tile_program.hpp"

#include <algorithm>
#include <ostream>

#include "orvik/exchange/encoding.hpp"

namespace orvik::codegen {

// The row keeps only a view of the words, so the caller's storage must outlive it.
ExchangeRow ExchangeRow::borrow(std::span<const std::uint32_t> words) noexcept {
  ExchangeRow row;
  row.view_ = words;
  row.borrowed_ = true;
  return row;
}

bool operator==(const ExchangeRow& a, const ExchangeRow& b) noexcept {
  return std::ranges::equal(a.words(), b.words());
}

std::ostream& operator<<(std::ostream& os, const ExchangeRow& row) {
  print_field(os, row.to_vector());
  return os;
}

bool ExchangeStep::is_active() const noexcept {
  return !row.empty() && row[0] != ::orvik::exchange::SANS_INACTIVE_INSTRUCTION;
}

bool RepeatStep::is_active() const noexcept {
  return std::any_of(body.begin(), body.end(),
                     [](const TileStep& step) { return step.is_active(); });
}

bool operator==(const RepeatStep& a, const RepeatStep& b) {
  return a.count == b.count && a.iterated_pointers == b.iterated_pointers && a.body == b.body &&
         a.profile == b.profile;
}

std::ostream& operator<<(std::ostream& os, const RepeatStep& step) {
  os << "RepeatStep { count: " << step.count << ", iterated_pointers: ";
  print_field(os, step.iterated_pointers);
  os << ", body: ";
  print_field(os, step.body);
  return os << ", profile: " << step.profile << " }";
}

bool TileStep::is_active() const noexcept {
  if (const auto* exchange = get_if<Exchange>()) return exchange->step.is_active();
  if (const auto* repeat = get_if<Repeat>()) return repeat->step.is_active();
  // Compute steps and any other kind fall through to inactive.
  return false;
}

}  // namespace orvik::codegen
