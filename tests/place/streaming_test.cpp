// Placement of a program shaped like a lowered GEMM with streamed weights:
// every tile receives weight panels by exchange into interleaved staging
// shards, one per inner block, and multiplies them into its output.
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel/kernel_fixture.hpp"
#include "orvik/codegen/kernel.hpp"
#include "orvik/codegen/place.hpp"
#include "place/literal_reference.hpp"

namespace orvik::codegen::place {
namespace {

using low::LowShardId;
using mid::AmpOrder;
using mid::MemoryClass;
using mid::Precision;

// Each x row has 64 * PANELS = 192 columns, so one 64-column slice of it pairs with each panel.
constexpr std::uint16_t TILES = 4;
constexpr std::uint32_t PANELS = 3;

// The constructor builds the whole program. x, w and h hold each tile's left operand, weights and
// output, and staging[t][k] is the shard on tile t that receives panel k.
struct Streamed {
  test::ProgramBuilder b{TILES};
  std::vector<LowShardId> x, w, h;
  std::vector<std::vector<LowShardId>> staging;

  Streamed() {
    const Precision f16 = Precision::F16{};
    for (std::uint16_t t = 0; t < TILES; ++t) {
      x.push_back(b.shard(t, {16, 64 * PANELS}, f16, test::amp(AmpOrder::Left)));
      w.push_back(
          b.shard(t, {64, 128}, f16, test::amp(AmpOrder::RightK64), MemoryClass::Ipu21Interleaved));
      h.push_back(b.shard(t, {16, 128}, Precision::F32{}, test::amp(AmpOrder::Output)));
      staging.emplace_back();
      for (std::uint32_t k = 0; k < PANELS; ++k) {
        staging[t].push_back(b.shard(t, {64, 128}, f16, test::amp(AmpOrder::RightK64),
                                     MemoryClass::Ipu21Interleaved,
                                     low::ShardDefinition::ExchangeStaging{}));
      }
    }
    b.input(x);
    b.input(w);
    for (std::uint32_t k = 0; k < PANELS; ++k) {
      std::vector<low::LogicalExchange> transfers;
      for (std::uint16_t t = 0; t < TILES; ++t) {
        // Tile t receives panel k from tile (t + k + 1) % TILES, so for k = 0 tile 3 reads w[0].
        // The offset k + 1 is 1 to 3, never a multiple of 4, so no tile receives its own weights.
        transfers.push_back({b.full(w[(t + k + 1) % TILES]), {staging[t][k]}});
      }
      std::sort(transfers.begin(), transfers.end(),
                [](const auto& a, const auto& c) { return a.source < c.source; });
      b.exchange(std::move(transfers));
      for (std::uint16_t t = 0; t < TILES; ++t) {
        // Each panel feeds two kernels per tile, one for each 64-column half of the 128-column
        // panel and output. Panel k reads columns 64k to 64k + 64 of x, for example 128 to 192
        // when k = 2.
        for (std::uint32_t j = 0; j < 2; ++j) {
          low::ShardView left = b.full(x[t]);
          left.extents[1] = {1, 64 * k, 64 * k + 64, 64 * k + 64};
          low::ShardView right = b.full(staging[t][k]);
          right.extents[1] = {1, 64 * j, 64 * j + 64, 64 * j + 64};
          low::ShardView out = b.full(h[t]);
          out.extents[1] = {1, 64 * j, 64 * j + 64, 64 * j + 64};
          // The first panel initializes the output and every later panel accumulates into it, all
          // with interleaved weight loads.
          b.kernel(
              test::gemm_spec(
                  f16, k == 0 ? mid::GemmKernelMode::Initialize : mid::GemmKernelMode::Accumulate,
                  mid::GemmWeightLoad::Interleaved),
              test::gemm_requirements(f16), {left, right}, out);
        }
      }
    }
    b.output(h);
  }
};

TEST(PlaceStreamed, StagingIsReusedAndEveryRunMaterializes) {
  Streamed p;
  const auto& program = p.b.program;
  // Lifetimes and requirements collected from the program must equal the literal reference built
  // for it before placement itself is checked.
  EXPECT_EQ(collect_lifetimes(program), test::literal_lifetimes(program));
  EXPECT_EQ(collect_requirements(program), test::literal_requirements(program));
  const auto placement = place(program);
  ASSERT_TRUE(placement) << placement.error();
  const auto verified = verify(program, *placement);
  EXPECT_TRUE(verified) << verified.error();
  // SCOPED_TRACE labels every failure in this loop with its tile.
  for (std::uint16_t t = 0; t < TILES; ++t) {
    SCOPED_TRACE(t);
    // The weights stay live as exchange sources; each panel's staging dies
    // before the next panel arrives and leaves it its storage.
    const std::uint32_t weights = placement->shard_addresses.at(p.w[t]);
    const std::uint32_t panel = placement->shard_addresses.at(p.staging[t][0]);
    EXPECT_NE(weights, panel);
    // The weights and each staging shard are 64 × 128 × 2 bytes = 16 KiB. The 32 KiB end checked
    // below therefore holds the weights plus one reused staging address, but not four distinct 16
    // KiB shards.
    for (LowShardId staging : p.staging[t]) {
      EXPECT_EQ(placement->shard_addresses.at(staging), panel);
    }
    // Two 16 KiB interleaved shards round up to one 32 KiB element.
    EXPECT_EQ(placement->tile_data_end[t], IPU21_INTERLEAVED_MEMORY_BASE + 0x8000);
    // The output never shares a memory element with the left operand.
    EXPECT_NE(placement->shard_addresses.at(p.h[t]) / 0x4000,
              placement->shard_addresses.at(p.x[t]) / 0x4000);
  }

  // All 24 runs (4 tiles × 3 panels × 2 halves) must share one gemm compilation. Each run must
  // then materialize against the placed addresses.
  const auto plan = kernel::KernelBuildPlan::from_program(program);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->compilations.size(), 1u);
  EXPECT_EQ(plan->compilations[0].name, "gemm_f16_interleaved_r16_r16");
  for (const low::KernelRun& run : program.kernel_runs) {
    const auto step =
        kernel::materialize_kernel_run(run, program.shards, placement->shard_addresses, *plan, {});
    ASSERT_TRUE(step) << step.error();
  }
}

}  // namespace
}  // namespace orvik::codegen::place
