/*
 * Evaluates a compute graph in double precision and keeps, beside every element, a bound on how
 * far a run at the graph's storage precisions may stray from that value. evaluate seeds the graph
 * inputs with zero bounds. Evaluator then walks the operations in order: GEMM, GELU and addition
 * go to free functions that each return a value with its grown bound, and Repeat goes to a loop
 * over a body graph with its own value map. Each operation's rounding terms come from the
 * precision of its first result. compare checks one produced output against one reference value,
 * element by element.
 */
#include "orvik/emulator/reference.hpp"

#include <cmath>
#include <variant>

#include "orvik/emulator/numeric.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::emulator {
namespace {

using codegen::graph::ComputeGraph;
using codegen::graph::Operation;
using codegen::graph::OperationKind;
using codegen::graph::TensorShape;
using codegen::graph::ValueId;

// Elements per inner block of the GEMM routine, which rounds its running
// output after each.
constexpr std::uint32_t GEMM_INNER_BLOCK = 64;
// Unit roundoff of the F32 sums inside a GEMM block.
constexpr double F32_SUM_ROUNDOFF = 0x1p-24;
// Bounds GELU's slope, which lies in [-0.129, 1.129].
constexpr double GELU_SLOPE_BOUND = 1.13;

// Every value known at one point of the evaluation.
using Values = std::map<ValueId, ReferenceValue>;

// The rounding terms of a value's storage precision.
struct Rounding {
  double unit = 0.0;       // relative, per rounding
  double subnormal = 0.0;  // absolute, per rounding
};

// A value missing from `precisions` gets zero terms, so its operation adds no rounding error to
// the bound.
Rounding rounding_of(const ValuePrecisions& precisions, ValueId value) {
  const auto found = precisions.find(value);
  if (found == precisions.end()) return {};
  return {unit_roundoff(found->second), smallest_subnormal(found->second)};
}

// For every element of a tensor of `result` extents, the position of the
// element of an operand of `operand` extents that broadcasts onto it (both
// aligned at their last axis, extent 1 repeated).
std::vector<std::size_t> broadcast_positions(std::span<const std::uint32_t> result,
                                             std::span<const std::uint32_t> operand) {
  // The operand may have fewer axes than the result, never more; its missing leading axes
  // broadcast.
  ORVIK_ASSERT(operand.size() <= result.size());
  const std::size_t offset = result.size() - operand.size();
  // The operand's stride along each result axis; 0 where it broadcasts.
  std::vector<std::size_t> strides(result.size(), 0);
  std::size_t stride = 1;
  // Strides are built from the last axis backward, so an operand of extents {2, 3} gets strides 3
  // and 1. An extent-1 axis multiplies `stride` by 1 and leaves its own stride 0.
  for (std::size_t axis = operand.size(); axis-- > 0;) {
    if (operand[axis] != 1) strides[axis + offset] = stride;
    stride *= operand[axis];
  }
  // For result {2, 3} and operand {3} the strides are {0, 1}, giving positions 0 1 2 0 1 2; for
  // operand {2, 1} they are {1, 0}, giving 0 0 0 1 1 1. A zero extent makes count 0 and the result
  // empty, and a rank-0 result gives the single position 0.
  std::size_t count = 1;
  for (std::uint32_t extent : result) count *= extent;
  std::vector<std::size_t> positions;
  positions.reserve(count);
  std::vector<std::uint32_t> index(result.size(), 0);
  std::size_t position = 0;
  for (std::size_t n = 0; n < count; ++n) {
    positions.push_back(position);
    // Advance the result index like an odometer, last axis fastest.
    for (std::size_t axis = result.size(); axis-- > 0;) {
      position += strides[axis];
      if (++index[axis] < result[axis]) break;
      // Undo the axis's whole sweep before carrying into the next axis: with stride 1 and extent
      // 3, three steps added 3, so position returns to where the sweep began.
      position -= strides[axis] * result[axis];
      index[axis] = 0;
    }
  }
  return positions;
}

// The extents of `shape` without its last `dropped` axes, i.e. the batch axes of a matrix operand;
// the rank must be at least `dropped`.
std::span<const std::uint32_t> leading(const TensorShape& shape, std::size_t dropped) {
  return std::span(shape.extents).first(shape.rank() - dropped);
}

// Multiplies batched matrices: the last two axes of each operand form the matrix, and the rest
// broadcast onto the result's batch axes. A left operand is m×k, or k×m when transposed; a right
// one is k×n, or n×k when transposed. Each output sums its k products in double in increasing k.
// Its bound adds the products' propagated input errors, the rounding terms relative to the sum of
// |products|, and one subnormal per inner block.
ReferenceValue gemm(const ReferenceValue& left, const ReferenceValue& right,
                    const codegen::graph::GemmOptions& options, const TensorShape& shape,
                    Rounding rounding) {
  // Without elements the batch may still be huge: nothing to walk.
  if (shape.elements() == 0) return ReferenceValue{Tensor{shape, {}}, {}};
  const TensorShape& ls = left.value.shape;
  const TensorShape& rs = right.value.shape;
  const std::size_t lr = ls.rank();
  const std::size_t rr = rs.rank();
  const std::size_t m = options.transpose_left ? ls[lr - 1] : ls[lr - 2];
  const std::size_t k_extent = options.transpose_left ? ls[lr - 2] : ls[lr - 1];
  const std::size_t n = options.transpose_right ? rs[rr - 2] : rs[rr - 1];
  const auto batch = leading(shape, 2);
  const auto left_batches = broadcast_positions(batch, leading(ls, 2));
  const auto right_batches = broadcast_positions(batch, leading(rs, 2));
  // Inner blocks round up: k = 130 gives (130 + 63) / 64 = 3 blocks, so relative = 3 × unit + 130
  // × 2^-24 and absolute = 3 × subnormal. With k = 0 there are no blocks and every bound is zero.
  const auto blocks = static_cast<double>((k_extent + GEMM_INNER_BLOCK - 1) / GEMM_INNER_BLOCK);
  const double relative = blocks * rounding.unit + static_cast<double>(k_extent) * F32_SUM_ROUNDOFF;
  const double absolute = blocks * rounding.subnormal;

  ReferenceValue out{Tensor{shape, {}}, {}};
  out.value.values.reserve(static_cast<std::size_t>(shape.elements()));
  out.bound.reserve(static_cast<std::size_t>(shape.elements()));
  // Each batch's operands copied row by row along k, so the inner loop
  // walks memory in order; the sums keep their increasing-k order.
  std::vector<double> a(m * k_extent), ea(m * k_extent), c(n * k_extent), ec(n * k_extent);
  // left_batches and right_batches hold one entry per result batch, each the index of that
  // operand's matrix; a matrix spans m × k or k × n elements. The four buffers are overwritten for
  // every batch.
  for (std::size_t b = 0; b < left_batches.size(); ++b) {
    const std::size_t lo = left_batches[b] * m * k_extent;
    const std::size_t ro = right_batches[b] * k_extent * n;
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t k = 0; k < k_extent; ++k) {
        // A transposed left operand stores k rows of m, so element (i, k) sits at k × m + i.
        const std::size_t lp = lo + (options.transpose_left ? k * m + i : i * k_extent + k);
        a[i * k_extent + k] = left.value.values[lp];
        ea[i * k_extent + k] = left.bound[lp];
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < k_extent; ++k) {
        // An untransposed right operand stores k rows of n, and a transposed one n rows of k.
        const std::size_t rp = ro + (options.transpose_right ? j * k_extent + k : k * n + j);
        c[j * k_extent + k] = right.value.values[rp];
        ec[j * k_extent + k] = right.bound[rp];
      }
    }
    for (std::size_t i = 0; i < m; ++i) {
      const double* ai = &a[i * k_extent];
      const double* eai = &ea[i * k_extent];
      for (std::size_t j = 0; j < n; ++j) {
        const double* cj = &c[j * k_extent];
        const double* ecj = &ec[j * k_extent];
        double sum = 0.0;
        double magnitude = 0.0;
        double propagated = 0.0;
        for (std::size_t k = 0; k < k_extent; ++k) {
          sum += ai[k] * cj[k];
          magnitude += std::fabs(ai[k] * cj[k]);
          // With input errors ea and ec, |(a + ea)(c + ec) − ac| ≤ ea|c| + |a|ec + ea·ec, summed
          // over k.
          propagated += eai[k] * std::fabs(cj[k]) + std::fabs(ai[k]) * ecj[k] + eai[k] * ecj[k];
        }
        out.value.values.push_back(sum);
        // The rounding terms scale with the sum of |products|, not with |sum|, so cancellation in
        // the sum does not shrink the bound.
        out.bound.push_back(propagated + relative * magnitude + absolute);
      }
    }
  }
  return out;
}

