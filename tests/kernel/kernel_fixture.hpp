/*
 * Helpers for building GEMM and GELU kernel runs on a ProgramBuilder. gemm_shards creates the
 * left, right and output shards of one GEMM block with the AMP orders gemm_requirements demands.
 * gemm_run takes those shards and a spec from gemm_spec, derives requirements from the spec's
 * multiply precision and adds the run. gelu_run creates its own two shards before adding its run,
 * so shard ids advance by two per call.
 */
#pragma once
// Kernel runs for kernel tests: GEMM blocks and GELUs over small shards of a
// hand-built program.

#include <cstdint>

#include "orvik/codegen/kernel.hpp"
#include "place/program_builder.hpp"

namespace orvik::test {

using codegen::mid::AmpOrder;
using codegen::mid::GemmKernelMode;
using codegen::mid::GemmWeightLoad;
using codegen::mid::MemoryClass;
using codegen::mid::Precision;
using codegen::mid::TileKernelSpec;

inline mid::ElementOrder amp(AmpOrder order) { return mid::ElementOrder::Amp{order}; }

// Left and right follow the multiply precision in Left and RightK64 orders, the output is always
// F32 in Output order, and output and input 0 must hold distinct elements.
inline KernelRequirements gemm_requirements(const Precision& multiply) {
  return operator_requirements({requirement(format_of(multiply, amp(AmpOrder::Left)), 32),
                                requirement(format_of(multiply, amp(AmpOrder::RightK64)), 32)},
                               requirement(format_of(Precision::F32{}, amp(AmpOrder::Output)), 32),
                               {mid::MemoryRelation::DistinctElements{
                                   {mid::MemoryOperand::Output{}, mid::MemoryOperand::Input{0}}}});
}

inline TileKernelSpec gemm_spec(Precision multiply, GemmKernelMode mode,
                                GemmWeightLoad weights = GemmWeightLoad::Standard) {
  // Accumulation precision is fixed to F32 for every spec built here.
  return TileKernelSpec::Gemm{std::move(multiply), mid::AccumulationPrecision::F32, mode, weights};
}

// The shards of one GEMM output block on `tile`: left [rows, inner], right
// [inner, columns], output [rows, columns].
struct GemmShards {
  LowShardId left, right, output;
};

inline GemmShards gemm_shards(ProgramBuilder& b, std::uint16_t tile, std::uint32_t rows,
                              const Precision& multiply = Precision::F16{},
                              std::uint32_t inner = 64, std::uint32_t columns = 64) {
  // Only the right, weight-side shard gets this memory class; left and output take the builder's
  // default.
  const MemoryClass weights = MemoryClass::Ipu21Standard;
  return {b.shard(tile, {rows, inner}, multiply, amp(AmpOrder::Left)),
          b.shard(tile, {inner, columns}, multiply, amp(AmpOrder::RightK64), weights),
          b.shard(tile, {rows, columns}, Precision::F32{}, amp(AmpOrder::Output))};
}

inline KernelRunId gemm_run(ProgramBuilder& b, const GemmShards& s, TileKernelSpec spec,
                            TileWorkList* list = nullptr) {
  // std::get throws std::bad_variant_access unless spec is a Gemm; its multiply precision picks
  // the requirements.
  const Precision multiply = std::get<TileKernelSpec::Gemm>(spec.variant).multiply;
  // list, when given, goes on to b.kernel, as the repeat-body test uses it to put the run into a
  // work list.
  return b.kernel(std::move(spec), gemm_requirements(multiply), {b.full(s.left), b.full(s.right)},
                  b.full(s.output), list);
}

// A GELU from an `from`-ordered F16 shard to a `to`-ordered one of `shape`.
inline KernelRunId gelu_run(ProgramBuilder& b, std::uint16_t tile, std::vector<std::uint32_t> shape,
                            mid::ElementOrder from, mid::ElementOrder to,
                            const Precision& precision = Precision::F16{}) {
  // Two new shards per call, in then out; the Errors test counts on them being ids 2 and 3.
  const LowShardId in = b.shard(tile, shape, precision, from);
  const LowShardId out = b.shard(tile, shape, precision, to);
  return b.kernel(TileKernelSpec::Gelu{},
                  operator_requirements({requirement(format_of(precision, from), 32)},
                                        requirement(format_of(precision, to), 32)),
                  {b.full(in)}, b.full(out));
}

}  // namespace orvik::test
