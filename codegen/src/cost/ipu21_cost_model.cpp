/*
 * Estimates IPU21 cycle counts for operators, casts and rearrangements from tensor shapes, layouts
 * and the shared throughput table. A GEMM gets a composite estimate: arithmetic and weight
 * streaming overlap, so the larger of the two counts, and staging, exchange, per-call overhead and
 * a memory-capacity penalty are added on top. Pointwise operators cost a fixed rate per output
 * element. Casts and rearrangements cost by the bytes read and written on the tile, and a
 * rearrangement that changes tiling adds exchange time. Sums and products saturate rather than
 * wrap.
 */
#include "orvik/codegen/cost/ipu21_cost_model.hpp"

#include <algorithm>

#include "estimate/tensor_geometry.hpp"
#include "orvik/codegen/cost/throughput.hpp"
#include "orvik/codegen/estimate/gemm.hpp"
#include "orvik/codegen/estimate/operator_memory.hpp"
#include "orvik/codegen/estimate/shard.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::codegen::cost {
namespace {

using mid::MidOperator;
using mid::TensorType;

constexpr const Ipu21Throughput& RATES = IPU21_THROUGHPUT;

std::uint64_t gemm_cycles(const MidOperator::Gemm& gemm, const mid::OperatorDispatch& dispatch,
                          std::span<const TensorType> inputs, const TensorType& output) {
  // A GEMM always has a left operand and an output axis; without them there
  // is nothing to estimate.
  if (inputs.empty() || output.shape.rank() == 0) return SATURATED;
  // Every operand is padded once for all the terms below.
  const estimate::detail::OperandGeometries operands(inputs, output);

  const auto& left_geometry = operands.input_geometries[0];
  const mid::TensorShape& left_shape = left_geometry ? left_geometry->padded() : inputs[0].shape;
  // k is the inner (summed) extent, taken from the padded left shape when a geometry exists; a
  // rank-0 left operand counts as k = 1.
  const std::uint64_t k = left_shape.rank() == 0 ? 1 : left_shape.extents.back();

  // The busiest tile's output bytes converted to elements, rounded up: an 8192-byte shard of a
  // 2-byte precision gives 4096 elements.
  const std::uint64_t output_elements_per_tile =
      ceil_div(estimate::detail::shard_bytes(operands.output_geometry, output),
               output.format.precision.bytes());
  // The widest column range any tile holds; with no output geometry it saturates, so every term
  // built on it becomes huge.
  const std::uint64_t output_columns_per_tile =
      operands.output_geometry ? operands.output_geometry->maximum_extent(output.shape.rank() - 1)
                               : SATURATED;
  // Each output element needs k multiply-adds, counted as 2 flops each: 4096 elements with k = 256
  // give 2,097,152 flops, divided by the multiply's flops per cycle.
  const std::uint64_t arithmetic =
      ceil_div(sat_mul(sat_mul(output_elements_per_tile, 2), k), flops_per_cycle(gemm.multiply));

  const TensorType* right = inputs.size() >= 2 ? &inputs[1] : nullptr;
  // Each tile streams k weight rows for each of its output columns. A GEMM with no right operand
  // gets a saturated byte count here.
  const std::uint64_t right_bytes_consumed =
      right == nullptr
          ? SATURATED
          : sat_mul(sat_mul(output_columns_per_tile, k), right->format.precision.bytes());
  // Weights stream at the faster rate in two cases: when they already sit in interleaved memory,
  // or when they are F16 and must first be packed into a staged panel.
  const bool resident_interleaved_weights =
      right != nullptr && right->format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved;
  const bool staged_weights = right != nullptr &&
                              estimate::detail::gemm_requires_staging(dispatch, *right, output,
                                                                      &operands.output_geometry) &&
                              right->format.precision.is<mid::Precision::F16>();

  const std::uint64_t weight_rate = resident_interleaved_weights || staged_weights
                                        ? RATES.fast_weight_bytes_per_cycle
                                        : RATES.weight_bytes_per_cycle;
  const std::uint64_t weight_feed = ceil_div(right_bytes_consumed, weight_rate);
  // The staged panel is read and written once each.
  const std::uint64_t packing =
      staged_weights ? ceil_div(sat_mul(right_bytes_consumed, 2), RATES.local_bytes_per_cycle) : 0;
  // The busiest tile's remote operand bytes, divided by an exchange rate that gemm.cpp doubles for
  // some weight tilings.
  const std::uint64_t exchange = ceil_div(estimate::detail::gemm_remote_bytes(operands),
                                          estimate::gemm_exchange_bytes_per_cycle(inputs));

  std::uint64_t calls = 0;
  // Only a blocked dispatch makes separate kernel calls. With k = 512 and inner_block 128 there
  // are 4 inner blocks. For 64 columns and output_column_block 16, that gives ceil(4 * 64 / 16) =
  // 16 runs, each charged the fixed call overhead.
  if (const auto* blocked = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()) {
    const std::uint64_t runs =
        ceil_div(sat_mul(ceil_div(k, blocked->inner_block), output_columns_per_tile),
                 blocked->output_column_block);
    calls = sat_mul(runs, RATES.kernel_call_cycles);
  }

  const bool fits = estimate::detail::operator_memory(dispatch, operands).peak.fits_ipu21();
  const std::uint64_t capacity_penalty = fits ? 0 : IPU21_CAPACITY_PENALTY_CYCLES;

  // Arithmetic and weight feed overlap, so only the larger counts. Packing, exchange, calls and
  // the capacity penalty run serially and are added to it.
  std::uint64_t total = std::max(arithmetic, weight_feed);
  total = sat_add(total, packing);
  total = sat_add(total, exchange);
  total = sat_add(total, calls);
  return sat_add(total, capacity_penalty);
}

}  // namespace

