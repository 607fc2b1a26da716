#pragma once
// Union-find over shard indices: the storage groups of shards that share one
// address.

#include <cstddef>
#include <vector>

namespace orvik::codegen::place {

class DisjointSets {
 public:
  explicit DisjointSets(std::size_t size);

  // The root of `index`'s set; every entry visited points at the root
  // afterwards. Iterative: alias chains can be long.
  [[nodiscard]] std::size_t find(std::size_t index);
  // Joins two sets; the right root's parent becomes the left root.
  void union_(std::size_t left, std::size_t right);

  [[nodiscard]] std::size_t size() const noexcept { return parents.size(); }

  std::vector<std::size_t> parents;
};

}  // namespace orvik::codegen::place
