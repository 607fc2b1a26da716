#include <utility>

#include "orvik/codegen/estimate.hpp"
#include "orvik/codegen/mid/planner.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::mid {

// A repeat stays one structured operation: its body is planned once, however
// many times it runs, so the planned program's size does not depend on the
// count.
std::expected<void, LoweringError> lower_repeat(const graph::Operation& operation,
                                                const graph::Repeat& repeat,
                                                std::map<ValueId, MidValueId>& values,
                                                const graph::ComputeGraph& graph,
                                                const PipelineConfig& config,
                                                const cost::CostModel& costs, LoweringState& state,
                                                std::vector<MidOperation>& operations) {
  std::vector<MidValueId> inputs;
  std::vector<TensorType> argument_types;
  for (ValueId input : operation.inputs) {
    ORVIK_TRY(id, lookup(values, input));
    inputs.push_back(id);
    argument_types.push_back(state.get(id).tensor_type);
  }

  // Every entry of an iterated sequence takes the format of its first entry,
  // converted before the repeat, so the body sees one argument format.
  std::vector<std::vector<MidValueId>> iterated_inputs;
  for (graph::ValueSequenceId sequence_id : repeat.iterated_inputs) {
    const graph::ValueSequence& sequence = graph.sequences().at(sequence_id.index());
    std::vector<MidValueId> entries;
    for (ValueId entry : sequence.values) {
      ORVIK_TRY(id, lookup(values, entry));
      entries.push_back(id);
    }
    // The graph refuses repeats over sequences shorter than the count.
    ORVIK_ASSERT(!entries.empty());
    const TensorType first_type = state.get(entries.front()).tensor_type;
    for (MidValueId& entry : entries)
      entry = ensure_format(entry, first_type.format, operation.id, costs, state, operations);
    iterated_inputs.push_back(std::move(entries));
    argument_types.push_back(first_type);
  }

  const graph::Region& body = repeat.body;
  std::map<ValueId, MidValueId> body_values;
  std::vector<MidValueId> arguments;
  for (std::size_t k = 0; k < body.arguments.size(); ++k) {
    const MidValueId id = state.value(body.arguments[k], argument_types.at(k));
    body_values[body.arguments[k]] = id;
    arguments.push_back(id);
  }

  ORVIK_TRY(body_operations, lower_operations(body.operations, body.yields, body_values,
                                              body.value_shapes, graph, config, costs, state));

  // A carried value keeps one format across iterations: each yield is brought
  // back to its carried argument's format at the end of the body.
  std::vector<MidValueId> yields;
  for (std::size_t i = 0; i < body.yields.size(); ++i) {
    ORVIK_TRY(planned, lookup(body_values, body.yields[i]));
    yields.push_back(ensure_format(planned, argument_types.at(i).format, operation.id, costs, state,
                                   body_operations));
  }

  std::uint64_t body_cost = 0;
  for (const MidOperation& op : body_operations)
    body_cost = sat_add(body_cost, op.estimated_cycles);
  const estimate::MemoryPeaks body_peak =
      estimate::region_peak_memory(arguments, body_operations, yields, state.values);

  std::vector<MidValueId> results;
  for (std::size_t j = 0; j < operation.results.size(); ++j) {
    const MidValueId id = state.value(operation.results[j], argument_types.at(j));
    values[operation.results[j]] = id;
    results.push_back(id);
  }

  const estimate::MemoryUsage usage = body_peak.conservative_usage();
  MidRepeat planned{repeat.count, repeat.carried_inputs, repeat.invariant_inputs,
                    std::move(iterated_inputs),
                    MidRegion{std::move(arguments), std::move(body_operations), std::move(yields),
                              body_cost, body_peak}};
  operations.push_back(MidOperation{operation.id, std::move(inputs), std::move(results),
                                    MidOperationKind::Repeat{std::move(planned)}, std::nullopt,
                                    std::nullopt, sat_mul(body_cost, repeat.count),
                                    estimate::MemoryEstimate{usage, {}, usage}});
  return {};
}

}  // namespace orvik::codegen::mid
