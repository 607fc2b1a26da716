#pragma once
// Random graphs for differential tests: chains of GEMMs and GELUs (plain or
// repeated) over one input, described by a small printable description that is
// built into a graph and its configuration, drawn from a seed the same way
// on every platform, and shrunk to a smaller description that still fails.

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <vector>

#include "orvik/codegen/graph/compute_graph.hpp"
#include "orvik/codegen/mid/pipeline_config.hpp"
#include "orvik/emulator/reference.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::emulator {

// One layer of the chain, applied to the previous value.
struct LayerSpec {
  // Multiplies by a new weight [previous columns, columns].
  struct Gemm {
    std::uint32_t columns;
    ORVIK_FIELDS(Gemm, columns)
  };
  struct Gelu {
    ORVIK_FIELDS(Gelu)
  };
  // A repeat of `count` iterations whose body is one GELU of the carried
  // value.
  struct GeluRepeat {
    std::uint32_t count;
    ORVIK_FIELDS(GeluRepeat, count)
  };
  ORVIK_TAGGED(LayerSpec, Gemm, Gelu, GeluRepeat)
};

// The input x [rows, columns] through `layers`; the last value is the only
// output. Every input (x and one weight per GEMM) is automatic, in F32 when
// `f32_inputs` and in F16 otherwise.
struct GraphSpec {
  std::uint64_t seed = 0;
  std::uint16_t tiles = 1;
  std::uint32_t rows = 64;
  std::uint32_t columns = 64;
  bool f32_inputs = false;
  std::vector<LayerSpec> layers;
  friend bool operator==(const GraphSpec&, const GraphSpec&) = default;
};

// One line: "seed 17: 8 tiles, x [128, 64] f16, gemm 192, gelu,
// repeat 3 x gelu, gemm 64".
std::ostream& operator<<(std::ostream& os, const GraphSpec& spec);

// A description drawn from `seed`, the same on every platform: 2 to 64 tiles; rows
// a multiple of 64 from 64 to 512 with at least two per tile; x and weight
// columns multiples of 64 from 64 to 512; 1 to 5 layers. Seven descriptions in ten
// are F16 chains the routines can run (one to three GEMMs with a GELU
// between each two, optionally one before and after); three in twenty are a
// repeated GELU of x alone; the rest are any layers with at least one GEMM,
// half of them with F32 inputs, which the pipeline mostly refuses. Repeat
// counts are 1 to 4.
[[nodiscard]] GraphSpec random_spec(std::uint64_t seed);

struct BuiltGraph {
  codegen::graph::ComputeGraph graph;
  codegen::mid::PipelineConfig config;
};

// The graph of `spec`, with inputs "x", "W1", "W2", ... in that order, and
// its configuration (spec.tiles tiles, every input automatic).
[[nodiscard]] std::expected<BuiltGraph, codegen::graph::GraphError> build_graph(
    const GraphSpec& spec);

// Random values for every input of `graph`, the same for the same seed:
// uniform in [-1, 1], scaled by 1/sqrt(fan-in) for parameters (their
// second-last extent) so that values stay near 1 through the chain. Not
// rounded to any precision.
[[nodiscard]] InputTensors inputs_for(const codegen::graph::ComputeGraph& graph,
                                      std::uint64_t seed);

// Every description one step simpler than `spec`, simplest-first steps first:
// dropping a layer, a repeat turned into one GELU or into a single
// iteration, F16 inputs instead of F32, fewer tiles, half the rows, half
// the columns of x or of a GEMM (staying multiples of 64). The seed stays.
[[nodiscard]] std::vector<GraphSpec> simplifications(const GraphSpec& spec);

// Greedy shrinking of a failing description: repeatedly takes the first
// simplification for which `still_fails` holds, until none does.
[[nodiscard]] GraphSpec shrink(GraphSpec failing,
                               const std::function<bool(const GraphSpec&)>& still_fails);

}  // namespace orvik::emulator
