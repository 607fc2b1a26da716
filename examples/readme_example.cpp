// examples/readme_example.cpp: every build compiles it, so it stays current.
#include <iostream>

#include <orvik/codegen/cost.hpp>
#include <orvik/codegen/graph.hpp>
#include <orvik/codegen/mid.hpp>

using namespace orvik::codegen;

// Prints an error value and returns the failure status.
template <class Error>
int fail(const Error& error) {
  std::cerr << "error: " << error << '\n';
  return 1;
}

int main() {
  graph::ComputeGraph graph;
  auto x = graph.host_input("x", {2944, 1024});
  if (!x) return fail(x.error());
  auto w1 = graph.parameter("W1", {1024, 2048});
  if (!w1) return fail(w1.error());
  // Shapes are checked and inferred at once: [2944, 1024] x [1024, 2048]
  // gives [2944, 2048]; a mismatch would print
  // error: InvalidShape { message: "GEMM inner dimensions do not match" }
  auto hidden = graph.gemm(*x, *w1);
  if (!hidden) return fail(hidden.error());
  auto activated = graph.gelu(*hidden);
  if (!activated) return fail(activated.error());
  if (auto set = graph.set_outputs({*activated}); !set) return fail(set.error());

  // Plan for the 1472 tiles of a C600: the planner picks precisions, layouts
  // and tile counts, and refuses a graph that fits no tile's memory.
  const auto config = mid::PipelineConfig(1472)
                          .with_automatic_input(*x, mid::Precision::F16{})
                          .with_automatic_input(*w1, mid::Precision::F16{});
  auto planned = mid::lower(graph, config, cost::Ipu21CostModel{});
  if (!planned) return fail(planned.error());
  std::cout << planned->operations.size() << " planned operations, " << planned->estimated_cycles
            << " estimated cycles\n";
  return 0;
}