// GEMMs take the detailed model. Every other operator costs by the physical output element count:
// Gelu at 6 cycles per 16 elements (1000 elements give 375), Add at 1 per 16, and anything else at
// 8 per 32.
std::uint64_t Ipu21CostModel::operator_cycles(mid::MidOperator op,
                                              const mid::OperatorDispatch& dispatch,
                                              std::span<const mid::TensorType> inputs,
                                              const mid::TensorType& output) const {
  if (const auto* gemm = op.get_if<MidOperator::Gemm>())
    return gemm_cycles(*gemm, dispatch, inputs, output);
  // Pointwise operators cost by the whole output, replicas included.
  const std::uint64_t elements = estimate::physical_elements(output.shape, output.format.layout);
  if (op.is<MidOperator::Gelu>()) return ceil_div(sat_mul(elements, 6), 16);
  if (op.is<MidOperator::Add>()) return ceil_div(elements, 16);
  return ceil_div(sat_mul(elements, 8), 32);
}

// The cast reads the largest input shard and writes the same element count at the target width. A
// 4096-byte F32 shard cast to F16 moves 4096 + 2048 bytes at the local rate.
std::uint64_t Ipu21CostModel::cast_cycles(const mid::TensorType& input,
                                          const mid::Precision& to) const {
  const std::uint64_t input_bytes = estimate::maximum_shard_bytes(input);
  const std::uint64_t output_bytes =
      sat_mul(ceil_div(input_bytes, input.format.precision.bytes()), to.bytes());
  return ceil_div(sat_add(input_bytes, output_bytes), RATES.local_bytes_per_cycle);
}

std::uint64_t Ipu21CostModel::rearrange_cycles(const mid::TensorShape& shape,
                                               const mid::Precision& precision,
                                               const mid::Layout& from,
                                               const mid::Layout& to) const {
  const std::uint64_t input_bytes =
      estimate::maximum_shard_bytes(mid::TensorType(shape, precision, from));
  const std::uint64_t output_bytes =
      estimate::maximum_shard_bytes(mid::TensorType(shape, precision, to));
  // The larger of the two shard sizes is charged twice, once for reading and once for writing.
  const std::uint64_t local_cycles =
      ceil_div(sat_mul(std::max(input_bytes, output_bytes), 2), RATES.local_bytes_per_cycle);
  // Memory class and element order change on the tile; only a different
  // tiling moves data between tiles.
  const std::uint64_t exchange_cycles =
      from.tiling == to.tiling ? 0 : ceil_div(output_bytes, RATES.exchange_bytes_per_cycle);
  return sat_add(local_cycles, exchange_cycles);
}

}  // namespace orvik::codegen::cost
