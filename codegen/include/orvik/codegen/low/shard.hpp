#pragma once
// Shards: the rectangular block of a planned value one tile stores, and
// views, rectangular sub-boxes of one shard.

#include <cstdint>
#include <vector>

#include "orvik/codegen/low/ids.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"
#include "orvik/support/small_vector.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::low {

using mid::MidValueId;
using mid::TensorShape;
using mid::TensorType;

// The range a shard covers on one tensor axis. start <= logical_end <=
// physical_end; elements from logical_end to physical_end are padding.
struct ShardExtent {
  std::uint16_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;
  ORVIK_FIELDS(ShardExtent, axis, start, logical_end, physical_end)

  // Stored elements on this axis, padding included.
  [[nodiscard]] std::uint32_t physical_extent() const noexcept { return physical_end - start; }
};

// One extent per axis, in axis order; matrices keep theirs inline.
using ExtentList = SmallVector<ShardExtent, 2>;

// A sub-box of one shard, one extent per axis in axis order. Ordered by
// shard, then extents element by element.
struct ShardView {
  LowShardId shard;
  ExtentList extents;
  ORVIK_FIELDS(ShardView, shard, extents)
};

// Where a shard's contents come from.
struct ShardDefinition {
  // Canonical shard of a planned value.
  struct Value {
    MidValueId value;
    ORVIK_FIELDS(Value, value)
  };
  // Filled by an exchange phase from another tile.
  struct ExchangeStaging {
    ORVIK_FIELDS(ExchangeStaging)
  };
  // Contiguous on-tile copy of part of `shard`, filled by local copies.
  struct LocalCopy {
    LowShardId shard;
    ORVIK_FIELDS(LocalCopy, shard)
  };
  // On-tile panel buffer filled by local copies.
  struct Staging {
    ORVIK_FIELDS(Staging)
  };
  // Occupies the same memory as `shard`.
  struct Alias {
    LowShardId shard;
    ORVIK_FIELDS(Alias, shard)
  };
  ORVIK_TAGGED(ShardDefinition, Value, ExchangeStaging, LocalCopy, Staging, Alias)
};

struct LowShard {
  LowShardId id;
  // The tile that stores it.
  std::uint16_t tile = 0;
  // Shape and format of the whole value the shard belongs to.
  TensorType tensor_type;
  // One per axis of the type's shape.
  ExtentList extents;
  ShardDefinition definition;
  ORVIK_FIELDS(LowShard, id, tile, tensor_type, extents, definition)
};

}  // namespace orvik::codegen::low
