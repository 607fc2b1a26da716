#pragma once
// Building a computation graph: declare inputs and value sequences, append
// operations (GEMM, GELU, add, flash attention, counted repeats) and name the
// outputs. Every call checks its operands and infers its result shape at once;
// a refused call returns a GraphError and leaves the graph as it was.
//
// Shape rules (extents outermost first):
// - gemm(left L, right R): both ranks at least 2. Without transposes L ends in
//   [M, K] and R in [K, N]; `transpose_left` reads L as [K, M],
//   `transpose_right` reads R as [N, K]. Both K must match. The leading (batch)
//   axes broadcast as for add; the result is the batch followed by [M, N]:
//   [1, 3, M, K] x [5, 1, K, N] gives [5, 3, M, N].
// - gelu(x): the shape of x.
// - add(left, right): NumPy broadcasting. The shapes are aligned at their last
//   axis, a missing leading axis counts as 1, and in each position the extents
//   must be equal or one of them 1; the result takes the other one.
// - flash_attention(query Q, key K, value V): all ranks at least 2; Q and K
//   end in the same head width, K and V have the same key sequence length
//   (second-last axis); an explicit scale must be finite and above 0. The
//   batch is the broadcast of the leading axes of K and V, then of Q; the
//   result is the batch followed by Q's sequence length and V's last extent.
//   The causal flag does not change the shape.
// - repeat: one result per carried value, with that value's shape. The body
//   sees only its arguments (carried, invariant, then one per iterated
//   sequence, shaped like the sequence's first entry) and must yield one value
//   per carried value with that value's shape.
//
// GraphError alternatives (error.hpp):
// - EmptyName: an input or sequence name is empty.
// - UnknownValue: an operand, sequence member, output or yield is not a value
//   visible where it is used (a repeat body sees no outer value).
// - UnknownSequence: a repeat names a sequence that does not exist.
// - EmptyRepeat: a repeat's count is 0 (checked before anything else).
// - ShortSequence: an iterated sequence has fewer values than the count.
// - YieldArity: the body yields a different number of values than there are
//   carried values.
// - InvalidShape: shape inference failed; the message is one of "GEMM inputs
//   must have rank at least two", "GEMM inner dimensions do not match",
//   "dimensions X and Y cannot be broadcast", "FlashAttention inputs must
//   have rank at least two", "FlashAttention head or sequence dimensions do
//   not match", "attention scale must be finite and positive" (infer_shape,
//   called directly, also gives "wrong input arity" and "repeat result
//   shapes are defined by carried values").
// - SequenceShape: a sequence member's shape differs from the first member's;
//   `entry` is its position.
// - YieldShape: a yield's shape differs from its carried value's; `index` is
//   its position.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/codegen/graph/error.hpp"
#include "orvik/codegen/graph/ids.hpp"
#include "orvik/codegen/graph/operation.hpp"
#include "orvik/codegen/graph/shape.hpp"

namespace orvik::codegen::graph {

namespace detail {
// The mutable state an operation is appended to: the graph itself or a
// repeat body under construction. Counters are always the graph's.
struct Scope {
  std::set<ValueId>& values;
  std::map<ValueId, TensorShape>& shapes;
  std::vector<Operation>& operations;
  std::uint32_t& next_operation;
  std::uint32_t& next_value;
};
}  // namespace detail

class ComputeGraph;

// Builds the body of one repeat; lives only during the `repeat` call. Its
// operations take the same checks and shape rules as the graph's, applied to
// the body's own values.
class RegionBuilder {
 public:
  [[nodiscard]] std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  [[nodiscard]] std::expected<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right,
                                                                     GemmOptions options);
  [[nodiscard]] std::expected<ValueId, GraphError> gelu(ValueId operand);
  [[nodiscard]] std::expected<ValueId, GraphError> add(ValueId left, ValueId right);
  [[nodiscard]] std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key,
                                                                   ValueId value);
  [[nodiscard]] std::expected<ValueId, GraphError> flash_attention_with_options(
      ValueId query, ValueId key, ValueId value, AttentionOptions options);

  [[nodiscard]] const std::vector<ValueId>& arguments() const noexcept { return arguments_; }
  [[nodiscard]] const std::vector<Operation>& operations() const noexcept { return operations_; }
  // The shape of a body value, or nothing for a value the body cannot see.
  [[nodiscard]] std::optional<TensorShape> value_shape(ValueId value) const;

 private:
  friend class ComputeGraph;
  RegionBuilder(std::vector<ValueId> arguments, std::map<ValueId, TensorShape> shapes,
                std::uint32_t& next_operation, std::uint32_t& next_value);
  [[nodiscard]] detail::Scope scope() noexcept;
  // Turns the builder and the yields into a region.
  [[nodiscard]] std::expected<Region, GraphError> finish(std::vector<ValueId> yields) &&;

  std::vector<ValueId> arguments_;
  std::vector<Operation> operations_;
  std::set<ValueId> values_;
  std::map<ValueId, TensorShape> shapes_;
  std::uint32_t& next_operation_;
  std::uint32_t& next_value_;
};

