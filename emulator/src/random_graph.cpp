#include "orvik/emulator/random_graph.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "orvik/support/expected.hpp"

namespace orvik::emulator {
namespace {

using codegen::graph::ComputeGraph;
using codegen::graph::GraphError;
using codegen::graph::RegionBuilder;
using codegen::graph::RepeatArguments;
using codegen::graph::ValueId;
using codegen::mid::Precision;

// Every extent of a random graph is a multiple of this.
constexpr std::uint32_t EXTENT_STEP = 64;
constexpr std::uint32_t MAX_COLUMN_STEPS = 8;  // columns up to 512
constexpr std::uint32_t MAX_ROW_STEPS = 8;     // rows up to 512
constexpr std::uint16_t MIN_TILES = 2;
constexpr std::uint16_t MAX_TILES = 64;
constexpr std::uint32_t MAX_LAYERS = 5;
constexpr std::uint32_t MAX_GELU_COUNT = 4;

// splitmix64: a generator whose output is fixed by its seed alone, unlike
// the standard distributions, whose results differ between libraries.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high]; the modulo bias is irrelevant for such ranges.
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    return low + static_cast<std::uint32_t>(next() % (std::uint64_t{high} - low + 1));
  }
  // Uniform in [-1, 1), from the top 53 bits.
  double symmetric() { return static_cast<double>(next() >> 11) * 0x1p-52 - 1.0; }

 private:
  std::uint64_t state_;
};

std::uint32_t random_columns(SplitMix64& random) {
  return EXTENT_STEP * random.between(1, MAX_COLUMN_STEPS);
}

// Half of a multiple of 64 when the half is one too.
std::optional<std::uint32_t> halved(std::uint32_t extent) {
  if (extent % (2 * EXTENT_STEP) != 0) return std::nullopt;
  return extent / 2;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const GraphSpec& spec) {
  os << "seed " << spec.seed << ": " << spec.tiles << " tiles, x [" << spec.rows << ", "
     << spec.columns << "] " << (spec.f32_inputs ? "f32" : "f16");
  for (const LayerSpec& layer : spec.layers) {
    os << ", ";
    if (const auto* gemm = layer.get_if<LayerSpec::Gemm>()) {
      os << "gemm " << gemm->columns;
    } else if (const auto* repeat = layer.get_if<LayerSpec::GeluRepeat>()) {
      os << "repeat " << repeat->count << " x gelu";
    } else {
      os << "gelu";
    }
  }
  return os;
}

GraphSpec random_spec(std::uint64_t seed) {
  SplitMix64 random(seed);
  GraphSpec spec;
  spec.seed = seed;
  spec.tiles = static_cast<std::uint16_t>(random.between(MIN_TILES, MAX_TILES));
  // At least two rows per tile, so that every tile has work.
  const std::uint32_t min_row_steps = (2u * spec.tiles + EXTENT_STEP - 1) / EXTENT_STEP;
  spec.rows = EXTENT_STEP * random.between(min_row_steps, MAX_ROW_STEPS);
  spec.columns = random_columns(random);
  const std::uint32_t form = random.between(0, 19);
  if (form < 14) {
    // The chains the routines run: GEMMs with one GELU between each two,
    // optionally a GELU before the first and after the last (two GEMMs at
    // most then, to stay within MAX_LAYERS).
    const std::uint32_t gemms = random.between(1, 3);
    const bool framed = gemms < 3;
    if (framed && random.between(0, 3) == 0) spec.layers.push_back(LayerSpec::Gelu{});
    for (std::uint32_t g = 0; g < gemms; ++g) {
      if (g > 0) spec.layers.push_back(LayerSpec::Gelu{});
      spec.layers.push_back(LayerSpec::Gemm{random_columns(random)});
    }
    if (framed && random.between(0, 1) == 0) spec.layers.push_back(LayerSpec::Gelu{});
  } else if (form < 17) {
    // A repeated GELU computes in place only on an input it has to itself.
    spec.layers.push_back(LayerSpec::GeluRepeat{random.between(1, MAX_GELU_COUNT)});
  } else {
    // Anything, mostly refused for want of a routine (casts, rearrangements,
    // F32 GELUs) or of an in-place GELU for a repeat.
    spec.f32_inputs = random.between(0, 1) == 0;
    const std::uint32_t layers = random.between(1, MAX_LAYERS);
    bool has_gemm = false;
    for (std::uint32_t l = 0; l < layers; ++l) {
      const std::uint32_t pick = random.between(0, 3);
      if (pick < 2) {
        spec.layers.push_back(LayerSpec::Gemm{random_columns(random)});
        has_gemm = true;
      } else if (pick == 2) {
        spec.layers.push_back(LayerSpec::Gelu{});
      } else {
        spec.layers.push_back(LayerSpec::GeluRepeat{random.between(1, MAX_GELU_COUNT)});
      }
    }
    if (!has_gemm) {
      spec.layers[random.between(0, layers - 1)] = LayerSpec::Gemm{random_columns(random)};
    }
  }
  return spec;
}

