// The main job on the bundled example: builds an MLP graph (x, W1, W2; GEMM,
// GELU, GEMM, add with x), prints every value's inferred shape, then plans it
// for a C600 tile count and prints the chosen plan.
//
//   orvik_mlp [--tiles N] [--rows M] [--model K] [--hidden N] [--beam W] [--log]
#include <charconv>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/log.hpp"

namespace {

using namespace orvik::codegen;
using mid::Layout;

struct Options {
  std::uint32_t tiles = 1472;
  std::uint32_t rows = 2944;
  std::uint32_t model = 1024;
  std::uint32_t hidden = 2048;
  std::uint32_t beam = 16;
  bool log = false;
};

bool parse_number(const char* text, std::uint32_t& out) {
  const char* end = text + std::strlen(text);
  auto [ptr, error] = std::from_chars(text, end, out);
  return error == std::errc() && ptr == end;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--log") {
      options.log = true;
      continue;
    }
    std::uint32_t* target = flag == "--tiles"    ? &options.tiles
                            : flag == "--rows"   ? &options.rows
                            : flag == "--model"  ? &options.model
                            : flag == "--hidden" ? &options.hidden
                            : flag == "--beam"   ? &options.beam
                                                 : nullptr;
    if (target == nullptr || i + 1 >= argc || !parse_number(argv[i + 1], *target)) {
      std::cerr << "usage: orvik_mlp [--tiles N] [--rows M] [--model K] [--hidden N] [--beam W]"
                   " [--log]\n";
      return std::nullopt;
    }
    ++i;
  }
  if (options.tiles > 0xFFFF) {
    std::cerr << "orvik_mlp: --tiles must be at most 65535\n";
    return std::nullopt;
  }
  return options;
}

std::string order_name(const mid::ElementOrder& order) {
  if (const auto* amp = order.get_if<mid::ElementOrder::Amp>())
    return "amp-" + orvik::to_text(amp->order);
  return "row-major";
}

// "amp-Left 1472t [-2/1472, -1/1@64] standard": order, tile count, replicas
// when more than one, each axis tiling as axis/partitions@block (stride),
// memory class.
std::string short_layout(const Layout& layout) {
  std::ostringstream out;
  out << order_name(layout.order) << ' ' << layout.tiling.tile_count << 't';
  if (layout.tiling.replicas > 1) out << " x" << layout.tiling.replicas;
  out << " [";
  for (std::size_t i = 0; i < layout.tiling.axes.size(); ++i) {
    const mid::AxisTiling& axis = layout.tiling.axes[i];
    if (i > 0) out << ", ";
    if (const auto* end = axis.axis.get_if<mid::TensorAxis::FromEnd>())
      out << '-' << end->index;
    else
      out << axis.axis.get_if<mid::TensorAxis::FromStart>()->index;
    out << '/' << axis.partitions;
    if (axis.block_size > 1) out << '@' << axis.block_size;
    if (axis.tile_stride) out << " s" << *axis.tile_stride;
  }
  out << "] "
      << (layout.memory_class == mid::MemoryClass::Ipu21Interleaved ? "interleaved" : "standard");
  return out.str();
}

std::string short_format(const mid::TensorFormat& format) {
  return orvik::to_text(format.precision) + " " + short_layout(format.layout);
}

std::string kind_name(const mid::MidOperationKind& kind) {
  if (const auto* op = kind.get_if<mid::MidOperationKind::Operator>()) {
    std::ostringstream out;
    out << op->op;
    return out.str();
  }
  if (kind.is<mid::MidOperationKind::CastPrecision>()) return "CastPrecision";
  if (kind.is<mid::MidOperationKind::Rearrange>()) return "Rearrange";
  return "Repeat";
}

// The width planning falls back to when the configured beam runs out of tile
// memory.
constexpr std::size_t kFallbackBeamWidth = 128;

// Notes whether the planner fell back to the wider beam, and passes every
// event and span on to the printer when the log is printed.
class FallbackWatch final : public orvik::log::Subscriber {
 public:
  explicit FallbackWatch(orvik::log::Subscriber* printer) : printer_(printer) {}
  bool widened = false;

