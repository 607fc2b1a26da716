/*
 * Builds a tensor compute graph in which every value gets a shape when it is created. ComputeGraph
 * and RegionBuilder expose the same operation methods. Each one goes through scope(), which
 * bundles that object's value set, shape map, operation list and id counters for append_inferred:
 * the operands are checked against the visible values, infer_shape computes the result shape, and
 * append_operation records the operation. repeat builds its body with a RegionBuilder that takes
 * the graph's operation and value counters by reference, so identifiers are unique across the
 * graph and every body. Inputs to sequences, repeats and outputs may only name values that already
 * exist.
 */
#include "orvik/codegen/graph/compute_graph.hpp"

#include <limits>

#include "orvik/codegen/graph/shape_inference.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::graph {
namespace {

// Returns the current counter value and advances it. The assertion stops the counter from
// wrapping, which would hand out an identifier a second time.
std::uint32_t take(std::uint32_t& counter) {
  ORVIK_ASSERT(counter != std::numeric_limits<std::uint32_t>::max());
  return counter++;
}

// Rejects an empty name with EmptyName; otherwise returns an owned copy of the name.
std::expected<std::string, GraphError> nonempty(std::string_view name) {
  if (name.empty()) return std::unexpected(GraphError::EmptyName{});
  return std::string(name);
}

// Fails on the first value that is not in the visible set and reports that value. An empty list
// passes, and repeated values are not rejected.
std::expected<void, GraphError> validate_inputs(const std::set<ValueId>& visible,
                                                std::span<const ValueId> values) {
  for (ValueId value : values)
    if (!visible.contains(value)) return std::unexpected(GraphError::UnknownValue{value});
  return {};
}

// Appends an operation with the given result shapes; results take fresh,
// consecutive value identifiers.
std::vector<ValueId> append_operation(detail::Scope scope, OperationKind kind,
                                      std::vector<ValueId> inputs,
                                      std::vector<TensorShape> result_shapes) {
  const OperationId id{take(scope.next_operation)};
  std::vector<ValueId> results;
  results.reserve(result_shapes.size());
  for (TensorShape& shape : result_shapes) {
    const ValueId result{take(scope.next_value)};
    results.push_back(result);
    scope.values.insert(result);
    scope.shapes.emplace(result, std::move(shape));
  }
  scope.operations.push_back(Operation{id, std::move(inputs), results, std::move(kind)});
  return results;
}

// Checks the operands, infers the single result shape and appends. Nothing
// changes before both checks pass.
std::expected<ValueId, GraphError> append_inferred(detail::Scope scope, OperationKind kind,
                                                   std::vector<ValueId> inputs) {
  // Validating first means every operand has an entry in the shape map that infer_shape reads.
  ORVIK_CHECK(validate_inputs(scope.values, inputs));
  ORVIK_TRY(shape, infer_shape(kind, inputs, scope.shapes));
  std::vector<TensorShape> shapes;
  shapes.push_back(std::move(shape));
  // front() is safe because exactly one result shape was passed in.
  return append_operation(scope, std::move(kind), std::move(inputs), std::move(shapes)).front();
}

}  // namespace

// The counters are taken by reference, so ids that the body hands out also advance the enclosing
// graph's counters. Only the arguments are visible at the start: a value from the outer graph must
// be passed in as an argument before the body can use it.
RegionBuilder::RegionBuilder(std::vector<ValueId> arguments, std::map<ValueId, TensorShape> shapes,
                             std::uint32_t& next_operation, std::uint32_t& next_value)
    : arguments_(std::move(arguments)),
      values_(arguments_.begin(), arguments_.end()),
      shapes_(std::move(shapes)),
      next_operation_(next_operation),
      next_value_(next_value) {}

detail::Scope RegionBuilder::scope() noexcept {
  return {values_, shapes_, operations_, next_operation_, next_value_};
}

std::expected<ValueId, GraphError> RegionBuilder::gemm(ValueId left, ValueId right) {
  return gemm_with_options(left, right, GemmOptions{});
}

std::expected<ValueId, GraphError> RegionBuilder::gemm_with_options(ValueId left, ValueId right,
                                                                    GemmOptions options) {
  return append_inferred(scope(), OperationKind::Gemm{options}, {left, right});
}

std::expected<ValueId, GraphError> RegionBuilder::gelu(ValueId operand) {
  return append_inferred(scope(), OperationKind::Gelu{}, {operand});
}

