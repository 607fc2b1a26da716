#include <utility>

#include "orvik/codegen/estimate.hpp"
#include "orvik/codegen/mid/planner.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::mid {
namespace {

// The planned ids of a repeat's inputs and of its sequences' entries, all
// checked before anything is written.
struct RepeatOperands {
  std::vector<MidValueId> inputs;
  std::vector<std::vector<MidValueId>> sequences;
};

std::expected<MidValueId, LoweringError> planned_id(const std::map<ValueId, MidValueId>& values,
                                                    const LoweringState& state, ValueId value) {
  ORVIK_TRY(id, lookup(values, value));
  if (!state.contains(id)) return std::unexpected(LoweringError::UnknownMidValue{id});
  return id;
}

std::expected<RepeatOperands, LoweringError> repeat_operands(
    const graph::Operation& operation, const graph::Repeat& repeat,
    const std::map<ValueId, MidValueId>& values, const graph::ComputeGraph& graph,
    const LoweringState& state) {
  const graph::Region& body = repeat.body;
  const std::size_t carried = repeat.carried_inputs;
  if (operation.inputs.size() != sat_add(carried, repeat.invariant_inputs) ||
      body.arguments.size() != operation.inputs.size() + repeat.iterated_inputs.size() ||
      body.yields.size() != carried || operation.results.size() != carried)
    return std::unexpected(LoweringError::MalformedRepeat{operation.id});

  RepeatOperands operands;
  for (ValueId input : operation.inputs) {
    ORVIK_TRY(id, planned_id(values, state, input));
    operands.inputs.push_back(id);
  }
  for (graph::ValueSequenceId sequence_id : repeat.iterated_inputs) {
    if (sequence_id.index() >= graph.sequences().size())
      return std::unexpected(LoweringError::UnknownSequence{sequence_id});
    const graph::ValueSequence& sequence = graph.sequences()[sequence_id.index()];
    if (sequence.values.empty())
      return std::unexpected(LoweringError::MalformedRepeat{operation.id});
    std::vector<MidValueId> entries;
    for (ValueId entry : sequence.values) {
      ORVIK_TRY(id, planned_id(values, state, entry));
      entries.push_back(id);
    }
    operands.sequences.push_back(std::move(entries));
  }
  return operands;
}

// Appends the conversions and the repeat; may fail half way, so the caller
// undoes its writes.
std::expected<void, LoweringError> append_repeat(
    const graph::Operation& operation, const graph::Repeat& repeat, RepeatOperands operands,
    std::map<ValueId, MidValueId>& values, const graph::ComputeGraph& graph,
    const PipelineConfig& config, const cost::CostModel& costs, LoweringState& state,
    std::vector<MidOperation>& operations) {
  // The repeat reads its inputs in the formats they have now, and its
  // arguments and results take those formats: an open automatic input is
  // fixed here, so a later consumer converts it instead of changing the
  // repeat's input under it.
  std::vector<TensorType> argument_types;
  for (MidValueId id : operands.inputs) {
    state.automatic_inputs.erase(id);
    ORVIK_TRY(value, state.get(id));
    argument_types.push_back(value->tensor_type);
  }

  // Every entry of an iterated sequence takes the format of its first entry,
  // converted before the repeat, so the body sees one argument format.
  for (std::vector<MidValueId>& entries : operands.sequences) {
    ORVIK_TRY(first, state.get(entries.front()));
    const TensorType first_type = first->tensor_type;
    for (MidValueId& entry : entries) {
      ORVIK_TRY(converted,
                ensure_format(entry, first_type.format, operation.id, costs, state, operations));
      entry = converted;
    }
    argument_types.push_back(first_type);
  }

  const graph::Region& body = repeat.body;
  std::map<ValueId, MidValueId> body_values;
  std::vector<MidValueId> arguments;
  for (std::size_t k = 0; k < body.arguments.size(); ++k) {
    const MidValueId id = state.value(body.arguments[k], argument_types[k]);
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
    ORVIK_TRY(converted, ensure_format(planned, argument_types[i].format, operation.id, costs,
                                       state, body_operations));
    yields.push_back(converted);
  }

  std::uint64_t body_cost = 0;
  for (const MidOperation& op : body_operations)
    body_cost = sat_add(body_cost, op.estimated_cycles);
  const estimate::MemoryPeaks body_peak =
      estimate::region_peak_memory(arguments, body_operations, yields, state.values);

  std::vector<MidValueId> results;
  for (std::size_t j = 0; j < operation.results.size(); ++j) {
    const MidValueId id = state.value(operation.results[j], argument_types[j]);
    values[operation.results[j]] = id;
    results.push_back(id);
  }

  const estimate::MemoryUsage usage = body_peak.conservative_usage();
  MidRepeat planned{repeat.count, repeat.carried_inputs, repeat.invariant_inputs,
                    std::move(operands.sequences),
                    MidRegion{std::move(arguments), std::move(body_operations), std::move(yields),
                              body_cost, body_peak}};
  operations.push_back(MidOperation{operation.id, std::move(operands.inputs), std::move(results),
                                    MidOperationKind::Repeat{std::move(planned)}, std::nullopt,
                                    std::nullopt, sat_mul(body_cost, repeat.count),
                                    estimate::MemoryEstimate{usage, {}, usage}});
  return {};
}

}  // namespace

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
  ORVIK_TRY(operands, repeat_operands(operation, repeat, values, graph, state));

  // Values, conversions and the automatic set are only appended to or shrunk
  // before the repeat is appended; `values` changes last, after every
  // refusal. So a refusal is undone by trimming back.
  const std::size_t value_count = state.values.size();
  const std::size_t operation_count = operations.size();
  const std::set<MidValueId> automatic_inputs = state.automatic_inputs;
  auto appended = append_repeat(operation, repeat, std::move(operands), values, graph, config,
                                costs, state, operations);
  if (!appended) {
    state.values.erase(state.values.begin() + static_cast<std::ptrdiff_t>(value_count),
                       state.values.end());
    state.automatic_inputs = automatic_inputs;
    operations.erase(operations.begin() + static_cast<std::ptrdiff_t>(operation_count),
                     operations.end());
  }
  return appended;
}

}  // namespace orvik::codegen::mid
