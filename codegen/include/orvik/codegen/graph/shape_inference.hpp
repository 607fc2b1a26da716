#pragma once
// Result shapes of graph operations and NumPy broadcasting, shared by the
// graph and its repeat bodies; the rules are listed in compute_graph.hpp.

#include <expected>
#include <map>
#include <span>
#include <vector>

#include "orvik/codegen/graph/error.hpp"
#include "orvik/codegen/graph/operation.hpp"

namespace orvik::codegen::graph {

// NumPy broadcasting of two extent lists, aligned at their last axis.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, GraphError> broadcast(
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right);

// The result shape of an operation of `kind` over `operands`, whose shapes are
// looked up in `shapes`.
[[nodiscard]] std::expected<TensorShape, GraphError> infer_shape(
    const OperationKind& kind, std::span<const ValueId> operands,
    const std::map<ValueId, TensorShape>& shapes);

}  // namespace orvik::codegen::graph
