/*
 * Counts elements in tensor shapes and prints shapes as bracketed lists.
 */
#include "orvik/codegen/graph/shape.hpp"

#include <ostream>

#include "orvik/support/arith.hpp"

namespace orvik::codegen::graph {

// Multiplies the extents with sat_mul, starting from 1, so a rank-zero shape gives 1 and any zero
// extent gives 0.
std::uint64_t TensorShape::elements() const noexcept {
  std::uint64_t product = 1;
  for (std::uint32_t extent : extents) product = sat_mul(product, extent);
  return product;
}

// Prints, for example, [2, 3, 4]; a rank-zero shape prints [].
std::ostream& operator<<(std::ostream& os, const TensorShape& shape) {
  os << '[';
  for (std::size_t i = 0; i < shape.extents.size(); ++i) {
    if (i > 0) os << ", ";
    os << shape.extents[i];
  }
  return os << ']';
}

}  // namespace orvik::codegen::graph
