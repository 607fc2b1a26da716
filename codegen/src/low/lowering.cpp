/*
 * Lowers a mid-level graph into a tile program. It rejects a zero tile count, builds a
 * LoweringState, and lowers the graph's operation region into per-tile work lists. It then looks
 * up the shards holding each graph input and output. The state's shards, exchange phases, kernel
 * runs, local copies and repeat runs are moved into the returned LowProgram. Any failing step
 * returns its error through ORVIK_TRY.
 */
#include "orvik/codegen/low/lowering.hpp"

#include "orvik/codegen/low/state.hpp"
#include "orvik/log.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::low {

namespace {

constexpr std::string_view LOG_TARGET = "orvik_codegen::low";

}  // namespace

std::expected<LowProgram, LowLoweringError> lower_to_tiles(const mid::MidGraph& graph,
                                                           const mid::PipelineConfig& config) {
  ORVIK_SPAN(span, log::Level::Info, LOG_TARGET, "orvik_codegen.low.lower_to_tiles",
             log::field("tile_count", config.tile_count),
             log::field("operations", graph.operations.size()),
             log::field("profiling", config.profiling.enabled));
  // A zero tile count is rejected before any lowering state is created.
  if (config.tile_count == 0) return std::unexpected(LowLoweringError::EmptyTileGroup{});
  ORVIK_TRY(state, LoweringState::create(graph, config.tile_count));
  ORVIK_TRY(tiles, state.lower_region(graph.operations, graph.outputs));

  std::vector<LowInput> inputs;
  inputs.reserve(graph.inputs.size());
  for (const mid::MidInput& input : graph.inputs) {
    ORVIK_TRY(shards, state.value_shards(input.value));
    inputs.push_back(LowInput{input.name, input.kind, input.value, {shards.begin(), shards.end()}});
  }
  std::vector<LowValue> outputs;
  outputs.reserve(graph.outputs.size());
  for (MidValueId value : graph.outputs) {
    ORVIK_TRY(shards, state.value_shards(value));
    outputs.push_back(LowValue{value, {shards.begin(), shards.end()}});
  }
  // The counts are logged here because the return below moves the state's shard and phase lists
  // out.
  ORVIK_EVENT(log::Level::Info, LOG_TARGET, "built logical tile schedule",
              log::field("shards", state.shards.size()),
              log::field("exchange_phases", state.phases.size()));
  return LowProgram{config.tile_count,
                    std::move(state.shards),
                    std::move(state.phases),
                    std::move(inputs),
                    std::move(tiles),
                    std::move(state.kernel_runs),
                    std::move(state.local_copies),
                    std::move(state.repeat_runs),
                    std::move(outputs)};
}

}  // namespace orvik::codegen::low
