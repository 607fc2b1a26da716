// The main job on the bundled example: builds an MLP graph (x, W1, W2; GEMM,
// GELU, GEMM, and with --residual the addition of x), prints every value's
// inferred shape, compiles it for a C600 tile count down to every tile's
// machine code, and prints the chosen plan, what every pass produced and how
// long it took, the output (code per tile, exchange rows, the exchange-code
// window) and the kernel build plan; with --tile N also tile N's program.
//
//   orvik_mlp [--tiles N] [--rows M] [--model K] [--hidden N] [--beam W]
//             [--residual] [--tile T] [--log]
//   orvik_mlp --help
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <expected>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "build_plan_report.hpp"
#include "compile_report.hpp"
#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/exchange.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/low.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/codegen/pipeline.hpp"
#include "orvik/codegen/place.hpp"
#include "orvik/exchange/timing.hpp"
#include "orvik/log.hpp"
#include "orvik/support/expected.hpp"

namespace {

using namespace orvik::codegen;
using mid::Layout;

// The settings of one run; parse starts from these defaults, and print_help reads a
// default-constructed Options to show them, so changing a default here changes the help text too.
struct Options {
  std::uint32_t tiles = orvik::exchange::C600_TILE_COUNT;
  std::uint32_t rows = 2944;
  // The widest model of this shape whose exchange rows fit the
  // exchange-code window at 1472 tiles; K 1024 and N 2048 need about three
  // times the window.
  std::uint32_t model = 512;
  std::uint32_t hidden = 1024;
  std::uint32_t beam = 16;
  // Empty unless --tile is given; parse checks it against tiles only after every argument is read,
  // so --tile and --tiles may come in either order.
  std::optional<std::uint32_t> tile;
  bool residual = false;
  bool log = false;
  bool help = false;
};

// The numeric options: flag, what it sets, its field, and its largest value
// with the reason for it.
struct NumberOption {
  std::string_view flag;
  std::string_view meaning;
  // A pointer to member, so parse and print_help share this one table and parse stores a value
  // with options.*field.
  std::uint32_t Options::*field;
  // Inclusive upper bound checked by parse; with UNLIMITED no parsed uint32 value can exceed it,
  // so the bound never fires.
  std::uint32_t most;
  // Appended to the "is above" error; entries bounded by UNLIMITED never reach that error, so
  // their empty text is never printed.
  std::string_view limit;
};

// Marks an option with no bound beyond the uint32 range, which from_chars already enforces.
constexpr std::uint32_t UNLIMITED = std::numeric_limits<std::uint32_t>::max();

// print_help lists the flags in this order, and parse finds a flag by a linear search of it.
const NumberOption NUMBER_OPTIONS[] = {
    {"--tiles", "tiles to plan for, at most the C600's 1472", &Options::tiles,
     orvik::exchange::C600_TILE_COUNT, "the tiles of a C600 card"},
    {"--rows", "rows M of the input x [M, K]", &Options::rows, UNLIMITED, ""},
    {"--model", "model width K of x, W1 [K, N] and W2 [N, K]", &Options::model, UNLIMITED, ""},
    {"--hidden", "hidden width N of W1 and W2", &Options::hidden, UNLIMITED, ""},
    {"--beam", "planning beam width: partial plans kept per operation", &Options::beam, UNLIMITED,
     ""},
};

void print_help(std::ostream& out) {
  const Options defaults;
  out << "usage: orvik_mlp [option...]\n"
         "Builds an MLP graph (x [M, K], W1 [K, N], W2 [N, K]; GEMM, GELU, GEMM), prints\n"
         "every value's shape, compiles it for a C600 down to every tile's machine code\n"
         "and prints what each pass produced, the output and the kernel build plan.\n\n"
         "options:\n";
  for (const NumberOption& option : NUMBER_OPTIONS) {
    std::string flag = std::string(option.flag) + " N";
    // Pads the flag to 12 columns, the width of "--residual  ", so every meaning starts in the
    // same column; "--tiles N" is 9 characters and gets 3 spaces.
    flag.resize(12, ' ');
    out << "  " << flag << option.meaning << " (default " << defaults.*option.field << ")\n";
  }
  out << "  --residual  add x to the result; no kernel routine is built for the addition,\n"
         "              so the program then has no kernel build plan (default off)\n"
         "  --tile T    also print tile T's program, one line per step (default none)\n"
         "  --log       print the log events of the passes to standard error (default off)\n"
         "  --help      print this help and exit\n";
}

// Reads the command line; on a mistake, returns the message naming the
// argument and what is wrong with it.
std::expected<Options, std::string> parse(std::span<char* const> args) {
  Options options;
  // args holds only the user's arguments, since main passes argv + 1, so index 0 is the first
  // flag.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--help" || flag == "-h") {
      options.help = true;
      continue;
    }
    if (flag == "--log") {
      options.log = true;
      continue;
    }
    if (flag == "--residual") {
      options.residual = true;
      continue;
    }
    // Parsed apart from the table because 0 is a valid tile and no fixed upper bound applies; an
    // out-of-range number gets the same "takes a tile number" message as bad text.
    if (flag == "--tile") {
      if (i + 1 == args.size()) return std::unexpected("--tile needs a value (a tile number)");
      const std::string_view text = args[++i];
      std::uint32_t value = 0;
      // Both the error code and the end pointer are checked, so "7x" is refused even though its
      // leading digits convert.
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size())
        return std::unexpected("--tile takes a tile number, not '" + std::string(text) + "'");
      options.tile = value;
      continue;
    }
    // Any argument not matched above and not in the table, including a bare positional word, ends
    // parsing with an error.
    const auto* option = std::find_if(std::begin(NUMBER_OPTIONS), std::end(NUMBER_OPTIONS),
                                      [&](const NumberOption& o) { return o.flag == flag; });
    if (option == std::end(NUMBER_OPTIONS))
      return std::unexpected("unknown option '" + std::string(flag) + "'");
    // A numeric flag given as the last argument has no value to read.
    if (i + 1 == args.size())
      return std::unexpected(std::string(flag) + " needs a value (a whole number)");
    const std::string_view text = args[++i];
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Tested before the generic check so overflow gets its own message, e.g. "--rows 5000000000"
    // gives "--rows 5000000000 is too large".
    if (error == std::errc::result_out_of_range)
      return std::unexpected(std::string(flag) + " " + std::string(text) + " is too large");
    if (error != std::errc() || end != text.data() + text.size())
      return std::unexpected(std::string(flag) + " takes a whole number, not '" +
                             std::string(text) + "'");
    // Zero is refused for every table option; a zero tile count, width or beam leaves nothing to
    // plan.
    if (value == 0) return std::unexpected(std::string(flag) + " must be at least 1");
    // For example "--tiles 2000" gives "--tiles 2000 is above 1472, the tiles of a C600 card".
    if (value > option->most)
      return std::unexpected(std::string(flag) + " " + std::string(text) + " is above " +
                             std::to_string(option->most) + ", " + std::string(option->limit));
    // A repeated flag overwrites the earlier value, so the last one wins.
    options.*option->field = value;
  }
  // With "--tiles 4" only tiles 0 to 3 exist, so "--tile 4" is refused here.
  if (options.tile && *options.tile >= options.tiles) {
    return std::unexpected("--tile " + std::to_string(*options.tile) +
                           " is not a tile of the program: tiles run from 0 to " +
                           std::to_string(options.tiles - 1));
  }
  return options;
}

