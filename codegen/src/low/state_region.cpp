/*
 * Lowers a region of mid-level operations, in order, into one work list per tile, with every
 * lowering appending to the same lists and sharing one LoweringState. lower_region sends each
 * operation to the lowering for its kind. Operators go through lower_operator, which picks blocked
 * GEMM or pointwise lowering from the plan's dispatch. Repeats go to lower_repeat together with
 * the region's reads, and every other kind goes to lower_conversion. Each step's result passes
 * through ORVIK_CHECK before the next operation is lowered.
 */
#include "orvik/codegen/low/gemm_lowering.hpp"
#include "orvik/codegen/low/pointwise_lowering.hpp"
#include "orvik/codegen/low/repeat_lowering.hpp"
#include "orvik/codegen/low/state.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::low {

namespace {

std::expected<void, LowLoweringError> lower_operator(LoweringState& state,
                                                     const mid::MidOperation& operation,
                                                     std::vector<TileWorkList>& tiles) {
  // An operator operation must carry a plan; without one, lowering reports MissingOperatorPlan
  // rather than dereferencing an empty plan.
  if (!operation.operator_plan) return std::unexpected(LowLoweringError::MissingOperatorPlan{});
  const mid::OperatorPlan& plan = *operation.operator_plan;
  // The dispatch, not the operator, decides how the work reaches the tiles.
  if (const auto* gemm = plan.dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()) {
    return lower_blocked_gemm(state, operation, gemm->initialize, gemm->accumulate,
                              gemm->inner_block, gemm->output_column_block, plan.requirements,
                              tiles);
  }
  // Any dispatch other than BlockedGemm is read here as Pointwise.
  const auto& pointwise = std::get<mid::OperatorDispatch::Pointwise>(plan.dispatch.variant);
  return lower_pointwise(state, operation, pointwise.kernel, pointwise.input_mapping,
                         plan.requirements, tiles);
}

}  // namespace

std::expected<std::vector<TileWorkList>, LowLoweringError> LoweringState::lower_region(
    std::span<const mid::MidOperation> operations, std::span<const MidValueId> outputs) {
  // Starts with empty lists for all tile_count tiles, so the lowerings below only ever append to
  // existing lists.
  std::vector<TileWorkList> tiles = empty_work_lists(tile_count);
  // What the region reads after each operation, for the in-place checks of
  // its repeats; built at the first repeat.
  std::optional<RegionReads> reads;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const mid::MidOperation& operation = operations[i];
    if (operation.kind.is<mid::MidOperationKind::Operator>()) {
      ORVIK_CHECK(lower_operator(*this, operation, tiles));
    } else if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
      // Built from the whole operation span and the region outputs once, and only when a repeat is
      // met, so regions without repeats never build it; every later repeat reuses it, together
      // with its own position i.
      if (!reads) reads.emplace(operations, outputs);
      ORVIK_CHECK(lower_repeat(*this, operation, repeat->repeat, *reads, i, tiles));
    } else {
      // Neither an operator nor a repeat: the whole kind goes to lower_conversion.
      ORVIK_CHECK(lower_conversion(*this, operation, operation.kind, tiles));
    }
  }
  return tiles;
}

}  // namespace orvik::codegen::low
