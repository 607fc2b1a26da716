/*
 * Runs the `orvik compile` command: it reads the graph file and, when given, a symbol table, fills
 * in the compile options, runs the codegen pipeline under a trace recorder, then prints a report,
 * writes the bundle and, if asked, the trace. Any step that fails prints one "orvik: " line on the
 * error stream and returns 1, and nothing after that step runs. When a pipeline pass fails,
 * explain turns its PipelineError into a message. print_report walks the recorded pass times in
 * order, asks produced_by to summarize each pass by its name, and ends with totals over the
 * generated tile programs.
 */
#include "compile_command.hpp"
#include "text.hpp"

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "bundle.hpp"
#include "graph_file.hpp"
#include "orvik/codegen/pipeline.hpp"
#include "plan_command.hpp"
#include "plan_report.hpp"
#include "symbols_file.hpp"
#include "trace.hpp"

namespace orvik::tool {
namespace {

using codegen::pipeline::CompiledProgram;
using codegen::pipeline::PipelineError;

// Fractional milliseconds for the report, e.g. 1,500,000 ns gives 1.5.
double milliseconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// What the user reads when a pass fails: the pass, its error, and what to
// change where the error says it.
std::string explain(const PipelineError& error, const GraphFile& file,
                    const codegen::mid::PipelineConfig& config) {
  // Planning failures need the graph file and the planning config to explain, so they are handed
  // off and return before the generic "the compile failed" text.
  if (const auto* planning = error.get_if<PipelineError::Plan>()) {
    return explain_planning_failure(planning->error, file, config);
  }
  std::ostringstream message;
  message << "the compile failed: " << error;
  // Only the variants matched below get a second line of advice; any other error, or another
  // sub-error of these passes, is reported by its streamed text alone.
  if (const auto* tiling = error.get_if<PipelineError::LowerTile>()) {
    if (const auto* window =
            tiling->error.get_if<codegen::tile::TileLoweringError::ExchangeCodeWindow>()) {
      // The byte count is the window's end minus its start, e.g. start 0x1000 and end 0x1400 give
      // 1024 bytes.
      message << "\nthe exchange rows need " << window->end - window->start
              << " bytes of exchange code from " << hex(window->start)
              << ", but the window ends at " << hex(window->limit)
              << "; narrower layers need fewer exchange phases";
    }
  } else if (const auto* emitting = error.get_if<PipelineError::Emit>()) {
    message << "\ntile " << emitting->tile
            << " calls a routine the symbol table has no address for, or cannot be emitted";
  } else if (const auto* code = error.get_if<PipelineError::CodeBeyondLimit>()) {
    message << "\ntile " << code->tile << "'s code runs from " << hex(code->code_start) << " to "
            << hex(code->code_end) << ", past " << hex(code->limit);
  } else if (const auto* placing = error.get_if<PipelineError::Place>()) {
    if (const auto* full = placing->error.get_if<codegen::place::PlacementError::OutOfMemory>()) {
      message << "\ntile " << full->tile << " has no room left for " << full->bytes << " bytes of "
              << full->class_ << " memory; more tiles or fewer rows leave more";
    }
  } else if (const auto* building = error.get_if<PipelineError::KernelBuildPlan>()) {
    if (building->error.is<codegen::kernel::KernelAbiError::Unavailable>()) {
      message << "\nthe program needs a kernel routine no build unit provides: only the F16 "
                 "and F32 matrix multiplications and the F16 GELU are built";
    }
  }
  return message.str();
}

// The pass names must match the names the pipeline records in compiled.times; an unmatched name
// gives an empty summary, so the report line ends after the time.
std::string produced_by(std::string_view pass, const CompiledProgram& compiled) {
  std::ostringstream text;
  const auto& program = compiled.program;
  if (pass == "plan") {
    text << compiled.planned.operations.size() << " planned operations, "
         << compiled.planned.estimated_cycles << " estimated cycles";
  } else if (pass == "lower_to_tiles") {
    text << program.shards.size() << " shards, " << program.kernel_runs.size() << " kernel runs, "
         << program.local_copies.size() << " local copies, " << program.exchange_phases.size()
         << " exchange phases, " << program.repeat_runs.size() << " repeat runs";
  } else if (pass == "place") {
    const auto& ends = compiled.placement.tile_data_end;
    text << compiled.placement.shard_addresses.size() << " shards placed";
    if (!ends.empty()) {
      // The guard keeps max_element away from an empty range, where it would return the end
      // iterator.
      text << ", highest data end " << hex(*std::max_element(ends.begin(), ends.end()));
    }
  } else if (pass == "kernel_build_plan") {
    text << compiled.build_plan.compilations.size() << " build units, "
         << compiled.build_plan.retained_symbols().size() << " retained symbols";
  } else if (pass == "lower_exchanges") {
    // Counts the words of every row of every phase, so a phase with no rows adds nothing.
    std::size_t words = 0;
    for (const auto& phase : compiled.phases) {
      for (const auto& row : phase.rows) words += row.size();
    }
    text << compiled.phases.size() << " phases, " << words << " row words";
  } else if (pass == "lower_tiles") {
    text << compiled.programs.size() << " tile programs, exchange-code window "
         << hex(compiled.exchange_code_start) << " to " << hex(compiled.exchange_code_end);
  } else if (pass == "emit") {
    std::size_t bytes = 0;
    for (const auto& generated : compiled.programs) bytes += generated.bytes.size();
    text << bytes << " code bytes at " << hex(compiled.code_address);
  }
  return text.str();
}

// Each pass gets one line: the name left-aligned in 18 columns, then the time right-aligned in 9
// columns with one decimal place.
void print_report(const CompiledProgram& compiled, std::ostream& out) {
  std::chrono::nanoseconds total{0};
  out << std::fixed << std::setprecision(1);
  for (const auto& pass : compiled.times) {
    out << "  " << std::left << std::setw(18) << pass.pass << std::right << std::setw(9)
        << milliseconds(pass.elapsed) << " ms  " << produced_by(pass.pass, compiled) << '\n';
    total += pass.elapsed;
  }
  out << "  " << std::left << std::setw(18) << "total" << std::right << std::setw(9)
      << milliseconds(total) << " ms\n";
  // Clears the fixed notation set above; the summary line that follows prints only integers.
  out.unsetf(std::ios::floatfield);
  // Starting at SIZE_MAX lets the first program set the minimum; with no programs it would stay
  // SIZE_MAX, which is why it is reset to 0 below.
  std::size_t smallest = SIZE_MAX;
  std::size_t largest = 0;
  std::size_t code = 0;
  std::size_t words = 0;
  for (const auto& generated : compiled.programs) {
    smallest = std::min(smallest, generated.bytes.size());
    largest = std::max(largest, generated.bytes.size());
    code += generated.bytes.size();
    for (const auto& row : generated.exchange_rows) words += row.words.size();
  }
  if (compiled.programs.empty()) smallest = 0;
  out << "output: " << compiled.programs.size() << " tiles, code bytes per tile " << smallest
      << " to " << largest << " (" << code << " in all), " << compiled.phases.size()
      << " exchange phases, " << words << " row words placed\n";
}

}  // namespace

// The steps run in this order: read the graph, read the symbols, compile, report, write the
// bundle, write the trace; each failure returns 1 at once, so a failed bundle write also means no
// trace.
int run_compile(const CompileArgs& args, std::ostream& out, std::ostream& err) {
  auto file = read_graph(args.graph);
  if (!file) {
    err << "orvik: " << file.error().message << '\n';
    return 1;
  }
  // Starts from the nominal layout; the fields set below override parts of it.
  codegen::pipeline::CompileOptions options = codegen::pipeline::nominal_layout();
  if (args.symbols) {
    auto symbols = read_symbols(*args.symbols);
    if (!symbols) {
      err << "orvik: " << symbols.error().message << '\n';
      return 1;
    }
    options.symbols = std::move(*symbols);
    // With a real symbol table the code is limited to end at the data base of the memory.
    options.code_limit = codegen::place::IPU21_DATA_BASE;
  } else {
    // Without symbols the options keep the nominal layout, and the user is told where the routines
    // are assumed to sit.
    out << "no --symbols given: the routines are laid out at placeholder addresses, "
        << codegen::pipeline::NOMINAL_ROUTINE_SLOT << " bytes apart from "
        << hex(options.code_limit) << " (see docs/bundle-format.md)\n";
  }
  options.execution_tile_count = args.execution_tiles;
  options.codegen.invocations = args.invocations;
  // The same config is used by the compile and by explain, so a planning failure is explained
  // against the inputs that were planned.
  const auto config = planning_config(*file, args.tiles, args.beam);

  TraceRecorder trace;
  // The recorder wraps the compile call and passes its result through unchanged.
  const auto compiled =
      trace.record([&] { return codegen::pipeline::compile(file->graph, config, options); });
  if (!compiled) {
    err << "orvik: " << explain(compiled.error(), *file, config) << '\n';
    return 1;
  }
  out << "compiled " << args.graph.string() << " for " << args.tiles << " tiles:\n";
  print_report(*compiled, out);
  // The symbols go into the bundle as given in the options, which are left at the nominal layout's
  // value when no --symbols was given.
  if (auto written = write_bundle(args.output, *compiled, options.symbols); !written) {
    err << "orvik: " << written.error().message << '\n';
    return 1;
  }
  out << "bundle written to " << args.output.string() << '\n';
  // The trace is written only when a path was given, and only after the bundle was written.
  if (args.trace) {
    if (auto written = trace.write(*args.trace, *compiled, *file); !written) {
      err << "orvik: " << written.error().message << '\n';
      return 1;
    }
    out << "trace written to " << args.trace->string() << '\n';
  }
  return 0;
}

}  // namespace orvik::tool