// The MLP GEMM(GELU(GEMM(x, W1)), W2), plus x with `residual`, its output
// set; returns the inputs x, W1 and W2, or the first error.
std::expected<std::array<graph::ValueId, 3>, graph::GraphError> build_mlp(
    graph::ComputeGraph& graph, const Options& options) {
  // x is [M, K], W1 [K, N] and W2 [N, K], so with the defaults the first GEMM gives [2944, 1024]
  // and the second [2944, 512], the shape of x again.
  ORVIK_TRY(x, graph.host_input("x", {options.rows, options.model}));
  ORVIK_TRY(w1, graph.parameter("W1", {options.model, options.hidden}));
  ORVIK_TRY(w2, graph.parameter("W2", {options.hidden, options.model}));
  ORVIK_TRY(hidden, graph.gemm(x, w1));
  ORVIK_TRY(activated, graph.gelu(hidden));
  ORVIK_TRY(projected, graph.gemm(activated, w2));
  graph::ValueId output = projected;
  // The addition is possible only because the second GEMM returns x's shape [M, K].
  if (options.residual) {
    ORVIK_TRY(sum, graph.add(projected, x));
    output = sum;
  }
  ORVIK_CHECK(graph.set_outputs({output}));
  // Returned in the order main unpacks them, and main makes each an F16 automatic input of the
  // pipeline config.
  return std::array{x, w1, w2};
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
  // A single replica prints nothing, so only replicated layouts show " xR".
  if (layout.tiling.replicas > 1) out << " x" << layout.tiling.replicas;
  out << " [";
  for (std::size_t i = 0; i < layout.tiling.axes.size(); ++i) {
    const mid::AxisTiling& axis = layout.tiling.axes[i];
    if (i > 0) out << ", ";
    // Axes counted from the end print with a leading minus, e.g. -2 for the second-to-last axis;
    // any other axis is read as FromStart.
    if (const auto* end = axis.axis.get_if<mid::TensorAxis::FromEnd>())
      out << '-' << end->index;
    else
      out << axis.axis.get_if<mid::TensorAxis::FromStart>()->index;
    out << '/' << axis.partitions;
    // Block size 1 and an unset stride are omitted to keep the line short.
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

// Operators print through their stream operator; any kind that is not an operator, CastPrecision
// or Rearrange prints as "Repeat".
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
constexpr std::size_t FALLBACK_BEAM_WIDTH = 128;

// Notes whether the planner fell back to the wider beam, and passes every
// event and span on to the printer when the log is printed.
class FallbackWatch final : public orvik::log::Subscriber {
 public:
  // printer is null when --log is off; the watch then prints nothing and only tracks the fallback.
  explicit FallbackWatch(orvik::log::Subscriber* printer) : printer_(printer) {}
  // Set during compile by on_event and read by main once compile returns.
  bool widened = false;

  // Asks for the mid-level planner's events at Info and below in Level's ordering even when
  // nothing is printed, so the fallback event still reaches on_event.
  [[nodiscard]] bool enabled(orvik::log::Level level, std::string_view target) const override {
    return printing(level, target) ||
           (level <= orvik::log::Level::Info && target == "orvik_codegen::mid");
  }
  void on_event(const orvik::log::Event& event) override {
    // Detection rests on this exact event name; if the planner's message text changes, widened
    // stays false.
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
  // Gates every forwarded event and span, so the printer gets only what it enables itself.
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

// Says which pass failed and why, with what the user can act on: the tile
// that ran out of memory, the operations that need a routine no unit
// builds, or how much exchange code the window would need.
void explain_failure(const pipeline::PipelineError& error, const graph::ComputeGraph& graph,
                     const mid::PipelineConfig& config) {
  using pipeline::PipelineError;
  // The generic message is always printed first; the lines after it only add detail that can be
  // acted on.
  std::cerr << "orvik_mlp: the compile failed: " << error << '\n';
  // Any placement failure returns here, but only OutOfMemory names a tile and a byte count.
  if (const auto* placing = error.get_if<PipelineError::Place>()) {
    if (const auto* full = placing->error.get_if<place::PlacementError::OutOfMemory>()) {
      std::cerr << "tile " << full->tile << " has no room left for " << full->bytes << " bytes of "
                << full->class_ << " memory\n";
    }
    return;
  }
  const auto* building = error.get_if<PipelineError::KernelBuildPlan>();
  const auto* tiling = error.get_if<PipelineError::LowerTile>();
  const bool window = tiling && tiling->error.is<tile::TileLoweringError::ExchangeCodeWindow>();
  const bool unavailable = building && building->error.is<kernel::KernelAbiError::Unavailable>();
  // Other errors have nothing further to show beyond the generic message.
  if (!window && !unavailable) return;
  // Both explanations need the lowered program: the passes before the
  // failing one are run again (they are deterministic).
  const auto planned = mid::lower(graph, config, cost::Ipu21CostModel{});
  // If a rerun pass fails, the generic message already printed is all the user sees.
  if (!planned) return;
  const auto program = low::lower_to_tiles(*planned, config);
  if (!program) return;
  if (unavailable) {
    orvik::examples::print_unavailable(*program, graph);
    return;
  }
  // Exchange lowering needs where every tile's data was placed, so placement runs again before it.
  const auto placement = place::place(*program);
  if (!placement) return;
  const auto phases =
      exchange::lower_exchanges(*program, *placement, orvik::exchange::Topology::c600());
  if (!phases) return;
  // tiling is non-null here, because unavailable already returned and window requires tiling.
  const auto& full = *tiling->error.get_if<tile::TileLoweringError::ExchangeCodeWindow>();
  std::size_t words = 0;
  for (const auto& phase : *phases) {
    // Each phase takes the longer of its longest row and MINIMUM_PHASE_WORDS, since all tiles'
    // rows of a phase share one slot; two phases whose longest rows are 900 and 300 words, both
    // above the minimum, need 1200 words.
    std::size_t longest = tile::MINIMUM_PHASE_WORDS;
    for (const auto& row : phase.rows) longest = std::max(longest, row.size());
    words += longest;
  }
  // Words are 4 bytes each, so 1200 words print as 4800 bytes.
  std::cerr << "the exchange rows of " << phases->size() << " phases need " << words << " words ("
            << 4 * words << " bytes) of exchange code from "
            << orvik::examples::hex_address(full.start) << ", but the window ends at "
            << orvik::examples::hex_address(full.limit) << "; a narrower model (--model, "
            << "--hidden) needs fewer exchange phases\n";
}

}  // namespace

// Exits with 2 for a bad command line, 1 when building, compiling or the tile listing fails, and 0
// otherwise.
int main(int argc, char** argv) {
  const auto options = parse(std::span<char* const>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "orvik_mlp: " << options.error() << "\nrun 'orvik_mlp --help' for the options\n";
    return 2;
  }
  if (options->help) {
    print_help(std::cout);
    return 0;
  }
  orvik::log::StreamSubscriber printer(std::cerr, orvik::log::Level::Trace);
  FallbackWatch watch(options->log ? &printer : nullptr);
  // The subscriber stays installed for the rest of main; it must be in place before compile so the
  // fallback event reaches watch.
  const orvik::log::ScopedSubscriber listening(watch);

  graph::ComputeGraph graph;
  const auto inputs = build_mlp(graph, *options);
  if (!inputs) {
    std::cerr << "orvik_mlp: building the graph failed: " << inputs.error() << '\n';
    return 1;
  }
  const auto [x, w1, w2] = *inputs;

  std::cout << "graph:\n";
  for (const graph::GraphInput& input : graph.inputs())
    std::cout << "  " << input.value << " input " << input.name << " (" << input.kind
              << "): " << input.shape << '\n';
  for (const graph::Operation& operation : graph.operations()) {
    // Each operation is printed under its first result, with that result's inferred shape.
    std::cout << "  " << operation.results.front() << " = " << operation.kind << " of "
              << orvik::to_text(operation.inputs) << ": "
              << *graph.value_shape(operation.results.front()) << '\n';
  }

  // parse caps tiles at 1472, so the narrowing cast keeps the value.
  const auto tiles = static_cast<std::uint16_t>(options->tiles);
  const mid::PipelineConfig config = mid::PipelineConfig(tiles)
                                         .with_automatic_input(x, mid::Precision::F16{})
                                         .with_automatic_input(w1, mid::Precision::F16{})
                                         .with_automatic_input(w2, mid::Precision::F16{})
                                         .with_planning_beam_width(options->beam)
                                         .with_planning_fallback_beam_width(FALLBACK_BEAM_WIDTH);
  std::cout << "compiling for " << tiles << " tiles with " << config.operator_candidates.size()
            << " candidates, beam width " << config.planning_beam_width << " ("
            << FALLBACK_BEAM_WIDTH << " if tile memory runs out)\n";
  // The same layout is passed to print_routines, compile and print_output, so the printed routines
  // and the output agree with what was compiled.
  const pipeline::CompileOptions layout = pipeline::nominal_layout();
  orvik::examples::print_routines(layout);
  const auto compiled = pipeline::compile(graph, config, layout);
  if (!compiled) {
    explain_failure(compiled.error(), graph, config);
    return 1;
  }
  // Meaningful only after a successful compile, when every planning event has been seen.
  if (watch.widened) {
    std::cout << "beam width " << config.planning_beam_width
              << " ran out of tile memory; planned at the fallback width " << FALLBACK_BEAM_WIDTH
              << '\n';
  }
  print_plan(compiled->planned);
  orvik::examples::print_passes(*compiled);
  orvik::examples::print_output(*compiled, layout);
  orvik::examples::print_build_plan(compiled->build_plan);
  // The listing is printed last; if it fails, the program exits with 1 after all the other
  // reports.
  if (options->tile && !orvik::examples::print_listing(*compiled, *options->tile)) return 1;
  return 0;
}
