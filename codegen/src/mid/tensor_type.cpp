/*
 * Resolves axis references against a tensor rank, reports the element size of a precision, and
 * tells whether an element order needs direct population. The rest prints the layout types. The
 * printers nest: a TensorType prints its format, the format its layout, and the layout its tiling
 * and axis tilings, so one << call writes the whole type. An enum value outside the listed cases
 * prints as the enum name and its integer.
 */
#include "orvik/codegen/mid/tensor_type.hpp"

#include <ostream>

namespace orvik::codegen::mid {

// FromStart counts from axis 0 and FromEnd from the last axis as 1. For rank 4, FromEnd 1 resolves
// to 3 and FromEnd 4 to 0. FromEnd 0, FromEnd 5 and FromStart 4 all fail with AxisOutOfRange,
// which carries this axis and the rank.
std::expected<std::size_t, LayoutError> TensorAxis::resolve(std::size_t rank) const {
  if (const auto* start = get_if<FromStart>()) {
    if (start->index < rank) return start->index;
  } else if (const auto* end = get_if<FromEnd>()) {
    if (end->index >= 1 && end->index <= rank) return rank - end->index;
  }
  return std::unexpected(LayoutError::AxisOutOfRange{*this, rank});
}

// Any precision other than the two tested here counts as 4 bytes.
std::uint32_t Precision::bytes() const noexcept {
  if (is<F8F143>()) return 1;
  if (is<F16>()) return 2;
  return 4;
}

// True only for an Amp order whose AmpOrder is RightK64; every other kind of order gives false.
bool ElementOrder::requires_direct_population() const noexcept {
  const auto* amp = get_if<Amp>();
  return amp != nullptr && amp->order == AmpOrder::RightK64;
}

std::ostream& operator<<(std::ostream& os, MemoryClass memory_class) {
  switch (memory_class) {
    case MemoryClass::Ipu21Standard: return os << "Ipu21Standard";
    case MemoryClass::Ipu21Interleaved: return os << "Ipu21Interleaved";
  }
  // Reached only for a value that no case names, such as one cast from an integer.
  return os << "MemoryClass(" << static_cast<int>(memory_class) << ')';
}

std::ostream& operator<<(std::ostream& os, AmpOrder order) {
  switch (order) {
    case AmpOrder::Left: return os << "Left";
    case AmpOrder::Right: return os << "Right";
    case AmpOrder::RightK64: return os << "RightK64";
    case AmpOrder::Output: return os << "Output";
  }
  return os << "AmpOrder(" << static_cast<int>(order) << ')';
}

std::ostream& operator<<(std::ostream& os, Padding padding) {
  switch (padding) {
    case Padding::Reject: return os << "Reject";
    case Padding::Zero: return os << "Zero";
  }
  return os << "Padding(" << static_cast<int>(padding) << ')';
}

std::ostream& operator<<(std::ostream& os, const AxisTiling& tiling) {
  os << "AxisTiling { axis: " << tiling.axis << ", partitions: " << tiling.partitions
     << ", block_size: " << tiling.block_size << ", padding: " << tiling.padding
     << ", tile_stride: ";
  print_field(os, tiling.tile_stride);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const TensorTiling& tiling) {
  os << "TensorTiling { tile_count: " << tiling.tile_count << ", replicas: " << tiling.replicas
     << ", axes: ";
  print_field(os, tiling.axes);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const Layout& layout) {
  return os << "Layout { order: " << layout.order << ", tiling: " << layout.tiling
            << ", memory_class: " << layout.memory_class << " }";
}

std::ostream& operator<<(std::ostream& os, const TensorFormat& format) {
  return os << "TensorFormat { precision: " << format.precision << ", layout: " << format.layout
            << " }";
}

std::ostream& operator<<(std::ostream& os, const TensorType& type) {
  return os << "TensorType { shape: " << type.shape << ", format: " << type.format << " }";
}

}  // namespace orvik::codegen::mid