  [[nodiscard]] bool enabled(orvik::log::Level level, std::string_view target) const override {
    return printing(level, target) ||
           (level <= orvik::log::Level::Info && target == "orvik_codegen::mid");
  }
  void on_event(const orvik::log::Event& event) override {
    if (event.metadata.name == "retrying planning with a wider beam") widened = true;
    if (printing(event.metadata.level, event.metadata.target)) printer_->on_event(event);
  }
  void on_span_enter(const orvik::log::SpanRecord& span) override {
    if (printing(span.metadata.level, span.metadata.target)) printer_->on_span_enter(span);
  }
  void on_span_exit(const orvik::log::SpanRecord& span) override {
    if (printing(span.metadata.level, span.metadata.target)) printer_->on_span_exit(span);
  }

 private:
  [[nodiscard]] bool printing(orvik::log::Level level, std::string_view target) const {
    return printer_ != nullptr && printer_->enabled(level, target);
  }
  orvik::log::Subscriber* printer_;
};

void print_plan(const mid::MidGraph& planned) {
  std::cout << "plan: " << planned.operations.size() << " planned operations, "
            << planned.values.size() << " planned values\n";
  for (std::size_t i = 0; i < planned.operations.size(); ++i) {
    const mid::MidOperation& op = planned.operations[i];
    std::cout << "  [" << i << "] " << kind_name(op.kind);
    if (op.source) std::cout << " for " << *op.source;
    std::cout << '\n';
    for (mid::MidValueId input : op.inputs)
      std::cout << "      in  " << short_format(planned.values[input.index()].tensor_type.format)
                << '\n';
    for (mid::MidValueId result : op.results)
      std::cout << "      out " << short_format(planned.values[result.index()].tensor_type.format)
                << '\n';
    std::cout << "      cycles " << op.estimated_cycles << ", memory per tile: live "
              << op.memory.live << ", temporary " << op.memory.temporary << ", peak "
              << op.memory.peak << '\n';
  }
  std::cout << "total estimated cycles: " << planned.estimated_cycles << '\n'
            << "peak memory per tile: " << planned.peak_memory << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) return 2;
  orvik::log::StreamSubscriber printer(std::cerr, orvik::log::Level::Trace);
  FallbackWatch watch(options->log ? &printer : nullptr);
  const orvik::log::ScopedSubscriber listening(watch);

  graph::ComputeGraph graph;
  auto x = graph.host_input("x", {options->rows, options->model});
  auto w1 = graph.parameter("W1", {options->model, options->hidden});
  auto w2 = graph.parameter("W2", {options->hidden, options->model});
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

  std::cout << "graph:\n";
  for (const graph::GraphInput& input : graph.inputs())
    std::cout << "  " << input.value << " input " << input.name << " (" << input.kind
              << "): " << input.shape << '\n';
  for (const graph::Operation& operation : graph.operations()) {
    std::cout << "  " << operation.results.front() << " = " << operation.kind << " of "
              << orvik::to_text(operation.inputs) << ": "
              << *graph.value_shape(operation.results.front()) << '\n';
  }

  const auto tiles = static_cast<std::uint16_t>(options->tiles);
  const mid::PipelineConfig config = mid::PipelineConfig(tiles)
                                         .with_automatic_input(*x, mid::Precision::F16{})
                                         .with_automatic_input(*w1, mid::Precision::F16{})
                                         .with_automatic_input(*w2, mid::Precision::F16{})
                                         .with_planning_beam_width(options->beam)
                                         .with_planning_fallback_beam_width(kFallbackBeamWidth);
  std::cout << "planning for " << tiles << " tiles with " << config.operator_candidates.size()
            << " candidates, beam width " << config.planning_beam_width << " ("
            << kFallbackBeamWidth << " if tile memory runs out)\n";
  const cost::Ipu21CostModel costs;
  auto planned = mid::lower(graph, config, costs);
  if (!planned) {
    std::cerr << "planning failed: " << planned.error() << '\n';
    return 1;
  }
  if (watch.widened) {
    std::cout << "beam width " << config.planning_beam_width
              << " ran out of tile memory; planned at the fallback width " << kFallbackBeamWidth
              << '\n';
  }
  print_plan(*planned);
  return 0;
}
