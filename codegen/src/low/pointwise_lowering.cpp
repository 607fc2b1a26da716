/*
 * Lowers pointwise and conversion operations into per-tile kernel runs, local byte copies and
 * exchange phases. For each output shard it finds the data it needs: a local shard, one input
 * shard covering the output under broadcasting, or every input piece that intersects the output.
 * When that data lives on another tile, it adds an ExchangeStaging shard on the output's tile and
 * records a transfer into it. Transfers go into one phase that is appended before any work reading
 * the staged shards, so that work is buffered until the phase exists. A ShardAxisIndex over the
 * axis with the most groups narrows the search for matching input shards.
 */
#include "orvik/codegen/low/pointwise_lowering.hpp"

#include <algorithm>
#include <map>

#include "orvik/codegen/low/sharding.hpp"
#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/support/expected.hpp"
#include "shard_axis_index.hpp"

namespace orvik::codegen::low {

namespace {

// Whether broadcast_view_for_extents gives a view, without building it.
bool broadcast_reads(const LowShard& source, std::span<const ShardExtent> output_extents) {
  const std::size_t rank = source.extents.size();
  if (output_extents.size() < rank) return false;
  // Source axes line up with the trailing output axes. For a rank 2 source and a rank 3 output,
  // offset is 1, so source axis 0 is compared with output axis 1.
  const std::size_t offset = output_extents.size() - rank;
  for (std::size_t i = 0; i < rank; ++i) {
    const ShardExtent& e = source.extents[i];
    // An axis whose shape size is 1 is broadcast and fits any output range. The shard must still
    // hold that single element, so it has to start at 0 and be nonempty.
    if (i < source.tensor_type.shape.rank() && source.tensor_type.shape[i] == 1) {
      if (e.start != 0 || e.logical_end == 0) return false;
      continue;
    }
    const ShardExtent& t = output_extents[offset + i];
    // Otherwise the shard's range must contain the output's range. For example, shard [0,8) covers
    // output [2,6) but not [6,10).
    if (!(e.start <= t.start && t.logical_end <= e.logical_end)) return false;
  }
  return true;
}

// Whether intersect_extents gives extents, without building them.
bool intersects(std::span<const ShardExtent> left, std::span<const ShardExtent> right) {
  // Extent lists of different rank never intersect.
  if (left.size() != right.size()) return false;
  for (std::size_t a = 0; a < left.size(); ++a) {
    // Half-open ranges overlap only when the larger start is below the smaller end. For [0,4) and
    // [4,8) that gives 4 >= 4, so they do not meet.
    if (std::max(left[a].start, right[a].start) >=
        std::min(left[a].logical_end, right[a].logical_end))
      return false;
  }
  return true;
}

// The index over the axis (among `axes`) that splits `shards` the most, if
// any can be indexed.
struct AxisIndex {
  std::size_t axis = 0;
  // Left empty when no axis gave a usable index; axis then stays 0 and is not read.
  std::optional<detail::ShardAxisIndex> index;
};

AxisIndex best_axis_index(const LoweringState& state, std::span<const LowShardId> shards,
                          std::span<const std::size_t> axes) {
  AxisIndex best;
  for (std::size_t axis : axes) {
    detail::ShardAxisIndex index(state, shards, axis);
    // Only a strictly larger group count replaces the current best, so on a tie the earliest axis
    // in `axes` wins.
    if (index.usable() && (!best.index || index.groups() > best.index->groups())) {
      best.axis = axis;
      best.index = std::move(index);
    }
  }
  return best;
}

// The first shard of `shards`, in list order, that holds all that an output
// with `output_extents` reads under broadcasting.
std::optional<LowShardId> broadcast_source(const LoweringState& state,
                                           std::span<const LowShardId> shards,
                                           const AxisIndex& index,
                                           std::span<const ShardExtent> output_extents) {
  if (index.index && !shards.empty()) {
    // The rank is taken from the first shard, and the indexed source axis is mapped to its output
    // axis by the same trailing alignment as broadcast_reads.
    const std::size_t rank = state.shard(shards.front()).extents.size();
    const ShardExtent& t = output_extents[output_extents.size() - rank + index.axis];
    // A shard holding a nonempty range holds its first element.
    if (t.start < t.logical_end) {
      // The indexed axis is never a broadcast axis, so a shard that reads the output must contain
      // t.start on it. Once these candidates fail, the search stops without scanning the rest.
      for (std::uint32_t position : index.index->containing(t.start)) {
        if (broadcast_reads(state.shard(shards[position]), output_extents)) return shards[position];
      }
      return std::nullopt;
    }
  }
  // Linear scan in list order, used when there is no index or the output's range on the indexed
  // axis is empty.
  auto found = std::find_if(shards.begin(), shards.end(), [&](LowShardId id) {
    return broadcast_reads(state.shard(id), output_extents);
  });
  if (found == shards.end()) return std::nullopt;
  return *found;
}

// Source axes that do not broadcast and line up with an output axis.
AxisIndex broadcast_index(const LoweringState& state, std::span<const LowShardId> shards,
                          std::size_t output_rank) {
  if (shards.empty()) return {};
  const LowShard& first = state.shard(shards.front());
  const std::size_t rank = first.extents.size();
  // A source of higher rank than the output cannot be aligned with it. No index is built, and
  // broadcast_reads rejects such shards anyway.
  if (rank > output_rank) return {};
  std::vector<std::size_t> axes;
  for (std::size_t i = 0; i < rank; ++i) {
    // Broadcast axes are left out because every such shard holds the same single element there.
    // Axes beyond the tensor type's rank are left out as well.
    if (i < first.tensor_type.shape.rank() && first.tensor_type.shape[i] != 1) axes.push_back(i);
  }
  return best_axis_index(state, shards, axes);
}

}  // namespace

std::expected<void, LowLoweringError> lower_pointwise(LoweringState& state,
                                                      const mid::MidOperation& operation,
                                                      const mid::TileKernelSpec& kernel,
                                                      mid::PointwiseInputMapping input_mapping,
                                                      const mid::OperatorRequirements& requirements,
                                                      std::vector<TileWorkList>& tiles) {
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  ORVIK_TRY(outputs, state.value_shards(operation.results.front()));
  // The inputs' shards and their indexes, made when first needed.
  std::vector<std::optional<std::span<const LowShardId>>> inputs(operation.inputs.size());
  std::vector<AxisIndex> indexes(operation.inputs.size());
  std::shared_ptr<const KernelRunMetadata> metadata;
  TransferMap transfers;
  std::vector<std::pair<std::uint16_t, KernelRun>> runs;
  for (LowShardId output_id : outputs) {
    // Output shards that store nothing get no kernel run and cause no transfers or staging shards.
    if (stores_nothing(state.shard(output_id))) continue;
    const std::uint16_t tile = state.shard(output_id).tile;
    OperandList operands;
    operands.reserve(operation.inputs.size());
    for (std::size_t k = 0; k < operation.inputs.size(); ++k) {
      ShardView view;
      // TileLocal reads all of the input's shard on the output's own tile, with no search or
      // broadcasting.
      if (input_mapping == mid::PointwiseInputMapping::TileLocal) {
        ORVIK_TRY(local, state.local_shard(operation.inputs[k], tile));
        view = state.full_view(local);
      } else {
        // The whole region the output needs must lie in one input shard.
        const LowShard& output = state.shard(output_id);
        if (!inputs[k]) {
          ORVIK_TRY(shards, state.value_shards(operation.inputs[k]));
          inputs[k] = shards;
          indexes[k] = broadcast_index(state, shards, output.extents.size());
        }
        auto source = broadcast_source(state, *inputs[k], indexes[k], output.extents);
        if (!source) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        auto found = broadcast_view_for_extents(state.shard(*source), output, output.extents);
        if (!found) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        view = std::move(*found);
      }
      // A remote source is copied into a new staging shard on this tile, holding just the viewed
      // extents, and the kernel reads the staging shard instead. Each staging shard is listed
      // under its source view, so one view can feed several tiles.
      if (state.shard(view.shard).tile != tile) {
        LowShard staging{LowShardId{}, tile, state.shard(view.shard).tensor_type, view.extents,
                         ShardDefinition::ExchangeStaging{}};
        ORVIK_TRY(id, state.push_shard(std::move(staging)));
        transfers[view].push_back(id);
        view = state.full_view(id);
      }
      operands.push_back(KernelOperand{{std::move(view)}});
    }
    // The metadata is interned once, on the first output shard that stores something, and every
    // run of this operation shares it.
    if (!metadata) {
      metadata = state.intern_metadata(KernelRunMetadata{
          WorkProvenance{operation.source, operation.results.front(), WorkReason::OperatorKernel{}},
          TileKernel::Planned{kernel}, KernelRequirements::Operator{requirements}});
    }
    runs.push_back({tile, KernelRun(metadata, std::move(operands), state.full_view(output_id))});
  }
  // The transfer phase is appended before any kernel, because the runs read staging shards that
  // the phase fills. This is why the runs were collected first.
  ORVIK_CHECK(state.append_phase(
      std::move(transfers),
      WorkProvenance{operation.source, std::nullopt, WorkReason::OperatorInputs{}}, tiles));
  for (auto& [tile, run] : runs) {
    ORVIK_CHECK(state.append_kernel(tiles, tile, std::move(run)));
  }
  return {};
}

std::expected<void, LowLoweringError> lower_conversion(LoweringState& state,
                                                       const mid::MidOperation& operation,
                                                       const mid::MidOperationKind& kind,
                                                       std::vector<TileWorkList>& tiles) {
  // Local dispatch reads each output's input on the same tile. Any other dispatch matches pieces
  // of input and output shards by intersection.
  if (!operation.conversion_plan) return std::unexpected(LowLoweringError::MissingConversionPlan{});
  const mid::ConversionPlan& plan = *operation.conversion_plan;
  if (plan.dispatch == mid::ConversionDispatch::Local)
    return lower_local_conversion(state, operation, kind, plan, tiles);
  return lower_intersection_conversion(state, operation, kind, plan, tiles);
}

namespace {

std::shared_ptr<const KernelRunMetadata> conversion_metadata(LoweringState& state,
                                                             const mid::MidOperation& operation,
                                                             const mid::ConversionPlan& plan) {
  return state.intern_metadata(
      KernelRunMetadata{operation_provenance(operation), TileKernel::Planned{plan.kernel},
                        KernelRequirements::Conversion{plan.input, plan.output}});
}

// A conversion reads one value and writes one.
std::expected<void, LowLoweringError> check_conversion_arity(const mid::MidOperation& operation) {
  // Exactly one input and one result are accepted, and each case has its own error.
  if (operation.inputs.size() != 1)
    return std::unexpected(LowLoweringError::InvalidConversionPlan{});
  if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
  return {};
}

}  // namespace

std::expected<void, LowLoweringError> lower_local_conversion(
    LoweringState& state, const mid::MidOperation& operation,
    [[maybe_unused]] const mid::MidOperationKind& kind, const mid::ConversionPlan& plan,
    std::vector<TileWorkList>& tiles) {
  ORVIK_CHECK(check_conversion_arity(operation));
  ORVIK_TRY(outputs, state.value_shards(operation.results.front()));
  const auto metadata = conversion_metadata(state, operation, plan);
  for (LowShardId output_id : outputs) {
    const std::uint16_t tile = state.shard(output_id).tile;
    // Each output shard converts the input shard on its own tile, read whole, so no exchange phase
    // is needed.
    ORVIK_TRY(input_id, state.local_shard(operation.inputs.front(), tile));
    KernelRun run(metadata, {KernelOperand{{state.full_view(input_id)}}},
                  state.full_view(output_id));
    ORVIK_CHECK(state.append_kernel(tiles, tile, std::move(run)));
  }
  return {};
}

std::expected<void, LowLoweringError> lower_intersection_conversion(
    LoweringState& state, const mid::MidOperation& operation,
    [[maybe_unused]] const mid::MidOperationKind& kind, const mid::ConversionPlan& plan,
    std::vector<TileWorkList>& tiles) {
  ORVIK_CHECK(check_conversion_arity(operation));
  ORVIK_TRY(inputs, state.value_shards(operation.inputs.front()));
  ORVIK_TRY(outputs, state.value_shards(operation.results.front()));
  // When input and output share a layout order, converting a piece is a plain byte copy. Otherwise
  // a conversion kernel runs on it.
  const bool same_order = plan.input.format.layout.order == plan.output.format.layout.order;
  const WorkProvenance provenance = operation_provenance(operation);
  // Input shards meeting an output shard, found through the axis that
  // splits the input the most.
  std::vector<std::size_t> axes(state.shard(inputs.front()).extents.size());
  for (std::size_t a = 0; a < axes.size(); ++a) axes[a] = a;
  const AxisIndex index = best_axis_index(state, inputs, axes);
  std::shared_ptr<const KernelRunMetadata> metadata;

  // Remote pieces in the order they were met: source view, staging shard.
  std::vector<std::pair<ShardView, LowShardId>> exchanges;
  std::vector<ConversionConsumer> consumers;
  for (LowShardId output_id : outputs) {
    const std::uint16_t tile = state.shard(output_id).tile;
    // A piece comes from the output's own tile when a replica there holds
    // it, else from the first input shard holding it.
    std::map<ExtentList, LowShardId> pieces;
    const LowShard& output_shard = state.shard(output_id);
    std::vector<std::uint32_t> candidates;
    // With an index, only input shards overlapping the output's range on the indexed axis are
    // tried. Otherwise every input position is.
    if (index.index && output_shard.extents.size() > index.axis) {
      const ShardExtent& range = output_shard.extents[index.axis];
      candidates = index.index->overlapping(range.start, range.logical_end);
    } else {
      candidates.resize(inputs.size());
      for (std::size_t i = 0; i < inputs.size(); ++i) candidates[i] = static_cast<std::uint32_t>(i);
    }
    for (std::uint32_t position : candidates) {
      const LowShardId input_id = inputs[position];
      const LowShard& input = state.shard(input_id);
      const LowShard& output = state.shard(output_id);
      if (!intersects(input.extents, output.extents)) continue;
      auto extents = intersect_extents(input.extents, output.extents);
      // Pieces are keyed by their intersected extents, so replicas that cover the same region make
      // one piece. The first shard found keeps the piece unless a later one sits on the output's
      // tile. For example, replicas on tiles 3 and 5, seen in that order, feeding an output on
      // tile 5 give the piece to tile 5.
      auto [piece, inserted] = pieces.try_emplace(std::move(*extents), input_id);
      if (!inserted && input.tile == tile) piece->second = input_id;
    }
    // The map visits pieces in ExtentList order, not in the order the inputs were found.
    for (const auto& [extents, input_id] : pieces) {
      const ShardView destination{output_id, extents};
      ShardView source{input_id, extents};
      const bool local = state.shard(input_id).tile == tile;
      // A remote piece gets a staging shard on the output's tile. Its copy or kernel then reads
      // from that staging shard.
      if (!local) {
        LowShard staging{LowShardId{}, tile, state.shard(input_id).tensor_type, extents,
                         ShardDefinition::ExchangeStaging{}};
        ORVIK_TRY(id, state.push_shard(std::move(staging)));
        exchanges.emplace_back(std::move(source), id);
        source = state.full_view(id);
      }
      std::vector<std::pair<std::uint16_t, LocalCopy>> copies;
      std::optional<KernelRun> run;
      if (same_order) {
        ORVIK_CHECK(append_span_copies(state.shards, source, destination, tile, copies));
      } else {
        if (!metadata) metadata = conversion_metadata(state, operation, plan);
        run.emplace(metadata, OperandList{KernelOperand{{std::move(source)}}}, destination);
      }
      // Local pieces are appended at once. Remote pieces wait as consumers until the transfer
      // phase that fills their staging shard has been appended.
      if (local) {
        for (auto& [copy_tile, copy] : copies) {
          ORVIK_CHECK(state.append_local_copy(tiles, copy_tile, copy));
        }
        if (run) {
          ORVIK_CHECK(state.append_kernel(tiles, tile, std::move(*run)));
        }
      } else {
        ConversionConsumer consumer{tile, {}, std::move(run)};
        for (auto& [copy_tile, copy] : copies) consumer.copies.push_back(copy);
        consumers.push_back(std::move(consumer));
      }
    }
  }
  TransferMap transfers;
  // Staging shards are grouped under their source view in the order the pieces were met.
  for (auto& [source, destination] : exchanges) transfers[source].push_back(destination);
  return flush_conversion_phase(state, transfers, consumers, provenance, tiles);
}

std::expected<void, LowLoweringError> append_span_copies(
    const std::vector<LowShard>& shards, const ShardView& source, const ShardView& destination,
    std::uint16_t tile, std::vector<std::pair<std::uint16_t, LocalCopy>>& copies) {
  // An out-of-range shard id is reported before any byte span is computed.
  if (source.shard.index() >= shards.size() || destination.shard.index() >= shards.size())
    return std::unexpected(StorageError(StorageError::WrongShard{}));
  ORVIK_TRY(from, storage::view_byte_spans(shards[source.shard.index()], source));
  ORVIK_TRY(to, storage::view_byte_spans(shards[destination.shard.index()], destination));
  std::size_t s = 0;
  std::size_t d = 0;
  std::uint32_t taken_from = 0;
  std::uint32_t taken_to = 0;
  // The two span lists are walked in step, cutting a copy at each span boundary on either side.
  // For source spans of 8 and 4 bytes and destination spans of 6 and 6, this gives copies of 6,
  // then 2 (source offset +6 into the second destination span), then 4 (into that span at +2).
  while (s < from.size() && d < to.size()) {
    const std::uint32_t length = std::min(from[s].bytes - taken_from, to[d].bytes - taken_to);
    copies.push_back({tile, LocalCopy{source.shard, from[s].offset + taken_from, destination.shard,
                                      to[d].offset + taken_to, length}});
    taken_from += length;
    taken_to += length;
    if (taken_from == from[s].bytes) {
      ++s;
      taken_from = 0;
    }
    if (taken_to == to[d].bytes) {
      ++d;
      taken_to = 0;
    }
  }
  // Spans left over on either side mean the two views hold different byte totals, which is
  // rejected as an invalid plan.
  if (s != from.size() || d != to.size())
    return std::unexpected(LowLoweringError::InvalidConversionPlan{});
  return {};
}

std::expected<void, LowLoweringError> flush_conversion_phase(
    LoweringState& state, TransferMap& transfers, std::vector<ConversionConsumer>& consumers,
    const WorkProvenance& provenance, std::vector<TileWorkList>& tiles) {
  // In lower_intersection_conversion every consumer comes with an exchange, so an empty map means
  // no consumer is waiting.
  if (transfers.empty()) return {};
  // std::exchange leaves the caller's transfers and consumers empty, so a later flush does not
  // append them again.
  ORVIK_CHECK(state.append_phase(std::exchange(transfers, {}), provenance, tiles));
  std::vector<ConversionConsumer> pending = std::exchange(consumers, {});
  for (ConversionConsumer& consumer : pending) {
    for (const LocalCopy& copy : consumer.copies) {
      ORVIK_CHECK(state.append_local_copy(tiles, consumer.tile, copy));
    }
    if (consumer.run) {
      ORVIK_CHECK(state.append_kernel(tiles, consumer.tile, std::move(*consumer.run)));
    }
  }
  return {};
}

}  // namespace orvik::codegen::low