// Applies exact GELU per element. By the mean value theorem the input error grows at most by the
// slope bound, and the stored result adds one rounding of |y| and one subnormal.
ReferenceValue gelu(const ReferenceValue& operand, Rounding rounding) {
  ReferenceValue out{Tensor{operand.value.shape, {}}, {}};
  out.value.values.reserve(operand.value.values.size());
  out.bound.reserve(operand.value.values.size());
  for (std::size_t i = 0; i < operand.value.values.size(); ++i) {
    const double y = gelu_exact(operand.value.values[i]);
    out.value.values.push_back(y);
    out.bound.push_back(GELU_SLOPE_BOUND * operand.bound[i] + rounding.unit * std::fabs(y) +
                        rounding.subnormal);
  }
  return out;
}

// Adds two operands broadcast onto `shape`: the errors of both inputs add, plus one rounding of
// the sum. Bounds 0.001 and 0.002 with c = 4 give 0.003 + 4 × unit + subnormal.
ReferenceValue add(const ReferenceValue& left, const ReferenceValue& right,
                   const TensorShape& shape, Rounding rounding) {
  const auto lp = broadcast_positions(shape.extents, left.value.shape.extents);
  const auto rp = broadcast_positions(shape.extents, right.value.shape.extents);
  ReferenceValue out{Tensor{shape, {}}, {}};
  out.value.values.reserve(lp.size());
  out.bound.reserve(lp.size());
  for (std::size_t i = 0; i < lp.size(); ++i) {
    const double c = left.value.values[lp[i]] + right.value.values[rp[i]];
    out.value.values.push_back(c);
    out.bound.push_back(left.bound[lp[i]] + right.bound[rp[i]] + rounding.unit * std::fabs(c) +
                        rounding.subnormal);
  }
  return out;
}

