#pragma once
// The differential check of the whole pipeline: a graph is compiled with
// pipeline::compile, loaded with random inputs rounded to their planned
// precisions, run on the emulator, and every output compared with the
// reference evaluation of the graph within its error bound.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "orvik/codegen/pipeline/compile.hpp"
#include "orvik/emulator/machine.hpp"
#include "orvik/emulator/random_graph.hpp"
#include "orvik/emulator/reference.hpp"

namespace orvik::emulator {

enum class Outcome : std::uint8_t {
  // Every output within its bound.
  Match,
  // The build plan has no routine for some kernel: nothing to run.
  Unavailable,
  // Another pass refused the graph (it plans or fits nowhere).
  NotCompiled,
  // The emulator stopped with an error.
  EmulationFailed,
  // An output element lies outside its bound.
  Mismatch,
  // The reference could not evaluate the graph.
  ReferenceFailed,
};
std::ostream& operator<<(std::ostream& os, Outcome outcome);

// Whether the outcome shows a fault of the pipeline or the emulator.
[[nodiscard]] constexpr bool is_failure(Outcome outcome) noexcept {
  return outcome == Outcome::EmulationFailed || outcome == Outcome::Mismatch ||
         outcome == Outcome::ReferenceFailed;
}

struct CaseReport {
  Outcome outcome = Outcome::Match;
  // What went wrong, readable; empty for a match.
  std::string detail;
  std::uint16_t tiles = 0;
  RunStats stats;
  std::chrono::nanoseconds compile{0};
  std::chrono::nanoseconds emulation{0};
  std::chrono::nanoseconds reference{0};
};

// Loads `compiled` (of `graph`, routines at `symbols`) with `inputs` rounded
// to their planned precisions, runs it and compares its outputs with the
// reference.
[[nodiscard]] CaseReport emulate_and_compare(const codegen::graph::ComputeGraph& graph,
                                             const codegen::pipeline::CompiledProgram& compiled,
                                             const codegen::SymbolTable& symbols, Inputs inputs);

// Builds, compiles (with the nominal routine layout) and checks one random
// graph; the inputs come from the description's seed.
[[nodiscard]] CaseReport run_case(const GraphSpec& spec);

}  // namespace orvik::emulator
