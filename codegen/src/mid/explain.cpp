/*
 * Explains, for one operation of a compute graph, why each configured operator candidate is
 * accepted or rejected. locate_operation finds the operation depth-first, descending into repeat
 * bodies, and pairs it with the shape map of the region that holds it; explain_candidates turns
 * those shapes into input types and an output shape, and explain_plans runs the operator and
 * candidate checks for every candidate in configuration order.
 */
#include "orvik/codegen/mid/explain.hpp"

namespace orvik::codegen::mid {
namespace {

// Returns pointers into the graph itself, so the result is valid only while the graph lives; an
// operation is matched before its own body is searched, and the first match in operation order
// wins.
std::optional<LocatedOperation> find_in(std::span<const graph::Operation> operations,
                                        const std::map<ValueId, TensorShape>& shapes,
                                        OperationId id) {
  for (const graph::Operation& operation : operations) {
    if (operation.id == id) return LocatedOperation{&operation, &shapes};
    if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
      const graph::Region& body = repeat->repeat.body;
      if (auto found = find_in(body.operations, body.value_shapes, id)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<CandidateExplanation> explain_plans(const graph::Operation& operation,
                                                std::span<const TensorType> inputs,
                                                const TensorShape& output_shape,
                                                const PipelineConfig& config) {
  std::vector<CandidateExplanation> result;
  result.reserve(config.operator_candidates.size());
  for (std::size_t i = 0; i < config.operator_candidates.size(); ++i) {
    const OperatorCandidate& candidate = config.operator_candidates[i];
    // The index is the candidate's position in config.operator_candidates; rejection stays empty
    // and requires_preplaced_inputs false unless set below.
    CandidateExplanation explanation{i, std::nullopt, false};
    auto matched = check_operator(operation.kind, candidate.operator_);
    // The candidate check runs only once the operator kind matches, so the recorded rejection is
    // always the first failing check.
    if (matched) matched = check_candidate(candidate, inputs, output_shape);
    if (!matched) {
      explanation.rejection = std::move(matched).error();
    } else {
      const OperatorRequirements requirements{candidate.inputs, candidate.output,
                                              candidate.output_aliasing,
                                              candidate.memory_relations};
      explanation.requires_preplaced_inputs =
          candidate.dispatch.requires_preplaced_distributed_inputs(requirements);
    }
    result.push_back(std::move(explanation));
  }
  return result;
}

std::optional<LocatedOperation> locate_operation(const graph::ComputeGraph& graph,
                                                 OperationId operation) {
  return find_in(graph.operations(), graph.value_shapes(), operation);
}

std::expected<std::vector<CandidateExplanation>, ExplainError> explain_candidates(
    const graph::ComputeGraph& graph, OperationId operation, const PipelineConfig& config) {
  const auto located = locate_operation(graph, operation);
  if (!located) return std::unexpected(ExplainError::UnknownOperation{operation});
  const graph::Operation& found = *located->operation;
  // Shapes come from the located region's own map, since a repeat body keeps its value shapes
  // apart from the top level.
  const auto shape_of = [&](ValueId value) -> std::expected<TensorShape, ExplainError> {
    const auto it = located->shapes->find(value);
    if (it == located->shapes->end()) return std::unexpected(ExplainError::MissingShape{value});
    return it->second;
  };
  // Only the shapes are read; the format is a placeholder.
  const TensorFormat any_format{Precision::F32{}, Layout::row_major(TensorTiling::replicated(1))};
  std::vector<TensorType> inputs;
  inputs.reserve(found.inputs.size());
  // The first input without a shape ends the call with MissingShape naming that input.
  for (ValueId input : found.inputs) {
    auto shape = shape_of(input);
    if (!shape) return std::unexpected(std::move(shape).error());
    inputs.emplace_back(std::move(*shape), any_format);
  }
  // Only a repeat without carried values has no result, and repeats match
  // no candidate whatever the shape.
  TensorShape output_shape;
  if (!found.results.empty()) {
    auto shape = shape_of(found.results.front());
    if (!shape) return std::unexpected(std::move(shape).error());
    output_shape = std::move(*shape);
  }
  return explain_plans(found, inputs, output_shape, config);
}

}  // namespace orvik::codegen::mid
