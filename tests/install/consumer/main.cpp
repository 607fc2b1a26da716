#include <orvik/codegen/graph.hpp>

int main() {
  orvik::codegen::graph::ComputeGraph graph;
  auto x = graph.host_input("x", {4, 8});
  auto w = graph.parameter("w", {8, 2});
  if (!x || !w) return 1;
  auto y = graph.gemm(*x, *w);
  if (!y) return 1;
  const auto shape = graph.value_shape(*y);
  return shape && shape->extents == std::vector<std::uint32_t>{4, 2} ? 0 : 1;
}
