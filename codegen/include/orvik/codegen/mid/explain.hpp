#pragma once
// Why a candidate cannot implement an operation. The matching rules report
// the reason for each refusal as a CandidateRejection; the flags of plan.hpp
// (operator_matches, OperatorCandidate::supports) and OperatorPlan::validate
// are these checks' successes and errors, so an explanation always agrees
// with the planner. The checks are defined with the rules they state, in
// plan_matching.cpp (operator and candidate checks) and plan.cpp (plan
// checks); the explanations of a configuration's candidates in explain.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "orvik/codegen/graph/compute_graph.hpp"
#include "orvik/codegen/graph/operation.hpp"
#include "orvik/codegen/mid/candidate.hpp"
#include "orvik/codegen/mid/layout_error.hpp"
#include "orvik/codegen/mid/operator.hpp"
#include "orvik/codegen/mid/pipeline_config.hpp"
#include "orvik/codegen/mid/plan.hpp"
#include "orvik/codegen/mid/requirement.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::mid {

using graph::OperationId;

struct CandidateRejection {
  // The candidate implements another kind of operation.
  struct OtherOperator {
    ORVIK_FIELDS(OtherOperator)
  };
  // The same kind of operation with other options (transposes, broadcasting,
  // attention scale or causal flag).
  struct OtherOptions {
    ORVIK_FIELDS(OtherOptions)
  };
  // The candidate has `required` operand requirements, the operation `given`
  // operands.
  struct InputCount {
    std::size_t required;
    std::size_t given;
    ORVIK_FIELDS(InputCount, required, given)
  };
  // A requirement's alignment is not a power of two.
  struct Alignment {
    MemoryOperand operand;
    std::uint32_t alignment;
    ORVIK_FIELDS(Alignment, operand, alignment)
  };
  // The required layout cannot hold the operand's shape.
  struct UnusableLayout {
    MemoryOperand operand;
    LayoutError error;
    ORVIK_FIELDS(UnusableLayout, operand, error)
  };
  // The result must be written over an input, and no listed input has the
  // result's shape and format.
  struct NoAliasableInput {
    ORVIK_FIELDS(NoAliasableInput)
  };
  // A memory relation names fewer than two operands, an operand twice, or an
  // input the operation does not have.
  struct MalformedMemoryRelation {
    ORVIK_FIELDS(MalformedMemoryRelation)
  };
  // The dispatch's kernels do not run this operator.
  struct DispatchMismatch {
    ORVIK_FIELDS(DispatchMismatch)
  };
  // An operand lives on another number of tiles than the result.
  struct TileGroups {
    MemoryOperand operand;
    std::uint16_t tile_count;
    std::uint16_t output_tile_count;
    ORVIK_FIELDS(TileGroups, operand, tile_count, output_tile_count)
  };
  // Some tile would get no part of the result, which the dispatch refuses.
  struct EmptyOutputShard {
    ORVIK_FIELDS(EmptyOutputShard)
  };
  // The matrix-multiply kernels read no transposed operand.
  struct TransposedOperand {
    ORVIK_FIELDS(TransposedOperand)
  };
  // An operand's element order is not the one the matrix-multiply kernels
  // read or write.
  struct GemmOrder {
    MemoryOperand operand;
    ORVIK_FIELDS(GemmOrder, operand)
  };
  // A block size of 0, an operand of rank below 2, or an operand its layout
  // cannot pad.
  struct Blocking {
    MemoryOperand operand;
    ORVIK_FIELDS(Blocking, operand)
  };
  // A grid plan's operand does not split into equal, nonempty parts.
  struct UnevenShards {
    MemoryOperand operand;
    ORVIK_FIELDS(UnevenShards, operand)
  };
  // The operand's padded last extent is not a multiple of the kernel's block.
  struct BlockMultiple {
    MemoryOperand operand;
    std::uint32_t extent;
    std::uint32_t block;
    ORVIK_FIELDS(BlockMultiple, operand, extent, block)
  };
  ORVIK_TAGGED(CandidateRejection, OtherOperator, OtherOptions, InputCount, Alignment,
               UnusableLayout, NoAliasableInput, MalformedMemoryRelation, DispatchMismatch,
               TileGroups, EmptyOutputShard, TransposedOperand, GemmOrder, Blocking, UnevenShards,
               BlockMultiple)
};

// operator_matches with the reason: OtherOperator or OtherOptions.
[[nodiscard]] std::expected<void, CandidateRejection> check_operator(
    const graph::OperationKind& kind, const MidOperator& op);

// OperatorCandidate::supports with the reason of the first failing step.
[[nodiscard]] std::expected<void, CandidateRejection> check_candidate(
    const OperatorCandidate& candidate, std::span<const TensorType> inputs,
    const TensorShape& output_shape);

// OperatorPlan::validate with the detailed reason; plan_error gives the
// OperatorPlanError it stands for.
[[nodiscard]] std::expected<void, CandidateRejection> check_plan(const OperatorPlan& plan,
                                                                 std::span<const TensorType> inputs,
                                                                 const TensorType& output);

// The OperatorPlanError of a rejection check_plan gave.
[[nodiscard]] OperatorPlanError plan_error(const CandidateRejection& rejection);

// One candidate of the configuration judged for one operation.
struct CandidateExplanation {
  // Its position in PipelineConfig::operator_candidates.
  std::size_t candidate = 0;
  // Absent when the candidate can implement the operation.
  std::optional<CandidateRejection> rejection;
  // A usable candidate whose operands must already have exactly its layouts
  // (a grid or streamed GEMM): the planner takes it only for operands
  // produced or supplied in them.
  bool requires_preplaced_inputs = false;

  ORVIK_FIELDS(CandidateExplanation, candidate, rejection, requires_preplaced_inputs)
};

// Every candidate of the configuration, in order, judged as `plans` judges
// it; only the shapes of `inputs` are read.
[[nodiscard]] std::vector<CandidateExplanation> explain_plans(const graph::Operation& operation,
                                                              std::span<const TensorType> inputs,
                                                              const TensorShape& output_shape,
                                                              const PipelineConfig& config);

struct ExplainError {
  // No operation of the graph or of a repeat body has this id.
  struct UnknownOperation {
    OperationId operation;
    ORVIK_FIELDS(UnknownOperation, operation)
  };
  // An operand or the result has no shape where the operation is.
  struct MissingShape {
    ValueId value;
    ORVIK_FIELDS(MissingShape, value)
  };
  ORVIK_TAGGED(ExplainError, UnknownOperation, MissingShape)
};

// explain_plans for the operation of the graph (or of a repeat body) with
// this id, with the shapes the graph gives its operands and result.
[[nodiscard]] std::expected<std::vector<CandidateExplanation>, ExplainError> explain_candidates(
    const graph::ComputeGraph& graph, OperationId operation, const PipelineConfig& config);

// The operation with this id in the graph or a repeat body, with the shapes
// of the region it is in; nothing if there is none.
struct LocatedOperation {
  const graph::Operation* operation;
  const std::map<ValueId, TensorShape>* shapes;
};
[[nodiscard]] std::optional<LocatedOperation> locate_operation(const graph::ComputeGraph& graph,
                                                               OperationId operation);

}  // namespace orvik::codegen::mid
