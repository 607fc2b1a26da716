/*
 * Builds the operator candidates a pipeline configuration offers. Each candidate pairs a mid
 * operator with the dispatch default_dispatch picks for its kind, a format and alignment
 * requirement for every input and for the output, an output aliasing rule and a list of memory
 * relations. Candidates are values: the with_ methods return changed copies and leave the receiver
 * as it was. default_operator_candidates expands a tile count into one or two active counts and
 * gathers grid GEMM, plain GEMM, Gelu and sharded pointwise variants for each, keeping only the
 * first of any equal candidates.
 */
#include "orvik/codegen/mid/candidate.hpp"

#include <algorithm>
#include <ostream>

namespace orvik::codegen::mid {
namespace {

// Alignments asked of every GEMM operand and of every pointwise operand; GEMM_BLOCK serves both as
// the blocked dispatch's block sizes and as the inner extent of the GEMM and Gelu candidate
// layouts.
constexpr std::uint32_t GEMM_ALIGNMENT = 32;
constexpr std::uint32_t POINTWISE_ALIGNMENT = 8;
constexpr std::uint32_t GEMM_BLOCK = 64;

// Both kernels of a blocked GEMM copy the operator's multiply and accumulate precisions and differ
// only in mode; check_gemm in plan.cpp rejects a dispatch whose kernels do not match the operator
// in exactly these three respects.
TileKernelSpec gemm_kernel(const MidOperator::Gemm& gemm, GemmKernelMode mode) {
  return TileKernelSpec::Gemm{gemm.multiply, gemm.accumulate, mode, GemmWeightLoad::Standard};
}

// Builds a GEMM candidate with default GemmOptions that accumulates in F32, with all three
// operands in `precision` at GEMM_ALIGNMENT; only the left operand carries the access tail.
OperatorCandidate gemm_candidate(const Precision& precision, std::uint32_t left_tail, Layout left,
                                 Layout right, Layout output) {
  const MidOperator op = MidOperator::Gemm{GemmOptions{}, precision, AccumulationPrecision::F32};
  std::vector<OperandRequirement> inputs{
      OperandRequirement(TensorFormat{precision, std::move(left)}, GEMM_ALIGNMENT)
          .with_access_tail(left_tail),
      OperandRequirement(TensorFormat{precision, std::move(right)}, GEMM_ALIGNMENT)};
  OperandRequirement out(TensorFormat{precision, std::move(output)}, GEMM_ALIGNMENT);
  // The result never overlaps the left operand.
  return OperatorCandidate(op, std::move(inputs), std::move(out))
      .with_memory_relation(
          MemoryRelation::DistinctElements{{MemoryOperand::Output{}, MemoryOperand::Input{0}}});
}

// Appends `candidate` unless an equal one is already listed.
void append_unique(std::vector<OperatorCandidate>& list, OperatorCandidate candidate) {
  // The search compares with operator== against the whole list, so building a list of k candidates
  // takes on the order of k squared comparisons.
  if (std::find(list.begin(), list.end(), candidate) == list.end())
    list.push_back(std::move(candidate));
}

}  // namespace

// Starts with the kind's default dispatch, Fresh output aliasing and no memory relations; dispatch
// is computed from the member operator_, so operator_ must be declared before dispatch in the
// class for it to be initialised first.
OperatorCandidate::OperatorCandidate(MidOperator op, std::vector<OperandRequirement> inputs,
                                     OperandRequirement output)
    : operator_(std::move(op)),
      dispatch(default_dispatch(operator_)),
      inputs(std::move(inputs)),
      output(std::move(output)),
      output_aliasing(OutputAliasing::Fresh{}) {}

OperatorCandidate OperatorCandidate::with_output_aliasing(OutputAliasing aliasing) const {
  OperatorCandidate copy = *this;
  copy.output_aliasing = std::move(aliasing);
  return copy;
}

// Appends after any relations already present, so chained calls accumulate rather than replace.
OperatorCandidate OperatorCandidate::with_memory_relation(MemoryRelation relation) const {
  OperatorCandidate copy = *this;
  copy.memory_relations.push_back(std::move(relation));
  return copy;
}

std::ostream& operator<<(std::ostream& os, const OperatorCandidate& candidate) {
  os << "OperatorCandidate { operator: " << candidate.operator_
     << ", dispatch: " << candidate.dispatch << ", inputs: ";
  print_field(os, candidate.inputs);
  os << ", output: " << candidate.output << ", output_aliasing: " << candidate.output_aliasing
     << ", memory_relations: ";
  print_field(os, candidate.memory_relations);
  return os << " }";
}

// Gelu and Add run as pointwise kernels whose inputs are broadcast to the output; FlashAttention
// runs as a pointwise kernel with tile-local inputs, carrying the operator's own options and
// accumulation precision.
OperatorDispatch default_dispatch(const MidOperator& op) {
  if (op.is<MidOperator::Gelu>())
    return OperatorDispatch::Pointwise{TileKernelSpec::Gelu{},
                                       PointwiseInputMapping::BroadcastToOutput};
  if (op.is<MidOperator::Add>())
    return OperatorDispatch::Pointwise{TileKernelSpec::Add{},
                                       PointwiseInputMapping::BroadcastToOutput};
  if (const auto* attention = op.get_if<MidOperator::FlashAttention>())
    return OperatorDispatch::Pointwise{
        TileKernelSpec::FlashAttention{attention->options, attention->accumulate},
        PointwiseInputMapping::TileLocal};
  // Any other operator is taken as Gemm, and std::get throws std::bad_variant_access if the
  // variant holds something else; both block sizes of the blocked dispatch are GEMM_BLOCK.
  const auto& gemm = std::get<MidOperator::Gemm>(op.variant);
  return OperatorDispatch::BlockedGemm{gemm_kernel(gemm, GemmKernelMode::Initialize),
                                       gemm_kernel(gemm, GemmKernelMode::Accumulate), GEMM_BLOCK,
                                       GEMM_BLOCK};
}

// Every input gets the same POINTWISE_ALIGNMENT and the formats are used as given, so the caller
// decides layouts and precisions.
OperatorCandidate pointwise_operator_candidate(const MidOperator& op,
                                               std::span<const TensorFormat> inputs,
                                               const TensorFormat& output) {
  std::vector<OperandRequirement> requirements;
  requirements.reserve(inputs.size());
  for (const TensorFormat& format : inputs) requirements.emplace_back(format, POINTWISE_ALIGNMENT);
  OperatorCandidate candidate(op, std::move(requirements),
                              OperandRequirement(output, POINTWISE_ALIGNMENT));
  // Gelu may write its result over its single input and Add over either input; any other operator,
  // such as FlashAttention, keeps the Fresh aliasing set by the constructor.
  if (op.is<MidOperator::Gelu>())
    return candidate.with_output_aliasing(OutputAliasing::MayAliasInputs{{0}});
  if (op.is<MidOperator::Add>())
    return candidate.with_output_aliasing(OutputAliasing::MayAliasInputs{{0, 1}});
  return candidate;
}

OperatorCandidate amp_gemm_operator_candidate(const Precision& precision, std::uint32_t inner,
                                              std::uint32_t left_tail, std::uint16_t tile_count) {
  return gemm_candidate(precision, left_tail, Layout::amp_left(inner, tile_count),
                        Layout::amp_right(inner, tile_count), Layout::amp_output(tile_count));
}

// The weight layout chooses only the right operand's layout; left and output always use the grid
// layouts for the same n, r and c.
OperatorCandidate amp_grid_gemm_operator_candidate(const Precision& precision, std::uint32_t inner,
                                                   std::uint32_t left_tail,
                                                   std::uint16_t tile_count,
                                                   std::uint16_t row_partitions,
                                                   std::uint16_t column_partitions,
                                                   AmpWeightLayout weight_layout) {
  const std::uint16_t n = tile_count;
  const std::uint16_t r = row_partitions;
  const std::uint16_t c = column_partitions;
  // Resident, and any value outside the enumerators, falls through to the resident grid layout;
  // the interleaved layout is the only one built without `inner`.
  Layout right = [&] {
    switch (weight_layout) {
      case AmpWeightLayout::Streamed: return Layout::amp_right_streamed(inner, n, r, c);
      case AmpWeightLayout::InterleavedK64: return Layout::amp_right_k64_interleaved_grid(n, r, c);
      case AmpWeightLayout::Resident: break;
    }
    return Layout::amp_right_grid(inner, n, r, c);
  }();
  return gemm_candidate(precision, left_tail, Layout::amp_left_grid(inner, n, r, c),
                        std::move(right), Layout::amp_output_grid(n, r, c));
}

// Reads the replicated grid output layout and writes the grid left layout with inner extent
// GEMM_BLOCK, at F16 only; built directly rather than through pointwise_operator_candidate, it
// keeps Fresh aliasing.
OperatorCandidate amp_grid_gelu_operator_candidate(std::uint16_t tile_count,
                                                   std::uint16_t row_partitions,
                                                   std::uint16_t column_partitions) {
  const Precision f16 = Precision::F16{};
  return OperatorCandidate(
      MidOperator::Gelu{},
      {OperandRequirement(TensorFormat{f16, Layout::amp_output_replicated_grid(
                                                tile_count, row_partitions, column_partitions)},
                          POINTWISE_ALIGNMENT)},
      OperandRequirement(
          TensorFormat{f16, Layout::amp_left_grid(GEMM_BLOCK, tile_count, row_partitions,
                                                  column_partitions)},
          POINTWISE_ALIGNMENT));
}

// Returns the capacity and, when the capacity is not a power of two, the largest power of two
// below it. The loop doubles while power is at most half the capacity: for 12 it goes 1, 2, 4, 8
// and stops because 8 exceeds 6, giving {12, 8}; for 16 it reaches 16, equal to the capacity,
// giving {16}. Testing against half the capacity keeps power within 16 bits even for 65535, and a
// zero capacity yields {0}.
std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t capacity) {
  if (capacity == 0) return {0};
  std::uint16_t power = 1;
  while (power <= capacity / 2) power = static_cast<std::uint16_t>(power * 2);
  if (power == capacity) return {capacity};
  return {capacity, power};
}

