#pragma once
// The tile routine library as the emulator runs it: every routine the
// generated code may call, found by its code address, and its effect on the
// tile's registers and memory. GEMMs read their operands in the AMP orders
// (left rows x 64, right 64 x 64, output rows x 64, the row count fixed by
// the build plan), multiply exactly, sum in binary32 in increasing inner
// order and store the output block rounded to its precision; GELUs compute
// the exact GELU of each binary16 element and round it once.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvik/codegen/kernel/build_plan.hpp"
#include "orvik/codegen/program/generated.hpp"
#include "orvik/emulator/error.hpp"
#include "orvik/emulator/tile_memory.hpp"

namespace orvik::emulator {

enum class RoutineKind : std::uint8_t {
  GemmInitialize,
  GemmAccumulate,
  GeluExact,
  GeluOutputToLeft,
  CopyU64,
  CopyU32,
  Complete,
  WorkerBarrier,
  SampleCycle,
  HostRun,
  RepeatCall,
  // In the symbol table but not a routine the emulator runs (or a GEMM
  // whose rows the build plan does not give): calling it is a fault.
  Unsupported,
};

// Where each element of a GEMM's blocks is stored, row by row: the storage
// index of (row, column) at position row x 64 + column.
struct GemmOrders {
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
  std::vector<std::uint32_t> output;
};

struct Routine {
  std::string symbol;
  RoutineKind kind = RoutineKind::Unsupported;
  // GEMMs: the multiply precision (also the output's) and the row count.
  codegen::mid::Precision precision = codegen::mid::Precision::F16{};
  std::uint32_t rows = 0;
  // GEMMs: their operand orders, worked out once.
  std::shared_ptr<const GemmOrders> orders;
  // The register the routine returns through (none for Complete).
  std::uint8_t return_register = 10;
};

class RoutineTable {
 public:
  // Every symbol of `symbols`; GEMM row counts from `plan`. Two symbols at
  // one address are refused.
  [[nodiscard]] static std::expected<RoutineTable, EmulatorError> create(
      const codegen::SymbolTable& symbols, const codegen::kernel::KernelBuildPlan& plan);

  [[nodiscard]] const Routine* find(std::uint32_t address) const noexcept;
  // Where "orvik_static_complete" sits, if it is in the table.
  [[nodiscard]] std::optional<std::uint32_t> complete_address() const noexcept { return complete_; }

 private:
  std::unordered_map<std::uint32_t, Routine> routines_;
  std::optional<std::uint32_t> complete_;
};

using Registers = std::array<std::uint32_t, 16>;

// Runs a called routine (not Complete) on `tile`'s registers and memory.
// `cycle_sample` is what a cycle sample stores.
[[nodiscard]] std::expected<void, EmulatorError> run_routine(const Routine& routine,
                                                             std::uint16_t tile,
                                                             const Registers& registers,
                                                             TileMemory& memory,
                                                             std::uint32_t cycle_sample);

// Storage index of (row, column) of a rows x columns matrix in an AMP order
// with micro dimension `micro` (16 for F16, 8 for F32): the orders the GEMM
// and GELU routines read and write.
[[nodiscard]] std::uint32_t amp_left_index(std::uint32_t rows, std::uint32_t micro,
                                           std::uint32_t row, std::uint32_t column) noexcept;
[[nodiscard]] std::uint32_t amp_right_index(std::uint32_t rows, std::uint32_t micro,
                                            std::uint32_t row, std::uint32_t column) noexcept;
[[nodiscard]] std::uint32_t amp_output_index(std::uint32_t rows, std::uint32_t row,
                                             std::uint32_t column) noexcept;

}  // namespace orvik::emulator