// Runs operation lists against a value map. It holds the graph for its sequences and the
// precisions for rounding, and changes neither between calls.
class Evaluator {
 public:
  Evaluator(const ComputeGraph& graph, const ValuePrecisions& precisions)
      : graph_(graph), precisions_(precisions) {}

  // Runs `operations` over `values`, which must hold their operands, and
  // adds their results. `shapes` has the shape of every result.
  [[nodiscard]] std::expected<void, ReferenceError> run(
      const std::vector<Operation>& operations, const std::map<ValueId, TensorShape>& shapes,
      Values& values, const Values& top) const {
    // Operations run in list order, so each one's inputs must already be in `values`, either as
    // inputs or from an earlier operation; a missing one trips the assertion in run_one.
    for (const Operation& operation : operations) {
      ORVIK_CHECK(run_one(operation, shapes, values, top));
    }
    return {};
  }

 private:
  [[nodiscard]] std::expected<void, ReferenceError> run_one(
      const Operation& operation, const std::map<ValueId, TensorShape>& shapes, Values& values,
      const Values& top) const {
    // Every result's size is checked before any is computed, so an oversized result is reported
    // without allocating it.
    for (ValueId result : operation.results) {
      const auto shape = shapes.find(result);
      ORVIK_ASSERT(shape != shapes.end());
      if (shape->second.elements() > MAX_REFERENCE_ELEMENTS)
        return std::unexpected(ReferenceError::TooLarge{result, shape->second.elements()});
    }
    const auto operand = [&](std::size_t i) -> const ReferenceValue& {
      const auto found = values.find(operation.inputs.at(i));
      ORVIK_ASSERT(found != values.end());
      return found->second;
    };
    // Shape and rounding come from the first result, the only one GEMM, GELU and addition produce.
    const auto result_shape = [&] { return shapes.at(operation.results.at(0)); };
    const auto rounding = [&] { return rounding_of(precisions_, operation.results.at(0)); };
    const auto& kind = operation.kind;
    if (const auto* g = kind.get_if<OperationKind::Gemm>()) {
      // insert_or_assign lets a value be replaced, which a repeat body relies on when it runs
      // again into the same map.
      values.insert_or_assign(operation.results.at(0),
                              gemm(operand(0), operand(1), g->options, result_shape(), rounding()));
    } else if (kind.is<OperationKind::Gelu>()) {
      values.insert_or_assign(operation.results.at(0), gelu(operand(0), rounding()));
    } else if (kind.is<OperationKind::Add>()) {
      values.insert_or_assign(operation.results.at(0),
                              add(operand(0), operand(1), result_shape(), rounding()));
    } else if (const auto* r = kind.get_if<OperationKind::Repeat>()) {
      // A repeat writes its own results, one per carried input.
      ORVIK_CHECK(repeat(operation, r->repeat, values, top));
    } else {
      return std::unexpected(ReferenceError::UnsupportedOperation{operation.id, "FlashAttention"});
    }
    return {};
  }

