/*
 * Maps a planned tile kernel and its operand requirements to a calling convention. The convention
 * holds the symbol or symbols to call, whether the kernel is marked Implemented or Required, the
 * input, output and return registers, and named scalar arguments. validate_kernel_run gets the ABI
 * from tile_kernel_abi and then checks the concrete run against it with check_kernel_run.
 * scalar_values fills the scalar words in the ABI's order, using element_count. Every accessor of
 * a run's kernel expects the Planned alternative.
 */
#include "orvik/codegen/kernel/abi.hpp"

#include <ostream>

#include "orvik/codegen/kernel/routines.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::kernel {

namespace {

using mid::GemmKernelMode;
using mid::GemmWeightLoad;
using mid::Precision;

std::unexpected<KernelAbiError> mismatch() {
  return std::unexpected(KernelAbiError(KernelAbiError::RequirementMismatch{}));
}

KernelSymbols exact(std::string_view symbol) { return KernelSymbols::Exact{std::string(symbol)}; }

// F16 and F32 get their own symbols; any other precision gets the unsupported F8 symbol.
KernelSymbols exact_symbol(const Precision& precision, std::string_view f16, std::string_view f32) {
  if (precision.is<Precision::F16>()) return exact(f16);
  if (precision.is<Precision::F32>()) return exact(f32);
  return exact(UNSUPPORTED_F8_KERNEL);
}

// An F8 multiply names one exact symbol. Otherwise the routine set is chosen by precision, with
// F32 ignoring the weight load, and the mode picks the init or accumulate pair of small and large
// routines.
KernelSymbols gemm_symbols(const Precision& multiply, GemmKernelMode mode, GemmWeightLoad weights) {
  const bool initialize = mode == GemmKernelMode::Initialize;
  if (multiply.is<Precision::F8F143>())
    return exact(initialize ? GEMM_F8_INIT : GEMM_F8_ACCUMULATE);
  const GemmRoutines& routines = multiply.is<Precision::F32>() ? GEMM_F32_ROUTINES
                                 : weights == GemmWeightLoad::Interleaved
                                     ? GEMM_F16_INTERLEAVED_ROUTINES
                                     : GEMM_F16_ROUTINES;
  return KernelSymbols::RowSpecialized{
      std::string(initialize ? routines.init_small : routines.accumulate_small),
      std::string(initialize ? routines.init_large : routines.accumulate_large)};
}

std::string_view cast_symbol(const Precision& from, const Precision& to) {
  // Rows are the source precision and columns the target, indexed by the alternative's position in
  // Precision's variant; the diagonal is the identity cast. The table takes positions 0, 1 and 2
  // as F8, F16 and F32.
  static constexpr std::string_view TABLE[3][3] = {
      {CAST_IDENTITY, CAST_F8_F16, CAST_F8_F32},
      {CAST_F16_F8, CAST_IDENTITY, CAST_F16_F32},
      {CAST_F32_F8, CAST_F32_F16, CAST_IDENTITY},
  };
  return TABLE[from.variant.index()][to.variant.index()];
}

// A Conversion supplies its output directly. Any requirement that is neither a Conversion nor an
// Operator makes std::get throw.
const mid::OperandRequirement& output_requirement(const KernelRequirements& requirements) {
  if (const auto* conversion = requirements.get_if<KernelRequirements::Conversion>()) {
    return conversion->output;
  }
  return std::get<KernelRequirements::Operator>(requirements.variant).requirements.output;
}

// Inputs take consecutive registers starting at KERNEL_FIRST_INPUT_REGISTER, and scalars continue
// after them. For example, 2 inputs and one scalar use first, first + 1 and first + 2.
KernelAbi abi_of(KernelSymbols symbols, KernelAvailability availability, std::uint8_t inputs,
                 std::initializer_list<std::string_view> scalars) {
  KernelAbi abi;
  abi.symbols = std::move(symbols);
  abi.availability = availability;
  abi.output_register = KERNEL_OUTPUT_REGISTER;
  for (std::uint8_t i = 0; i < inputs; ++i) {
    abi.input_registers.push_back(static_cast<std::uint8_t>(KERNEL_FIRST_INPUT_REGISTER + i));
  }
  std::uint8_t next = static_cast<std::uint8_t>(KERNEL_FIRST_INPUT_REGISTER + inputs);
  for (std::string_view name : scalars) abi.scalar_arguments.push_back({next++, std::string(name)});
  abi.return_register = KERNEL_RETURN_REGISTER;
  return abi;
}

const TileKernelSpec& spec_of(const KernelRun& run) {
  return std::get<low::TileKernel::Planned>(run.kernel().variant).spec;
}

// The stored extent of axis `from_end` counted from the last (1 = last).
std::optional<std::uint32_t> extent_from_end(const low::ShardView& view, std::size_t from_end) {
  if (view.extents.size() < from_end) return std::nullopt;
  return view.extents[view.extents.size() - from_end].physical_extent();
}

// The built GEMM routines multiply 64 x 64 blocks: a run over any other
// block would compute garbage.
bool fits_gemm_routine_blocks(const KernelRun& run) {
  // Reads the first view of each of two inputs. Only the inner and column axes are checked; the
  // row count is left free.
  const low::ShardView& left = run.inputs[0].views.front();
  const low::ShardView& right = run.inputs[1].views.front();
  return extent_from_end(left, 1) == GEMM_ROUTINE_BLOCK &&
         extent_from_end(right, 2) == GEMM_ROUTINE_BLOCK &&
         extent_from_end(right, 1) == GEMM_ROUTINE_BLOCK &&
         extent_from_end(run.output, 1) == GEMM_ROUTINE_BLOCK;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, KernelAvailability availability) {
  return os << (availability == KernelAvailability::Implemented ? "Implemented" : "Required");
}

std::optional<std::string> gelu_symbol(const KernelRequirements& requirements) {
  const auto* operator_ = requirements.get_if<KernelRequirements::Operator>();
  // Only a single-input Operator with F16 on both the input and the output side has a symbol.
  if (!operator_ || operator_->requirements.inputs.size() != 1) return std::nullopt;
  const mid::TensorFormat& input = operator_->requirements.inputs.front().format;
  const mid::TensorFormat& output = operator_->requirements.output.format;
  if (!input.precision.is<Precision::F16>() || !output.precision.is<Precision::F16>()) {
    return std::nullopt;
  }
  // Equal layouts need no reordering. The only supported conversion is Amp Output order to Amp
  // Left order; anything else gives nullopt.
  if (input.layout == output.layout) return std::string(GELU_EXACT_F16);
  const auto* from = input.layout.order.get_if<mid::ElementOrder::Amp>();
  const auto* to = output.layout.order.get_if<mid::ElementOrder::Amp>();
  if (from && to && from->order == mid::AmpOrder::Output && to->order == mid::AmpOrder::Left) {
    return std::string(GELU_OUTPUT_TO_LEFT_F16);
  }
  return std::nullopt;
}

std::expected<KernelAbi, KernelAbiError> tile_kernel_abi(const TileKernelSpec& kernel,
                                                         const KernelRequirements& requirements) {
  using Availability = KernelAvailability;
  // Read before dispatch, but only the Add and FlashAttention branches use it.
  const Precision& precision = output_requirement(requirements).format.precision;
  if (const auto* gemm = kernel.get_if<TileKernelSpec::Gemm>()) {
    // A GEMM needs operator requirements, and interleaved weights are allowed only with F16
    // multiplies.
    if (requirements.is<KernelRequirements::Conversion>()) return mismatch();
    if (gemm->weights == GemmWeightLoad::Interleaved && !gemm->multiply.is<Precision::F16>()) {
      return mismatch();
    }
    const bool f8 = gemm->multiply.is<Precision::F8F143>();
    // An F8 GEMM is Required and takes a scale_exponent scalar; F16 and F32 routines are
    // Implemented and take no scalars.
    if (f8) {
      return abi_of(gemm_symbols(gemm->multiply, gemm->mode, gemm->weights), Availability::Required,
                    2, {"scale_exponent"});
    }
    return abi_of(gemm_symbols(gemm->multiply, gemm->mode, gemm->weights),
                  Availability::Implemented, 2, {});
  }
  if (kernel.is<TileKernelSpec::Gelu>()) {
    // A GELU without a matching symbol still gets an ABI, marked Required with UNSUPPORTED_GELU,
    // instead of failing.
    const auto symbol = gelu_symbol(requirements);
    return abi_of(exact(symbol ? *symbol : UNSUPPORTED_GELU),
                  symbol ? Availability::Implemented : Availability::Required, 1,
                  {"element_count"});
  }
  if (kernel.is<TileKernelSpec::Add>()) {
    return abi_of(exact_symbol(precision, ADD_F16, ADD_F32), Availability::Required, 2,
                  {"element_count", "left_broadcast_stride", "right_broadcast_stride"});
  }
  if (kernel.is<TileKernelSpec::FlashAttention>()) {
    return abi_of(exact_symbol(precision, FLASH_ATTENTION_F16, FLASH_ATTENTION_F32),
                  Availability::Required, 3, {"descriptor_address"});
  }
  if (const auto* cast = kernel.get_if<TileKernelSpec::Cast>()) {
    return abi_of(exact(cast_symbol(cast->from, cast->to)), Availability::Required, 1,
                  {"element_count"});
  }
  // Any other spec falls through to the rearrange kernel with a descriptor address.
  return abi_of(exact(REARRANGE), Availability::Required, 1, {"descriptor_address"});
}

// The checks run in order: pointer count, one view per input, then per-kernel rules. The GEMM
// block check reads the first view of two inputs, so it relies on the two earlier checks.
std::expected<void, KernelAbiError> check_kernel_run(const KernelRun& run, const KernelAbi& abi) {
  if (run.inputs.size() != abi.input_registers.size()) {
    return std::unexpected(
        KernelAbiError::PointerArity{abi.input_registers.size(), run.inputs.size()});
  }
  for (std::size_t i = 0; i < run.inputs.size(); ++i) {
    if (run.inputs[i].views.size() != 1) {
      return std::unexpected(KernelAbiError::FragmentedOperand{i});
    }
  }
  const TileKernelSpec& spec = spec_of(run);
  // Only row-specialized GEMM symbols are held to the 64 x 64 blocks; the exact F8 symbol is not.
  if (spec.is<TileKernelSpec::Gemm>() && abi.symbols.is<KernelSymbols::RowSpecialized>() &&
      !fits_gemm_routine_blocks(run)) {
    return mismatch();
  }
  if (spec.is<TileKernelSpec::Gelu>()) {
    const auto* symbol = abi.symbols.get_if<KernelSymbols::Exact>();
    if (!symbol) return mismatch();
    // The Amp-reordering GELU needs a multiple of 16 elements and the plain one a multiple of 2.
    // So 40 elements pass with the plain symbol but fail the reordering one with remainder 8. A
    // count of zero passes both.
    const std::uint32_t divisor = symbol->symbol == GELU_OUTPUT_TO_LEFT_F16 ? 16 : 2;
    ORVIK_TRY(count, element_count(run));
    if (count % divisor != 0) {
      return std::unexpected(
          KernelAbiError::UnsupportedElementCount{symbol->symbol, count, divisor});
    }
  }
  return {};
}

std::expected<KernelAbi, KernelAbiError> validate_kernel_run(const KernelRun& run) {
  ORVIK_TRY(abi, tile_kernel_abi(spec_of(run), run.requirements()));
  ORVIK_CHECK(check_kernel_run(run, abi));
  return abi;
}

// Product of the output's physical extents. A rank-zero output counts 1 element, and a product
// above the 32-bit range fails.
std::expected<std::uint32_t, KernelAbiError> element_count(const KernelRun& run) {
  std::uint32_t count = 1;
  for (const low::ShardExtent& extent : run.output.extents) {
    const auto product = checked_mul_u32(count, extent.physical_extent());
    if (!product) return std::unexpected(KernelAbiError::ElementCountOverflow{});
    count = *product;
  }
  return count;
}

// Rows are the product of every output axis except the last. For example, [2, 3, 64] gives 6, and
// a rank-one output gives 1. Overflow and a zero product are both reported as MissingGemmRows.
std::expected<std::uint32_t, KernelAbiError> gemm_rows(const KernelRun& run) {
  const auto& extents = run.output.extents;
  if (extents.empty()) return std::unexpected(KernelAbiError::MissingGemmRows{});
  std::uint32_t rows = 1;
  for (std::size_t a = 0; a + 1 < extents.size(); ++a) {
    const auto product = checked_mul_u32(rows, extents[a].physical_extent());
    if (!product) return std::unexpected(KernelAbiError::MissingGemmRows{});
    rows = *product;
  }
  if (rows == 0) return std::unexpected(KernelAbiError::MissingGemmRows{});
  return rows;
}

std::expected<std::vector<std::uint32_t>, KernelAbiError> scalar_values(const KernelRun& run,
                                                                        const KernelAbi& abi) {
  // The element count is computed first, so an overflowing output fails even for an ABI that has
  // no element_count argument.
  ORVIK_TRY(count, element_count(run));
  std::vector<std::uint32_t> words;
  words.reserve(abi.scalar_arguments.size());
  for (const ScalarArgument& argument : abi.scalar_arguments) {
    if (argument.name == "element_count") {
      words.push_back(count);
      continue;
    }
    const auto* gemm = spec_of(run).get_if<TileKernelSpec::Gemm>();
    const auto* f8 = gemm ? gemm->multiply.get_if<Precision::F8F143>() : nullptr;
    // scale_exponent is accepted only for an F8 GEMM, and any other scalar name is a mismatch. For
    // example, an exponent of -3 is sent as 0xFFFFFFFD.
    if (argument.name != "scale_exponent" || !f8) return mismatch();
    // The signed exponent travels as its 32-bit two's-complement word.
    words.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(f8->scale_exponent)));
  }
  return words;
}

}  // namespace orvik::codegen::kernel