std::expected<ValueId, GraphError> RegionBuilder::add(ValueId left, ValueId right) {
  return append_inferred(scope(), OperationKind::Add{AddOptions{}}, {left, right});
}

std::expected<ValueId, GraphError> RegionBuilder::flash_attention(ValueId query, ValueId key,
                                                                  ValueId value) {
  return flash_attention_with_options(query, key, value, AttentionOptions{});
}

std::expected<ValueId, GraphError> RegionBuilder::flash_attention_with_options(
    ValueId query, ValueId key, ValueId value, AttentionOptions options) {
  return append_inferred(scope(), OperationKind::FlashAttention{options}, {query, key, value});
}

// Returns a copy of the shape, or nullopt for a value this region never defined, including values
// that belong to the enclosing graph.
std::optional<TensorShape> RegionBuilder::value_shape(ValueId value) const {
  auto it = shapes_.find(value);
  if (it == shapes_.end()) return std::nullopt;
  return it->second;
}

// Rvalue-qualified, so it must be called on std::move(builder). Arguments, operations and shapes
// are moved out, and the builder is unusable afterwards. Every yield must be a region argument or
// a result defined in this region.
std::expected<Region, GraphError> RegionBuilder::finish(std::vector<ValueId> yields) && {
  ORVIK_CHECK(validate_inputs(values_, yields));
  return Region{std::move(arguments_), std::move(operations_), std::move(yields),
                std::move(shapes_)};
}

detail::Scope ComputeGraph::scope() noexcept {
  return {values_, shapes_, operations_, next_operation_, next_value_};
}

// The name is checked before an id is taken, so a rejected call uses no identifier. The shape is
// copied into the shape map before it is moved into the input record; swapping these two steps
// would store a moved-from shape.
std::expected<ValueId, GraphError> ComputeGraph::input(std::string_view name, GraphInputKind kind,
                                                       TensorShape shape) {
  ORVIK_TRY(text, nonempty(name));
  const ValueId value{take(next_value_)};
  values_.insert(value);
  shapes_.emplace(value, shape);
  inputs_.push_back(GraphInput{std::move(text), kind, value, std::move(shape)});
  return value;
}

std::expected<ValueId, GraphError> ComputeGraph::host_input(std::string_view name,
                                                            TensorShape shape) {
  return input(name, GraphInputKind::Host, std::move(shape));
}

std::expected<ValueId, GraphError> ComputeGraph::parameter(std::string_view name,
                                                           TensorShape shape) {
  return input(name, GraphInputKind::Parameter, std::move(shape));
}

// Every listed value must exist and share the first entry's shape. The error reports the index of
// the first mismatch: shapes [2,4], [2,4], [4,2] fail with index 2. An empty list is accepted
// here, but it fails any repeat that iterates it, because count is at least one.
std::expected<ValueSequenceId, GraphError> ComputeGraph::value_sequence(
    std::string_view name, std::vector<ValueId> values) {
  ORVIK_TRY(text, nonempty(name));
  ORVIK_CHECK(validate_inputs(values_, values));
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (shapes_.at(values[i]) != shapes_.at(values[0]))
      return std::unexpected(GraphError::SequenceShape{i});
  }
  const ValueSequenceId id{take(next_sequence_)};
  sequences_.push_back(ValueSequence{id, std::move(text), std::move(values)});
  return id;
}

std::expected<ValueId, GraphError> ComputeGraph::gemm(ValueId left, ValueId right) {
  return gemm_with_options(left, right, GemmOptions{});
}