// The body callback of `repeat`: builds the body and returns the yields.
using RepeatBody = std::function<std::expected<std::vector<ValueId>, GraphError>(
    RegionBuilder&, const RepeatArguments&)>;

// An append-only graph of tensor operations. Every call checks its operands
// and infers result shapes at once; a refused call leaves the graph as it was.
class ComputeGraph {
 public:
  ComputeGraph() = default;

  [[nodiscard]] std::expected<ValueId, GraphError> input(std::string_view name, GraphInputKind kind,
                                                         TensorShape shape);
  [[nodiscard]] std::expected<ValueId, GraphError> host_input(std::string_view name,
                                                              TensorShape shape);
  [[nodiscard]] std::expected<ValueId, GraphError> parameter(std::string_view name,
                                                             TensorShape shape);
  [[nodiscard]] std::expected<ValueSequenceId, GraphError> value_sequence(
      std::string_view name, std::vector<ValueId> values);

  [[nodiscard]] std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  [[nodiscard]] std::expected<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right,
                                                                     GemmOptions options);
  [[nodiscard]] std::expected<ValueId, GraphError> gelu(ValueId operand);
  [[nodiscard]] std::expected<ValueId, GraphError> add(ValueId left, ValueId right);
  [[nodiscard]] std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key,
                                                                   ValueId value);
  [[nodiscard]] std::expected<ValueId, GraphError> flash_attention_with_options(
      ValueId query, ValueId key, ValueId value, AttentionOptions options);

  // A counted repeat over carried, invariant and iterated values; returns one
  // result per carried value.
  [[nodiscard]] std::expected<std::vector<ValueId>, GraphError> repeat(
      std::uint32_t count, std::vector<ValueId> carried, std::vector<ValueId> invariants,
      std::vector<ValueSequenceId> iterated, const RepeatBody& body);

  // Replaces the outputs; refused without change if any value is unknown.
  [[nodiscard]] std::expected<void, GraphError> set_outputs(std::vector<ValueId> outputs);

  [[nodiscard]] const std::vector<GraphInput>& inputs() const noexcept { return inputs_; }
  [[nodiscard]] const std::vector<ValueSequence>& sequences() const noexcept { return sequences_; }
  [[nodiscard]] const std::vector<Operation>& operations() const noexcept { return operations_; }
  [[nodiscard]] const std::vector<ValueId>& outputs() const noexcept { return outputs_; }
  [[nodiscard]] const std::set<ValueId>& values() const noexcept { return values_; }
  // The shape of a top-level value, or nothing for an unknown or
  // region-internal one.
  [[nodiscard]] std::optional<TensorShape> value_shape(ValueId value) const;
  [[nodiscard]] const std::map<ValueId, TensorShape>& value_shapes() const noexcept {
    return shapes_;
  }
  [[nodiscard]] std::uint32_t next_operation() const noexcept { return next_operation_; }
  [[nodiscard]] std::uint32_t next_value() const noexcept { return next_value_; }
  [[nodiscard]] std::uint32_t next_sequence() const noexcept { return next_sequence_; }

  friend bool operator==(const ComputeGraph&, const ComputeGraph&) = default;

 private:
  [[nodiscard]] detail::Scope scope() noexcept;

  std::vector<GraphInput> inputs_;
  std::vector<ValueSequence> sequences_;
  std::vector<Operation> operations_;
  std::vector<ValueId> outputs_;
  std::set<ValueId> values_;
  std::map<ValueId, TensorShape> shapes_;
  std::uint32_t next_operation_ = 0;
  std::uint32_t next_value_ = 0;
  std::uint32_t next_sequence_ = 0;
};

}  // namespace orvik::codegen::graph