  // Runs the body `count` times: carried values come from outside, then
  // from the previous iteration's yields; invariants stay; iteration i reads
  // entry i of every iterated sequence. The results are the last yields.
  [[nodiscard]] std::expected<void, ReferenceError> repeat(const Operation& operation,
                                                           const codegen::graph::Repeat& repeat,
                                                           Values& values,
                                                           const Values& top) const {
    const auto& body = repeat.body;
    const std::size_t carried = repeat.carried_inputs;
    const std::size_t fixed = carried + repeat.invariant_inputs;
    // Body arguments are laid out carried first, then invariant, then one per iterated sequence;
    // the operation's own inputs supply only the first two groups.
    ORVIK_ASSERT(body.arguments.size() == fixed + repeat.iterated_inputs.size());
    ORVIK_ASSERT(operation.inputs.size() == fixed);
    // The body runs in its own map, starting from copies of the outer carried and invariant
    // values.
    Values inner;
    for (std::size_t a = 0; a < fixed; ++a) {
      inner.insert_or_assign(body.arguments[a], values.at(operation.inputs[a]));
    }
    for (std::uint32_t iteration = 0; iteration < repeat.count; ++iteration) {
      for (std::size_t s = 0; s < repeat.iterated_inputs.size(); ++s) {
        // Sequence entries are read from `top`, the top-level values, even inside a nested repeat.
        // Each sequence needs at least `count` entries, or at() throws std::out_of_range.
        const auto& sequence = graph_.sequences().at(repeat.iterated_inputs[s].index());
        inner.insert_or_assign(body.arguments[fixed + s], top.at(sequence.values.at(iteration)));
      }
      ORVIK_CHECK(run(body.operations, body.value_shapes, inner, top));
      // Yields may name arguments, so read them all before replacing any.
      std::vector<ReferenceValue> yields;
      yields.reserve(carried);
      for (ValueId yield : body.yields) yields.push_back(inner.at(yield));
      // Only the first `carried` yields feed the next iteration. Other values the body computed
      // stay in `inner` and are overwritten on its next run.
      for (std::size_t c = 0; c < carried; ++c) {
        inner.insert_or_assign(body.arguments[c], std::move(yields[c]));
      }
    }
    // With a count of 0 the results are the carried inputs unchanged.
    for (std::size_t c = 0; c < carried; ++c) {
      values.insert_or_assign(operation.results.at(c), inner.at(body.arguments[c]));
    }
    return {};
  }

  const ComputeGraph& graph_;
  const ValuePrecisions& precisions_;
};

}  // namespace

// Checks each graph input in the graph's order for presence, shape, size limit and length, and
// returns the first failure. Shape is checked before length, so a tensor wrong in both is reported
// as a shape error.
std::expected<std::vector<ReferenceValue>, ReferenceError> evaluate(
    const ComputeGraph& graph, const InputTensors& inputs, const ValuePrecisions& precisions) {
  Values values;
  for (const auto& input : graph.inputs()) {
    const auto found = inputs.find(input.name);
    if (found == inputs.end()) return std::unexpected(ReferenceError::MissingInput{input.name});
    const Tensor& tensor = found->second;
    if (tensor.shape != input.shape)
      return std::unexpected(ReferenceError::InputShape{input.name, input.shape, tensor.shape});
    if (input.shape.elements() > MAX_REFERENCE_ELEMENTS)
      return std::unexpected(ReferenceError::TooLarge{input.value, input.shape.elements()});
    if (tensor.values.size() != input.shape.elements()) {
      return std::unexpected(
          ReferenceError::InputLength{input.name, input.shape.elements(), tensor.values.size()});
    }
    values.insert_or_assign(input.value,
                            ReferenceValue{tensor, std::vector<double>(tensor.values.size(), 0.0)});
  }
  const Evaluator evaluator(graph, precisions);
  // The top-level values double as the source of iterated sequences; the
  // evaluation only adds to them, so a snapshot is not needed.
  ORVIK_CHECK(evaluator.run(graph.operations(), graph.value_shapes(), values, values));
  std::vector<ReferenceValue> outputs;
  outputs.reserve(graph.outputs().size());
  // Outputs come back in the graph's output order, each with its value and bound.
  for (ValueId output : graph.outputs()) outputs.push_back(values.at(output));
  return outputs;
}

// Returns the first element where `actual` leaves the reference's tolerance, or nothing when all
// agree. A wrong length of the output or of the bound is an error rather than a mismatch.
std::expected<std::optional<Mismatch>, ReferenceError> compare(const ReferenceValue& reference,
                                                               std::span<const double> actual) {
  const auto& expected = reference.value.values;
  if (actual.size() != expected.size())
    return std::unexpected(ReferenceError::OutputLength{expected.size(), actual.size()});
  if (reference.bound.size() != expected.size())
    return std::unexpected(ReferenceError::BoundLength{expected.size(), reference.bound.size()});
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double a = actual[i];
    const double r = expected[i];
    const double bound = reference.bound[i];
    // Finite pairs agree within twice the bound plus 1e-300: r = 1.0 with bound 0.01 accepts a =
    // 1.015, a difference of 0.015 ≤ 0.02. Otherwise only equal infinities agree, so any NaN, or a
    // finite value against an infinite one, is a mismatch.
    const bool agree = std::isfinite(a) && std::isfinite(r)
                           ? std::fabs(a - r) <= 2.0 * bound + 1e-300
                           : std::isinf(a) && a == r;
    if (!agree) return Mismatch{i, a, r, bound};
  }
  return std::nullopt;
}

}  // namespace orvik::emulator
