#pragma once
// The emitter's result for one tile: supervisor code and the exchange rows a
// loader must place in tile memory.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orvik/support/tagged.hpp"

namespace orvik::codegen {

// A copy of an exchange step's row and where it must be loaded.
struct PlacedExchangeRow {
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
  ORVIK_FIELDS(PlacedExchangeRow, address, words)
};

struct GeneratedProgram {
  // The supervisor code, every instruction word in little-endian byte order.
  std::vector<std::uint8_t> bytes;
  // One per exchange step emitted, in emission order.
  std::vector<PlacedExchangeRow> exchange_rows;
  ORVIK_FIELDS(GeneratedProgram, bytes, exchange_rows)
};

// Code addresses of the kernel and runtime routines, by symbol name.
using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

}  // namespace orvik::codegen
