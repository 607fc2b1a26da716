#pragma once

#include "orvik/support/identifier.hpp"

namespace orvik::codegen::graph {

using ValueId = Identifier<"ValueId">;
using OperationId = Identifier<"OperationId">;
using ValueSequenceId = Identifier<"ValueSequenceId">;

}  // namespace orvik::codegen::graph
