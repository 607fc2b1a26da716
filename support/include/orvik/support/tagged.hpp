#pragma once
// Tagged variants: a struct whose alternatives are nested structs, holding a
// std::variant. Every payload-carrying enumeration and every error type of the
// project follows this one pattern:
//
//   struct Shape {
//     struct Empty { ORVIK_FIELDS(Empty) };
//     struct Square { std::uint32_t side; ORVIK_FIELDS(Square, side) };
//     ORVIK_TAGGED(Shape, Empty, Square)
//   };
//
// The wrapper converts implicitly from each alternative, compares with == (and
// orders with <=> when every alternative does), and prints as the alternative's
// name followed by its named fields: "Square { side: 3 }".

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvik {

template <class T, class Variant>
struct is_alternative_of : std::false_type {};
template <class T, class... Alts>
struct is_alternative_of<T, std::variant<Alts...>>
    : std::bool_constant<(std::same_as<T, Alts> || ...)> {};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

template <class T>
void print_field(std::ostream& os, const T& value);

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_set : std::false_type {};
template <class T, class C, class A>
struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T, std::size_t N>
void print_sequence(std::ostream& os, const T& items, const char (&brackets)[N]) {
  os << brackets[0];
  bool first = true;
  for (const auto& item : items) {
    if (!first) os << ", ";
    first = false;
    print_field(os, item);
  }
  os << brackets[1];
}
}  // namespace detail

// Prints one field value: integers as numbers (8-bit ones too), text quoted,
// containers element by element, an empty optional as "None".
template <class T>
void print_field(std::ostream& os, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    os << (value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      os << static_cast<long long>(value);
    else
      os << static_cast<unsigned long long>(value);
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    os << '"' << value << '"';
  } else if constexpr (detail::is_vector<T>::value) {
    detail::print_sequence(os, value, "[]");
  } else if constexpr (detail::is_set<T>::value) {
    detail::print_sequence(os, value, "{}");
  } else if constexpr (detail::is_map<T>::value) {
    os << '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) os << ", ";
      first = false;
      print_field(os, key);
      os << ": ";
      print_field(os, item);
    }
    os << '}';
  } else if constexpr (detail::is_optional<T>::value) {
    if (value) {
      os << "Some(";
      print_field(os, *value);
      os << ')';
    } else {
      os << "None";
    }
  } else {
    static_assert(Streamable<T>, "field type needs operator<<");
    os << value;
  }
}

// Prints an alternative declared with ORVIK_FIELDS: its name, then its fields
// by name in declaration order.
template <class Alt>
void print_alternative(std::ostream& os, const Alt& alt) {
  os << Alt::variant_name;
  constexpr std::string_view names = Alt::field_names;
  if constexpr (!names.empty()) {
    os << " { ";
    std::size_t start = 0;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                std::size_t end = names.find(',', start);
                if (end == std::string_view::npos) end = names.size();
                if (index++ > 0) os << ", ";
                os << names.substr(start, end - start) << ": ";
                print_field(os, field);
                start = names.find_first_not_of(' ', end + 1);
                if (start == std::string_view::npos) start = names.size();
              }(),
              ...);
        },
        alt.fields());
    os << " }";
  }
}

template <class... Alts>
std::ostream& print_variant(std::ostream& os, const std::variant<Alts...>& value) {
  std::visit([&](const auto& alt) { print_alternative(os, alt); }, value);
  return os;
}

// Renders any streamable value to text (error messages, log fields).
template <class T>
[[nodiscard]] std::string to_text(const T& value);

}  // namespace orvik

// Declares an alternative's name and fields: equality, ordering and printing
// follow from it.
#define ORVIK_FIELDS(Name, ...)                                                \
  static constexpr std::string_view variant_name = #Name;                      \
  static constexpr std::string_view field_names = "" __VA_OPT__(#__VA_ARGS__); \
  [[nodiscard]] auto fields() const { return std::tie(__VA_ARGS__); }          \
  friend bool operator==(const Name&, const Name&) = default;                  \
  friend auto operator<=>(const Name&, const Name&) = default;                 \
  friend std::ostream& operator<<(std::ostream& os, const Name& alt) {         \
    ::orvik::print_alternative(os, alt);                                       \
    return os;                                                                 \
  }

// Declares the wrapper of a tagged variant over the listed nested alternatives.
#define ORVIK_TAGGED(Name, ...)                                                                 \
  using Variant = std::variant<__VA_ARGS__>;                                                    \
  Variant variant;                                                                              \
  template <class Alt>                                                                          \
  requires ::orvik::is_alternative_of<std::remove_cvref_t<Alt>, Variant>::value Name(Alt&& alt) \
      : variant(std::forward<Alt>(alt)) {}                                                      \
  template <class Alt>                                                                          \
  [[nodiscard]] bool is() const noexcept {                                                      \
    return std::holds_alternative<Alt>(variant);                                                \
  }                                                                                             \
  template <class Alt>                                                                          \
  [[nodiscard]] const Alt* get_if() const noexcept {                                            \
    return std::get_if<Alt>(&variant);                                                          \
  }                                                                                             \
  friend bool operator==(const Name&, const Name&) = default;                                   \
  friend auto operator<=>(const Name&, const Name&) = default;                                  \
  friend std::ostream& operator<<(std::ostream& os, const Name& tagged) {                       \
    return ::orvik::print_variant(os, tagged.variant);                                          \
  }

#include <sstream>

template <class T>
std::string orvik::to_text(const T& value) {
  std::ostringstream out;
  ::orvik::print_field(out, value);
  return out.str();
}
