/*
 * Tests how KernelBuildPlan::from_program turns a program's kernel runs into compilation units and
 * per-(multiply precision, weight load) GEMM row counts. It also tests how plan.call then maps
 * each run to a symbol and scalar arguments, always cross-checked against literal_call, which
 * derives the same call straight from validate_kernel_run and the plan's row lists. The later
 * tests feed that plan to materialize_kernel_run, which combines a run with shard addresses and
 * optional per-shard overrides to give a ComputeStep. Three address sources must give the same
 * step: an ordered map, the placement's dense ShardAddressMap and a kept OperandAddresses. The
 * tests also cover the refusals: more than two row counts, unavailable kernels, fragmented or
 * invalid views, unplaced shards and address overflow.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel/kernel_fixture.hpp"
#include "orvik/codegen/place.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::kernel {
namespace {

using low::KernelRun;
using low::LowShardId;
using mid::AmpOrder;
using mid::GemmKernelMode;
using mid::GemmWeightLoad;
using mid::Precision;
using test::gemm_run;
using test::gemm_shards;
using test::gemm_spec;
using test::ProgramBuilder;

// Shorthands for the two GEMM modes and the two precisions most cases use.
constexpr auto INIT = GemmKernelMode::Initialize;
constexpr auto ACC = GemmKernelMode::Accumulate;
const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};

// The call as first written down: the convention rebuilt for every run and
// the row counts looked up in the plan.
std::expected<PlannedKernelCall, KernelAbiError> literal_call(const KernelBuildPlan& plan,
                                                              const KernelRun& run) {
  ORVIK_TRY(abi, validate_kernel_run(run));
  // std::get throws std::bad_variant_access unless the run's kernel is a Planned tile kernel, so
  // only planned runs reach this point.
  const auto& spec = std::get<low::TileKernel::Planned>(run.kernel().variant).spec;
  if (abi.availability != KernelAvailability::Implemented) {
    return std::unexpected(KernelAbiError::Unavailable{spec});
  }
  PlannedKernelCall call;
  // An exact ABI names one symbol; otherwise the choice is between a small-rows and a large-rows
  // routine.
  if (const auto* e = abi.symbols.get_if<KernelSymbols::Exact>()) {
    call.symbol = e->symbol;
  } else {
    const auto& s = std::get<KernelSymbols::RowSpecialized>(abi.symbols.variant);
    const auto& gemm = std::get<mid::TileKernelSpec::Gemm>(spec.variant);
    ORVIK_TRY(rows, gemm_rows(run));
    // Row counts are keyed by the GEMM's multiply precision and weight load, not by mode, so
    // initialize and accumulate runs share one list.
    const auto it = plan.gemm_rows.find({gemm.multiply, gemm.weights});
    // A pair with no entry at all, as in a default-built plan, fails with the run's own row count.
    if (it == plan.gemm_rows.end()) return std::unexpected(KernelAbiError::UnplannedGemmRows{rows});
    // Small is tested first, so with a single planned count (front equals back) the small symbol
    // wins; with {8, 16}, 8 rows picks small and 16 picks large.
    if (it->second.front() == rows) {
      call.symbol = s.small;
    } else if (it->second.back() == rows) {
      call.symbol = s.large;
    } else {
      return std::unexpected(KernelAbiError::UnplannedGemmRows{rows});
    }
  }
  // Scalar arguments depend only on the run and its ABI, never on the plan.
  ORVIK_TRY(arguments, scalar_values(run, abi));
  call.arguments = arguments;
  return call;
}

// Every run's planned call agrees with the literal one.
void expect_literal_calls(const low::LowProgram& program, const KernelBuildPlan& plan) {
  for (const KernelRun& run : program.kernel_runs) {
    // The run is streamed so a mismatch names the offending run.
    EXPECT_EQ(plan.call(run), literal_call(plan, run)) << run;
  }
}

// Initialize then accumulate GEMM runs on every tile, tile t computing
// rows[t] output rows.
ProgramBuilder gemm_program(const std::vector<std::uint32_t>& rows,
                            GemmWeightLoad weights = GemmWeightLoad::Standard,
                            const Precision& multiply = Precision::F16{}) {
  // One tile per entry of rows; t is 16-bit to match the builder's tile type.
  ProgramBuilder b(static_cast<std::uint16_t>(rows.size()));
  for (std::uint16_t t = 0; t < rows.size(); ++t) {
    // Both runs of a tile share one set of shards, so runs[2t] is tile t's initialize and runs[2t
    // + 1] its accumulate.
    const auto s = gemm_shards(b, t, rows[t], multiply);
    gemm_run(b, s, gemm_spec(multiply, INIT, weights));
    gemm_run(b, s, gemm_spec(multiply, ACC, weights));
  }
  return b;
}

// Only initialize runs here, yet the unit still retains the accumulate small-rows symbol.
TEST(KernelBuildPlan, OneRowCountBuildsSmallRowsOnly) {
  // Batch 2 x 8 rows: 16 rows on every tile.
  ProgramBuilder b(2);
  for (std::uint16_t t = 0; t < 2; ++t) {
    // Left is [2, 8, 64], so its leading dimensions give 2 x 8 = 16 rows.
    const LowShardId left = b.shard(t, {2, 8, 64}, F16, test::amp(AmpOrder::Left));
    const LowShardId right = b.shard(t, {64, 64}, F16, test::amp(AmpOrder::RightK64));
    const LowShardId out = b.shard(t, {2, 8, 64}, F32, test::amp(AmpOrder::Output));
    b.kernel(gemm_spec(F16, INIT), test::gemm_requirements(F16), {b.full(left), b.full(right)},
             b.full(out));
  }
  const auto plan = KernelBuildPlan::from_program(b.program);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->compilations.size(), 1u);
  // A single row count sets small and large to the same value and adds GEMM_SINGLE_ROWS, and only
  // small-rows symbols are retained.
  EXPECT_EQ(plan->compilations[0],
            (KernelCompilation{
                "gemm_f16_64_amp.S",
                "gemm_f16_r16_r16",
                {"-DGEMM_SMALL_ROWS=16", "-DGEMM_LARGE_ROWS=16", "-DGEMM_SINGLE_ROWS=1"},
                {"orvik_gemm_f16_init_small_rows", "orvik_gemm_f16_accumulate_small_rows"}}));
  EXPECT_EQ(plan->gemm_rows.at({F16, GemmWeightLoad::Standard}), (std::vector<std::uint32_t>{16}));
  const auto retained = plan->retained_symbols();
  for (const KernelRun& run : b.program.kernel_runs) {
    const auto call = plan->call(run);
    ASSERT_TRUE(call) << call.error();
    // Each chosen symbol must be among those the plan keeps.
    EXPECT_NE(std::find(retained.begin(), retained.end(), call->symbol), retained.end());
    // GEMM calls carry no scalar arguments.
    EXPECT_TRUE(call->arguments.empty());
  }
  expect_literal_calls(b.program, *plan);
}

TEST(KernelBuildPlan, TwoRowCountsBuildAllFourRoutines) {
  // Rows {8, 16, 8} deduplicate and sort to {8, 16}, which names the unit r8_r16.
  const ProgramBuilder b = gemm_program({8, 16, 8});
  const auto plan = KernelBuildPlan::from_program(b.program);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->compilations.size(), 1u);
  EXPECT_EQ(plan->compilations[0].name, "gemm_f16_r8_r16");
  EXPECT_EQ(plan->compilations[0].flags,
            (std::vector<std::string>{"-DGEMM_SMALL_ROWS=8", "-DGEMM_LARGE_ROWS=16"}));
  // Retained symbols are ordered by mode first, then small before large.
  EXPECT_EQ(plan->retained_symbols(),
            (std::vector<std::string_view>{
                "orvik_gemm_f16_init_small_rows", "orvik_gemm_f16_init_large_rows",
                "orvik_gemm_f16_accumulate_small_rows", "orvik_gemm_f16_accumulate_large_rows"}));
  const auto& runs = b.program.kernel_runs;
  // Tile 0 has 8 rows, the first count, so it uses small; tile 1 has 16, the last count, so it
  // uses large.
  EXPECT_EQ(plan->call(runs[0])->symbol, "orvik_gemm_f16_init_small_rows");
  EXPECT_EQ(plan->call(runs[1])->symbol, "orvik_gemm_f16_accumulate_small_rows");
  EXPECT_EQ(plan->call(runs[2])->symbol, "orvik_gemm_f16_init_large_rows");
  EXPECT_EQ(plan->call(runs[3])->symbol, "orvik_gemm_f16_accumulate_large_rows");
  expect_literal_calls(b.program, *plan);

  // A run with a row count the plan was not built for.
  ProgramBuilder other = gemm_program({32});
  // 32 is neither 8 nor 16, so the lookup fails even though the pair is planned.
  EXPECT_EQ(plan->call(other.program.kernel_runs[0]).error(),
            KernelAbiError::UnplannedGemmRows{32});
  // A default plan has no row list at all and gives the same error.
  EXPECT_EQ(KernelBuildPlan{}.call(other.program.kernel_runs[0]).error(),
            KernelAbiError::UnplannedGemmRows{32});
}

TEST(KernelBuildPlan, ThirdRowCountFails) {
  const auto plan = KernelBuildPlan::from_program(gemm_program({8, 32, 16}).program);
  ASSERT_FALSE(plan);
  // The error carries the three counts sorted, not in run order {8, 32, 16}.
  EXPECT_EQ(plan.error(), (KernelAbiError::TooManyGemmRows{F16, {8, 16, 32}}));
}

TEST(KernelBuildPlan, UnitsPerPrecisionAndWeightLoadThenGelu) {
  ProgramBuilder b(2);
  // F32, then interleaved F16 (8 and 16 rows), then standard F16, then GELUs.
  gemm_run(b, gemm_shards(b, 0, 8, F32), gemm_spec(F32, INIT));
  gemm_run(b, gemm_shards(b, 0, 8), gemm_spec(F16, INIT, GemmWeightLoad::Interleaved));
  gemm_run(b, gemm_shards(b, 1, 16), gemm_spec(F16, ACC, GemmWeightLoad::Interleaved));
  gemm_run(b, gemm_shards(b, 1, 4), gemm_spec(F16, INIT));
  test::gelu_run(b, 0, {2, 16}, test::amp(AmpOrder::Output), test::amp(AmpOrder::Left));
  const auto plan = KernelBuildPlan::from_program(b.program);
  ASSERT_TRUE(plan) << plan.error();
  std::vector<std::string> names;
  for (const auto& unit : plan->compilations) names.push_back(unit.name);
  // Units come out as F16 standard, F16 interleaved, F32, then GELU, whatever the order of the
  // runs; the F32 GEMM was added first.
  EXPECT_EQ(names, (std::vector<std::string>{"gemm_f16_r4_r4", "gemm_f16_interleaved_r8_r16",
                                             "gemm_f32_r8_r8", "gelu_f16"}));
  // Interleaved weights add a flag and one -D define per routine, renaming each of the four
  // symbols with an _interleaved suffix.
  EXPECT_EQ(plan->compilations[1],
            (KernelCompilation{
                "gemm_f16_64_amp.S",
                "gemm_f16_interleaved_r8_r16",
                {"-DGEMM_SMALL_ROWS=8", "-DGEMM_LARGE_ROWS=16", "-DGEMM_INTERLEAVED_WEIGHTS=1",
                 "-DGEMM_INIT_SMALL_SYMBOL=orvik_gemm_f16_init_small_rows_interleaved",
                 "-DGEMM_INIT_LARGE_SYMBOL=orvik_gemm_f16_init_large_rows_interleaved",
                 "-DGEMM_ACCUMULATE_SMALL_SYMBOL=orvik_gemm_f16_accumulate_small_rows_interleaved",
                 "-DGEMM_ACCUMULATE_LARGE_SYMBOL=orvik_gemm_f16_accumulate_large_rows_interleaved"},
                {"orvik_gemm_f16_init_small_rows_interleaved",
                 "orvik_gemm_f16_init_large_rows_interleaved",
                 "orvik_gemm_f16_accumulate_small_rows_interleaved",
                 "orvik_gemm_f16_accumulate_large_rows_interleaved"}}));
  EXPECT_EQ(plan->compilations[2].source, "gemm_f32_64_amp.S");
  EXPECT_EQ(plan->compilations[3],
            (KernelCompilation{"gelu_f16.S",
                               "gelu_f16",
                               {},
                               {"orvik_gelu_exact_f16", "orvik_gelu_output_to_left_f16"}}));
  expect_literal_calls(b.program, *plan);
  // The GELU run has shape {2, 16} from Output to Left order; its single argument 32 equals 2 x 16
  // elements.
  EXPECT_EQ(plan->call(b.program.kernel_runs[4]),
            (PlannedKernelCall{"orvik_gelu_output_to_left_f16", {32}}));
}

TEST(KernelBuildPlan, GeluWithoutGemmAndRunsInRepeatBodies) {
  ProgramBuilder b(1);
  const auto s = gemm_shards(b, 0, 24);
  low::TileWorkList body;
  // The accumulate run goes into a work list that becomes the body of a repeat rather than a
  // top-level run.
  gemm_run(b, s, gemm_spec(F16, ACC), &body);
  b.repeat(0, low::RepeatRun{test::provenance(), 2, {}, {}, {}, std::move(body)});
  test::gelu_run(b, 0, {8}, mid::ElementOrder::RowMajor{}, mid::ElementOrder::RowMajor{});
  const auto plan = KernelBuildPlan::from_program(b.program);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->compilations.size(), 2u);
  // The GEMM inside the repeat body is still planned, giving the single row count 24.
  EXPECT_EQ(plan->compilations[0].name, "gemm_f16_r24_r24");
  EXPECT_EQ(plan->compilations[1].name, "gelu_f16");

  ProgramBuilder only_gelu(1);
  test::gelu_run(only_gelu, 0, {8}, mid::ElementOrder::RowMajor{}, mid::ElementOrder::RowMajor{});
  const auto gelu_plan = KernelBuildPlan::from_program(only_gelu.program);
  ASSERT_TRUE(gelu_plan);
  ASSERT_EQ(gelu_plan->compilations.size(), 1u);
  EXPECT_EQ(gelu_plan->compilations[0].name, "gelu_f16");
  // With no GEMM runs the row map stays empty.
  EXPECT_TRUE(gelu_plan->gemm_rows.empty());
  // A program with no kernel runs gives a plan equal to the default one.
  EXPECT_EQ(KernelBuildPlan::from_program(ProgramBuilder(3).program), KernelBuildPlan{});
}

// Each listed kernel has no built routine, so from_program fails with Unavailable naming that
// kernel's spec.
TEST(KernelBuildPlan, KernelsWithoutBuiltRoutinesHaveNoPlan) {
  using mid::TileKernelSpec;
  const auto f32 = test::format_of(F32);
  const auto binary = test::operator_requirements(
      {test::requirement(f32, 32), test::requirement(f32, 32)}, test::requirement(f32, 32));
  const auto conversion =
      low::KernelRequirements::Conversion{test::requirement(f32, 8), test::requirement(f32, 8)};
  struct Case {
    const char* name;
    TileKernelSpec kernel;
    low::KernelRequirements requirements;
    std::size_t inputs;
  };
  const Case cases[] = {
      {"add", TileKernelSpec::Add{}, binary, 2},
      {"cast", TileKernelSpec::Cast{F32, F16}, conversion, 1},
      {"rearrange",
       TileKernelSpec::Rearrange{mid::Layout::row_sharded(1), mid::Layout::row_sharded(1)},
       conversion, 1},
      {"flash attention",
       TileKernelSpec::FlashAttention{mid::AttentionOptions{}, mid::AccumulationPrecision::F32},
       binary, 3},
      {"f8 gemm", gemm_spec(Precision::F8F143{0}, INIT),
       test::gemm_requirements(Precision::F8F143{0}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramBuilder b(1);
    // A GEMM first: one unavailable run anywhere spoils the plan.
    gemm_run(b, gemm_shards(b, 0, 8), gemm_spec(F16, INIT));
    const LowShardId x = b.shard(0, {64, 64});
    // Every input and the output are full views of the same shard x; only availability is under
    // test.
    b.kernel(c.kernel, c.requirements, std::vector<low::ShardView>(c.inputs, b.full(x)), b.full(x));
    const auto plan = KernelBuildPlan::from_program(b.program);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), KernelAbiError::Unavailable{c.kernel});
  }
}

// Each test fills addresses, and optionally overrides, before calling materialize.
class Materialize : public ::testing::Test {
 protected:
  ProgramBuilder b{1};
  // Placed byte address of each shard.
  std::map<LowShardId, std::uint32_t> addresses;
  // Per-shard replacement addresses; a RepeatPointer entry replaces the shard's absolute address.
  std::map<LowShardId, TileAddress> overrides;

  // Through the ordered addresses; the placement's dense map and kept view
  // offsets (asked twice, so the second answer is a kept one) agree.
  std::expected<ComputeStep, KernelMaterializationError> materialize(const KernelRun& run) {
    const auto plan = KernelBuildPlan::from_program(b.program);
    EXPECT_TRUE(plan) << plan.error();
    auto step = materialize_kernel_run(run, b.program.shards, addresses, *plan, overrides);
    const place::ShardAddressMap dense(addresses.begin(), addresses.end());
    // The dense map built from the same pairs must give an identical step or error.
    EXPECT_EQ(materialize_kernel_run(run, b.program.shards, dense, *plan, overrides), step);
    OperandAddresses kept(b.program.shards, dense);
    for (int i = 0; i < 2; ++i) {
      // The first query of kept computes the answer and the second returns the kept one; both must
      // match.
      EXPECT_EQ(materialize_kernel_run(run, kept, *plan, overrides), step);
    }
    return step;
  }
};

TEST_F(Materialize, OperandAddressesAreBasePlusTheViewOffset) {
  // Left [16, 128]: the second 64-column block starts 16 x 64 x 2 bytes in.
  const LowShardId left = b.shard(0, {16, 128}, F16, test::amp(AmpOrder::Left));
  const LowShardId right = b.shard(0, {128, 64}, F16, test::amp(AmpOrder::RightK64));
  const LowShardId out = b.shard(0, {16, 64}, F32, test::amp(AmpOrder::Output));
  low::ShardView left_view = b.full(left);
  // The existing comment's second 64-column block of left: 16 x 64 x 2 bytes = 2048.
  left_view.extents[1] = {1, 64, 128, 128};
  low::ShardView right_view = b.full(right);
  // The expected right offset, 8192, is 64 x 64 x 2 bytes: 64 rows of 64 F16 columns before the
  // viewed part.
  right_view.extents[0] = {0, 64, 128, 128};
  b.kernel(gemm_spec(F16, ACC), test::gemm_requirements(F16), {left_view, right_view}, b.full(out));
  addresses = {{left, 0x60000}, {right, 0x70000}, {out, 0x58700}};
  // Output has 16 rows, the only planned count, hence the small-rows accumulate symbol.
  const auto step = materialize(b.program.kernel_runs[0]);
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ(
      *step,
      (ComputeStep{"orvik_gemm_f16_accumulate_small_rows",
                   TileAddress::Absolute{0x58700},
                   {TileAddress::Absolute{0x60000 + 2048}, TileAddress::Absolute{0x70000 + 8192}},
                   {},
                   StepProfile{}}));

  // Through a repeat pointer, the view's offset adds to the pointer's.
  overrides = {{left, TileAddress::RepeatPointer{1, 16}}};
  // Only the pointer's offset changes, 16 becoming 16 + 2048; its first field is kept.
  EXPECT_EQ(materialize(b.program.kernel_runs[0])->input_addresses[0],
            TileAddress(TileAddress::RepeatPointer{1, 16 + 2048}));
  // 0xFFFFF000 plus right's 8192-byte offset is 0x100001000, which no longer fits in 32 bits.
  overrides = {{right, TileAddress::Absolute{0xFFFFF000}}};
  EXPECT_EQ(materialize(b.program.kernel_runs[0]).error(),
            KernelMaterializationError::AddressOverflow{});
}

TEST_F(Materialize, Errors) {
  using E = KernelMaterializationError;
  const LowShardId in = b.shard(0, {4, 8}, F16);
  const LowShardId out = b.shard(0, {4, 8}, F16);
  // gelu_run makes its own input and output shards, so this run reads shard 2 and writes shard 3,
  // not in or out.
  test::gelu_run(b, 0, {4, 8}, mid::ElementOrder::RowMajor{}, mid::ElementOrder::RowMajor{});
  const KernelRun& gelu = b.program.kernel_runs[0];
  // The fixture's own shards are 2 and 3.
  addresses = {{in, 0x60000}, {out, 0x61000}, {LowShardId{2}, 0x62000}};

  KernelRun split = gelu;
  split.output = b.full(out);
  // Columns 0 to 3 of every row of a row-major [4, 8]: one span per row.
  split.output.extents[1] = {1, 0, 4, 4};
  // Rows 0 to 3, columns 0 to 3 of a row-major [4, 8]: four spans.
  EXPECT_EQ(materialize(split).error(), (E::FragmentedView{out.value, 4}));
  // Narrowing to a single row leaves one contiguous span, which succeeds.
  split.output.extents[0] = {0, 0, 1, 1};
  EXPECT_TRUE(materialize(split));

  KernelRun unplaced = gelu;
  // The unchanged run writes shard 3, which has no address.
  EXPECT_EQ(materialize(unplaced).error(), E::UnplacedShard{3});
  unplaced.output.shard = LowShardId{40};
  // An id with no shard at all also reports UnplacedShard, carrying its raw value.
  EXPECT_EQ(materialize(unplaced).error(), E::UnplacedShard{40});

  KernelRun invalid = gelu;
  invalid.output = b.full(out);
  // An end of 9 runs past the 8 columns of out, caught as a storage error.
  invalid.output.extents[1].physical_end = 9;
  EXPECT_EQ(materialize(invalid).error(), E::Storage{low::StorageError::InvalidView{}});

  KernelRun odd = gelu;
  // A 1 x 7 view of the still-unplaced shard 3 reports the ABI error, not UnplacedShard, so the
  // element-count check comes first.
  odd.output.extents = {{0, 0, 1, 1}, {1, 0, 7, 7}};
  const KernelAbiError odd_count =
      KernelAbiError::UnsupportedElementCount{"orvik_gelu_exact_f16", 7, 2};
  EXPECT_EQ(materialize(odd).error(), E::Abi{odd_count});
}

// Placement and materialization together on a hand-built two-tile MLP step.
// The placement's indexed addresses give the same steps as the ordered map
// of the same addresses, including the refusal of a shard without one.
TEST(PlacedKernels, EveryRunMaterializesWithinItsShards) {
  // Two tiles of 16 rows each: four runs and a single row count.
  ProgramBuilder b = gemm_program({16, 16});
  auto placement = place::place(b.program);
  ASSERT_TRUE(placement) << placement.error();
  ASSERT_TRUE(place::verify(b.program, *placement));
  const auto plan = KernelBuildPlan::from_program(b.program);
  ASSERT_TRUE(plan);
  // Rebuilds the ordered map from the placement after every change, so both sources always hold
  // the same pairs.
  auto by_id = [&] {
    return std::map<LowShardId, std::uint32_t>(placement->shard_addresses.begin(),
                                               placement->shard_addresses.end());
  };
  std::map<LowShardId, std::uint32_t> ordered = by_id();
  OperandAddresses kept(b.program.shards, placement->shard_addresses);
  for (const KernelRun& run : b.program.kernel_runs) {
    const auto step =
        materialize_kernel_run(run, b.program.shards, placement->shard_addresses, *plan, {});
    ASSERT_TRUE(step) << step.error();
    // With no overrides the output address is the shard's placed absolute address.
    EXPECT_EQ(step->output_address,
              TileAddress(TileAddress::Absolute{placement->shard_addresses.at(run.output.shard)}));
    EXPECT_EQ(step, materialize_kernel_run(run, b.program.shards, ordered, *plan, {}));
    EXPECT_EQ(step, materialize_kernel_run(run, kept, *plan, {}));
  }

  const KernelRun& run = b.program.kernel_runs.front();
  // The first input is overridden with a repeat pointer, so the failure below comes only from the
  // missing output address.
  const std::map<LowShardId, TileAddress> overrides{
      {run.inputs[0].views.front().shard, TileAddress::RepeatPointer{1, 64}}};
  // Dropping the output's address must fail identically through both maps.
  placement->shard_addresses.erase(run.output.shard);
  ordered = by_id();
  const auto unplaced =
      materialize_kernel_run(run, b.program.shards, placement->shard_addresses, *plan, overrides);
  EXPECT_EQ(unplaced.error(), KernelMaterializationError::UnplacedShard{run.output.shard.value});
  EXPECT_EQ(unplaced, materialize_kernel_run(run, b.program.shards, ordered, *plan, overrides));
  // Restoring an address, here an arbitrary one, makes both sources agree again.
  placement->shard_addresses[run.output.shard] = 0x60000;
  ordered = by_id();
  EXPECT_EQ(
      materialize_kernel_run(run, b.program.shards, placement->shard_addresses, *plan, overrides),
      materialize_kernel_run(run, b.program.shards, ordered, *plan, overrides));
}

}  // namespace
}  // namespace orvik::codegen::kernel
