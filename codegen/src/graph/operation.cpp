/*
 * Stream formatting for graph input kinds and operation options, plus storage of attention scales
 * as raw bits.
 */
#include "orvik/codegen/graph/operation.hpp"

#include <bit>
#include <ostream>

namespace orvik::codegen::graph {

// A value outside the named enumerators prints its number, for example GraphInputKind(7).
std::ostream& operator<<(std::ostream& os, GraphInputKind kind) {
  switch (kind) {
    case GraphInputKind::Host: return os << "Host";
    case GraphInputKind::Parameter: return os << "Parameter";
  }
  return os << "GraphInputKind(" << static_cast<int>(kind) << ')';
}

std::ostream& operator<<(std::ostream& os, const GemmOptions& options) {
  return os << "GemmOptions { transpose_left: " << (options.transpose_left ? "true" : "false")
            << ", transpose_right: " << (options.transpose_right ? "true" : "false") << " }";
}

// Prints Numpy for every BroadcastMode value.
std::ostream& operator<<(std::ostream& os, BroadcastMode) { return os << "Numpy"; }

std::ostream& operator<<(std::ostream& os, const AddOptions& options) {
  return os << "AddOptions { broadcasting: " << options.broadcasting << " }";
}

// Stores the float's exact bit pattern, so as_value gives back the same bits, NaN payloads
// included.
AttentionScale AttentionScale::value(float scale) {
  return ValueBits{std::bit_cast<std::uint32_t>(scale)};
}

// Returns nullopt when the scale holds any alternative other than an explicit value.
std::optional<float> AttentionScale::as_value() const {
  if (const auto* bits = get_if<ValueBits>()) return std::bit_cast<float>(bits->bits);
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const AttentionOptions& options) {
  return os << "AttentionOptions { scale: " << options.scale
            << ", causal: " << (options.causal ? "true" : "false") << " }";
}

// Prints only the number of body operations, not the operations themselves.
std::ostream& operator<<(std::ostream& os, const Repeat& repeat) {
  return os << "Repeat { count: " << repeat.count << ", carried_inputs: " << repeat.carried_inputs
            << ", invariant_inputs: " << repeat.invariant_inputs
            << ", iterated_inputs: " << to_text(repeat.iterated_inputs)
            << ", body operations: " << repeat.body.operations.size() << " }";
}

}  // namespace orvik::codegen::graph
