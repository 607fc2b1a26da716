#pragma once
// The per-tile program handed from the lowering passes to the emitter: an
// ordered list of steps whose addresses are resolved to tile memory, or,
// inside a structured repeat, to a repeat pointer.

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvik/support/tagged.hpp"

namespace orvik::codegen {

struct TileAddress {
  // A fixed byte address in tile memory.
  struct Absolute {
    std::uint32_t address;
    ORVIK_FIELDS(Absolute, address)
  };
  // The current value of pointer `index` of the innermost enclosing repeat,
  // plus `offset` bytes.
  struct RepeatPointer {
    std::uint16_t index;
    std::uint32_t offset;
    ORVIK_FIELDS(RepeatPointer, index, offset)
  };
  ORVIK_TAGGED(TileAddress, Absolute, RepeatPointer)
};

// Where to store cycle-counter samples taken right before and after a step.
struct StepProfile {
  std::optional<std::uint32_t> before;
  std::optional<std::uint32_t> after;
  ORVIK_FIELDS(StepProfile, before, after)
};

// The instruction words of one tile's exchange row. Tile program lowering
// borrows them from the exchange lowering's phases, which then must outlive
// the program: a full-card compile holds every row once until emission
// copies it out. Rows built by hand own their words.
class ExchangeRow {
 public:
  ExchangeRow() = default;
  ExchangeRow(std::vector<std::uint32_t> words) : owned_(std::move(words)) {}
  ExchangeRow(std::initializer_list<std::uint32_t> words) : owned_(words) {}
  // A row that refers to `words` without copying them.
  [[nodiscard]] static ExchangeRow borrow(std::span<const std::uint32_t> words) noexcept;

  [[nodiscard]] std::span<const std::uint32_t> words() const noexcept {
    return borrowed_ ? view_ : std::span<const std::uint32_t>(owned_);
  }
  [[nodiscard]] bool is_borrowed() const noexcept { return borrowed_; }
  [[nodiscard]] bool empty() const noexcept { return words().empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return words().size(); }
  [[nodiscard]] std::uint32_t operator[](std::size_t i) const noexcept { return words()[i]; }
  [[nodiscard]] std::vector<std::uint32_t> to_vector() const {
    return {words().begin(), words().end()};
  }

  // Rows compare by their words, owned or borrowed alike.
  friend bool operator==(const ExchangeRow& a, const ExchangeRow& b) noexcept;
  friend std::ostream& operator<<(std::ostream& os, const ExchangeRow& row);

 private:
  std::vector<std::uint32_t> owned_;
  std::span<const std::uint32_t> view_;
  bool borrowed_ = false;
};

// Take part in one exchange phase by calling the tile's exchange row.
struct ExchangeStep {
  // Byte address at which `row` is placed; a multiple of 4.
  std::uint32_t address = 0;
  // The tile's row for the phase: active (EXCHANGE_ROW_ENTRY first) or
  // inactive (SANS_INACTIVE_INSTRUCTION first), holding EXCHANGE_ROW_RETURN.
  ExchangeRow row;
  StepProfile profile;
  ORVIK_FIELDS(ExchangeStep, address, row, profile)

  // Whether the tile takes an active part in the phase.
  [[nodiscard]] bool is_active() const noexcept;
};

// Call one kernel or copy routine with resolved operands.
struct ComputeStep {
  // Routine name, looked up in the symbol table at emission.
  std::string symbol;
  // Passed in register 2.
  TileAddress output_address;
  // Passed in registers 3, 4, ...; at least one.
  std::vector<TileAddress> input_addresses;
  // Passed in the registers after the inputs; at most 7 with the inputs.
  std::vector<std::uint32_t> arguments;
  StepProfile profile;
  ORVIK_FIELDS(ComputeStep, symbol, output_address, input_addresses, arguments, profile)
};

// One iterated input of a repeat: its address in iteration 0 and the
// stride added after every iteration.
struct RepeatPointer {
  std::uint32_t initial_address = 0;
  std::uint32_t stride_bytes = 0;
  ORVIK_FIELDS(RepeatPointer, initial_address, stride_bytes)
};

struct TileStep;

// Run a body of steps `count` times, advancing the repeat pointers.
struct RepeatStep {
  // At least 1.
  std::uint32_t count = 1;
  // Pointer i is addressed by TileAddress::RepeatPointer with index i.
  std::vector<RepeatPointer> iterated_pointers;
  // One iteration; holds no repeat step.
  std::vector<TileStep> body;
  StepProfile profile;

  // Whether any step of the body is active.
  [[nodiscard]] bool is_active() const noexcept;
  friend bool operator==(const RepeatStep&, const RepeatStep&);
};
std::ostream& operator<<(std::ostream& os, const RepeatStep& step);

struct TileStep {
  struct Exchange {
    ExchangeStep step;
    ORVIK_FIELDS(Exchange, step)
  };
  struct Compute {
    ComputeStep step;
    ORVIK_FIELDS(Compute, step)
  };
  struct Repeat {
    RepeatStep step;
    ORVIK_FIELDS(Repeat, step)
  };
  ORVIK_TAGGED(TileStep, Exchange, Compute, Repeat)

  TileStep(ExchangeStep step) : variant(Exchange{std::move(step)}) {}
  TileStep(ComputeStep step) : variant(Compute{std::move(step)}) {}
  TileStep(RepeatStep step) : variant(Repeat{std::move(step)}) {}

  // Whether the step is, or contains, an active exchange step.
  [[nodiscard]] bool is_active() const noexcept;
};

struct TileProgram {
  std::uint16_t tile = 0;
  std::vector<TileStep> steps;
  ORVIK_FIELDS(TileProgram, tile, steps)
};

}  // namespace orvik::codegen