std::expected<ValueId, GraphError> ComputeGraph::gemm_with_options(ValueId left, ValueId right,
                                                                   GemmOptions options) {
  return append_inferred(scope(), OperationKind::Gemm{options}, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::gelu(ValueId operand) {
  return append_inferred(scope(), OperationKind::Gelu{}, {operand});
}

std::expected<ValueId, GraphError> ComputeGraph::add(ValueId left, ValueId right) {
  return append_inferred(scope(), OperationKind::Add{AddOptions{}}, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention(ValueId query, ValueId key,
                                                                 ValueId value) {
  return flash_attention_with_options(query, key, value, AttentionOptions{});
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention_with_options(
    ValueId query, ValueId key, ValueId value, AttentionOptions options) {
  return append_inferred(scope(), OperationKind::FlashAttention{options}, {query, key, value});
}

// Checks the count, the outer operands and the sequences. It then builds the body once through a
// RegionBuilder and appends one Repeat operation whose results have the carried values' shapes.
std::expected<std::vector<ValueId>, GraphError> ComputeGraph::repeat(
    std::uint32_t count, std::vector<ValueId> carried, std::vector<ValueId> invariants,
    std::vector<ValueSequenceId> iterated, const RepeatBody& body) {
  if (count == 0) return std::unexpected(GraphError::EmptyRepeat{});
  ORVIK_CHECK(validate_inputs(values_, carried));
  ORVIK_CHECK(validate_inputs(values_, invariants));
  for (ValueSequenceId sequence : iterated) {
    // Sequence ids index sequences_ directly, so an id that is not below its size was never
    // created by this graph.
    if (sequence.index() >= sequences_.size())
      return std::unexpected(GraphError::UnknownSequence{sequence});
    const std::size_t available = sequences_[sequence.index()].values.size();
    // For example, count 3 needs at least 3 entries; a sequence of 2 entries fails with available
    // 2.
    if (available < count)
      return std::unexpected(GraphError::ShortSequence{sequence, available, count});
  }

  // Region arguments: carried, then invariant, then iterated, each taking the
  // shape of the outer value (or of the sequence's first entry).
  RepeatArguments arguments;
  std::vector<ValueId> all_arguments;
  std::map<ValueId, TensorShape> argument_shapes;
  // Each argument takes a fresh id from the graph's value counter, so argument ids never collide
  // with outer values.
  auto add_argument = [&](std::vector<ValueId>& role, const TensorShape& shape) {
    const ValueId argument{take(next_value_)};
    role.push_back(argument);
    all_arguments.push_back(argument);
    argument_shapes.emplace(argument, shape);
  };
  for (ValueId value : carried) add_argument(arguments.carried, shapes_.at(value));
  for (ValueId value : invariants) add_argument(arguments.invariants, shapes_.at(value));
  // An iterated argument takes the shape of the sequence's first entry; value_sequence made every
  // entry share that shape.
  for (ValueSequenceId sequence : iterated)
    add_argument(arguments.iterated, shapes_.at(sequences_[sequence.index()].values.front()));

  RegionBuilder builder(std::move(all_arguments), std::move(argument_shapes), next_operation_,
                        next_value_);
  // If the body fails, the builder and its operations are dropped. The graph is unchanged except
  // for the ids already taken.
  ORVIK_TRY(yields, body(builder, arguments));
  if (yields.size() != carried.size())
    return std::unexpected(GraphError::YieldArity{carried.size(), yields.size()});
  for (std::size_t i = 0; i < yields.size(); ++i) {
    // The yield shape is read from the builder's own map. A yield not defined in the region
    // therefore fails here with YieldShape before finish could report it as unknown.
    const auto yield_shape = builder.shapes_.find(yields[i]);
    if (yield_shape == builder.shapes_.end() || yield_shape->second != shapes_.at(carried[i]))
      return std::unexpected(GraphError::YieldShape{i});
  }
  ORVIK_TRY(region, std::move(builder).finish(std::move(yields)));

  std::vector<TensorShape> result_shapes;
  result_shapes.reserve(carried.size());
  for (ValueId value : carried) result_shapes.push_back(shapes_.at(value));
  const std::size_t carried_count = carried.size();
  const std::size_t invariant_count = invariants.size();
  // Operands are the carried values followed by the invariants. Iterated sequences are not
  // operands; they are kept inside the Repeat kind. For example, 2 carried, 1 invariant and 1
  // iterated give 4 region arguments, 3 operands and 2 results.
  std::vector<ValueId> inputs = std::move(carried);
  inputs.insert(inputs.end(), invariants.begin(), invariants.end());
  OperationKind kind = OperationKind::Repeat{
      graph::Repeat{count, carried_count, invariant_count, std::move(iterated), std::move(region)}};
  // The operation id is taken now, after the body has used the shared counter, so the Repeat gets
  // a higher id than every operation in its body.
  return append_operation(scope(), std::move(kind), std::move(inputs), std::move(result_shapes));
}

// Replaces any earlier outputs; an empty list and repeated values are both accepted.
std::expected<void, GraphError> ComputeGraph::set_outputs(std::vector<ValueId> outputs) {
  ORVIK_CHECK(validate_inputs(values_, outputs));
  outputs_ = std::move(outputs);
  return {};
}

std::optional<TensorShape> ComputeGraph::value_shape(ValueId value) const {
  auto it = shapes_.find(value);
  if (it == shapes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace orvik::codegen::graph
