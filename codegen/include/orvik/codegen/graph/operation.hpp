#pragma once
// The graph's records: inputs, value sequences, the operation kinds with
// their options (GEMM, GELU, add, flash attention, repeat) and repeat
// regions.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvik/codegen/graph/ids.hpp"
#include "orvik/codegen/graph/shape.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::graph {

enum class GraphInputKind : std::uint8_t { Host = 0, Parameter = 1 };
std::ostream& operator<<(std::ostream& os, GraphInputKind kind);

struct GraphInput {
  std::string name;
  GraphInputKind kind;
  ValueId value;
  TensorShape shape;
  friend bool operator==(const GraphInput&, const GraphInput&) = default;
};

struct ValueSequence {
  ValueSequenceId id;
  std::string name;
  std::vector<ValueId> values;
  friend bool operator==(const ValueSequence&, const ValueSequence&) = default;
};

struct GemmOptions {
  bool transpose_left = false;
  bool transpose_right = false;
  friend bool operator==(const GemmOptions&, const GemmOptions&) = default;
  friend auto operator<=>(const GemmOptions&, const GemmOptions&) = default;
};
std::ostream& operator<<(std::ostream& os, const GemmOptions& options);

enum class BroadcastMode : std::uint8_t { Numpy };
std::ostream& operator<<(std::ostream& os, BroadcastMode mode);

struct AddOptions {
  BroadcastMode broadcasting = BroadcastMode::Numpy;
  friend bool operator==(const AddOptions&, const AddOptions&) = default;
  friend auto operator<=>(const AddOptions&, const AddOptions&) = default;
};
std::ostream& operator<<(std::ostream& os, const AddOptions& options);

// How attention scores are scaled. An explicit scale is kept as the bit
// pattern of a single-precision float so that options compare bit for bit.
struct AttentionScale {
  // One over the square root of the query width.
  struct InverseSqrtQueryWidth {
    ORVIK_FIELDS(InverseSqrtQueryWidth)
  };
  struct ValueBits {
    std::uint32_t bits;
    ORVIK_FIELDS(ValueBits, bits)
  };
  ORVIK_TAGGED(AttentionScale, InverseSqrtQueryWidth, ValueBits)

  AttentionScale() : variant(InverseSqrtQueryWidth{}) {}
  [[nodiscard]] static AttentionScale value(float scale);
  // The explicit scale, or nothing for the default.
  [[nodiscard]] std::optional<float> as_value() const;
};

struct AttentionOptions {
  AttentionScale scale;
  bool causal = false;
  friend bool operator==(const AttentionOptions&, const AttentionOptions&) = default;
};
std::ostream& operator<<(std::ostream& os, const AttentionOptions& options);

struct Operation;

// A closed region: the body of a repeat. It sees only its own arguments and
// the results of its own operations.
struct Region {
  // One per carried value, then one per invariant, then one per iterated
  // sequence.
  std::vector<ValueId> arguments;
  std::vector<Operation> operations;
  // One per carried value, in carried order.
  std::vector<ValueId> yields;
  // Shapes of every argument and every result inside the body.
  std::map<ValueId, TensorShape> value_shapes;
  friend bool operator==(const Region&, const Region&);
};

struct Repeat {
  std::uint32_t count = 0;
  std::size_t carried_inputs = 0;
  std::size_t invariant_inputs = 0;
  std::vector<ValueSequenceId> iterated_inputs;
  Region body;
  friend bool operator==(const Repeat&, const Repeat&);
};
std::ostream& operator<<(std::ostream& os, const Repeat& repeat);

struct OperationKind {
  struct Gemm {
    GemmOptions options;
    ORVIK_FIELDS(Gemm, options)
  };
  struct Gelu {
    ORVIK_FIELDS(Gelu)
  };
  struct Add {
    AddOptions options;
    ORVIK_FIELDS(Add, options)
  };
  struct FlashAttention {
    AttentionOptions options;
    ORVIK_FIELDS(FlashAttention, options)
  };
  struct Repeat {
    graph::Repeat repeat;
    ORVIK_FIELDS(Repeat, repeat)
  };
  ORVIK_TAGGED(OperationKind, Gemm, Gelu, Add, FlashAttention, Repeat)
};

struct Operation {
  OperationId id;
  // Operand order: Gemm left, right; Gelu the operand; Add left, right;
  // FlashAttention query, key, value; Repeat carried then invariant values.
  std::vector<ValueId> inputs;
  std::vector<ValueId> results;
  OperationKind kind;
  friend bool operator==(const Operation&, const Operation&) = default;
};

inline bool operator==(const Region& a, const Region& b) {
  return a.arguments == b.arguments && a.operations == b.operations && a.yields == b.yields &&
         a.value_shapes == b.value_shapes;
}

inline bool operator==(const Repeat& a, const Repeat& b) {
  return a.count == b.count && a.carried_inputs == b.carried_inputs &&
         a.invariant_inputs == b.invariant_inputs && a.iterated_inputs == b.iterated_inputs &&
         a.body == b.body;
}

// The argument identifiers of a repeat body, split by role.
struct RepeatArguments {
  std::vector<ValueId> carried;
  std::vector<ValueId> invariants;
  std::vector<ValueId> iterated;
};

}  // namespace orvik::codegen::graph
