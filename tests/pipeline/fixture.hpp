#pragma once
// Whole compiles for the pipeline tests: a routine table, the MLP graph, and
// the checks every compiled program must pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "orvik/codegen/exchange/verify.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/kernel/routines.hpp"
#include "orvik/codegen/low/verify.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/codegen/pipeline.hpp"
#include "orvik/codegen/place/memory_map.hpp"
#include "orvik/codegen/place/verify.hpp"
#include "orvik/exchange/encoding.hpp"

namespace orvik::test {

namespace cg = codegen;
namespace pl = codegen::pipeline;

inline pl::CompileOptions compile_options() { return pl::nominal_layout(); }

struct Mlp {
  cg::graph::ComputeGraph graph;
  cg::mid::PipelineConfig config{1};
};

// x [2 x tiles, model] through GEMM (W1 [model, hidden]), GELU and GEMM (W2
// [hidden, model]), every input automatic F16.
inline Mlp mlp(std::uint16_t tiles, std::uint32_t model = 256, std::uint32_t hidden = 512) {
  Mlp m;
  auto& g = m.graph;
  const auto x = *g.host_input("x", {2u * tiles, model});
  const auto w1 = *g.parameter("W1", {model, hidden});
  const auto w2 = *g.parameter("W2", {hidden, model});
  EXPECT_TRUE(g.set_outputs({*g.gemm(*g.gelu(*g.gemm(x, w1)), w2)}));
  m.config = cg::mid::PipelineConfig(tiles)
                 .with_automatic_input(x, cg::mid::Precision::F16{})
                 .with_automatic_input(w1, cg::mid::Precision::F16{})
                 .with_automatic_input(w2, cg::mid::Precision::F16{});
  return m;
}

// The invariants of every pass's output, and what ties the passes together:
// every compute step calls a retained or copy routine, and every tile's rows
// sit at the phases' addresses inside the window.
inline void check_compiled(const pl::CompiledProgram& compiled) {
  const auto low = cg::low::verify(compiled.program);
  EXPECT_TRUE(low) << low.error();
  const auto placed = cg::place::verify(compiled.program, compiled.placement);
  EXPECT_TRUE(placed) << placed.error();
  const auto exchanged = cg::exchange::verify_exchanges(
      compiled.program, compiled.placement, compiled.phases, ::orvik::exchange::Topology::c600());
  EXPECT_TRUE(exchanged) << exchanged.error();

  const auto lowering = pl::tile_lowering(compiled);
  ASSERT_TRUE(lowering) << lowering.error();
  const auto retained = compiled.build_plan.retained_symbols();
  const auto callable = [&](std::string_view symbol) {
    return std::ranges::find(retained, symbol) != retained.end() ||
           symbol == cg::kernel::COPY_U64 || symbol == cg::kernel::STATIC_COPY_U32;
  };
  const std::function<void(const std::vector<cg::TileStep>&)> check_symbols =
      [&](const std::vector<cg::TileStep>& steps) {
        for (const cg::TileStep& step : steps) {
          if (const auto* compute = step.get_if<cg::TileStep::Compute>()) {
            EXPECT_TRUE(callable(compute->step.symbol)) << compute->step.symbol;
          } else if (const auto* repeat = step.get_if<cg::TileStep::Repeat>()) {
            check_symbols(repeat->step.body);
          }
        }
      };
  ASSERT_EQ(compiled.programs.size(), compiled.execution_tile_count);
  for (std::uint16_t t = 0; t < compiled.execution_tile_count; ++t) {
    const auto program = lowering->lower_tile(t);
    ASSERT_TRUE(program) << program.error();
    check_symbols(program->steps);
    for (const cg::PlacedExchangeRow& row : compiled.programs[t].exchange_rows) {
      EXPECT_GE(row.address, compiled.exchange_code_start);
      EXPECT_LE(row.address + 4 * row.words.size(), compiled.exchange_code_end);
      const bool at_phase = std::ranges::any_of(
          lowering->phase_addresses(), [&](const auto& p) { return p.second == row.address; });
      EXPECT_TRUE(at_phase) << t << " " << row.address;
    }
    EXPECT_LE(compiled.code_address + compiled.programs[t].bytes.size(),
              cg::place::IPU21_DATA_BASE);
  }
}

}  // namespace orvik::test
