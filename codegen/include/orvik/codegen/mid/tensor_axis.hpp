#pragma once
// TensorAxis, an axis named from either end of a shape.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "orvik/support/tagged.hpp"

namespace orvik::codegen::mid {

struct LayoutError;

// Names a tensor axis from the outermost axis or from the innermost one, so
// that one layout serves any number of leading batch axes.
struct TensorAxis {
  // Axis i counted from the outermost axis.
  struct FromStart {
    std::uint16_t index;
    ORVIK_FIELDS(FromStart, index)
  };
  // Axis rank - n: FromEnd(1) is the innermost axis.
  struct FromEnd {
    std::uint16_t index;
    ORVIK_FIELDS(FromEnd, index)
  };
  ORVIK_TAGGED(TensorAxis, FromStart, FromEnd)

  // The axis index in a tensor of rank `rank`, or AxisOutOfRange.
  [[nodiscard]] std::expected<std::size_t, LayoutError> resolve(std::size_t rank) const;
};

}  // namespace orvik::codegen::mid
