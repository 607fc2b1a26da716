#pragma once
// The planned program: every graph value as one or more planned values with a
// full tensor type, every operation with its chosen plan, every format change
// an explicit conversion, and repeats kept as structured operations.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "orvik/codegen/estimate/memory.hpp"
#include "orvik/codegen/graph/ids.hpp"
#include "orvik/codegen/graph/operation.hpp"
#include "orvik/codegen/mid/operator.hpp"
#include "orvik/codegen/mid/plan.hpp"
#include "orvik/codegen/mid/requirement.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"
#include "orvik/support/identifier.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::mid {

using graph::OperationId;
using graph::ValueId;

// The position of a value in MidGraph::values.
using MidValueId = Identifier<"MidValueId">;
// The id of the value at position `index`; positions stay below 2^32.
[[nodiscard]] MidValueId mid_value_id_from_index(std::size_t index);

struct MidValue {
  MidValueId id;
  TensorType tensor_type;
  // The graph value it stands for; converted copies keep the origin of the
  // value they were converted from.
  ValueId origin;

  friend bool operator==(const MidValue&, const MidValue&) = default;
};
std::ostream& operator<<(std::ostream& os, const MidValue& value);

struct MidInput {
  std::string name;
  graph::GraphInputKind kind;
  MidValueId value;

  friend bool operator==(const MidInput&, const MidInput&) = default;
};
std::ostream& operator<<(std::ostream& os, const MidInput& input);

// How a conversion runs: a Cast or Rearrange kernel between the old and the
// new format.
struct ConversionPlan {
  TileKernelSpec kernel;
  OperandRequirement input;
  OperandRequirement output;
  ConversionDispatch dispatch;

  friend bool operator==(const ConversionPlan&, const ConversionPlan&) = default;
};
std::ostream& operator<<(std::ostream& os, const ConversionPlan& plan);

struct MidOperation;

struct MidRegion {
  std::vector<MidValueId> arguments;
  std::vector<MidOperation> operations;
  std::vector<MidValueId> yields;
  // Sum over its operations.
  std::uint64_t estimated_cycles = 0;
  estimate::MemoryPeaks peak_memory;

  friend bool operator==(const MidRegion& a, const MidRegion& b);
};
std::ostream& operator<<(std::ostream& os, const MidRegion& region);

struct MidRepeat {
  std::uint32_t count = 0;
  std::size_t carried_inputs = 0;
  std::size_t invariant_inputs = 0;
  // One entry per iterated sequence: one value per sequence member, all in
  // one format.
  std::vector<std::vector<MidValueId>> iterated_inputs;
  MidRegion body;

  friend bool operator==(const MidRepeat& a, const MidRepeat& b);
};
std::ostream& operator<<(std::ostream& os, const MidRepeat& repeat);

struct MidOperationKind {
  struct Operator {
    MidOperator op;
    ORVIK_FIELDS(Operator, op)
  };
  struct CastPrecision {
    Precision from;
    Precision to;
    ORVIK_FIELDS(CastPrecision, from, to)
  };
  struct Rearrange {
    Layout from;
    Layout to;
    ORVIK_FIELDS(Rearrange, from, to)
  };
  struct Repeat {
    MidRepeat repeat;
    ORVIK_FIELDS(Repeat, repeat)
  };
  ORVIK_TAGGED(MidOperationKind, Operator, CastPrecision, Rearrange, Repeat)
};

struct MidOperation {
  // The graph operation it implements or serves (for conversions, the one
  // that needed them).
  std::optional<OperationId> source;
  std::vector<MidValueId> inputs;
  std::vector<MidValueId> results;
  MidOperationKind kind;
  // Present exactly for Operator.
  std::optional<OperatorPlan> operator_plan;
  // Present exactly for CastPrecision and Rearrange.
  std::optional<ConversionPlan> conversion_plan;
  std::uint64_t estimated_cycles = 0;
  estimate::MemoryEstimate memory;

  friend bool operator==(const MidOperation&, const MidOperation&) = default;
};
std::ostream& operator<<(std::ostream& os, const MidOperation& operation);

inline bool operator==(const MidRegion& a, const MidRegion& b) {
  return a.arguments == b.arguments && a.operations == b.operations && a.yields == b.yields &&
         a.estimated_cycles == b.estimated_cycles && a.peak_memory == b.peak_memory;
}

inline bool operator==(const MidRepeat& a, const MidRepeat& b) {
  return a.count == b.count && a.carried_inputs == b.carried_inputs &&
         a.invariant_inputs == b.invariant_inputs && a.iterated_inputs == b.iterated_inputs &&
         a.body == b.body;
}

// Created whole by the planner and immutable afterwards.
struct MidGraph {
  std::vector<MidInput> inputs;
  // Every planned value of the program, repeat bodies included.
  std::vector<MidValue> values;
  // Top level, in execution order.
  std::vector<MidOperation> operations;
  std::vector<MidValueId> outputs;
  std::uint64_t estimated_cycles = 0;
  estimate::MemoryPeaks peak_memory;

  friend bool operator==(const MidGraph&, const MidGraph&) = default;
};
std::ostream& operator<<(std::ostream& os, const MidGraph& graph);

struct LoweringError {
  // The configuration's tile count is 0.
  struct EmptyTileGroup {
    ORVIK_FIELDS(EmptyTileGroup)
  };
  // A graph input has no fixed and no automatic format.
  struct MissingInputType {
    ValueId value;
    ORVIK_FIELDS(MissingInputType, value)
  };
  // A result has no shape in the graph's or region's shape map.
  struct MissingShape {
    ValueId value;
    ORVIK_FIELDS(MissingShape, value)
  };
  // No admissible usable plan exists for the operation, or the plan given for
  // it does not belong to it, or a conversion it needs would have to produce
  // an order that only direct population gives.
  struct NoCandidate {
    OperationId operation;
    ORVIK_FIELDS(NoCandidate, operation)
  };
  // Every plan for the operation exceeds tile memory; the least bad peaks.
  struct InsufficientMemory {
    OperationId operation;
    std::uint64_t standard;
    std::uint64_t interleaved;
    std::uint64_t total;
    std::uint64_t standard_contiguous_overflow;
    ORVIK_FIELDS(InsufficientMemory, operation, standard, interleaved, total,
                 standard_contiguous_overflow)
  };
  // A GEMM's right operand varies per batch.
  struct UnsupportedGemmBatching {
    OperationId operation;
    ORVIK_FIELDS(UnsupportedGemmBatching, operation)
  };
  // A graph value was used before it was planned.
  struct UnknownValue {
    ValueId value;
    ORVIK_FIELDS(UnknownValue, value)
  };
  // A repeat iterates over a sequence the graph does not have.
  struct UnknownSequence {
    graph::ValueSequenceId sequence;
    ORVIK_FIELDS(UnknownSequence, sequence)
  };
  // A repeat's inputs, region arguments, yields and results do not
  // correspond, or it iterates over an empty sequence.
  struct MalformedRepeat {
    OperationId operation;
    ORVIK_FIELDS(MalformedRepeat, operation)
  };
  // A planned value id outside the planner's value table.
  struct UnknownMidValue {
    MidValueId value;
    ORVIK_FIELDS(UnknownMidValue, value)
  };
  ORVIK_TAGGED(LoweringError, EmptyTileGroup, MissingInputType, MissingShape, NoCandidate,
               InsufficientMemory, UnsupportedGemmBatching, UnknownValue, UnknownSequence,
               MalformedRepeat, UnknownMidValue)
};

}  // namespace orvik::codegen::mid
