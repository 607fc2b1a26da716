#pragma once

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

// Builds the body of one repeat; lives only during the `repeat` call.
class RegionBuilder {
 public:
  [[nodiscard]] std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  [[nodiscard]] std::expected<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right,
                                                                     GemmOptions options);
  [[nodiscard]] std::expected<ValueId, GraphError> add(ValueId left, ValueId right);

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
