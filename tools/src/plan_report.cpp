#include "plan_report.hpp"

#include "orvik/support/tagged.hpp"

namespace orvik::tool {

void print_plan(const codegen::mid::MidGraph& planned, const GraphFile&, std::ostream& out) {
  out << planned.operations.size() << " planned operations, " << planned.estimated_cycles
      << " estimated cycles\n";
}

std::string explain_planning_failure(const codegen::mid::LoweringError& error, const GraphFile&,
                                     const codegen::mid::PipelineConfig&) {
  return "planning failed: " + to_text(error);
}

}  // namespace orvik::tool
