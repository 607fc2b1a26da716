/*
 * Decides which configured operator candidates can implement a graph operation for given input
 * types and output shape, and builds plans from those that can. `plans` walks
 * `config.operator_candidates` in order and filters each one twice. First `operator_matches`
 * checks that the operator kind and options are equal. Then `supports` runs `check_candidate`,
 * which checks the input count, each operand's alignment and layout, output aliasing and memory
 * relations, and finally `check_plan` on an `OperatorPlan` built from the candidate. Failures
 * carry a `CandidateRejection` saying why; the bool wrappers keep only pass or fail.
 */
#include <algorithm>
#include <bit>

#include "orvik/codegen/mid/explain.hpp"
#include "orvik/codegen/mid/plan.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::mid {
namespace {

bool valid_relation(const MemoryRelation& relation, std::size_t input_count) {
  // Assumes the relation holds `DistinctElements`; any other alternative makes `std::get` throw
  // `std::bad_variant_access`.
  const auto& operands = std::get<MemoryRelation::DistinctElements>(relation.variant).operands;
  // A relation needs at least two operands, each in range and no two equal; for example {Input 0,
  // Input 0} is rejected by the inner pairwise loop.
  if (operands.size() < 2) return false;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (!valid_memory_operand(operands[i], input_count)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (operands[j] == operands[i]) return false;
    }
  }
  return true;
}

bool aliasing_usable(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
                     const TensorShape& output_shape) {
  const auto compatible = [&](std::size_t index) {
    return alias_compatible(index, candidate.inputs, inputs, candidate.output, output_shape);
  };
  // A may-alias list is usable if any listed input is compatible, so an empty list gives false; a
  // must-alias needs its one index compatible; any other aliasing needs nothing.
  if (const auto* may = candidate.output_aliasing.get_if<OutputAliasing::MayAliasInputs>())
    return std::any_of(may->indices.begin(), may->indices.end(), compatible);
  if (const auto* must = candidate.output_aliasing.get_if<OutputAliasing::MustAliasInput>())
    return compatible(must->index);
  return true;
}

MemoryOperand input_operand(std::size_t index) {
  return MemoryOperand::Input{static_cast<std::uint16_t>(index)};
}

// The alignment is a power of two and the layout can hold the shape.
std::expected<void, CandidateRejection> check_requirement(const OperandRequirement& requirement,
                                                          const TensorShape& shape,
                                                          MemoryOperand operand) {
  // `has_single_bit` is false for zero, so an alignment of 0 is rejected, as is 12, while 8
  // passes.
  if (!std::has_single_bit(requirement.alignment))
    return std::unexpected(CandidateRejection::Alignment{operand, requirement.alignment});
  // `padded_shape` reports whether the layout can hold the shape; its error is moved into the
  // rejection so the caller sees the layout's own reason.
  if (auto padded = requirement.format.layout.padded_shape(shape); !padded)
    return std::unexpected(CandidateRejection::UnusableLayout{operand, std::move(padded).error()});
  return {};
}

}  // namespace

std::expected<void, CandidateRejection> check_operator(const graph::OperationKind& kind,
                                                       const MidOperator& op) {
  using Kind = graph::OperationKind;
  const auto same_options = [](bool equal) -> std::expected<void, CandidateRejection> {
    if (!equal) return std::unexpected(CandidateRejection::OtherOptions{});
    return {};
  };
  // Built once and returned by every branch whose kind matches but whose planned operator is a
  // different alternative.
  const auto other = std::unexpected(CandidateRejection::OtherOperator{});
  if (const auto* gemm = kind.get_if<Kind::Gemm>()) {
    const auto* planned = op.get_if<MidOperator::Gemm>();
    if (planned == nullptr) return other;
    return same_options(planned->options == gemm->options);
  }
  if (kind.is<Kind::Gelu>()) {
    if (!op.is<MidOperator::Gelu>()) return other;
    return {};
  }
  if (const auto* add = kind.get_if<Kind::Add>()) {
    const auto* planned = op.get_if<MidOperator::Add>();
    if (planned == nullptr) return other;
    return same_options(planned->options == add->options);
  }
  if (const auto* attention = kind.get_if<Kind::FlashAttention>()) {
    const auto* planned = op.get_if<MidOperator::FlashAttention>();
    if (planned == nullptr) return other;
    return same_options(planned->options == attention->options);
  }
  // Repeats are planned structurally.
  return other;
}

bool operator_matches(const graph::OperationKind& kind, const MidOperator& op) {
  return check_operator(kind, op).has_value();
}

