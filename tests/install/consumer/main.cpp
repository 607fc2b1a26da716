// Builds and plans a small graph through the installed package, as the
// README shows.
#include <iostream>
#include <orvik/codegen/cost.hpp>
#include <orvik/codegen/graph.hpp>
#include <orvik/codegen/mid.hpp>

using namespace orvik::codegen;

int main() {
  graph::ComputeGraph graph;
  graph::ValueId x = *graph.host_input("x", {2944, 1024});
  graph::ValueId w1 = *graph.parameter("W1", {1024, 2048});
  auto hidden = graph.gemm(x, w1);
  // A refused GEMM prints its error and ends the program with status 1.
  if (!hidden) return std::cerr << hidden.error() << '\n', 1;
  if (!graph.set_outputs({*graph.gelu(*hidden)})) return 1;

  // Both inputs of the GEMM are set as automatic inputs at F16 before lowering.
  auto config = mid::PipelineConfig(1472)
                    .with_automatic_input(x, mid::Precision::F16{})
                    .with_automatic_input(w1, mid::Precision::F16{});
  // lower plans the graph under this configuration with the Ipu21 cost model and reports an
  // estimated cycle count.
  auto planned = mid::lower(graph, config, cost::Ipu21CostModel{});
  if (!planned) return std::cerr << planned.error() << '\n', 1;
  std::cout << planned->estimated_cycles << " cycles\n";
  return 0;
}
