#include <algorithm>
#include <bit>

#include "orvik/codegen/mid/plan.hpp"

namespace orvik::codegen::mid {
namespace {

bool valid_relation(const MemoryRelation& relation, std::size_t input_count) {
  const auto& operands = std::get<MemoryRelation::DistinctElements>(relation.variant).operands;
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
  if (const auto* may = candidate.output_aliasing.get_if<OutputAliasing::MayAliasInputs>())
    return std::any_of(may->indices.begin(), may->indices.end(), compatible);
  if (const auto* must = candidate.output_aliasing.get_if<OutputAliasing::MustAliasInput>())
    return compatible(must->index);
  return true;
}

}  // namespace

bool operator_matches(const graph::OperationKind& kind, const MidOperator& op) {
  using Kind = graph::OperationKind;
  if (const auto* gemm = kind.get_if<Kind::Gemm>()) {
    const auto* planned = op.get_if<MidOperator::Gemm>();
    return planned != nullptr && planned->options == gemm->options;
  }
  if (kind.is<Kind::Gelu>()) return op.is<MidOperator::Gelu>();
  if (const auto* add = kind.get_if<Kind::Add>()) {
    const auto* planned = op.get_if<MidOperator::Add>();
    return planned != nullptr && planned->options == add->options;
  }
  if (const auto* attention = kind.get_if<Kind::FlashAttention>()) {
    const auto* planned = op.get_if<MidOperator::FlashAttention>();
    return planned != nullptr && planned->options == attention->options;
  }
  // Repeats are planned structurally.
  return false;
}

bool valid_requirement(const OperandRequirement& requirement, const TensorShape& shape) {
  return std::has_single_bit(requirement.alignment) &&
         requirement.format.layout.padded_shape(shape).has_value();
}

bool valid_memory_operand(const MemoryOperand& operand, std::size_t input_count) {
  const auto* input = operand.get_if<MemoryOperand::Input>();
  return input == nullptr || input->index < input_count;
}

bool alias_compatible(std::size_t index, std::span<const OperandRequirement> requirements,
                      std::span<const TensorType> inputs,
                      const OperandRequirement& output_requirement,
                      const TensorShape& output_shape) {
  return index < requirements.size() && index < inputs.size() &&
         inputs[index].shape == output_shape &&
         requirements[index].format == output_requirement.format;
}

OutputAliasing resolved_output_aliasing(const OperatorCandidate& candidate,
                                        std::span<const TensorType> inputs,
                                        const TensorShape& output_shape) {
  const auto* may = candidate.output_aliasing.get_if<OutputAliasing::MayAliasInputs>();
  if (may == nullptr) return candidate.output_aliasing;
  OutputAliasing::MayAliasInputs resolved;
  for (std::uint16_t index : may->indices) {
    if (alias_compatible(index, candidate.inputs, inputs, candidate.output, output_shape))
      resolved.indices.push_back(index);
  }
  return resolved;
}

bool OperatorCandidate::supports(std::span<const TensorType> operands,
                                 const TensorShape& output_shape) const {
  if (inputs.size() != operands.size()) return false;
  if (!valid_requirement(output, output_shape)) return false;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!valid_requirement(inputs[i], operands[i].shape)) return false;
  }
  if (!aliasing_usable(*this, operands, output_shape)) return false;
  for (const MemoryRelation& relation : memory_relations) {
    if (!valid_relation(relation, operands.size())) return false;
  }

  std::vector<TensorType> planned_inputs;
  planned_inputs.reserve(operands.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    planned_inputs.emplace_back(operands[i].shape, inputs[i].format);
  const TensorType planned_output(output_shape, output.format);
  const OperatorPlan plan{operator_, dispatch,
                          OperatorRequirements{inputs, output, output_aliasing, memory_relations}};
  return plan.validate(planned_inputs, planned_output).has_value();
}

std::vector<Plan> plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                        const TensorShape& output_shape, const PipelineConfig& config) {
  std::vector<Plan> result;
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    if (!operator_matches(operation.kind, candidate.operator_)) continue;
    if (!candidate.supports(inputs, output_shape)) continue;
    result.push_back(
        Plan{candidate.operator_, candidate.dispatch,
             OperatorRequirements{candidate.inputs, candidate.output,
                                  resolved_output_aliasing(candidate, inputs, output_shape),
                                  candidate.memory_relations}});
  }
  return result;
}

}  // namespace orvik::codegen::mid
