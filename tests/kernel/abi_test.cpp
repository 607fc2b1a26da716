/*
 * Tests for the kernel ABI layer. tile_kernel_abi maps a TileKernelSpec and its KernelRequirements
 * to symbols, an availability and numbered input and scalar arguments. validate_kernel_run applies
 * the same mapping to a kernel run made with test::ProgramBuilder and adds operand and size
 * checks. scalar_values, gemm_rows and element_count derive a run's scalar words and counts. Small
 * helpers build the unary, binary and conversion requirement sets.
 */
#include <gtest/gtest.h>

#include "kernel/kernel_fixture.hpp"

namespace orvik::codegen::kernel {
namespace {

using mid::AmpOrder;
using mid::GemmKernelMode;
using mid::GemmWeightLoad;
using mid::Precision;
using test::amp;
using test::format_of;
using test::gemm_requirements;
using test::gemm_spec;
using test::requirement;

constexpr auto INIT = GemmKernelMode::Initialize;
constexpr auto ACC = GemmKernelMode::Accumulate;
constexpr auto STD = GemmWeightLoad::Standard;
constexpr auto ILV = GemmWeightLoad::Interleaved;
constexpr auto IMPLEMENTED = KernelAvailability::Implemented;
constexpr auto REQUIRED = KernelAvailability::Required;

// Builds an expected ABI; the fixed 2 and 10 are the same in every case here, so the tests vary
// only the symbols, the availability and the argument numbers.
KernelAbi abi(KernelSymbols symbols, KernelAvailability availability,
              std::vector<std::uint8_t> inputs, std::vector<ScalarArgument> scalars) {
  return KernelAbi{std::move(symbols), availability, 2, std::move(inputs), std::move(scalars), 10};
}
KernelSymbols exact(const char* symbol) { return KernelSymbols::Exact{symbol}; }
// GEMM kernels name one symbol for small row counts and one for large.
KernelSymbols rows(const char* small, const char* large) {
  return KernelSymbols::RowSpecialized{small, large};
}

// Operator requirements with one input and one output of the same precision, differing only in
// element order.
KernelRequirements unary(const Precision& precision, mid::ElementOrder from, mid::ElementOrder to) {
  return test::operator_requirements({requirement(format_of(precision, std::move(from)), 32)},
                                     requirement(format_of(precision, std::move(to)), 32));
}
// Two inputs and an output, all in the same default format.
KernelRequirements binary(const Precision& precision) {
  const auto format = format_of(precision);
  return test::operator_requirements({requirement(format, 32), requirement(format, 32)},
                                     requirement(format, 32));
}
// Conversion requirements: one source format and one target format.
KernelRequirements conversion(const Precision& from, const Precision& to) {
  return KernelRequirements::Conversion{requirement(format_of(from), 8),
                                        requirement(format_of(to), 8)};
}

const mid::ElementOrder ROW_MAJOR = mid::ElementOrder::RowMajor{};
const Precision F8 = Precision::F8F143{-1};
const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};

TEST(TileKernelAbi, SymbolsRegistersAndAvailability) {
  struct Case {
    const char* name;
    TileKernelSpec kernel;
    KernelRequirements requirements;
    KernelAbi abi;
  };
  const std::vector<ScalarArgument> count4{{4, "element_count"}};
  const std::vector<ScalarArgument> add_scalars{
      {5, "element_count"}, {6, "left_broadcast_stride"}, {7, "right_broadcast_stride"}};
  const mid::AttentionOptions attention{};
  // Argument numbers continue from the inputs: GEMM inputs 3 and 4 put the F8 scale exponent at 5,
  // Gelu's input 3 puts its element count at 4, and the three attention inputs put the descriptor
  // address at 6. Only the F16 and F32 GEMMs and two F16 Gelu order pairs are Implemented; every
  // other case is Required.
  const Case cases[] = {
      {"gemm f16 init", gemm_spec(F16, INIT, STD), gemm_requirements(F16),
       abi(rows("orvik_gemm_f16_init_small_rows", "orvik_gemm_f16_init_large_rows"), IMPLEMENTED,
           {3, 4}, {})},
      {"gemm f16 init interleaved", gemm_spec(F16, INIT, ILV), gemm_requirements(F16),
       abi(rows("orvik_gemm_f16_init_small_rows_interleaved",
                "orvik_gemm_f16_init_large_rows_interleaved"),
           IMPLEMENTED, {3, 4}, {})},
      {"gemm f16 accumulate", gemm_spec(F16, ACC, STD), gemm_requirements(F16),
       abi(rows("orvik_gemm_f16_accumulate_small_rows", "orvik_gemm_f16_accumulate_large_rows"),
           IMPLEMENTED, {3, 4}, {})},
      {"gemm f16 accumulate interleaved", gemm_spec(F16, ACC, ILV), gemm_requirements(F16),
       abi(rows("orvik_gemm_f16_accumulate_small_rows_interleaved",
                "orvik_gemm_f16_accumulate_large_rows_interleaved"),
           IMPLEMENTED, {3, 4}, {})},
      {"gemm f32 init", gemm_spec(F32, INIT, STD), gemm_requirements(F32),
       abi(rows("orvik_gemm_f32_init_small_rows", "orvik_gemm_f32_init_large_rows"), IMPLEMENTED,
           {3, 4}, {})},
      {"gemm f32 accumulate", gemm_spec(F32, ACC, STD), gemm_requirements(F32),
       abi(rows("orvik_gemm_f32_accumulate_small_rows", "orvik_gemm_f32_accumulate_large_rows"),
           IMPLEMENTED, {3, 4}, {})},
      {"gemm f8 init", gemm_spec(F8, INIT, STD), gemm_requirements(F8),
       abi(exact("orvik_gemm_f8_init"), REQUIRED, {3, 4}, {{5, "scale_exponent"}})},
      {"gemm f8 accumulate", gemm_spec(F8, ACC, STD), gemm_requirements(F8),
       abi(exact("orvik_gemm_f8_accumulate"), REQUIRED, {3, 4}, {{5, "scale_exponent"}})},
      {"gelu equal layouts", TileKernelSpec::Gelu{}, unary(F16, ROW_MAJOR, ROW_MAJOR),
       abi(exact("orvik_gelu_exact_f16"), IMPLEMENTED, {3}, count4)},
      {"gelu output to left", TileKernelSpec::Gelu{},
       unary(F16, amp(AmpOrder::Output), amp(AmpOrder::Left)),
       abi(exact("orvik_gelu_output_to_left_f16"), IMPLEMENTED, {3}, count4)},
      {"gelu left to output", TileKernelSpec::Gelu{},
       unary(F16, amp(AmpOrder::Left), amp(AmpOrder::Output)),
       abi(exact("orvik_unsupported_gelu"), REQUIRED, {3}, count4)},
      {"gelu f32", TileKernelSpec::Gelu{}, unary(F32, ROW_MAJOR, ROW_MAJOR),
       abi(exact("orvik_unsupported_gelu"), REQUIRED, {3}, count4)},
      {"add f16", TileKernelSpec::Add{}, binary(F16),
       abi(exact("orvik_add_f16"), REQUIRED, {3, 4}, add_scalars)},
      {"add f32", TileKernelSpec::Add{}, binary(F32),
       abi(exact("orvik_add_f32"), REQUIRED, {3, 4}, add_scalars)},
      {"add f8", TileKernelSpec::Add{}, binary(F8),
       abi(exact("orvik_unsupported_f8_kernel"), REQUIRED, {3, 4}, add_scalars)},
      {"flash attention f16",
       TileKernelSpec::FlashAttention{attention, mid::AccumulationPrecision::F32}, binary(F16),
       abi(exact("orvik_flash_attention_f16"), REQUIRED, {3, 4, 5}, {{6, "descriptor_address"}})},
      {"flash attention f32",
       TileKernelSpec::FlashAttention{attention, mid::AccumulationPrecision::F32}, binary(F32),
       abi(exact("orvik_flash_attention_f32"), REQUIRED, {3, 4, 5}, {{6, "descriptor_address"}})},
      {"rearrange",
       TileKernelSpec::Rearrange{mid::Layout::row_sharded(1), mid::Layout::amp_output(1)},
       conversion(F16, F16),
       abi(exact("orvik_rearrange"), REQUIRED, {3}, {{4, "descriptor_address"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = tile_kernel_abi(c.kernel, c.requirements);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.abi);
  }
}

TEST(TileKernelAbi, CastSymbols) {
  const Precision precisions[] = {F8, F16, F32};
  const char* symbols[3][3] = {
      {"orvik_cast_identity", "orvik_cast_f8_f16", "orvik_cast_f8_f32"},
      {"orvik_cast_f16_f8", "orvik_cast_identity", "orvik_cast_f16_f32"},
      {"orvik_cast_f32_f8", "orvik_cast_f32_f16", "orvik_cast_identity"},
  };
  for (std::size_t from = 0; from < 3; ++from) {
    for (std::size_t to = 0; to < 3; ++to) {
      SCOPED_TRACE(symbols[from][to]);
      // The F8 scale exponent plays no part.
      const Precision source = from == 0 ? Precision(Precision::F8F143{3}) : precisions[from];
      // Casting a precision to itself maps to the identity symbol on the diagonal, and every cast
      // takes one input at 3 and its element count at 4.
      EXPECT_EQ(tile_kernel_abi(TileKernelSpec::Cast{source, precisions[to]},
                                conversion(source, precisions[to])),
                abi(exact(symbols[from][to]), REQUIRED, {3}, {{4, "element_count"}}));
    }
  }
}

TEST(TileKernelAbi, GemmRequirementMismatches) {
  // A GEMM spec needs GEMM requirements, and interleaved weight loads appear only for F16 in the
  // table above, so the F32 and F8 interleaved specs are refused as well.
  const KernelAbiError mismatch = KernelAbiError::RequirementMismatch{};
  EXPECT_EQ(tile_kernel_abi(gemm_spec(F16, INIT), conversion(F16, F16)).error(), mismatch);
  EXPECT_EQ(tile_kernel_abi(gemm_spec(F32, INIT, ILV), gemm_requirements(F32)).error(), mismatch);
  EXPECT_EQ(tile_kernel_abi(gemm_spec(F8, ACC, ILV), gemm_requirements(F8)).error(), mismatch);
}

TEST(GeluSymbol, NeedsOneF16InputAndAKnownOrderPair) {
  // Conversion and two-input requirements have no Gelu symbol.
  EXPECT_EQ(gelu_symbol(conversion(F16, F16)), std::nullopt);
  EXPECT_EQ(gelu_symbol(binary(F16)), std::nullopt);
  EXPECT_EQ(gelu_symbol(unary(F16, ROW_MAJOR, ROW_MAJOR)), "orvik_gelu_exact_f16");
  // Same order, different memory class: the layouts differ.
  auto moved = unary(F16, ROW_MAJOR, ROW_MAJOR);
  // Only the output memory class changes, reached through the variant down to the output layout.
  std::get<KernelRequirements::Operator>(moved.variant)
      .requirements.output.format.layout.memory_class = mid::MemoryClass::Ipu21Interleaved;
  EXPECT_EQ(gelu_symbol(moved), std::nullopt);
}

class ValidateKernelRun : public ::testing::Test {
 protected:
  test::ProgramBuilder b{1};
  // Returns a reference into the program's kernel run list, indexed by the run id.
  const low::KernelRun& run(low::KernelRunId id) { return b.program.kernel_runs[id.index()]; }
};

TEST_F(ValidateKernelRun, GeluElementCountDivisors) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> shape;
    mid::ElementOrder from, to;
    std::optional<KernelAbiError> error;
  };
  // UnsupportedElementCount records the symbol, the count and the divisor the count must be a
  // multiple of: 24 is not a multiple of 16 while 32 is, and 7 is odd while 8 is even.
  const Case cases[] = {
      {"output to left over 24",
       {1, 24},
       amp(AmpOrder::Output),
       amp(AmpOrder::Left),
       KernelAbiError::UnsupportedElementCount{"orvik_gelu_output_to_left_f16", 24, 16}},
      {"output to left over 32", {2, 16}, amp(AmpOrder::Output), amp(AmpOrder::Left), std::nullopt},
      {"exact over 7",
       {7},
       ROW_MAJOR,
       ROW_MAJOR,
       KernelAbiError::UnsupportedElementCount{"orvik_gelu_exact_f16", 7, 2}},
      {"exact over 8", {8}, ROW_MAJOR, ROW_MAJOR, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_kernel_run(run(test::gelu_run(b, 0, c.shape, c.from, c.to)));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
  }
}

TEST_F(ValidateKernelRun, OperandsMustFitTheConvention) {
  const auto s = test::gemm_shards(b, 0, 16);
  low::KernelRun good = run(test::gemm_run(b, s, gemm_spec(F16, INIT)));
  EXPECT_TRUE(validate_kernel_run(good));

  low::KernelRun one_operand = good;
  // With the second operand dropped, PointerArity reports 2 expected and 1 given.
  one_operand.inputs.pop_back();
  EXPECT_EQ(validate_kernel_run(one_operand).error(), (KernelAbiError::PointerArity{2, 1}));

  low::KernelRun split = good;
  // Operand 1 now has two views and is reported as fragmented by its index.
  split.inputs[1].views.push_back(split.inputs[1].views.front());
  EXPECT_EQ(validate_kernel_run(split).error(), KernelAbiError::FragmentedOperand{1});
}

// The built GEMM routines compute 64 x 64 blocks: any other inner or column
// block is refused.
TEST_F(ValidateKernelRun, GemmBlocksMustMatchTheRoutines) {
  struct Case {
    const char* name;
    std::uint32_t inner, columns;
    bool valid;
  };
  const Case cases[] = {
      {"64 x 64", 64, 64, true},
      {"inner 32", 32, 64, false},
      {"columns 128", 64, 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inner and column block sizes are passed to gemm_shards, and a mismatch comes back as
    // RequirementMismatch rather than as a dedicated error.
    const auto s = test::gemm_shards(b, 0, 16, F16, c.inner, c.columns);
    const auto result = validate_kernel_run(run(test::gemm_run(b, s, gemm_spec(F16, ACC))));
    if (c.valid) {
      EXPECT_TRUE(result) << result.error();
    } else {
      EXPECT_EQ(result.error(), KernelAbiError::RequirementMismatch{});
    }
  }
  // The F8 routines are not built at all: no block rule applies.
  const auto f8 = test::gemm_shards(b, 0, 16, F8, 32, 32);
  EXPECT_TRUE(validate_kernel_run(run(test::gemm_run(b, f8, gemm_spec(F8, INIT)))));
}

TEST_F(ValidateKernelRun, CountsAndScalarWords) {
  // F8 GEMM shards with 16 rows; the only scalar word is the scale exponent.
  const auto f8 = test::gemm_shards(b, 0, 16, F8);
  const low::KernelRun& gemm = run(test::gemm_run(b, f8, gemm_spec(F8, INIT)));
  const auto gemm_abi = validate_kernel_run(gemm);
  ASSERT_TRUE(gemm_abi);
  // The scale exponent -1 as its two's-complement word.
  EXPECT_EQ(scalar_values(gemm, *gemm_abi), (std::vector<std::uint32_t>{0xFFFFFFFF}));
  EXPECT_EQ(gemm_rows(gemm), 16u);
  // 16 rows times 64 gives 1024 elements.
  EXPECT_EQ(element_count(gemm), 16u * 64u);

  const low::LowShardId x = b.shard(0, {4, 8});
  const low::LowShardId y = b.shard(0, {4, 8});
  const low::KernelRun& add =
      run(b.kernel(TileKernelSpec::Add{}, binary(F32), {b.full(x), b.full(x)}, b.full(y)));
  // Asking for the scalar words of this add run with the F32 add ABI is refused with
  // RequirementMismatch.
  EXPECT_EQ(scalar_values(add, *tile_kernel_abi(TileKernelSpec::Add{}, binary(F32))).error(),
            KernelAbiError::RequirementMismatch{});
  const low::KernelRun& cast =
      run(b.kernel(TileKernelSpec::Cast{F32, F16}, conversion(F32, F16), {b.full(x)}, b.full(y)));
  // The cast's only scalar word is its element count, 4 x 8 = 32.
  EXPECT_EQ(scalar_values(cast, *validate_kernel_run(cast)), (std::vector<std::uint32_t>{32}));
  // A scale exponent asked of a kernel without one.
  KernelAbi wrong = *validate_kernel_run(cast);
  wrong.scalar_arguments = {{4, "scale_exponent"}};
  // The scale exponent is refused even though its number is the cast's own scalar slot.
  EXPECT_EQ(scalar_values(cast, wrong).error(), KernelAbiError::RequirementMismatch{});
}

TEST_F(ValidateKernelRun, GemmRowsAndElementCountEdges) {
  // A batched F32 output shard {2,8,64} in AMP output order replaces the run's output.
  const auto batched = b.shard(0, {2, 8, 64}, F32, amp(AmpOrder::Output));
  low::KernelRun run =
      this->run(test::gemm_run(b, test::gemm_shards(b, 0, 16), gemm_spec(F16, INIT)));
  run.output = b.full(batched);
  // Batch times rows.
  EXPECT_EQ(gemm_rows(run), 16u);
  // A zero physical end leaves no rows, and with no extents at all the rows are missing too.
  run.output.extents[1].physical_end = 0;
  EXPECT_EQ(gemm_rows(run).error(), KernelAbiError::MissingGemmRows{});
  run.output.extents.clear();
  EXPECT_EQ(gemm_rows(run).error(), KernelAbiError::MissingGemmRows{});
  // With no extents the element count is an empty product, 1.
  EXPECT_EQ(element_count(run), 1u);
  // Two extents of 70,000 give 4.9e9 elements, more than a 32-bit count can hold, while the rows,
  // taken from every extent but the last, stay 70,000.
  run.output.extents = {{0, 0, 70'000, 70'000}, {1, 0, 70'000, 70'000}};
  EXPECT_EQ(element_count(run).error(), KernelAbiError::ElementCountOverflow{});
  EXPECT_EQ(gemm_rows(run), 70'000u);
}

}  // namespace
}  // namespace orvik::codegen::kernel