std::expected<BuiltGraph, GraphError> build_graph(const GraphSpec& spec) {
  BuiltGraph built{ComputeGraph{}, codegen::mid::PipelineConfig(spec.tiles)};
  ComputeGraph& graph = built.graph;
  const Precision precision =
      spec.f32_inputs ? Precision(Precision::F32{}) : Precision(Precision::F16{});
  ORVIK_TRY(x, graph.host_input("x", {spec.rows, spec.columns}));
  std::vector<ValueId> inputs{x};
  ValueId current = x;
  std::uint32_t columns = spec.columns;
  for (const LayerSpec& layer : spec.layers) {
    if (const auto* gemm = layer.get_if<LayerSpec::Gemm>()) {
      const std::string name = "W" + std::to_string(inputs.size());
      ORVIK_TRY(weight, graph.parameter(name, {columns, gemm->columns}));
      ORVIK_TRY(product, graph.gemm(current, weight));
      inputs.push_back(weight);
      current = product;
      columns = gemm->columns;
    } else if (layer.is<LayerSpec::Gelu>()) {
      ORVIK_TRY(activated, graph.gelu(current));
      current = activated;
    } else {
      const auto count = layer.get_if<LayerSpec::GeluRepeat>()->count;
      ORVIK_TRY(results, graph.repeat(count, {current}, {}, {},
                                      [](RegionBuilder& body, const RepeatArguments& arguments)
                                          -> std::expected<std::vector<ValueId>, GraphError> {
                                        ORVIK_TRY(activated, body.gelu(arguments.carried[0]));
                                        return std::vector<ValueId>{activated};
                                      }));
      current = results.at(0);
    }
  }
  ORVIK_CHECK(graph.set_outputs({current}));
  for (ValueId input : inputs) {
    built.config = std::move(built.config).with_automatic_input(input, precision);
  }
  return built;
}

InputTensors inputs_for(const ComputeGraph& graph, std::uint64_t seed) {
  SplitMix64 random(seed);
  InputTensors tensors;
  for (const auto& input : graph.inputs()) {
    const auto& shape = input.shape;
    double scale = 1.0;
    if (input.kind == codegen::graph::GraphInputKind::Parameter && shape.rank() >= 2 &&
        shape[shape.rank() - 2] > 0) {
      scale = 1.0 / std::sqrt(static_cast<double>(shape[shape.rank() - 2]));
    }
    Tensor tensor{shape, {}};
    tensor.values.reserve(static_cast<std::size_t>(shape.elements()));
    for (std::uint64_t i = 0; i < shape.elements(); ++i) {
      tensor.values.push_back(scale * random.symmetric());
    }
    tensors.insert_or_assign(input.name, std::move(tensor));
  }
  return tensors;
}

std::vector<GraphSpec> simplifications(const GraphSpec& spec) {
  std::vector<GraphSpec> simpler;
  const auto with = [&](auto change) {
    GraphSpec next = spec;
    change(next);
    simpler.push_back(std::move(next));
  };
  for (std::size_t l = 0; l < spec.layers.size(); ++l) {
    with([&](GraphSpec& s) { s.layers.erase(s.layers.begin() + static_cast<std::ptrdiff_t>(l)); });
  }
  for (std::size_t l = 0; l < spec.layers.size(); ++l) {
    const auto* repeat = spec.layers[l].get_if<LayerSpec::GeluRepeat>();
    if (repeat == nullptr) continue;
    with([&](GraphSpec& s) { s.layers[l] = LayerSpec::Gelu{}; });
    if (repeat->count > 1) with([&](GraphSpec& s) { s.layers[l] = LayerSpec::GeluRepeat{1}; });
  }
  if (spec.f32_inputs) with([](GraphSpec& s) { s.f32_inputs = false; });
  if (spec.tiles > 1) {
    with([](GraphSpec& s) { s.tiles = static_cast<std::uint16_t>(s.tiles / 2); });
    if (spec.tiles > 2) with([](GraphSpec& s) { --s.tiles; });
  }
  if (const auto rows = halved(spec.rows)) with([&](GraphSpec& s) { s.rows = *rows; });
  if (const auto columns = halved(spec.columns)) {
    with([&](GraphSpec& s) { s.columns = *columns; });
  }
  for (std::size_t l = 0; l < spec.layers.size(); ++l) {
    const auto* gemm = spec.layers[l].get_if<LayerSpec::Gemm>();
    if (gemm == nullptr) continue;
    if (const auto columns = halved(gemm->columns)) {
      with([&](GraphSpec& s) { s.layers[l] = LayerSpec::Gemm{*columns}; });
    }
  }
  return simpler;
}

GraphSpec shrink(GraphSpec failing, const std::function<bool(const GraphSpec&)>& still_fails) {
  // Every simplification lowers the layer count, a repeat count, the F32
  // flag, the tiles or an extent, so this ends.
  for (bool progressed = true; progressed;) {
    progressed = false;
    for (GraphSpec& candidate : simplifications(failing)) {
      if (still_fails(candidate)) {
        failing = std::move(candidate);
        progressed = true;
        break;
      }
    }
  }
  return failing;
}

}  // namespace orvik::emulator
