#pragma once
// Structural checks every planned program must pass.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "orvik/codegen/mid.hpp"

namespace orvik::codegen::mid {

inline void expect_consistent_region(const std::vector<MidValue>& values,
                                     const std::vector<MidOperation>& operations) {
  auto type = [&](MidValueId id) -> const TensorType& { return values.at(id.index()).tensor_type; };
  for (const MidOperation& op : operations) {
    if (op.kind.is<MidOperationKind::Operator>()) {
      ASSERT_TRUE(op.operator_plan.has_value());
      EXPECT_FALSE(op.conversion_plan.has_value());
      const OperatorRequirements& req = op.operator_plan->requirements;
      ASSERT_EQ(op.inputs.size(), req.inputs.size());
      for (std::size_t i = 0; i < op.inputs.size(); ++i)
        EXPECT_EQ(type(op.inputs[i]).format, req.inputs[i].format) << "input " << i;
      ASSERT_EQ(op.results.size(), 1u);
      EXPECT_EQ(type(op.results[0]).format, req.output.format);
    } else if (const auto* cast = op.kind.get_if<MidOperationKind::CastPrecision>()) {
      ASSERT_TRUE(op.conversion_plan.has_value());
      const TensorType& from = type(op.inputs.at(0));
      const TensorType& to = type(op.results.at(0));
      EXPECT_EQ(from.shape, to.shape);
      EXPECT_EQ(from.format.layout, to.format.layout);
      EXPECT_EQ(from.format.precision, cast->from);
      EXPECT_EQ(to.format.precision, cast->to);
      EXPECT_NE(cast->from, cast->to);
    } else if (const auto* move = op.kind.get_if<MidOperationKind::Rearrange>()) {
      ASSERT_TRUE(op.conversion_plan.has_value());
      const TensorType& from = type(op.inputs.at(0));
      const TensorType& to = type(op.results.at(0));
      EXPECT_EQ(from.shape, to.shape);
      EXPECT_EQ(from.format.precision, to.format.precision);
      EXPECT_EQ(from.format.layout, move->from);
      EXPECT_EQ(to.format.layout, move->to);
      EXPECT_NE(move->from, move->to);
    } else if (const auto* repeat = op.kind.get_if<MidOperationKind::Repeat>()) {
      EXPECT_FALSE(op.operator_plan.has_value());
      EXPECT_FALSE(op.conversion_plan.has_value());
      const MidRegion& body = repeat->repeat.body;
      for (std::size_t i = 0; i < op.results.size(); ++i) {
        EXPECT_EQ(type(op.results[i]), type(op.inputs.at(i)));
        EXPECT_EQ(type(body.yields.at(i)).format, type(body.arguments.at(i)).format);
      }
      for (const auto& sequence : repeat->repeat.iterated_inputs)
        for (MidValueId id : sequence) EXPECT_EQ(type(id).format, type(sequence.at(0)).format);
      expect_consistent_region(values, body.operations);
    }
  }
}

// The rules a planned program keeps beyond its structure. `producers` maps
// every value produced so far, enclosing regions included, to its operation.
inline void expect_rules_kept_region(const std::vector<MidValue>& values,
                                     const std::vector<MidOperation>& operations,
                                     std::map<MidValueId, const MidOperation*>& producers) {
  auto format = [&](MidValueId id) -> const TensorFormat& {
    return values.at(id.index()).tensor_type.format;
  };
  for (const MidOperation& op : operations) {
    if (const auto* move = op.kind.get_if<MidOperationKind::Rearrange>()) {
      // Only the host writes an order that needs direct population.
      if (move->from.order != move->to.order) {
        EXPECT_FALSE(move->to.order.requires_direct_population())
            << "rearranged into " << move->to.order;
      }
    } else if (op.operator_plan && op.operator_plan->dispatch.requires_preplaced_distributed_inputs(
                                       op.operator_plan->requirements)) {
      // Casts keep the layout; a rearrangement would not leave the operand
      // where the plan expects it.
      for (MidValueId input : op.inputs) {
        for (auto it = producers.find(input);
             it != producers.end() && it->second->conversion_plan.has_value();
             it = producers.find(it->second->inputs.at(0))) {
          EXPECT_FALSE(it->second->kind.is<MidOperationKind::Rearrange>())
              << "preplaced operand " << input << " was rearranged";
        }
      }
    } else if (const auto* repeat = op.kind.get_if<MidOperationKind::Repeat>()) {
      // Inputs, arguments and results agree: nothing changed an input's
      // format after the repeat read it.
      const MidRepeat& planned = repeat->repeat;
      const std::vector<MidValueId>& arguments = planned.body.arguments;
      ASSERT_EQ(arguments.size(), op.inputs.size() + planned.iterated_inputs.size());
      for (std::size_t i = 0; i < op.inputs.size(); ++i)
        EXPECT_EQ(format(op.inputs[i]), format(arguments[i])) << "repeat input " << i;
      for (std::size_t s = 0; s < planned.iterated_inputs.size(); ++s)
        EXPECT_EQ(format(planned.iterated_inputs[s].at(0)), format(arguments[op.inputs.size() + s]))
            << "sequence " << s;
      for (std::size_t j = 0; j < op.results.size(); ++j)
        EXPECT_EQ(format(op.results[j]), format(arguments.at(j))) << "repeat result " << j;
      expect_rules_kept_region(values, planned.body.operations, producers);
    }
    for (MidValueId result : op.results) producers[result] = &op;
  }
}

// Every operator's operands have exactly its plan's formats; conversions
// change only what they name; repeats keep carried formats. And the planned
// program's rules hold: no conversion produces an order only direct
// population gives, a repeat's inputs, arguments and results agree, and a
// plan that needs its operands in place gets them without a rearrangement.
inline void expect_consistent(const MidGraph& graph) {
  for (std::size_t i = 0; i < graph.values.size(); ++i) EXPECT_EQ(graph.values[i].id.index(), i);
  expect_consistent_region(graph.values, graph.operations);
  std::map<MidValueId, const MidOperation*> producers;
  expect_rules_kept_region(graph.values, graph.operations, producers);
}

}  // namespace orvik::codegen::mid
