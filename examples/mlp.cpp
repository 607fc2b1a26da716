// Builds a small MLP graph and prints every value's inferred shape.
#include <cstring>
#include <iostream>

#include "orvik/codegen/graph.hpp"
#include "orvik/log.hpp"

using namespace orvik::codegen::graph;

int main(int argc, char** argv) {
  bool verbose = argc > 1 && std::strcmp(argv[1], "--log") == 0;
  orvik::log::StreamSubscriber printer(std::cerr, orvik::log::Level::Trace);
  std::optional<orvik::log::ScopedSubscriber> listening;
  if (verbose) listening.emplace(printer);

  ComputeGraph graph;
  auto x = graph.host_input("x", {128, 256});
  auto w1 = graph.parameter("W1", {256, 512});
  auto w2 = graph.parameter("W2", {512, 256});
  if (!x || !w1 || !w2) return 1;
  auto hidden = graph.gemm(*x, *w1);
  if (!hidden) return std::cerr << hidden.error() << '\n', 1;
  auto activated = graph.gelu(*hidden);
  if (!activated) return std::cerr << activated.error() << '\n', 1;
  auto projected = graph.gemm(*activated, *w2);
  if (!projected) return std::cerr << projected.error() << '\n', 1;
  auto residual = graph.add(*projected, *x);
  if (!residual) return std::cerr << residual.error() << '\n', 1;
  if (auto set = graph.set_outputs({*residual}); !set) return std::cerr << set.error() << '\n', 1;

  for (const GraphInput& input : graph.inputs())
    std::cout << input.value << " input " << input.name << " (" << input.kind
              << "): " << input.shape << '\n';
  for (const Operation& operation : graph.operations()) {
    std::cout << operation.results.front() << " = " << operation.kind << " of "
              << orvik::to_text(operation.inputs) << ": "
              << *graph.value_shape(operation.results.front()) << '\n';
  }
  return 0;
}
