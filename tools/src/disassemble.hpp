#pragma once
// Supervisor code and exchange rows as text: one instruction a line with
// its address, branch targets resolved where the code builds them in a
// register, and the timed events of exchange rows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvik/exchange/decode.hpp"
#include "orvik/exchange/row_check.hpp"
#include "orvik/exchange/topology.hpp"

namespace orvik::tool {

// The assembly text of one word: "setzi $m2, 0x4C000", "call $m10, 0x4C100",
// "send 16 words from word 0x15000, direction 1", or ".word 0x41800003"
// for a word no encoder builds.
[[nodiscard]] std::string instruction_text(std::uint32_t word);

struct CodeLine {
  std::uint32_t address = 0;
  std::uint32_t word = 0;
  exchange::Instruction instruction;
  // Where a call or branch goes: the immediate target of call and brz, and
  // for br the constant the code last loaded into its register, if known.
  std::optional<std::uint32_t> target;
  // For st32, the constant stored, if known.
  std::optional<std::uint32_t> stored;
};

// The code loaded at `base`, one line per word.
[[nodiscard]] std::vector<CodeLine> disassemble(std::span<const std::uint32_t> code,
                                                std::uint32_t base);

// The timed events of exchange rows as text, a multiplexer's sender named
// by its logical tile.
class RowEventText {
 public:
  explicit RowEventText(const exchange::Topology& topology);
  [[nodiscard]] std::string operator()(const exchange::RowEvent& event) const;

 private:
  [[nodiscard]] std::string sender(std::uint32_t selector) const;
  // Logical tile, indexed by physical tile id.
  std::vector<std::optional<std::uint16_t>> logical_of_;
};

}  // namespace orvik::tool
