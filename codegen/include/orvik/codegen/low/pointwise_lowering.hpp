#pragma once
// Lowering of the planned operations that work element by element on each
// output shard: pointwise operators (one kernel run per output shard, inputs
// local or received in one exchange phase) and conversions (local, or over
// the intersections of input and output shards).

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/state.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"

namespace orvik::codegen::low {

[[nodiscard]] std::expected<void, LowLoweringError> lower_pointwise(
    LoweringState& state, const mid::MidOperation& operation, const mid::TileKernelSpec& kernel,
    mid::PointwiseInputMapping input_mapping, const mid::OperatorRequirements& requirements,
    std::vector<TileWorkList>& tiles);

// A cast or a rearrangement, by its plan's dispatch.
[[nodiscard]] std::expected<void, LowLoweringError> lower_conversion(
    LoweringState& state, const mid::MidOperation& operation, const mid::MidOperationKind& kind,
    std::vector<TileWorkList>& tiles);
[[nodiscard]] std::expected<void, LowLoweringError> lower_local_conversion(
    LoweringState& state, const mid::MidOperation& operation, const mid::MidOperationKind& kind,
    const mid::ConversionPlan& plan, std::vector<TileWorkList>& tiles);
[[nodiscard]] std::expected<void, LowLoweringError> lower_intersection_conversion(
    LoweringState& state, const mid::MidOperation& operation, const mid::MidOperationKind& kind,
    const mid::ConversionPlan& plan, std::vector<TileWorkList>& tiles);

// Local copies, on `tile`, of the bytes of view `source` into view
// `destination`, pairing their bytes in storage order.
[[nodiscard]] std::expected<void, LowLoweringError> append_span_copies(
    const std::vector<LowShard>& shards, const ShardView& source, const ShardView& destination,
    std::uint16_t tile, std::vector<std::pair<std::uint16_t, LocalCopy>>& copies);

// Work that waits for a conversion's exchange phase.
struct ConversionConsumer {
  std::uint16_t tile = 0;
  std::vector<LocalCopy> copies;
  std::optional<KernelRun> run;
};

// Schedules the pending exchange, then every consumer's work; both are left
// empty. Nothing happens without transfers.
[[nodiscard]] std::expected<void, LowLoweringError> flush_conversion_phase(
    LoweringState& state, TransferMap& transfers, std::vector<ConversionConsumer>& consumers,
    const WorkProvenance& provenance, std::vector<TileWorkList>& tiles);

}  // namespace orvik::codegen::low
