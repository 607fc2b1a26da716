#pragma once
// The main job's kernel report: the kernel build plan (units, flags,
// retained symbols); or, when the program calls a routine no build unit
// provides, which operation and kernel need it and why.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>

#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/kernel.hpp"
#include "orvik/codegen/low.hpp"
#include "orvik/codegen/place.hpp"

namespace orvik::examples {

inline std::string hex_address(std::uint32_t address) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string digits;
  do {
    digits.insert(digits.begin(), DIGITS[address % 16]);
    address /= 16;
  } while (address != 0);
  return "0x" + digits;
}

inline double milliseconds(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// What a kernel is, in words.
inline std::string kernel_words(const codegen::mid::TileKernelSpec& kernel) {
  using codegen::mid::TileKernelSpec;
  if (const auto* gemm = kernel.get_if<TileKernelSpec::Gemm>())
    return "the " + to_text(gemm->multiply) + " matrix multiplication kernel";
  if (kernel.is<TileKernelSpec::Gelu>()) return "a GELU kernel between these formats";
  if (kernel.is<TileKernelSpec::Add>()) return "the element-wise addition kernel";
  if (kernel.is<TileKernelSpec::FlashAttention>()) return "the flash attention kernel";
  if (const auto* cast = kernel.get_if<TileKernelSpec::Cast>())
    return "the cast kernel from " + to_text(cast->from) + " to " + to_text(cast->to);
  return "the rearrangement kernel";
}

// The operation's kind without its options, as in "Add".
inline std::string kind_word(const codegen::graph::OperationKind& kind) {
  const std::string text = to_text(kind);
  return text.substr(0, text.find(' '));
}

// Who needs a kernel run, in words: the graph operation it computes, or a
// cast or layout change the planner inserted (for an operation).
inline std::string run_owner(const codegen::low::KernelRun& run,
                             const codegen::graph::ComputeGraph& graph) {
  using namespace orvik::codegen;
  const auto& source = run.provenance().operation;
  const graph::Operation* operation = nullptr;
  for (const graph::Operation& candidate : graph.operations())
    if (source && candidate.id == *source) operation = &candidate;
  std::string owner;
  if (operation) {
    owner = "the " + kind_word(operation->kind) + " " + to_text(*source) + " (" +
            to_text(operation->results.front()) + " = " + kind_word(operation->kind) + " of " +
            to_text(operation->inputs) + ")";
  }
  const low::WorkReason& reason = run.provenance().reason;
  if (reason.is<low::WorkReason::OperatorKernel>() && operation) return owner;
  const std::string inserted = reason.is<low::WorkReason::PrecisionCast>()
                                   ? "a precision cast the planner inserted"
                                   : "a layout change the planner inserted";
  return operation ? inserted + " for " + owner : inserted;
}

// Prints why no build plan exists when kernel runs call routines no build
// unit provides: every such routine once, with the operation that needs it
// and the first tile that runs it.
inline void print_unavailable(const codegen::low::LowProgram& program,
                              const codegen::graph::ComputeGraph& graph) {
  using namespace orvik::codegen;
  std::cerr << "orvik_mlp: no kernel build plan: the build plan compiles only the F16 and F32 "
               "matrix multiplication routines and the F16 GELU routines, and this program "
               "also needs:\n";
  std::set<const low::KernelRunMetadata*> seen;
  std::set<std::string> routines;
  for (const low::KernelRun& run : program.kernel_runs) {
    if (!seen.insert(&run.metadata()).second) continue;
    const auto* planned = run.kernel().get_if<low::TileKernel::Planned>();
    if (!planned) continue;
    const auto abi = kernel::tile_kernel_abi(planned->spec, run.requirements());
    if (abi && abi->availability == kernel::KernelAvailability::Implemented) continue;
    std::string routine = "no routine";
    if (abi) {
      if (const auto* exact = abi->symbols.get_if<kernel::KernelSymbols::Exact>())
        routine = "routine \"" + exact->symbol + "\"";
    }
    if (!routines.insert(routine).second) continue;
    std::cerr << "  " << run_owner(run, graph) << ": " << kernel_words(planned->spec) << " ("
              << routine << "), first on tile " << program.shards[run.output.shard.index()].tile
              << '\n';
  }
}

// Prints the build plan: every unit with its source, flags and the symbols
// it must keep.
inline void print_build_plan(const codegen::kernel::KernelBuildPlan& plan) {
  using namespace orvik::codegen;
  std::cout << "kernel build plan: " << plan.compilations.size() << " units, "
            << plan.retained_symbols().size() << " retained symbols\n";
  for (const kernel::KernelCompilation& unit : plan.compilations) {
    std::cout << "  unit " << unit.name << " from " << unit.source << '\n' << "    flags:";
    if (unit.flags.empty()) std::cout << " none";
    for (const std::string& flag : unit.flags) std::cout << ' ' << flag;
    std::cout << "\n    retained:";
    for (const std::string& symbol : unit.retained_symbols) std::cout << ' ' << symbol;
    std::cout << '\n';
  }
}

}  // namespace orvik::examples
