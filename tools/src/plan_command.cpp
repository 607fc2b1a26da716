#include "plan_command.hpp"

#include <algorithm>

#include "graph_file.hpp"
#include "orvik/codegen/cost.hpp"
#include "plan_report.hpp"

namespace orvik::tool {
namespace {

// The width `orvik compile` falls back to when the configured beam runs out
// of tile memory.
constexpr std::size_t FALLBACK_BEAM_WIDTH = 128;

}  // namespace

int run_plan(const PlanArgs& args, std::ostream& out, std::ostream& err) {
  auto file = read_graph(args.graph);
  if (!file) {
    err << "orvik: " << file.error().message << '\n';
    return 1;
  }
  // Planned as `orvik compile` plans, so that both tell the same story: a
  // beam that runs out of tile memory is retried wider.
  const auto config =
      file->config(args.tiles)
          .with_planning_beam_width(args.beam)
          .with_planning_fallback_beam_width(std::max(args.beam, FALLBACK_BEAM_WIDTH));
  const auto planned = codegen::mid::lower(file->graph, config, codegen::cost::Ipu21CostModel{});
  if (!planned) {
    err << "orvik: " << explain_planning_failure(planned.error(), *file, config) << '\n';
    return 1;
  }
  print_plan(*planned, *file, out);
  return 0;
}

}  // namespace orvik::tool
