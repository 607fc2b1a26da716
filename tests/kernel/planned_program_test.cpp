// Materialization of every kernel run of a planned, lowered and placed MLP:
// the kept view offsets and the placement's dense addresses give exactly the
// steps of the ordered-map signature, which computes every offset afresh.
#include <gtest/gtest.h>

#include <map>

#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/kernel.hpp"
#include "orvik/codegen/low.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/codegen/place.hpp"

namespace orvik::codegen::kernel {
namespace {

using low::LowShardId;

// The main job's MLP without its residual addition, which has no built
// routine, with its rows scaled to the tiles.
std::optional<low::LowProgram> lowered_mlp(std::uint16_t tiles) {
  graph::ComputeGraph g;
  const auto x = *g.host_input("x", {2u * tiles, 256});
  const auto w1 = *g.parameter("W1", {256, 512});
  const auto w2 = *g.parameter("W2", {512, 256});
  EXPECT_TRUE(g.set_outputs({*g.gemm(*g.gelu(*g.gemm(x, w1)), w2)}));
  const auto config = mid::PipelineConfig(tiles)
                          .with_automatic_input(x, mid::Precision::F16{})
                          .with_automatic_input(w1, mid::Precision::F16{})
                          .with_automatic_input(w2, mid::Precision::F16{});
  auto planned = mid::lower(g, config, cost::Ipu21CostModel{});
  EXPECT_TRUE(planned) << planned.error();
  if (!planned) return std::nullopt;
  auto program = low::lower_to_tiles(*planned, config);
  EXPECT_TRUE(program) << program.error();
  if (!program) return std::nullopt;
  return std::move(*program);
}

TEST(PlannedProgramKernels, KeptOffsetsMatchFreshOnes) {
  for (std::uint16_t tiles : {2, 8}) {
    SCOPED_TRACE(tiles);
    const auto program = lowered_mlp(tiles);
    ASSERT_TRUE(program);
    const auto placement = place::place(*program);
    ASSERT_TRUE(placement) << placement.error();
    const std::map<LowShardId, std::uint32_t> ordered(placement->shard_addresses.begin(),
                                                      placement->shard_addresses.end());
    const auto plan = KernelBuildPlan::from_program(*program);
    ASSERT_TRUE(plan) << plan.error();
    OperandAddresses kept(program->shards, placement->shard_addresses);
    ASSERT_FALSE(program->kernel_runs.empty());
    for (const low::KernelRun& run : program->kernel_runs) {
      const auto step = materialize_kernel_run(run, program->shards, ordered, *plan, {});
      ASSERT_TRUE(step) << step.error();
      ASSERT_EQ(materialize_kernel_run(run, kept, *plan, {}), step);
      ASSERT_EQ(materialize_kernel_run(run, program->shards, placement->shard_addresses, *plan, {}),
                step);
    }
  }
}

}  // namespace
}  // namespace orvik::codegen::kernel