// Within each partition pair the order is F16 resident, F16 interleaved, F32 resident, F16
// streamed, F32 streamed, then the grid Gelu; the plain GEMMs, plain Gelu and sharded pointwise
// candidates follow all the grid ones.
std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count) {
  const std::uint16_t n = tile_count;
  const Precision f16 = Precision::F16{};
  const Precision f32 = Precision::F32{};
  std::vector<OperatorCandidate> list;

  // Visits every divisor c of n from n down to 1 and pairs it with r = n / c, so r * c equals n;
  // for n = 6 the (r, c) pairs are (1, 6), (2, 3), (3, 2), (6, 1). The loop ends after c = 1
  // because the decrement reaches 0, and n = 0 skips it entirely.
  for (std::uint16_t c = n; c >= 1; --c) {
    if (n % c != 0) continue;
    const auto r = static_cast<std::uint16_t>(n / c);
    // F16 candidates ask a left access tail of 16 and F32 candidates 32, each with inner extent
    // GEMM_BLOCK.
    append_unique(list, amp_grid_gemm_operator_candidate(f16, GEMM_BLOCK, 16, n, r, c,
                                                         AmpWeightLayout::Resident));
    append_unique(list, amp_grid_gemm_operator_candidate(f16, GEMM_BLOCK, 16, n, r, c,
                                                         AmpWeightLayout::InterleavedK64));
    append_unique(list, amp_grid_gemm_operator_candidate(f32, GEMM_BLOCK, 32, n, r, c,
                                                         AmpWeightLayout::Resident));
    append_unique(list, amp_grid_gemm_operator_candidate(f16, GEMM_BLOCK, 16, n, r, c,
                                                         AmpWeightLayout::Streamed));
    append_unique(list, amp_grid_gemm_operator_candidate(f32, GEMM_BLOCK, 32, n, r, c,
                                                         AmpWeightLayout::Streamed));
    append_unique(list, amp_grid_gelu_operator_candidate(n, r, c));
  }
  append_unique(list, amp_gemm_operator_candidate(f16, GEMM_BLOCK, 16, n));
  append_unique(list, amp_gemm_operator_candidate(f32, GEMM_BLOCK, 32, n));
  // Reads the plain GEMM output layout and writes the layout the plain GEMM candidates require of
  // their left operand; built directly, so its output stays Fresh.
  append_unique(
      list, OperatorCandidate(
                MidOperator::Gelu{},
                {OperandRequirement(TensorFormat{f16, Layout::amp_output(n)}, POINTWISE_ALIGNMENT)},
                OperandRequirement(TensorFormat{f16, Layout::amp_left(GEMM_BLOCK, n)},
                                   POINTWISE_ALIGNMENT)));

  // Pointwise Gelu and Add use the row-sharded layout and FlashAttention the head-sharded one,
  // each in F16 and F32 with every operand in one format.
  const Layout rows = Layout::row_sharded(n);
  const Layout heads = Layout::head_sharded(n);
  for (const Precision& precision : {f16, f32}) {
    const TensorFormat format{precision, rows};
    const TensorFormat formats[] = {format};
    append_unique(list, pointwise_operator_candidate(MidOperator::Gelu{}, formats, format));
  }
  for (const Precision& precision : {f16, f32}) {
    const TensorFormat format{precision, rows};
    const TensorFormat formats[] = {format, format};
    append_unique(list,
                  pointwise_operator_candidate(MidOperator::Add{AddOptions{}}, formats, format));
  }
  const MidOperator attention =
      MidOperator::FlashAttention{AttentionOptions{}, AccumulationPrecision::F32};
  for (const Precision& precision : {f16, f32}) {
    const TensorFormat format{precision, heads};
    const TensorFormat formats[] = {format, format, format};
    append_unique(list, pointwise_operator_candidate(attention, formats, format));
  }
  return list;
}

// Candidates for the full capacity come first, then those for the smaller power of two; a
// candidate equal to one already listed is skipped.
std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count) {
  std::vector<OperatorCandidate> list;
  for (std::uint16_t count : candidate_active_tile_counts(tile_count)) {
    for (OperatorCandidate& candidate : operator_candidates_for_tile_count(count))
      append_unique(list, std::move(candidate));
  }
  return list;
}

}  // namespace orvik::codegen::mid
