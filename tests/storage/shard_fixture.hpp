#pragma once
// Small shards for storage tests: any element order and precision, with
// chosen physical widths and shard starts.

#include <cstdint>
#include <vector>

#include "orvik/codegen/low.hpp"
#include "orvik/codegen/storage.hpp"

namespace orvik::test {

using codegen::low::LowShard;
using codegen::low::LowShardId;
using codegen::low::ShardExtent;
using codegen::low::ShardView;
using codegen::mid::AmpOrder;
using codegen::mid::ElementOrder;
using codegen::mid::Precision;

inline ElementOrder row_major() { return ElementOrder::RowMajor{}; }
inline ElementOrder amp(AmpOrder role) { return ElementOrder::Amp{role}; }

// A shard of `widths` stored elements per axis starting at `starts` (zero
// when not given), the last `padding` elements of every axis being padding.
inline LowShard make_shard(ElementOrder order, Precision precision,
                           const std::vector<std::uint32_t>& widths,
                           const std::vector<std::uint32_t>& starts = {},
                           std::uint32_t padding = 0) {
  using namespace codegen::mid;
  std::vector<ShardExtent> extents;
  std::vector<std::uint32_t> shape;
  for (std::size_t a = 0; a < widths.size(); ++a) {
    const std::uint32_t start = a < starts.size() ? starts[a] : 0;
    const std::uint32_t pad = widths[a] > padding ? padding : 0;
    extents.push_back(
        {static_cast<std::uint16_t>(a), start, start + widths[a] - pad, start + widths[a]});
    shape.push_back(start + widths[a]);
  }
  Layout layout{std::move(order), TensorTiling::replicated(1), MemoryClass::Ipu21Standard};
  return LowShard{LowShardId{7}, 0, TensorType(TensorShape(shape), precision, layout),
                  std::move(extents), codegen::low::ShardDefinition::Staging{}};
}

// The view of `shard` over local ranges [lo, hi) per axis.
inline ShardView local_view(const LowShard& shard, const std::vector<std::uint32_t>& lo,
                            const std::vector<std::uint32_t>& hi) {
  ShardView view{shard.id, shard.extents};
  for (std::size_t a = 0; a < lo.size(); ++a) {
    const std::uint32_t base = shard.extents[a].start;
    view.extents[a].start = base + lo[a];
    view.extents[a].physical_end = base + hi[a];
    view.extents[a].logical_end =
        std::max(view.extents[a].start, std::min(base + hi[a], shard.extents[a].logical_end));
  }
  return view;
}

}  // namespace orvik::test
