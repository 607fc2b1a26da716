#pragma once
// Kernel calling conventions: which routine symbol implements a kernel run,
// whether the kernel build plan produces it, which registers carry its
// operand pointers and scalar arguments, and the scalar argument words.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "orvik/codegen/low/work.hpp"
#include "orvik/codegen/mid/operator.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::kernel {

using low::KernelRequirements;
using low::KernelRun;
using mid::TileKernelSpec;

struct KernelSymbols {
  struct Exact {
    std::string symbol;
    ORVIK_FIELDS(Exact, symbol)
  };
  // A GEMM routine built for the smaller and for the larger of the row counts
  // the program uses.
  struct RowSpecialized {
    std::string small;
    std::string large;
    ORVIK_FIELDS(RowSpecialized, small, large)
  };
  ORVIK_TAGGED(KernelSymbols, Exact, RowSpecialized)
};

// Implemented: the kernel build plan compiles the routine. Required: it does
// not, and a call to it cannot be planned.
enum class KernelAvailability : std::uint8_t { Implemented = 0, Required = 1 };
std::ostream& operator<<(std::ostream& os, KernelAvailability availability);

struct ScalarArgument {
  std::uint8_t register_;
  std::string name;
  ORVIK_FIELDS(ScalarArgument, register_, name)
};

struct KernelAbi {
  KernelSymbols symbols{KernelSymbols::Exact{}};
  KernelAvailability availability = KernelAvailability::Required;
  std::uint8_t output_register = 2;
  // One per input operand pointer: 3, 4, 5, ...
  std::vector<std::uint8_t> input_registers;
  // In the registers after the last input register.
  std::vector<ScalarArgument> scalar_arguments;
  std::uint8_t return_register = 10;
  ORVIK_FIELDS(KernelAbi, symbols, availability, output_register, input_registers, scalar_arguments,
               return_register)
};

struct KernelAbiError {
  // The requirements do not fit the kernel, a run does not fit its routine,
  // or a scalar argument cannot be computed.
  struct RequirementMismatch {
    ORVIK_FIELDS(RequirementMismatch)
  };
  struct PointerArity {
    std::size_t expected;
    std::size_t actual;
    ORVIK_FIELDS(PointerArity, expected, actual)
  };
  // The first input operand that is not exactly one shard view.
  struct FragmentedOperand {
    std::size_t index;
    ORVIK_FIELDS(FragmentedOperand, index)
  };
  // The kernel's routine is not built by the kernel build plan.
  struct Unavailable {
    TileKernelSpec kernel;
    ORVIK_FIELDS(Unavailable, kernel)
  };
  // The GEMM output view has no axes, or its row count is 0 or beyond 32 bits.
  struct MissingGemmRows {
    ORVIK_FIELDS(MissingGemmRows)
  };
  // More than two row counts for one multiply precision and weight load.
  struct TooManyGemmRows {
    mid::Precision precision;
    std::vector<std::uint32_t> rows;
    ORVIK_FIELDS(TooManyGemmRows, precision, rows)
  };
  struct ElementCountOverflow {
    ORVIK_FIELDS(ElementCountOverflow)
  };
  // A GEMM run's row count matches neither planned specialization.
  struct UnplannedGemmRows {
    std::uint32_t rows;
    ORVIK_FIELDS(UnplannedGemmRows, rows)
  };
  // A GELU routine's element count is not a multiple of its divisor.
  struct UnsupportedElementCount {
    std::string symbol;
    std::uint32_t count;
    std::uint32_t divisor;
    ORVIK_FIELDS(UnsupportedElementCount, symbol, count, divisor)
  };
  ORVIK_TAGGED(KernelAbiError, RequirementMismatch, PointerArity, FragmentedOperand, Unavailable,
               MissingGemmRows, TooManyGemmRows, ElementCountOverflow, UnplannedGemmRows,
               UnsupportedElementCount)
};

// The calling convention of a kernel planned with `requirements`.
[[nodiscard]] std::expected<KernelAbi, KernelAbiError> tile_kernel_abi(
    const TileKernelSpec& kernel, const KernelRequirements& requirements);

// The built F16 GELU routine for these requirements, if there is one.
[[nodiscard]] std::optional<std::string> gelu_symbol(const KernelRequirements& requirements);

// The run's calling convention, once the run fits it.
[[nodiscard]] std::expected<KernelAbi, KernelAbiError> validate_kernel_run(const KernelRun& run);

// The checks of `validate_kernel_run` that depend on the run's operands, for
// `abi`, the calling convention of the run's kernel and requirements.
[[nodiscard]] std::expected<void, KernelAbiError> check_kernel_run(const KernelRun& run,
                                                                   const KernelAbi& abi);

// Stored elements of the output view, padding included.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> element_count(const KernelRun& run);
// Output rows of a GEMM run: the output view's stored elements over all axes
// but the last.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> gemm_rows(const KernelRun& run);
// The scalar argument words of `abi.scalar_arguments`, in order.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, KernelAbiError> scalar_values(
    const KernelRun& run, const KernelAbi& abi);

}  // namespace orvik::codegen::kernel
