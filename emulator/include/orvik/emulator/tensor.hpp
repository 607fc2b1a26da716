#pragma once
// A tensor of double-precision values in row-major order (last axis
// fastest), as the reference evaluation reads and writes them.

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "orvik/codegen/graph/shape.hpp"

namespace orvik::emulator {

struct Tensor {
  codegen::graph::TensorShape shape;
  std::vector<double> values;

  // The number of elements the shape describes (1 for rank 0), which a
  // well-formed tensor holds in `values`.
  [[nodiscard]] std::uint64_t element_count() const noexcept { return shape.elements(); }

  friend bool operator==(const Tensor&, const Tensor&) = default;
};

// Prints as "[2, 3] {1, 2, 3, 4, 5, 6}".
std::ostream& operator<<(std::ostream& os, const Tensor& tensor);

}  // namespace orvik::emulator
