/*
 * Computes the result shape of each single-result graph operation from its operand shapes.
 * infer_shape picks the rule by operation kind. Element-wise add and the batch axes of GEMM and
 * attention all use broadcast, which aligns shapes at their trailing axes; GEMM and attention also
 * check their two matrix axes. Failures come back as InvalidShape with a readable message.
 */
#include "orvik/codegen/graph/shape_inference.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace orvik::codegen::graph {
namespace {

GraphError invalid(std::string message) { return GraphError::InvalidShape{std::move(message)}; }

// Returns all but the last `trailing` extents. The caller must already have checked that the rank
// is at least `trailing`; both callers check for rank two.
std::span<const std::uint32_t> leading(const TensorShape& shape, std::size_t trailing) {
  return std::span<const std::uint32_t>(shape.extents).first(shape.rank() - trailing);
}

// Example: left [4, 8, 16], right [16, 32], no transposes. Then m = 8, k = k_right = 16, n = 32,
// batch broadcast([4], []) = [4], and the result is [4, 8, 32]. A transpose swaps which of an
// operand's last two axes is read as the outer and which as the inner dimension.
std::expected<TensorShape, GraphError> infer_gemm(const GemmOptions& options,
                                                  const TensorShape& left,
                                                  const TensorShape& right) {
  const std::size_t r = left.rank();
  const std::size_t s = right.rank();
  if (r < 2 || s < 2) return std::unexpected(invalid("GEMM inputs must have rank at least two"));
  const std::uint32_t m = options.transpose_left ? left[r - 1] : left[r - 2];
  const std::uint32_t k = options.transpose_left ? left[r - 2] : left[r - 1];
  const std::uint32_t k_right = options.transpose_right ? right[s - 1] : right[s - 2];
  const std::uint32_t n = options.transpose_right ? right[s - 2] : right[s - 1];
  if (k != k_right) return std::unexpected(invalid("GEMM inner dimensions do not match"));
  auto batch = broadcast(leading(left, 2), leading(right, 2));
  if (!batch) return std::unexpected(std::move(batch).error());
  batch->push_back(m);
  batch->push_back(n);
  return TensorShape(std::move(*batch));
}

std::expected<TensorShape, GraphError> infer_attention(const AttentionOptions& options,
                                                       const TensorShape& query,
                                                       const TensorShape& key,
                                                       const TensorShape& value) {
  const std::size_t q = query.rank();
  const std::size_t k = key.rank();
  const std::size_t v = value.rank();
  if (q < 2 || k < 2 || v < 2)
    return std::unexpected(invalid("FlashAttention inputs must have rank at least two"));
  // Query and key must agree on their last (head) axis, and key and value must agree on their
  // second-to-last (sequence) axis.
  if (query[q - 1] != key[k - 1] || key[k - 2] != value[v - 2])
    return std::unexpected(invalid("FlashAttention head or sequence dimensions do not match"));
  // Checked only when an explicit value is stored. NaN fails isfinite, and zero fails the
  // positivity test.
  if (auto scale = options.scale.as_value(); scale && !(std::isfinite(*scale) && *scale > 0.0f))
    return std::unexpected(invalid("attention scale must be finite and positive"));
  // The key and value batch axes are broadcast together first, then against the query's batch
  // axes.
  auto key_value = broadcast(leading(key, 2), leading(value, 2));
  if (!key_value) return std::unexpected(std::move(key_value).error());
  auto batch = broadcast(leading(query, 2), *key_value);
  if (!batch) return std::unexpected(std::move(batch).error());
  // The result is the broadcast batch, then the query's second-to-last axis, then the value's last
  // axis. For example, query [2,10,64], key [2,20,64] and value [2,20,32] give [2,10,32].
  batch->push_back(query[q - 2]);
  batch->push_back(value[v - 1]);
  return TensorShape(std::move(*batch));
}

}  // namespace

// Aligns both extent lists at their ends and treats missing leading axes as 1; for example, [3, 1]
// and [4, 1, 5] give [4, 3, 5]. Two unequal extents fail unless one of them is 1, so an extent of
// 0 pairs only with 0 or 1. Two empty lists give an empty result.
std::expected<std::vector<std::uint32_t>, GraphError> broadcast(
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right) {
  const std::size_t a = left.size();
  const std::size_t b = right.size();
  const std::size_t n = std::max(a, b);
  std::vector<std::uint32_t> result(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i + a >= n ? left[i + a - n] : 1;
    const std::uint32_t y = i + b >= n ? right[i + b - n] : 1;
    if (x != y && x != 1 && y != 1) {
      return std::unexpected(invalid("dimensions " + std::to_string(x) + " and " +
                                     std::to_string(y) + " cannot be broadcast"));
    }
    result[i] = x == 1 ? y : x;
  }
  return result;
}

std::expected<TensorShape, GraphError> infer_shape(const OperationKind& kind,
                                                   std::span<const ValueId> operands,
                                                   const std::map<ValueId, TensorShape>& shapes) {
  // Fetches the shape of operand `position`; a missing one means the kind was
  // given the wrong number of operands.
  auto operand = [&](std::size_t position) -> const TensorShape* {
    // Out-of-range positions and operands without a shape both give nullptr. Extra operands are
    // not rejected.
    if (position >= operands.size()) return nullptr;
    auto it = shapes.find(operands[position]);
    return it == shapes.end() ? nullptr : &it->second;
  };
  const auto arity = [] { return std::unexpected(invalid("wrong input arity")); };

  if (kind.is<OperationKind::Gelu>()) {
    const TensorShape* x = operand(0);
    if (x == nullptr) return arity();
    return *x;
  }
  if (kind.is<OperationKind::Add>()) {
    const TensorShape* left = operand(0);
    const TensorShape* right = operand(1);
    if (left == nullptr || right == nullptr) return arity();
    auto extents = broadcast(left->extents, right->extents);
    if (!extents) return std::unexpected(std::move(extents).error());
    return TensorShape(std::move(*extents));
  }
  if (const auto* gemm = kind.get_if<OperationKind::Gemm>()) {
    const TensorShape* left = operand(0);
    const TensorShape* right = operand(1);
    if (left == nullptr || right == nullptr) return arity();
    return infer_gemm(gemm->options, *left, *right);
  }
  if (const auto* attention = kind.get_if<OperationKind::FlashAttention>()) {
    const TensorShape* query = operand(0);
    const TensorShape* key = operand(1);
    const TensorShape* value = operand(2);
    if (query == nullptr || key == nullptr || value == nullptr) return arity();
    return infer_attention(attention->options, *query, *key, *value);
  }
  // Any kind not handled above, such as Repeat, fails here. Repeat results take the shapes of the
  // carried values instead.
  return std::unexpected(invalid("repeat result shapes are defined by carried values"));
}

}  // namespace orvik::codegen::graph
