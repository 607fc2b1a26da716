/*
 * Checks the text form of lowering errors and that mid graphs, including repeats nested inside
 * operations, copy and compare by value all the way down. One test builds a cast inside a repeat
 * body inside an outer operation, then changes a single field deep in the copy.
 */
#include <gtest/gtest.h>

#include "orvik/codegen/mid.hpp"

namespace orvik::codegen::mid {
namespace {

// Fields print in declaration order inside braces, and a variant without fields prints only its
// name.
TEST(LoweringError, PrintsVariantAndFields) {
  EXPECT_EQ(to_text(LoweringError(LoweringError::MissingInputType{ValueId{3}})),
            "MissingInputType { value: ValueId(3) }");
  EXPECT_EQ(to_text(LoweringError(LoweringError::InsufficientMemory{OperationId{2}, 1, 2, 3, 4})),
            "InsufficientMemory { operation: OperationId(2), standard: 1, interleaved: 2, "
            "total: 3, standard_contiguous_overflow: 4 }");
  EXPECT_EQ(to_text(LoweringError(LoweringError::EmptyTileGroup{})), "EmptyTileGroup");
}

// The cast operation carries a conversion plan and no operator plan, while the outer repeat
// carries neither. Only their cycle estimates, 12 and 36, differ in scalar fields.
TEST(MidGraph, RepeatBodiesNestAndCompareByValue) {
  const TensorType type({4, 8}, Precision::F16{}, Layout::row_sharded(4));
  MidOperation cast{OperationId{1},
                    {MidValueId{0}},
                    {MidValueId{1}},
                    MidOperationKind::CastPrecision{Precision::F16{}, Precision::F32{}},
                    std::nullopt,
                    ConversionPlan{TileKernelSpec::Cast{Precision::F16{}, Precision::F32{}},
                                   OperandRequirement(type.format, 8),
                                   OperandRequirement(type.format, 8), ConversionDispatch::Local},
                    12,
                    {}};
  MidRepeat repeat{3, 1, 0, {{MidValueId{2}, MidValueId{3}}}, MidRegion{}};
  // The body holds its own copy of the cast, so editing one graph's nested cast must not touch the
  // other.
  repeat.body.operations.push_back(cast);
  const MidOperation outer{OperationId{5},
                           {MidValueId{0}},
                           {MidValueId{4}},
                           MidOperationKind::Repeat{repeat},
                           std::nullopt,
                           std::nullopt,
                           36,
                           {}};
  MidGraph graph;
  graph.values.push_back(MidValue{mid_value_id_from_index(0), type, ValueId{0}});
  graph.operations.push_back(outer);
  MidGraph copy = graph;
  EXPECT_EQ(copy, graph);
  // The cast's estimate changes from 12 to 13 three levels down; inequality proves the comparison
  // walks into repeat bodies.
  std::get<MidOperationKind::Repeat>(copy.operations[0].kind.variant)
      .repeat.body.operations[0]
      .estimated_cycles = 13;
  EXPECT_FALSE(copy == graph);
  // The repeat's count appears in the printed graph.
  EXPECT_NE(to_text(graph).find("MidRepeat { count: 3"), std::string::npos);
}

}  // namespace
}  // namespace orvik::codegen::mid
