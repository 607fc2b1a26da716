/*
 * Union-find over indices 0 to size-1: find walks up to the root and then points every node on
 * that path straight at it, and union_ hangs the right set's root under the left's, with no rank
 * or size balancing.
 */
#include "orvik/codegen/place/disjoint_sets.hpp"

#include "orvik/support/assert.hpp"

namespace orvik::codegen::place {

DisjointSets::DisjointSets(std::size_t size) : parents(size) {
  for (std::size_t i = 0; i < size; ++i) parents[i] = i;
}

std::size_t DisjointSets::find(std::size_t index) {
  ORVIK_ASSERT(index < parents.size());
  std::size_t root = index;
  while (parents[root] != root) root = parents[root];
  while (parents[index] != root) {
    const std::size_t next = parents[index];
    parents[index] = root;
    index = next;
  }
  return root;
}

void DisjointSets::union_(std::size_t left, std::size_t right) {
  const std::size_t left_root = find(left);
  const std::size_t right_root = find(right);
  if (left_root != right_root) parents[right_root] = left_root;
}

}  // namespace orvik::codegen::place
