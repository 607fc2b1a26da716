/*
 * Validates transfer counts and edits fixed-size plan rows in place: writing sender and receiver
 * addresses into the first word of the matching family, patching a source tile id into a receiver
 * row, and delaying a whole row by inserting plain delays after its entry word. Each helper checks
 * its inputs before writing anything, so a failure leaves the row as it was and returns an
 * ExchangeError.
 */
#include <algorithm>

#include "orvik/exchange/encoding.hpp"
#include "orvik/exchange/plan.hpp"
#include "orvik/exchange/timing.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::exchange {
namespace {

[[nodiscard]] std::unexpected<ExchangeError> schedule_error(std::string_view message) {
  return std::unexpected(ExchangeError{ExchangeError::Schedule{message}});
}

[[nodiscard]] std::unexpected<ExchangeError> address_error(std::uint32_t byte_address) {
  return std::unexpected(ExchangeError{ExchangeError::Address{byte_address}});
}

// Returns row.end() when no word has that family.
[[nodiscard]] PlanRow::iterator first_of(PlanRow& row, InstructionFamily family) {
  return std::find_if(row.begin(), row.end(),
                      [&](std::uint32_t word) { return instruction_family(word) == family; });
}

}  // namespace

std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count < 1 || count > MAX_TRANSFER_WORDS) {
    return std::unexpected(ExchangeError{ExchangeError::Count{count}});
  }
  return {};
}

std::expected<PlanRow, ExchangeError> finalize_point_receiver(const PlanRow& row,
                                                              std::uint16_t source_physical) {
  // Word 0 of this row is a patch index, not an entry word; the executable row is the remaining
  // words shifted one place left, so the index refers to a position in that shifted row.
  const std::uint32_t patch_index = row[0];
  if (patch_index >= PLAN_ROW_WORDS - 1 || source_physical >= 8192) {
    return schedule_error("point receiver patch index");
  }
  PlanRow executable{};
  std::copy(row.begin() + 1, row.end(), executable.begin());
  // Only the low 13 bits are replaced, which is why source ids must be below 8192.
  executable[patch_index] = (executable[patch_index] & ~0x1FFFu) | source_physical;
  return executable;
}

std::expected<void, ExchangeError> patch_sender_address(PlanRow& row, std::uint32_t byte_address) {
  // The address must be word-aligned and its word index must fit the 18 bits at 3..20 of the send.
  if (byte_address % 4 != 0 || byte_address / 4 > 0x3FFFF) return address_error(byte_address);
  const auto send = first_of(row, InstructionFamily::Send);
  if (send == row.end()) return address_error(byte_address);
  *send = (*send & ~(0x3FFFFu << 3)) | ((byte_address / 4) << 3);
  return {};
}

std::expected<void, ExchangeError> patch_receiver_address(PlanRow& row,
                                                          std::uint32_t byte_address) {
  // Limiting the byte address to 0xFFFFF keeps its word index at most 0x3FFFF, the low 18 bits of
  // the delay.
  if (byte_address % 4 != 0 || byte_address > 0xFFFFF) return address_error(byte_address);
  const auto receive = first_of(row, InstructionFamily::PicDelay);
  if (receive == row.end()) return address_error(byte_address);
  *receive = (*receive & ~0x3FFFFu) | (byte_address / 4);
  return {};
}

std::expected<void, ExchangeError> offset_plan(PlanRow& row, std::uint32_t cycles) {
  // A zero offset succeeds without checking the row's entry or return.
  if (cycles == 0) return {};
  if (row[0] != EXCHANGE_ROW_ENTRY) return schedule_error("plan offset entry");
  const auto return_word = std::find(row.begin(), row.end(), EXCHANGE_ROW_RETURN);
  if (return_word == row.end()) return schedule_error("plan offset return");
  const auto end = static_cast<std::size_t>(return_word - row.begin());
  const std::size_t available = PLAN_ROW_WORDS - (end + 1);
  // Example: 0x80001 cycles need two delay words, one of 0x80000 cycles and one of 1; they must
  // fit in the words left after the return.
  const auto delay_count = static_cast<std::size_t>(ceil_div(cycles, MAX_DELAY_CYCLES));
  if (delay_count > available) {
    // sat_mul keeps the reported maximum from overflowing, and it is clamped to 32 bits.
    const std::uint64_t maximum = sat_mul(available, MAX_DELAY_CYCLES);
    return std::unexpected(ExchangeError{ExchangeError::PlanOffsetRange{
        cycles, static_cast<std::uint32_t>(std::min<std::uint64_t>(maximum, 0xFFFFFFFF))}});
  }
  // Shift the events (and the return) right to make room for the delays.
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(end + delay_count) + 1);
  std::uint32_t remaining = cycles;
  for (std::size_t i = 1; i <= delay_count; ++i) {
    const std::uint32_t chunk = std::min(remaining, MAX_DELAY_CYCLES);
    // The argument is one less than the cycles the word takes, so a full chunk of 0x80000 encodes
    // as 0x7FFFF.
    row[i] = delay(chunk - 1);
    remaining -= chunk;
  }
  return {};
}

}  // namespace orvik::exchange
