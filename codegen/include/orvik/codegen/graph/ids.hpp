#pragma once
// The graph's identifiers: values, operations and value sequences, each
// drawn from its own counter of the graph, unique over the whole graph
// including repeat bodies.

#include "orvik/support/identifier.hpp"

namespace orvik::codegen::graph {

using ValueId = Identifier<"ValueId">;
using OperationId = Identifier<"OperationId">;
using ValueSequenceId = Identifier<"ValueSequenceId">;

}  // namespace orvik::codegen::graph
