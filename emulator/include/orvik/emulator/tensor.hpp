#pragma once
// A dense tensor of doubles in row-major order (the last axis fastest): what
// the caller feeds a program and reads back, and what the reference computes.

#include <cstddef>
#include <vector>

#include "orvik/codegen/graph/shape.hpp"

namespace orvik::emulator {

struct Tensor {
  codegen::graph::TensorShape shape;
  std::vector<double> values;

  // The product of the extents (1 for a scalar).
  [[nodiscard]] std::size_t element_count() const noexcept {
    std::size_t count = 1;
    for (const auto extent : shape.extents) count *= extent;
    return count;
  }
};

}  // namespace orvik::emulator
