#pragma once
// Direct evaluation of a computation graph in double precision, with a
// per-element bound on how far a compiled program's result may lie from it,
// and the comparison of a program's output with that bound.
//
// The bound of every element is propagated operation by operation. Graph
// inputs are taken as given (the caller has rounded them to the precision
// they are stored in) and have bound 0. For a computed value stored in
// precision p, u = unit_roundoff(p) and t = smallest_subnormal(p); a value
// without a precision is stored exactly (u = t = 0).
// - GEMM C = A B over the inner extent K: the routine multiplies exactly,
//   sums in F32 in increasing K within each block of 64 and rounds the
//   running output to p after every block, so
//     e_C = sum_k (e_A |B| + |A| e_B + e_A e_B)
//         + (ceil(K / 64) u + K 2^-24) sum_k |A| |B| + ceil(K / 64) t,
//   |A| and |B| being the magnitudes of the reference values.
// - GELU y = gelu(x): e_y = 1.13 e_x + u |y| + t (GELU's slope stays within
//   [-0.129, 1.129]).
// - Add c = a + b (after broadcasting): e_c = e_a + e_b + u |c| + t.
// - Repeat: the body's rules in every iteration; a carried value enters the
//   next iteration with its value and bound, and the repeat's results are
//   the last iteration's yields, unchanged (a precision given for a repeat
//   result is not applied again).
// The rules keep the first-order terms of each rounding; compare() allows
// twice the bound, which covers the neglected products of small terms.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/codegen/graph/compute_graph.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"
#include "orvik/emulator/tensor.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::emulator {

// The precision each computed value is stored in; absent means exact.
using ValuePrecisions = std::map<codegen::graph::ValueId, codegen::mid::Precision>;

// Graph inputs by name.
using InputTensors = std::map<std::string, Tensor, std::less<>>;

// The most elements one value may have: the evaluation holds every value
// and its bound in memory.
inline constexpr std::uint64_t MAX_REFERENCE_ELEMENTS = std::uint64_t{1} << 26;

// A reference result and the absolute error bound of each of its elements.
struct ReferenceValue {
  Tensor value;
  std::vector<double> bound;
  friend bool operator==(const ReferenceValue&, const ReferenceValue&) = default;
};

struct ReferenceError {
  // No tensor was given for a graph input of this name.
  struct MissingInput {
    std::string name;
    ORVIK_FIELDS(MissingInput, name)
  };
  // The tensor given for an input has another shape than the input.
  struct InputShape {
    std::string name;
    codegen::graph::TensorShape expected;
    codegen::graph::TensorShape actual;
    ORVIK_FIELDS(InputShape, name, expected, actual)
  };
  // The tensor given for an input holds another number of values than its
  // shape has elements.
  struct InputLength {
    std::string name;
    std::uint64_t expected;
    std::uint64_t actual;
    ORVIK_FIELDS(InputLength, name, expected, actual)
  };
  // An operation the evaluation has no rule for (flash attention).
  struct UnsupportedOperation {
    codegen::graph::OperationId operation;
    std::string_view kind;
    ORVIK_FIELDS(UnsupportedOperation, operation, kind)
  };
  // A value has more than MAX_REFERENCE_ELEMENTS elements.
  struct TooLarge {
    codegen::graph::ValueId value;
    std::uint64_t elements;
    ORVIK_FIELDS(TooLarge, value, elements)
  };
  // compare(): the output has another number of elements than the
  // reference.
  struct OutputLength {
    std::uint64_t expected;
    std::uint64_t actual;
    ORVIK_FIELDS(OutputLength, expected, actual)
  };
  // compare(): the reference holds another number of bounds than values.
  struct BoundLength {
    std::uint64_t values;
    std::uint64_t bounds;
    ORVIK_FIELDS(BoundLength, values, bounds)
  };
  ORVIK_TAGGED(ReferenceError, MissingInput, InputShape, InputLength, UnsupportedOperation,
               TooLarge, OutputLength, BoundLength)
};

// Evaluates `graph` on `inputs` (looked up by each graph input's name; other
// entries are ignored) and returns one value per graph output, in the order
// of graph.outputs().
[[nodiscard]] std::expected<std::vector<ReferenceValue>, ReferenceError> evaluate(
    const codegen::graph::ComputeGraph& graph, const InputTensors& inputs,
    const ValuePrecisions& precisions);

// The first element of an output that lies too far from the reference.
struct Mismatch {
  std::size_t index;
  double actual;
  double reference;
  double bound;
  ORVIK_FIELDS(Mismatch, index, actual, reference, bound)
};

// The first element whose |actual - reference| exceeds 2 bound + 1e-300, or
// nothing when all agree. A NaN or infinity on either side only agrees with
// the same infinity; every NaN is a mismatch.
[[nodiscard]] std::expected<std::optional<Mismatch>, ReferenceError> compare(
    const ReferenceValue& reference, std::span<const double> actual);

}  // namespace orvik::emulator