bool valid_requirement(const OperandRequirement& requirement, const TensorShape& shape) {
  // The operand tag is only needed to label a rejection, which this bool wrapper discards.
  return check_requirement(requirement, shape, MemoryOperand::Output{}).has_value();
}

bool valid_memory_operand(const MemoryOperand& operand, std::size_t input_count) {
  const auto* input = operand.get_if<MemoryOperand::Input>();
  // Only input operands are range-checked; every other operand kind passes.
  return input == nullptr || input->index < input_count;
}

bool alias_compatible(std::size_t index, std::span<const OperandRequirement> requirements,
                      std::span<const TensorType> inputs,
                      const OperandRequirement& output_requirement,
                      const TensorShape& output_shape) {
  // Aliasing needs the index in range of both spans, an input shape equal to the output shape, and
  // the same format as the output requirement; alignment is not compared.
  return index < requirements.size() && index < inputs.size() &&
         inputs[index].shape == output_shape &&
         requirements[index].format == output_requirement.format;
}

OutputAliasing resolved_output_aliasing(const OperatorCandidate& candidate,
                                        std::span<const TensorType> inputs,
                                        const TensorShape& output_shape) {
  const auto* may = candidate.output_aliasing.get_if<OutputAliasing::MayAliasInputs>();
  // Only a may-alias list is narrowed; every other aliasing is returned unchanged.
  if (may == nullptr) return candidate.output_aliasing;
  OutputAliasing::MayAliasInputs resolved;
  // Keeps the listed order. When called from `plans`, the candidate already passed
  // `aliasing_usable`, so at least one index survives.
  for (std::uint16_t index : may->indices) {
    if (alias_compatible(index, candidate.inputs, inputs, candidate.output, output_shape))
      resolved.indices.push_back(index);
  }
  return resolved;
}

std::expected<void, CandidateRejection> check_candidate(const OperatorCandidate& candidate,
                                                        std::span<const TensorType> operands,
                                                        const TensorShape& output_shape) {
  const auto& inputs = candidate.inputs;
  if (inputs.size() != operands.size())
    return std::unexpected(CandidateRejection::InputCount{inputs.size(), operands.size()});
  // The output requirement is checked before the inputs, which are then checked in position order.
  ORVIK_CHECK(check_requirement(candidate.output, output_shape, MemoryOperand::Output{}));
  for (std::size_t i = 0; i < inputs.size(); ++i)
    ORVIK_CHECK(check_requirement(inputs[i], operands[i].shape, input_operand(i)));
  if (!aliasing_usable(candidate, operands, output_shape))
    return std::unexpected(CandidateRejection::NoAliasableInput{});
  for (const MemoryRelation& relation : candidate.memory_relations) {
    if (!valid_relation(relation, operands.size()))
      return std::unexpected(CandidateRejection::MalformedMemoryRelation{});
  }

  // Each input gets the operand's actual shape with the candidate's required format, since a
  // plan's inputs are converted to those formats before it runs.
  std::vector<TensorType> planned_inputs;
  planned_inputs.reserve(operands.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    planned_inputs.emplace_back(operands[i].shape, inputs[i].format);
  const TensorType planned_output(output_shape, candidate.output.format);
  // The unresolved aliasing goes to `check_plan`; only `plans` narrows it.
  const OperatorPlan plan{candidate.operator_, candidate.dispatch,
                          OperatorRequirements{inputs, candidate.output, candidate.output_aliasing,
                                               candidate.memory_relations}};
  return check_plan(plan, planned_inputs, planned_output);
}

bool OperatorCandidate::supports(std::span<const TensorType> operands,
                                 const TensorShape& output_shape) const {
  return check_candidate(*this, operands, output_shape).has_value();
}

std::vector<Plan> plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                        const TensorShape& output_shape, const PipelineConfig& config) {
  std::vector<Plan> result;
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    // The cheap kind and option comparison runs first, so the full candidate check only runs for
    // matching operators.
    if (!operator_matches(operation.kind, candidate.operator_)) continue;
    if (!candidate.supports(inputs, output_shape)) continue;
    // Plans keep the order of `config.operator_candidates`.
    result.push_back(
        Plan{candidate.operator_, candidate.dispatch,
             OperatorRequirements{candidate.inputs, candidate.output,
                                  resolved_output_aliasing(candidate, inputs, output_shape),
                                  candidate.memory_relations}});
  }
  return result;
}

}  // namespace orvik::codegen::mid
