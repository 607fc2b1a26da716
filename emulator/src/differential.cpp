/*
 * Runs one differential case from end to end. run_case builds the graph of a description, compiles
 * it with the nominal layout and hands it, with inputs drawn from the seed, to
 * emulate_and_compare. That function rounds the inputs to their planned precisions, loads and runs
 * the machine, evaluates the reference on the same rounded inputs and compares every output with
 * its bound. Each stage that fails ends the case with its own outcome and a printed detail. The
 * report carries the compile, emulation and reference times.
 */
#include "orvik/emulator/differential.hpp"

#include <ostream>
#include <sstream>

#include "orvik/emulator/numeric.hpp"

namespace orvik::emulator {
namespace {

using Clock = std::chrono::steady_clock;
namespace pl = codegen::pipeline;

// Any streamable value, such as an error or a mismatch, as the text it prints.
template <class T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The precision each graph value is stored in: the coarsest of the planned
// values it stands for (a converted copy keeps its origin).
ValuePrecisions planned_precisions(const codegen::mid::MidGraph& planned) {
  ValuePrecisions precisions;
  for (const auto& value : planned.values) {
    const auto& precision = value.tensor_type.format.precision;
    const auto [at, inserted] = precisions.emplace(value.origin, precision);
    // A larger unit roundoff means a coarser format. For an F32 copy of an F16 origin, 2^-11 beats
    // 2^-24, so the origin is bounded as F16 whichever planned value comes first.
    if (!inserted && unit_roundoff(precision) > unit_roundoff(at->second)) at->second = precision;
  }
  return precisions;
}

CaseReport failed(Outcome outcome, std::string detail) {
  CaseReport report;
  report.outcome = outcome;
  report.detail = std::move(detail);
  return report;
}

}  // namespace

// A value outside the named outcomes prints as its number, e.g. Outcome(9).
std::ostream& operator<<(std::ostream& os, Outcome outcome) {
  switch (outcome) {
    case Outcome::Match: return os << "match";
    case Outcome::Unavailable: return os << "unavailable";
    case Outcome::NotCompiled: return os << "not compiled";
    case Outcome::EmulationFailed: return os << "emulation failed";
    case Outcome::Mismatch: return os << "mismatch";
    case Outcome::ReferenceFailed: return os << "reference failed";
  }
  return os << "Outcome(" << static_cast<int>(outcome) << ')';
}

// Inputs is taken by value because its elements are rounded in place. The rounded values feed both
// the machine and the reference, and the reference takes graph inputs as exact, with bound 0.
CaseReport emulate_and_compare(const codegen::graph::ComputeGraph& graph,
                               const pl::CompiledProgram& compiled,
                               const codegen::SymbolTable& symbols, Inputs inputs) {
  CaseReport report;
  report.tiles = compiled.execution_tile_count;
  // The host hands every input over in its planned precision.
  for (const auto& input : compiled.planned.inputs) {
    const auto at = inputs.find(input.name);
    // An input absent from the map is passed over here, and nothing is rounded for it.
    if (at == inputs.end()) continue;
    const auto& precision =
        compiled.planned.values.at(input.value.index()).tensor_type.format.precision;
    for (auto& v : at->second.values) v = round_to(precision, v);
  }
  // The emulation time covers loading, running and reading the outputs back, together.
  const auto started = Clock::now();
  auto machine = Machine::load(compiled, symbols, inputs);
  // Starts as an error and is overwritten in each of the three branches below, so the error
  // reported is the one from the first stage that fails.
  std::expected<std::vector<Tensor>, EmulatorError> outputs =
      std::unexpected<EmulatorError>(EmulatorError::InvalidProgram{"not run"});
  if (!machine) {
    outputs = std::unexpected(machine.error());
  } else if (auto stats = machine->run(); !stats) {
    outputs = std::unexpected(stats.error());
  } else {
    report.stats = *stats;
    outputs = machine->outputs();
  }
  report.emulation = Clock::now() - started;
  if (!outputs) {
    report.outcome = Outcome::EmulationFailed;
    report.detail = text(outputs.error());
    return report;
  }
  const auto reference_started = Clock::now();
  const auto expected = evaluate(graph, inputs, planned_precisions(compiled.planned));
  report.reference = Clock::now() - reference_started;
  if (!expected) {
    report.outcome = Outcome::ReferenceFailed;
    report.detail = text(expected.error());
    return report;
  }
  // Counts are checked first, then shapes, then elements; the first disagreement ends the case.
  if (expected->size() != outputs->size()) {
    report.outcome = Outcome::Mismatch;
    report.detail = "the program has " + std::to_string(outputs->size()) + " outputs, the graph " +
                    std::to_string(expected->size());
    return report;
  }
  for (std::size_t o = 0; o < outputs->size(); ++o) {
    if ((*outputs)[o].shape.extents != (*expected)[o].value.shape.extents) {
      report.outcome = Outcome::Mismatch;
      report.detail = "output " + std::to_string(o) + " has another shape than the graph's";
      return report;
    }
    const auto mismatch = compare((*expected)[o], (*outputs)[o].values);
    // Errors from compare itself are reported as ReferenceFailed, not as a mismatch of the
    // program.
    if (!mismatch) {
      report.outcome = Outcome::ReferenceFailed;
      report.detail = text(mismatch.error());
      return report;
    }
    if (*mismatch) {
      report.outcome = Outcome::Mismatch;
      report.detail = "output " + std::to_string(o) + ": " + text(**mismatch);
      return report;
    }
  }
  // Every output agreed, so the outcome is left as the report was constructed.
  return report;
}

CaseReport run_case(const GraphSpec& spec) {
  auto built = build_graph(spec);
  if (!built) return failed(Outcome::NotCompiled, "graph: " + text(built.error()));
  const auto options = pl::nominal_layout();
  const auto started = Clock::now();
  const auto compiled = pl::compile(built->graph, built->config, options);
  const auto compile_time = Clock::now() - started;
  if (!compiled) {
    // Only a kernel build plan refused as Unavailable counts as Unavailable; every other compile
    // error is NotCompiled.
    const auto* plan = compiled.error().get_if<pl::PipelineError::KernelBuildPlan>();
    const bool unavailable =
        plan != nullptr && plan->error.is<codegen::kernel::KernelAbiError::Unavailable>();
    CaseReport report =
        failed(unavailable ? Outcome::Unavailable : Outcome::NotCompiled, text(compiled.error()));
    report.compile = compile_time;
    return report;
  }
  // The input values come from the description's seed, so rerunning a description reproduces the
  // same case.
  auto report = emulate_and_compare(built->graph, *compiled, options.symbols,
                                    inputs_for(built->graph, spec.seed));
  report.compile = compile_time;
  return report;
}

}  // namespace orvik::emulator
