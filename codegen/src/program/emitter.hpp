#pragma once
// The state of one emission: the code buffer, the rows collected so far and
// the routines every step needs. Shared by the files of the emitter.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "orvik/codegen/program/error.hpp"
#include "orvik/codegen/program/generated.hpp"
#include "orvik/codegen/program/host.hpp"
#include "orvik/codegen/program/tile_code.hpp"
#include "orvik/codegen/program/tile_program.hpp"

namespace orvik::codegen::detail {

// The number of pointers of the enclosing repeat; none outside a repeat
// body, which is what tells a nested repeat from one without pointers.
using PointerCount = std::optional<std::size_t>;

// The address of a runtime routine, or the error naming the missing symbol.
[[nodiscard]] std::expected<std::uint32_t, CodegenError> runtime_symbol(const SymbolTable& symbols,
                                                                        std::string_view name);

class Emitter {
 public:
  Emitter(std::uint16_t tile, const SymbolTable& symbols, std::uint32_t code_address)
      : tile_(tile), symbols_(symbols), code_address_(code_address) {}

  // Called before each active exchange row; looked up only by programs that
  // have one.
  std::optional<std::uint32_t> worker_barrier;

  [[nodiscard]] TileCode& code() noexcept { return code_; }
  [[nodiscard]] std::vector<PlacedExchangeRow>& rows() noexcept { return rows_; }
  // The code address of the next word.
  [[nodiscard]] std::expected<std::uint32_t, CodegenError> here() const {
    return code_.address(code_address_);
  }

  [[nodiscard]] std::expected<void, CodegenError> steps(const std::vector<TileStep>& steps,
                                                        PointerCount pointers);
  [[nodiscard]] std::expected<void, CodegenError> host_phases(const std::vector<HostPhase>& phases);
  [[nodiscard]] std::expected<void, CodegenError> cycle_sample(std::uint32_t address);
  // Decrements the counter in word 0 of the innermost stack frame and
  // branches back to `loop_start` until it reaches 0.
  [[nodiscard]] std::expected<void, CodegenError> count_down(std::uint32_t loop_start);

 private:
  [[nodiscard]] std::expected<void, CodegenError> step(const TileStep& step, PointerCount pointers);
  [[nodiscard]] std::expected<void, CodegenError> exchange(const ExchangeStep& step);
  [[nodiscard]] std::expected<void, CodegenError> compute(const ComputeStep& step,
                                                          PointerCount pointers);
  [[nodiscard]] std::expected<void, CodegenError> repeat(const RepeatStep& step);
  [[nodiscard]] std::expected<void, CodegenError> load_address(std::uint8_t reg,
                                                               const TileAddress& address,
                                                               PointerCount pointers);

  std::uint16_t tile_;
  const SymbolTable& symbols_;
  std::uint32_t code_address_;
  TileCode code_;
  std::vector<PlacedExchangeRow> rows_;
};

}  // namespace orvik::codegen::detail
