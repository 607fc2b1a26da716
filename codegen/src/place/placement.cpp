/*
 * Gives every grouped shard an address in its tile's memory, one tile at a time. place sorts
 * storage roots and iterated groups into buckets by tile. For each tile it runs
 * TilePlacer::allocate twice: first for interleaved data in an arena over the interleaved region,
 * then for standard data in an arena over the memory below that region plus whatever lies above
 * the interleaved data's element-aligned boundary. TilePlacer turns iterated groups and plain
 * roots into requests, orders them by lifetime and writes each returned base to all member shards
 * through the shared addresses vector. The highest end reached on each tile becomes its data end.
 */
#include "orvik/codegen/place/placement.hpp"

#include <algorithm>
#include <bit>

#include "analysis.hpp"
#include "orvik/codegen/place/arena.hpp"
#include "orvik/codegen/place/memory_map.hpp"
#include "orvik/log.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::place {

namespace {

using mid::MemoryClass;

constexpr std::string_view TARGET = "orvik_codegen::place";

// One tile's share of the program: its storage groups in ascending root
// order and its iterated inputs in list order, indexed once for all tiles.
struct TileGroups {
  std::vector<std::size_t> roots;
  std::vector<std::size_t> iterated;
};

MemoryClass class_of(const low::LowShard& shard) {
  return shard.tensor_type.format.layout.memory_class;
}

// Holds references to the program, the groups and the output address vector, so it must not
// outlive place's locals.
class TilePlacer {
 public:
  TilePlacer(const LowProgram& program, const StorageGroups& groups,
             std::vector<std::optional<std::uint32_t>>& addresses)
      : program_(program), groups_(groups), addresses_(addresses) {}

  // Places the groups of class `memory_class` on `tile`; `iterated_roots`
  // (sorted) are the roots laid out by the tile's iterated inputs.
  std::expected<void, PlacementError> allocate(std::uint16_t tile, const TileGroups& tile_groups,
                                               const std::vector<std::size_t>& iterated_roots,
                                               MemoryClass memory_class, Arena& arena) {
    std::vector<AllocationRequest> requests;
    for (std::size_t g : tile_groups.iterated) {
      const IteratedGroup& group = groups_.iterated[g];
      // An iterated group takes the memory class of its first shard and becomes one request of
      // stride times shard-count bytes, aligned for its most demanding member.
      if (class_of(program_.shards[group.shards.front().index()]) != memory_class) continue;
      AllocationRequest request;
      std::uint32_t alignment = 1;
      for (std::size_t k = 0; k < group.shards.size(); ++k) {
        const std::size_t root = groups_.root[group.shards[k].index()];
        alignment = std::max(alignment, group_storage_alignment(program_, groups_, root));
      }
      request.alignment = std::max(group.alignment, alignment);
      for (std::size_t k = 0; k < group.shards.size(); ++k) {
        const std::size_t root = groups_.root[group.shards[k].index()];
        ORVIK_TRY(bytes, group_storage_bytes(program_, groups_, root));
        // Member k sits at k times the stride, so a member larger than the stride would run into
        // the next one; with stride 64 and three shards the request is 192 bytes at offsets 0, 64
        // and 128.
        if (bytes > group.stride) return std::unexpected(PlacementError::IteratedStride{});
        request.lifetime.include(groups_.lifetimes[root]);
        request.assignments.push_back({root, static_cast<std::uint32_t>(k) * group.stride});
      }
      const auto total = checked_u32(std::uint64_t{group.stride} * group.shards.size());
      if (!total) return std::unexpected(PlacementError::Overflow{});
      request.bytes = *total;
      requests.push_back(std::move(request));
    }
    for (std::size_t root : tile_groups.roots) {
      if (class_of(program_.shards[groups_.members[root].front()]) != memory_class) continue;
      // Roots already covered by an iterated request are skipped so that they are not placed
      // twice.
      if (std::binary_search(iterated_roots.begin(), iterated_roots.end(), root)) continue;
      ORVIK_TRY(bytes, group_storage_bytes(program_, groups_, root));
      // A plain root gets an alignment of at least 4 and sits at offset 0 of its own request.
      requests.push_back(AllocationRequest{
          groups_.lifetimes[root],
          bytes,
          std::max(group_storage_alignment(program_, groups_, root), std::uint32_t{4}),
          {{root, 0}}});
    }
    // The arena frees storage based on each request's first step, so requests must reach it in
    // nondecreasing first order; the stable sort keeps list order among equal lifetimes.
    std::stable_sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) {
      return a.lifetime.first != b.lifetime.first ? a.lifetime.first < b.lifetime.first
                                                  : a.lifetime.last < b.lifetime.last;
    });

