#pragma once
// Planned operators, the kernels a tile runs for them, and how an operator's
// work is dispatched to those kernels.

#include <cstdint>
#include <iosfwd>

#include "orvik/codegen/graph/operation.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::mid {

using graph::AddOptions;
using graph::AttentionOptions;
using graph::GemmOptions;

// Precision of the sums inside a kernel.
enum class AccumulationPrecision : std::uint8_t { F16 = 0, F32 = 1 };
std::ostream& operator<<(std::ostream& os, AccumulationPrecision precision);

// Initialize: the first inner block of a blocked GEMM, overwriting the output.
// Accumulate: every further block, adding to it.
enum class GemmKernelMode : std::uint8_t { Initialize = 0, Accumulate = 1 };
std::ostream& operator<<(std::ostream& os, GemmKernelMode mode);

// How a GEMM kernel reads its right operand. Candidates always say Standard;
// tile lowering switches to Interleaved when the weights live there.
enum class GemmWeightLoad : std::uint8_t { Standard = 0, Interleaved = 1 };
std::ostream& operator<<(std::ostream& os, GemmWeightLoad load);

// BroadcastToOutput: each tile fetches the input elements that broadcast onto
// its output shard. TileLocal: each tile reads only its own input shards.
enum class PointwiseInputMapping : std::uint8_t { BroadcastToOutput = 0, TileLocal = 1 };
std::ostream& operator<<(std::ostream& os, PointwiseInputMapping mapping);

// Local: each tile converts its own shard. Intersections: the intersections of
// old and new shards move between tiles.
enum class ConversionDispatch : std::uint8_t { Local = 0, Intersections = 1 };
std::ostream& operator<<(std::ostream& os, ConversionDispatch dispatch);

// Skip: tiles with an empty output shard do no work. Reject: a plan whose
// output layout has an empty shard is invalid.
enum class EmptyOutputShardPolicy : std::uint8_t { Skip = 0, Reject = 1 };
std::ostream& operator<<(std::ostream& os, EmptyOutputShardPolicy policy);

// The right-operand layout of a grid GEMM candidate.
enum class AmpWeightLayout : std::uint8_t { Resident = 0, Streamed = 1, InterleavedK64 = 2 };
std::ostream& operator<<(std::ostream& os, AmpWeightLayout layout);

struct MidOperator {
  struct Gemm {
    GemmOptions options;
    Precision multiply;
    AccumulationPrecision accumulate;
    ORVIK_FIELDS(Gemm, options, multiply, accumulate)
  };
  struct Gelu {
    ORVIK_FIELDS(Gelu)
  };
  struct Add {
    AddOptions options;
    ORVIK_FIELDS(Add, options)
  };
  struct FlashAttention {
    AttentionOptions options;
    AccumulationPrecision accumulate;
    ORVIK_FIELDS(FlashAttention, options, accumulate)
  };
  ORVIK_TAGGED(MidOperator, Gemm, Gelu, Add, FlashAttention)
};

// The kernel one tile runs.
struct TileKernelSpec {
  struct Gemm {
    Precision multiply;
    AccumulationPrecision accumulate;
    GemmKernelMode mode;
    GemmWeightLoad weights;
    ORVIK_FIELDS(Gemm, multiply, accumulate, mode, weights)
  };
  struct Gelu {
    ORVIK_FIELDS(Gelu)
  };
  struct Add {
    ORVIK_FIELDS(Add)
  };
  struct FlashAttention {
    AttentionOptions options;
    AccumulationPrecision accumulate;
    ORVIK_FIELDS(FlashAttention, options, accumulate)
  };
  struct Cast {
    Precision from;
    Precision to;
    ORVIK_FIELDS(Cast, from, to)
  };
  struct Rearrange {
    Layout from;
    Layout to;
    ORVIK_FIELDS(Rearrange, from, to)
  };
  ORVIK_TAGGED(TileKernelSpec, Gemm, Gelu, Add, FlashAttention, Cast, Rearrange)
};

struct OperatorRequirements;

// How an operator's work reaches the tiles.
struct OperatorDispatch {
  // One kernel run per tile over its output shard.
  struct Pointwise {
    TileKernelSpec kernel;
    PointwiseInputMapping input_mapping;
    ORVIK_FIELDS(Pointwise, kernel, input_mapping)
  };
  // The initialize kernel runs on the first inner block, the accumulate kernel
  // on every later one; each run covers `inner_block` elements of the inner
  // dimension and `output_column_block` output columns.
  struct BlockedGemm {
    TileKernelSpec initialize;
    TileKernelSpec accumulate;
    std::uint32_t inner_block;
    std::uint32_t output_column_block;
    ORVIK_FIELDS(BlockedGemm, initialize, accumulate, inner_block, output_column_block)
  };
  ORVIK_TAGGED(OperatorDispatch, Pointwise, BlockedGemm)

  [[nodiscard]] EmptyOutputShardPolicy empty_output_shard_policy() const noexcept;
  // A blocked GEMM whose operands are replicated or whose right operand is
  // split along its inner axis: such a plan is only admissible when the
  // operands already sit in exactly the required layouts.
  [[nodiscard]] bool requires_preplaced_distributed_inputs(
      const OperatorRequirements& requirements) const;
};

}  // namespace orvik::codegen::mid
