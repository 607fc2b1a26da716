#pragma once
// Dense identifiers: a small aggregate over an unsigned integer, built as
// `ValueId{3}`, ordered by that integer, printed as "ValueId(3)".

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>

namespace orvik {

template <std::size_t N>
struct IdentifierName {
  char text[N]{};
  constexpr IdentifierName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

template <IdentifierName Name, class Int = std::uint32_t>
struct Identifier {
  Int value{};

  [[nodiscard]] constexpr std::size_t index() const noexcept { return value; }
  friend constexpr bool operator==(Identifier, Identifier) = default;
  friend constexpr auto operator<=>(Identifier, Identifier) = default;
  friend std::ostream& operator<<(std::ostream& os, Identifier id) {
    return os << Name.text << '(' << static_cast<unsigned long long>(id.value) << ')';
  }
};

}  // namespace orvik
