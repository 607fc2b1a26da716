/*
 * Builds 600 random small graphs (200 seeds, each at 1, 4 and 16 tiles) and lowers each one with a
 * planning beam width of 4. Each plan must pass expect_consistent, and each failure must be
 * NoCandidate or InsufficientMemory. Random is a 64-bit linear congruential generator, so a seed
 * yields the same graph on every platform. RandomGraph draws from it in a fixed order: input
 * shapes, precisions and formats first, then up to five operations, then the outputs. Reordering
 * any draw changes every seed's graph.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mid/plan_checks.hpp"
#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/codegen/mid/planner.hpp"

namespace orvik::codegen::mid {
namespace {

using graph::ComputeGraph;
using graph::RegionBuilder;
using graph::RepeatArguments;
using graph::ValueId;

const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};

// A small deterministic generator, the same on every platform.
struct Random {
  std::uint64_t state;
  // Takes the top 31 bits of the new state modulo n, so below(2) yields 0 or 1; n must be at least
  // 1.
  std::uint32_t below(std::uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33) % n;
  }
};

// A few inputs of 64- or 128-sided matrices, then GEMMs, GELUs, additions and
// repeats over whichever values fit; inputs are open or fixed in formats the
// planner must convert from (an order only the host writes included).
struct RandomGraph {
  ComputeGraph graph;
  PipelineConfig config;

  RandomGraph(std::uint64_t seed, std::uint16_t tiles) : config(tiles) {
    Random random{seed};
    std::vector<ValueId> values;
    const std::uint32_t sides[] = {64, 128};
    // Two or three inputs, each side 64 or 128 drawn separately, so an input can be 64 x 128.
    for (std::uint32_t i = 0, n = 2 + random.below(2); i < n; ++i) {
      const ValueId input = *graph.host_input("in" + std::to_string(i),
                                              {sides[random.below(2)], sides[random.below(2)]});
      values.push_back(input);
      const Precision precision = random.below(2) == 0 ? F16 : F32;
      // Draws 0 and 1 fix a format; 2 and 3 both leave the input automatic, so half the inputs are
      // planner-chosen.
      switch (random.below(4)) {
        case 0:
          config = std::move(config).with_input(input, {precision, Layout::row_sharded(tiles)});
          break;
        case 1:
          config = std::move(config).with_input(
              input, {precision, tiles == 1 ? Layout::amp_right_k64_interleaved_grid(1, 1, 1)
                                            : Layout::amp_left(64, tiles)});
          break;
        default: config = std::move(config).with_automatic_input(input, precision);
      }
    }
    auto shape = [&](ValueId v) { return *graph.value_shape(v); };
    auto pick = [&] { return values[random.below(static_cast<std::uint32_t>(values.size()))]; };
    // From one to five attempts; an attempt whose shapes do not fit adds nothing, so the graph may
    // keep only its inputs.
    for (std::uint32_t i = 0, n = 1 + random.below(5); i < n; ++i) {
      const ValueId a = pick(), b = pick();
      std::optional<ValueId> made;
      switch (random.below(4)) {
        case 0:
          // Only when a's columns match b's rows, e.g. a 64 x 128 and b 128 x 64.
          if (shape(a)[1] == shape(b)[0]) made = *graph.gemm(a, b);
          break;
        case 1: made = *graph.gelu(a); break;
        case 2:
          if (shape(a) == shape(b)) made = *graph.add(a, b);
          break;
        default:
          // A repeat needs a square carried value with b the same shape, so the body's result
          // matches the carried value on every iteration.
          if (shape(a)[0] == shape(a)[1] && shape(a) == shape(b)) {
            const bool multiply = random.below(2) == 0;
            auto body = [multiply](RegionBuilder& region, const RepeatArguments& args)
                -> std::expected<std::vector<ValueId>, graph::GraphError> {
              auto next = multiply ? region.gemm(args.carried[0], args.invariants[0])
                                   : std::expected<ValueId, graph::GraphError>(args.invariants[0]);
              if (!next) return std::unexpected(next.error());
              return std::vector<ValueId>{*next};
            };
            // One or two iterations; a is carried, b is invariant, and only the first result is
            // kept.
            made = graph.repeat(1 + random.below(2), {a}, {b}, {}, body)->front();
          }
      }
      // Only values that were actually built can be picked by later operations or as outputs.
      if (made) values.push_back(*made);
    }
    // The second output is a fresh pick and may be the same value as the first, or an input.
    EXPECT_TRUE(graph.set_outputs({values.back(), pick()}));
  }
};

TEST(RandomGraphs, PlansKeepTheRules) {
  const cost::Ipu21CostModel costs;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    for (std::uint16_t tiles : {1, 4, 16}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(tiles) + " tiles");
      const RandomGraph random(seed, tiles);
      const auto planned = lower(random.graph, random.config.with_planning_beam_width(4), costs);
      if (planned) {
        expect_consistent(*planned);
      } else {
        // Any other error kind fails the test and is printed together with the seed and tile count
        // from the trace.
        EXPECT_TRUE(planned.error().is<LoweringError::NoCandidate>() ||
                    planned.error().is<LoweringError::InsufficientMemory>())
            << planned.error();
      }
    }
  }
}

}  // namespace
}  // namespace orvik::codegen::mid
