#pragma once
// TensorShape, a tensor's logical extents.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <ranges>
#include <vector>

namespace orvik::codegen::graph {

// A tensor's logical extents, outermost axis first. Nothing is checked: rank 0
// and zero extents are representable.
struct TensorShape {
  std::vector<std::uint32_t> extents;

  TensorShape() = default;
  TensorShape(std::initializer_list<std::uint32_t> list) : extents(list) {}
  explicit TensorShape(std::vector<std::uint32_t> list) : extents(std::move(list)) {}
  template <std::ranges::input_range R>
  requires std::convertible_to<std::ranges::range_value_t<R>, std::uint32_t> &&
      (!std::same_as<std::remove_cvref_t<R>, std::vector<std::uint32_t>>)&&(
          !std::same_as<std::remove_cvref_t<R>, TensorShape>)explicit TensorShape(R&& range) {
    for (auto&& extent : range) extents.push_back(static_cast<std::uint32_t>(extent));
  }

  [[nodiscard]] std::size_t rank() const noexcept { return extents.size(); }
  [[nodiscard]] std::uint32_t operator[](std::size_t axis) const { return extents[axis]; }
  // Product of the extents (1 for rank 0), saturating at 2^64 - 1.
  [[nodiscard]] std::uint64_t elements() const noexcept;

  friend bool operator==(const TensorShape&, const TensorShape&) = default;
  friend auto operator<=>(const TensorShape&, const TensorShape&) = default;
};

// Prints as "[4, 8]".
std::ostream& operator<<(std::ostream& os, const TensorShape& shape);

}  // namespace orvik::codegen::graph
