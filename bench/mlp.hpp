#pragma once
// The main job's MLP with its rows scaled to the tiles (x [2 x tiles, 1024],
// W1 [1024, 2048], W2 [2048, 1024]; GEMM, GELU, GEMM, and with `residual`
// the addition of x), planned for `tiles` tiles.

#include <cstdint>
#include <optional>
#include <utility>

#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid.hpp"

namespace orvik::bench {

struct MlpGraph {
  codegen::graph::ComputeGraph graph;
  codegen::mid::PipelineConfig config;
};

struct PlannedMlp {
  codegen::mid::PipelineConfig config;
  codegen::mid::MidGraph planned;
};

// The graph and its configuration, every input automatic F16; `model` and
// `hidden` replace 1024 and 2048.
inline MlpGraph mlp_graph(std::uint16_t tiles, bool residual, std::uint32_t model = 1024,
                          std::uint32_t hidden = 2048) {
  using namespace orvik::codegen;
  graph::ComputeGraph g;
  const auto x = *g.host_input("x", {2u * tiles, model});
  const auto w1 = *g.parameter("W1", {model, hidden});
  const auto w2 = *g.parameter("W2", {hidden, model});
  auto y = *g.gemm(*g.gelu(*g.gemm(x, w1)), w2);
  if (residual) y = *g.add(y, x);
  (void)g.set_outputs({y});
  mid::PipelineConfig config(tiles);
  for (auto v : {x, w1, w2})
    config = std::move(config).with_automatic_input(v, mid::Precision::F16{});
  return MlpGraph{std::move(g), std::move(config)};
}

// Nothing when planning fails.
inline std::optional<PlannedMlp> plan_mlp(std::uint16_t tiles, bool residual) {
  using namespace orvik::codegen;
  MlpGraph mlp = mlp_graph(tiles, residual);
  auto planned = mid::lower(mlp.graph, mlp.config, cost::Ipu21CostModel{});
  if (!planned) return std::nullopt;
  return PlannedMlp{std::move(mlp.config), std::move(*planned)};
}

}  // namespace orvik::bench
