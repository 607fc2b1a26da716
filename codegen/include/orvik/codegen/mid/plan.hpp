#pragma once
// Candidate matching and plan validation: which candidates of the
// configuration can implement one graph operation with known shapes.
// Defined in plan.cpp (validation) and plan_matching.cpp (matching).

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <span>
#include <vector>

#include "orvik/codegen/graph/operation.hpp"
#include "orvik/codegen/mid/candidate.hpp"
#include "orvik/codegen/mid/operator.hpp"
#include "orvik/codegen/mid/pipeline_config.hpp"
#include "orvik/codegen/mid/requirement.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::mid {

// Why a plan does not fit its operands; the planner only tests for success.
struct OperatorPlanError {
  struct OperandArity {
    ORVIK_FIELDS(OperandArity)
  };
  struct DispatchMismatch {
    ORVIK_FIELDS(DispatchMismatch)
  };
  struct InvalidBlocking {
    ORVIK_FIELDS(InvalidBlocking)
  };
  struct IncompatibleTileGroups {
    ORVIK_FIELDS(IncompatibleTileGroups)
  };
  struct EmptyOutputShard {
    ORVIK_FIELDS(EmptyOutputShard)
  };
  struct UnsupportedGemmLayout {
    ORVIK_FIELDS(UnsupportedGemmLayout)
  };
  ORVIK_TAGGED(OperatorPlanError, OperandArity, DispatchMismatch, InvalidBlocking,
               IncompatibleTileGroups, EmptyOutputShard, UnsupportedGemmLayout)
};

// The operator plan stored with a planned operation.
struct OperatorPlan {
  // `operator` is a keyword, hence the underscore.
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorRequirements requirements;

  // Structural checks of the dispatch against operands already in the plan's
  // formats.
  [[nodiscard]] std::expected<void, OperatorPlanError> validate(std::span<const TensorType> inputs,
                                                                const TensorType& output) const;

  friend bool operator==(const OperatorPlan&, const OperatorPlan&) = default;
};
std::ostream& operator<<(std::ostream& os, const OperatorPlan& plan);

// A usable candidate instantiated for one operation: the planner's working
// copy, which becomes an OperatorPlan when applied.
struct Plan {
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorRequirements requirements;

  [[nodiscard]] OperatorPlan as_operator_plan() const&;
  [[nodiscard]] OperatorPlan as_operator_plan() &&;

  friend bool operator==(const Plan&, const Plan&) = default;
};
std::ostream& operator<<(std::ostream& os, const Plan& plan);

// The operator implements exactly this operation kind, options included;
// precisions play no part. Repeats never match.
[[nodiscard]] bool operator_matches(const graph::OperationKind& kind, const MidOperator& op);

// The alignment is a nonzero power of two and the layout can hold the shape.
[[nodiscard]] bool valid_requirement(const OperandRequirement& requirement,
                                     const TensorShape& shape);

[[nodiscard]] bool valid_memory_operand(const MemoryOperand& operand, std::size_t input_count);

// Input `index` can donate its storage to the result: same shape and the same
// required format.
[[nodiscard]] bool alias_compatible(std::size_t index,
                                    std::span<const OperandRequirement> requirements,
                                    std::span<const TensorType> inputs,
                                    const OperandRequirement& output_requirement,
                                    const TensorShape& output_shape);

// MayAliasInputs keeps only the alias-compatible indices, in order; other
// aliasings are returned unchanged.
[[nodiscard]] OutputAliasing resolved_output_aliasing(const OperatorCandidate& candidate,
                                                      std::span<const TensorType> inputs,
                                                      const TensorShape& output_shape);

// The usable candidates of the configuration for `operation`, in
// configuration order. Only the shapes of `inputs` are read.
[[nodiscard]] std::vector<Plan> plans(const graph::Operation& operation,
                                      std::span<const TensorType> inputs,
                                      const TensorShape& output_shape,
                                      const PipelineConfig& config);

}  // namespace orvik::codegen::mid
