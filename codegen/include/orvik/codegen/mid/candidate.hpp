#pragma once
// Operator candidates: one concrete way to run a graph operation on the tiles,
// with the exact operand formats and memory constraints its kernels need, and
// the default candidate list of a tile count.
// OperatorCandidate::supports is defined with the other matching rules in
// plan_matching.cpp.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

#include "orvik/codegen/mid/operator.hpp"
#include "orvik/codegen/mid/requirement.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"

namespace orvik::codegen::mid {

struct OperatorCandidate {
  // `operator` is a keyword, hence the underscore.
  MidOperator operator_;
  OperatorDispatch dispatch;
  std::vector<OperandRequirement> inputs;
  OperandRequirement output;
  OutputAliasing output_aliasing;
  std::vector<MemoryRelation> memory_relations;

  // Default dispatch of the operator, Fresh output, no memory relations.
  OperatorCandidate(MidOperator op, std::vector<OperandRequirement> inputs,
                    OperandRequirement output);

  [[nodiscard]] OperatorCandidate with_output_aliasing(OutputAliasing aliasing) const;
  [[nodiscard]] OperatorCandidate with_memory_relation(MemoryRelation relation) const;

  // Whether this candidate can implement an operation whose inputs have these
  // shapes (their formats are not read) and whose result has `output_shape`.
  [[nodiscard]] bool supports(std::span<const TensorType> inputs,
                              const TensorShape& output_shape) const;

  friend bool operator==(const OperatorCandidate&, const OperatorCandidate&) = default;
};
std::ostream& operator<<(std::ostream& os, const OperatorCandidate& candidate);

// Pointwise for Gelu, Add (broadcasting onto the output) and flash attention
// (tile-local); a 64 x 64 blocked GEMM for Gemm.
[[nodiscard]] OperatorDispatch default_dispatch(const MidOperator& op);

// Every requirement at alignment 8 without access tail; Gelu may write over
// input 0, Add over input 0 or 1.
[[nodiscard]] OperatorCandidate pointwise_operator_candidate(const MidOperator& op,
                                                             std::span<const TensorFormat> inputs,
                                                             const TensorFormat& output);

// A GEMM whose output rows are split over `tile_count` tiles.
[[nodiscard]] OperatorCandidate amp_gemm_operator_candidate(const Precision& precision,
                                                            std::uint32_t inner,
                                                            std::uint32_t left_tail,
                                                            std::uint16_t tile_count);

// A GEMM over a grid of row_partitions x column_partitions tiles. The
// InterleavedK64 form is meant for F16 with inner 64 (its right layout is
// fixed at 64-deep panels).
[[nodiscard]] OperatorCandidate amp_grid_gemm_operator_candidate(
    const Precision& precision, std::uint32_t inner, std::uint32_t left_tail,
    std::uint16_t tile_count, std::uint16_t row_partitions, std::uint16_t column_partitions,
    AmpWeightLayout weight_layout);

// GELU from a grid GEMM's output to the left operand of the next GEMM on the
// same grid.
[[nodiscard]] OperatorCandidate amp_grid_gelu_operator_candidate(std::uint16_t tile_count,
                                                                 std::uint16_t row_partitions,
                                                                 std::uint16_t column_partitions);

// [capacity], then the largest power of two below it if that differs; [0] for
// capacity 0.
[[nodiscard]] std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t capacity);

// Every default candidate on exactly `tile_count` tiles, without duplicates.
[[nodiscard]] std::vector<OperatorCandidate> operator_candidates_for_tile_count(
    std::uint16_t tile_count);

// The candidates of every active tile count, largest count first, without
// duplicates.
[[nodiscard]] std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count);

}  // namespace orvik::codegen::mid
