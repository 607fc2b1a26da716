// Layout validation runs for every candidate the planner considers, at the
// full tile count.
#include <benchmark/benchmark.h>

#include "orvik/codegen/mid.hpp"

namespace {

using namespace orvik::codegen::mid;

void BM_PaddedShapeRightGrid1472(benchmark::State& state) {
  // Only padded_shape is timed; the layout and the shape are built once, outside the loop.
  const Layout layout = Layout::amp_right_grid(64, 1472, 46, 32);
  const TensorShape shape{1024, 4096};
  for (auto _ : state) {
    auto padded = layout.padded_shape(shape);
    benchmark::DoNotOptimize(padded);
  }
}
BENCHMARK(BM_PaddedShapeRightGrid1472);

void BM_PaddedShapeRowSharded1472(benchmark::State& state) {
  // The same measurement for a row-sharded layout, where 2944 rows is twice the layout's 1472
  // tiles.
  const Layout layout = Layout::row_sharded(1472);
  const TensorShape shape{2944, 1024};
  for (auto _ : state) {
    auto padded = layout.padded_shape(shape);
    benchmark::DoNotOptimize(padded);
  }
}
BENCHMARK(BM_PaddedShapeRowSharded1472);

}  // namespace