    for (const AllocationRequest& request : requests) {
      // The arena would find no start for such an alignment and report the
      // request as not fitting.
      if (request.alignment != 0 && !std::has_single_bit(request.alignment)) {
        return std::unexpected(PlacementError::Overflow{});
      }
      const auto base = arena.allocate(request.bytes, request.alignment, request.lifetime.first,
                                       request.lifetime.last);
      if (!base) {
        report_failure(tile, memory_class, request);
        return std::unexpected(PlacementError::OutOfMemory{tile, memory_class, request.bytes});
      }
      // Every shard in a root's group gets the request base plus that root's assignment offset.
      for (const auto& [root, offset] : request.assignments) {
        const auto address = checked_add_u32(*base, offset);
        if (!address) return std::unexpected(PlacementError::Overflow{});
        for (std::size_t member : groups_.members[root]) addresses_[member] = *address;
      }
    }
    return {};
  }

 private:
  // Logs the failing request together with the tensor type of the first shard of its first
  // assigned root.
  void report_failure(std::uint16_t tile, MemoryClass memory_class,
                      const AllocationRequest& request) const {
    ORVIK_EVENT(
        log::Level::Error, TARGET, "tile allocation does not fit", log::field("tile", tile),
        log::field("class", memory_class), log::field("bytes", request.bytes),
        log::field("alignment", request.alignment), log::field("first", request.lifetime.first),
        log::field("last", request.lifetime.last),
        log::field("tensor_type",
                   program_.shards[groups_.members[request.assignments.front().root].front()]
                       .tensor_type));
  }

  const LowProgram& program_;
  const StorageGroups& groups_;
  std::vector<std::optional<std::uint32_t>>& addresses_;
};

}  // namespace

std::expected<Placement, PlacementError> place(const LowProgram& program) {
  return place(program, PlacementOptions{});
}

std::expected<Placement, PlacementError> place(const LowProgram& program,
                                               const PlacementOptions& options) {
  ORVIK_TRY(groups, storage_groups(program, options.persistent_inputs));

  std::vector<TileGroups> tiles(program.tile_count);
  for (std::size_t root = 0; root < groups.members.size(); ++root) {
    if (groups.members[root].empty()) continue;
    const std::uint16_t tile = program.shards[groups.members[root].front()].tile;
    // A group whose tile index is at or past tile_count goes into no bucket, so its shards receive
    // no address.
    if (tile < tiles.size()) tiles[tile].roots.push_back(root);
  }
  for (std::size_t g = 0; g < groups.iterated.size(); ++g) {
    const std::uint16_t tile = groups.iterated[g].tile;
    if (tile < tiles.size()) tiles[tile].iterated.push_back(g);
  }

  std::vector<std::optional<std::uint32_t>> addresses(program.shards.size());
  std::vector<std::uint32_t> data_end(program.tile_count, IPU21_DATA_BASE);
  TilePlacer placer(program, groups, addresses);
  for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
    std::vector<std::size_t> iterated_roots;
    for (std::size_t g : tiles[tile].iterated) {
      for (LowShardId shard : groups.iterated[g].shards) {
        const std::size_t root = groups.root[shard.index()];
        // iterated_roots stays sorted because TilePlacer::allocate binary-searches it; a root seen
        // twice means two iterated inputs share storage, which fails with IteratedOverlap.
        const auto at = std::lower_bound(iterated_roots.begin(), iterated_roots.end(), root);
        if (at != iterated_roots.end() && *at == root) {
          return std::unexpected(PlacementError::IteratedOverlap{});
        }
        iterated_roots.insert(at, root);
      }
    }

    const FreeRange interleaved_range{IPU21_INTERLEAVED_MEMORY_BASE,
                                      IPU21_INTERLEAVED_REGION_LIMIT};
    // Interleaved data is placed first because its final extent decides where standard data may
    // start above it.
    Arena interleaved({&interleaved_range, 1});
    ORVIK_CHECK(placer.allocate(tile, tiles[tile], iterated_roots, MemoryClass::Ipu21Interleaved,
                                interleaved));
    // Rounding the highest interleaved end up to a whole interleaved element keeps standard data
    // out of the last element the interleaved data touches; if the rounding passes the region
    // limit, it is reported as interleaved memory running out.
    ORVIK_TRY(boundary, align_up(interleaved.maximum_cursor(), IPU21_INTERLEAVED_ELEMENT_BYTES));
    if (boundary > IPU21_INTERLEAVED_REGION_LIMIT) {
      return std::unexpected(PlacementError::OutOfMemory{tile, MemoryClass::Ipu21Interleaved,
                                                         boundary - IPU21_INTERLEAVED_MEMORY_BASE});
    }

    // Standard data also takes what the interleaved data left free above its
    // boundary.
    const FreeRange standard_ranges[] = {{IPU21_DATA_BASE, IPU21_INTERLEAVED_MEMORY_BASE},
                                         {boundary, IPU21_INTERLEAVED_REGION_LIMIT}};
    Arena standard(standard_ranges);
    ORVIK_CHECK(
        placer.allocate(tile, tiles[tile], iterated_roots, MemoryClass::Ipu21Standard, standard));
    data_end[tile] = std::max(interleaved.maximum_cursor(), standard.maximum_cursor());
  }

  Placement placement;
  placement.shard_addresses.reserve(addresses.size());
  // Only shards that received an address enter the map, keyed by their vector index as the shard
  // id.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (addresses[i])
      placement.shard_addresses[LowShardId{static_cast<std::uint32_t>(i)}] = *addresses[i];
  }
  placement.tile_data_end = std::move(data_end);
  return placement;
}

}  // namespace orvik::codegen::place
