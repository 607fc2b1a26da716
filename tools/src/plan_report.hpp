#pragma once
// `orvik plan` and the planning diagnostics every command shares: the plan
// per operation with units and shares of the total, and for a graph that
// cannot be planned, what failed, why, and what the user can change.

#include <cstdint>
#include <ostream>
#include <string>

#include "graph_file.hpp"
#include "orvik/codegen/mid.hpp"

namespace orvik::tool {

// Per planned operation: operator, dispatch, operand formats, tile counts,
// estimated cycles and memory per tile; then the totals.
void print_plan(const codegen::mid::MidGraph& planned, const GraphFile& file, std::ostream& out);

// The message for a planning failure, naming operations and values by their
// readable names.
[[nodiscard]] std::string explain_planning_failure(const codegen::mid::LoweringError& error,
                                                   const GraphFile& file,
                                                   const codegen::mid::PipelineConfig& config);

}  // namespace orvik::tool
