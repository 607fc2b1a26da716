#pragma once
// The kernel build plan of a program: the GEMM and GELU build units, with
// the row counts the GEMM routines are compiled for and the symbols each unit
// must keep, and the planned call of every kernel run.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik/codegen/kernel/abi.hpp"
#include "orvik/codegen/low/program.hpp"

namespace orvik::codegen::kernel {

using low::LowProgram;

// One build unit.
struct KernelCompilation {
  // The assembly source file.
  std::string_view source;
  // Unique among the plan's units.
  std::string name;
  // Preprocessor definitions.
  std::vector<std::string> flags;
  // The routine symbols of this unit the program calls.
  std::vector<std::string> retained_symbols;
  ORVIK_FIELDS(KernelCompilation, source, name, flags, retained_symbols)
};

// A resolved kernel call: the routine and its scalar argument words.
struct PlannedKernelCall {
  std::string symbol;
  std::vector<std::uint32_t> arguments;
  ORVIK_FIELDS(PlannedKernelCall, symbol, arguments)
};

using GemmKey = std::pair<mid::Precision, mid::GemmWeightLoad>;

class KernelBuildPlan {
 public:
  std::vector<KernelCompilation> compilations;
  // Per (multiply precision, weight load), the one or two row counts its
  // GEMM routines are compiled for, ascending.
  std::map<GemmKey, std::vector<std::uint32_t>> gemm_rows;

  // The plan of every kernel run of the program, repeat bodies included; a
  // run whose routine no unit builds makes it fail with Unavailable.
  [[nodiscard]] static std::expected<KernelBuildPlan, KernelAbiError> from_program(
      const LowProgram& program);

  // Every compilation's retained symbols, in order.
  [[nodiscard]] std::vector<std::string_view> retained_symbols() const;

  // The routine `run` calls and its scalar arguments.
  [[nodiscard]] std::expected<PlannedKernelCall, KernelAbiError> call(const KernelRun& run) const;

  // Plans compare by their units and row counts.
  friend bool operator==(const KernelBuildPlan& a, const KernelBuildPlan& b) {
    return a.compilations == b.compilations && a.gemm_rows == b.gemm_rows;
  }

  // What a plan knows about one kernel metadata instance of its program.
  struct Convention;

 private:
  // The calling convention of every metadata instance of the planned
  // program, computed once: it depends only on the kernel and its
  // requirements. Holding the instances keeps their addresses unique.
  std::shared_ptr<const std::map<const low::KernelRunMetadata*, Convention>> conventions_;
  std::vector<std::shared_ptr<const low::KernelRunMetadata>> metadata_;
};
std::ostream& operator<<(std::ostream& os, const KernelBuildPlan& plan);

}  // namespace orvik::codegen::kernel
