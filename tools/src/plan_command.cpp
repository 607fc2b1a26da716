/*
 * Reads a graph file, lowers it with the IPU21 cost model, and prints either the plan or a reason
 * on the error stream.
 */
#include "plan_command.hpp"

#include <algorithm>

#include "graph_file.hpp"
#include "orvik/codegen/cost.hpp"
#include "plan_report.hpp"

namespace orvik::tool {
codegen::mid::PipelineConfig planning_config(const GraphFile& file, std::uint16_t tiles,
                                             std::size_t beam) {
  // The fallback width is never below the configured beam: beam 16 falls back to 128, while beam
  // 200 falls back to 200.
  return file.config(tiles).with_planning_beam_width(beam).with_planning_fallback_beam_width(
      std::max(beam, FALLBACK_BEAM_WIDTH));
}

int run_plan(const PlanArgs& args, std::ostream& out, std::ostream& err) {
  auto file = read_graph(args.graph);
  if (!file) {
    err << "orvik: " << file.error().message << '\n';
    return 1;
  }
  const auto config = planning_config(*file, args.tiles, args.beam);
  const auto planned = codegen::mid::lower(file->graph, config, codegen::cost::Ipu21CostModel{});
  if (!planned) {
    // The failure is explained against the same config the lowering used, so the message matches
    // the attempt that failed.
    err << "orvik: " << explain_planning_failure(planned.error(), *file, config) << '\n';
    return 1;
  }
  print_plan(*planned, *file, out);
  return 0;
}

}  // namespace orvik::tool
