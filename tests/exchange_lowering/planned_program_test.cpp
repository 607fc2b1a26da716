// Exchange lowering of programs that come out of planning, tile lowering and
// placement, checked phase by phase.
#include <gtest/gtest.h>

#include "exchange_lowering/fixture.hpp"
#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid.hpp"

namespace orvik::test {
namespace {

// The main job's MLP with its rows scaled to the tiles.
LowProgram lowered_mlp(std::uint16_t tiles) {
  // Builds x (2·tiles by 256) → gemm W1 → gelu → gemm W2, then adds x back, with all three inputs
  // in F16. The graph is planned, lowered to tiles and verified. A failing stage records a test
  // failure and yields an empty program.
  codegen::graph::ComputeGraph g;
  auto x = *g.host_input("x", {2u * tiles, 256});
  auto w1 = *g.parameter("W1", {256, 512});
  auto w2 = *g.parameter("W2", {512, 256});
  auto projected = *g.gemm(*g.gelu(*g.gemm(x, w1)), w2);
  EXPECT_TRUE(g.set_outputs({*g.add(projected, x)}));
  const auto config = mid::PipelineConfig(tiles)
                          .with_automatic_input(x, mid::Precision::F16{})
                          .with_automatic_input(w1, mid::Precision::F16{})
                          .with_automatic_input(w2, mid::Precision::F16{});
  auto planned = mid::lower(g, config, codegen::cost::Ipu21CostModel{});
  EXPECT_TRUE(planned.has_value()) << planned.error();
  if (!planned) return {};
  auto program = codegen::low::lower_to_tiles(*planned, config);
  EXPECT_TRUE(program.has_value()) << program.error();
  if (!program) return {};
  auto verified = codegen::low::verify(*program);
  EXPECT_TRUE(verified.has_value()) << verified.error();
  return std::move(*program);
}

TEST(PlannedProgram, EveryPhaseIsLoweredAndDelivers) {
  // For each tile count, lowered phases must match the program's phases one to one, in order and
  // by id. Each must have a positive cycle count and exactly one row per tile.
  for (std::uint16_t tiles : {2, 4, 8, 16}) {
    SCOPED_TRACE(tiles);
    const LowProgram program = lowered_mlp(tiles);
    const auto placement = placed(program);
    const auto phases = lowered(program, placement);
    ASSERT_EQ(phases.size(), program.exchange_phases.size());
    EXPECT_FALSE(phases.empty());
    for (std::size_t i = 0; i < phases.size(); ++i) {
      const auto& phase = phases[i];
      EXPECT_EQ(phase.id, program.exchange_phases[i].id);
      EXPECT_GT(phase.event_cycles, 0u);
      ASSERT_EQ(phase.rows.size(), tiles);
      for (const auto& row : phase.rows) {
        // A row is either exactly the inactive row or runs from entry to return.
        if (row.front() == ox::SANS_INACTIVE_INSTRUCTION) {
          EXPECT_EQ(row, cx::inactive_exchange_row());
        } else {
          EXPECT_EQ(row.front(), ox::EXCHANGE_ROW_ENTRY);
          EXPECT_EQ(row.back(), ox::EXCHANGE_ROW_RETURN);
        }
      }
    }
  }
}

// A phase lowers to the same rows after other phases as on its own: nothing
// of one phase's rows or timing carries into the next.
TEST(PlannedProgram, PhasesLowerIndependently) {
  const LowProgram program = lowered_mlp(8);
  const auto placement = placed(program);
  const auto phases = cx::lower_exchanges(program, placement, ox::Topology::c600());
  ASSERT_TRUE(phases) << phases.error();
  ASSERT_GT(phases->size(), 1u);
  // The full placement is reused, so addresses are identical and only the phase list differs.
  // Lowering phase i alone must equal the i-th phase of the full lowering.
  LowProgram single = program;
  for (std::size_t i = 0; i < phases->size(); ++i) {
    SCOPED_TRACE(i);
    single.exchange_phases = {program.exchange_phases[i]};
    const auto alone = cx::lower_exchanges(single, placement, ox::Topology::c600());
    ASSERT_TRUE(alone) << alone.error();
    ASSERT_EQ(alone->size(), 1u);
    EXPECT_EQ(alone->front(), (*phases)[i]);
  }
}

}  // namespace
}  // namespace orvik::test
