#pragma once
// A card running one compiled program: every execution tile's memory with
// its code, exchange rows and input shards loaded, its supervisor, and the
// fabric between them. run() lets every tile go until it calls an exchange
// row, runs the phase when all have, and repeats until every tile has
// completed; outputs() reads the program's outputs back from their shards.
//
// Inputs and outputs are laid out byte for byte by the storage services:
// each element of a shard at its storage index, padding as zeros, in the
// value's planned precision. Every tile's stack grows down from the first
// routine above its code (or from the data), into the gap the code leaves.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "orvik/codegen/pipeline/compile.hpp"
#include "orvik/emulator/error.hpp"
#include "orvik/emulator/routines.hpp"
#include "orvik/emulator/supervisor.hpp"
#include "orvik/emulator/tensor.hpp"

namespace orvik::emulator {

using Inputs = std::map<std::string, Tensor, std::less<>>;

// Bytes kept free for repeat and invocation frames below the stack top.
inline constexpr std::uint32_t STACK_BYTES = 1024;

struct RunOptions {
  // Instructions a tile may execute between two exchange phases.
  std::uint64_t step_limit = 1'000'000'000;
};

struct RunStats {
  std::uint32_t phases = 0;
  std::uint64_t instructions = 0;
  std::uint64_t routine_calls = 0;
  std::uint64_t words_exchanged = 0;
  std::uint64_t exchange_cycles = 0;
};

class Machine {
 public:
  // Loads `compiled`, whose routines sit at the addresses of `symbols`, and
  // its inputs by name. `compiled` must outlive the machine.
  [[nodiscard]] static std::expected<Machine, EmulatorError> load(
      const codegen::pipeline::CompiledProgram& compiled, const codegen::SymbolTable& symbols,
      const Inputs& inputs);

  [[nodiscard]] std::expected<RunStats, EmulatorError> run(const RunOptions& options = {});

  // The program's outputs in order, each in its planned shape.
  [[nodiscard]] std::expected<std::vector<Tensor>, EmulatorError> outputs() const;

  [[nodiscard]] std::vector<TileState>& tiles() noexcept { return tiles_; }

 private:
  Machine(const codegen::pipeline::CompiledProgram& compiled, RoutineTable routines)
      : compiled_(&compiled), routines_(std::move(routines)) {}

  const codegen::pipeline::CompiledProgram* compiled_;
  RoutineTable routines_;
  std::vector<TileState> tiles_;
};

}  // namespace orvik::emulator
