#pragma once
// ExchangeError, the single error type of the exchange library.

#include <cstdint>
#include <string_view>

#include "orvik/support/tagged.hpp"

namespace orvik::exchange {

// The single error type of the exchange library.
struct ExchangeError {
  // A logical tile id has no physical tile.
  struct Tile {
    std::uint16_t logical;
    ORVIK_FIELDS(Tile, logical)
  };
  // A point-to-point transfer names the same tile as sender and receiver.
  struct DuplicateTile {
    ORVIK_FIELDS(DuplicateTile)
  };
  // A transfer's word count lies outside 1 to MAX_TRANSFER_WORDS.
  struct Count {
    std::uint32_t count;
    ORVIK_FIELDS(Count, count)
  };
  // A multicast receiver list is empty, repeats a tile, contains the sender
  // or names an unknown tile.
  struct ReceiverSet {
    ORVIK_FIELDS(ReceiverSet)
  };
  // An operand does not fit its field, or a schedule cannot be built. The
  // message is always a string literal naming the case.
  struct Schedule {
    std::string_view message;
    ORVIK_FIELDS(Schedule, message)
  };
  // A plan row has too few free words to absorb a schedule offset.
  struct PlanOffsetRange {
    std::uint32_t cycles;
    std::uint32_t maximum;
    ORVIK_FIELDS(PlanOffsetRange, cycles, maximum)
  };
  // An address cannot be patched into a plan row.
  struct Address {
    std::uint32_t byte_address;
    ORVIK_FIELDS(Address, byte_address)
  };
  // Reserved for host packet exchange; nothing in this library raises it.
  struct HostPacket {
    ORVIK_FIELDS(HostPacket)
  };

  ORVIK_TAGGED(ExchangeError, Tile, DuplicateTile, Count, ReceiverSet, Schedule, PlanOffsetRange,
               Address, HostPacket)
};

}  // namespace orvik::exchange
