#pragma once
// Structural checks every planned program must pass.

#include <gtest/gtest.h>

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

// Every operator's operands have exactly its plan's formats; conversions
// change only what they name; repeats keep carried formats.
inline void expect_consistent(const MidGraph& graph) {
  for (std::size_t i = 0; i < graph.values.size(); ++i) EXPECT_EQ(graph.values[i].id.index(), i);
  expect_consistent_region(graph.values, graph.operations);
}

}  // namespace orvik::codegen::mid
