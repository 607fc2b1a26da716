/*
 * PlannedProgram appends values and operations to one MidGraph, and each new id is the current
 * length of its list, so tests refer to values and operations in the order they were added. The
 * gemm, pointwise, rearrange, cast and repeat builders each assemble a plan and hand it to push,
 * which appends the operation and returns a reference the caller may edit, for example to drop an
 * input. lower runs lower_to_tiles and then verify, and runs_of and mode_of read the lowered
 * program.
 */
#pragma once
// Hand-built planned programs for tile-lowering tests: values with chosen
// types and operations with chosen plans, without running the planner.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "orvik/codegen/low.hpp"

namespace orvik::test {

using namespace codegen;
using low::LowShardId;
using low::MidValueId;
using mid::ElementOrder;
using mid::Layout;
using mid::MemoryClass;
using mid::Precision;
using mid::TensorType;

// When no memory class is given, the layout uses Ipu21Standard.
inline Layout layout_of(ElementOrder order, mid::TensorTiling tiling,
                        MemoryClass memory = MemoryClass::Ipu21Standard) {
  return Layout{std::move(order), std::move(tiling), memory};
}

struct PlannedProgram {
  mid::MidGraph graph;

  // The id is the value's position in values, and the graph-level ValueId mirrors it, so the first
  // value is 0 in both.
  MidValueId value(TensorType type) {
    const MidValueId id{static_cast<std::uint32_t>(graph.values.size())};
    graph.values.push_back(mid::MidValue{id, std::move(type), graph::ValueId{id.value}});
    return id;
  }
  const TensorType& type(MidValueId id) const { return graph.values[id.index()].tensor_type; }

  // Both kernels accumulate in F32 with standard weight loads; only the mode differs between the
  // Initialize and Accumulate kernels.
  static mid::TileKernelSpec gemm_kernel(const Precision& precision, mid::GemmKernelMode mode) {
    return mid::TileKernelSpec::Gemm{precision, mid::AccumulationPrecision::F32, mode,
                                     mid::GemmWeightLoad::Standard};
  }

  // A GEMM of `left` and `right` into `result` with blocked dispatch; the
  // right requirement takes the right value's format.
  mid::MidOperation& gemm(MidValueId left, MidValueId right, MidValueId result,
                          std::uint32_t inner_block = 64, std::uint32_t column_block = 64,
                          std::uint32_t right_alignment = 32, std::uint32_t right_tail = 0) {
    // The precision of the operator and both kernels comes from the right operand. Left and result
    // need alignment 8, while the right operand takes right_alignment and right_tail.
    const Precision& precision = type(right).format.precision;
    mid::OperatorRequirements requirements{
        {mid::OperandRequirement(type(left).format, 8),
         mid::OperandRequirement(type(right).format, right_alignment).with_access_tail(right_tail)},
        mid::OperandRequirement(type(result).format, 8),
        mid::OutputAliasing::Fresh{},
        {}};
    mid::MidOperator op = mid::MidOperator::Gemm{{}, precision, mid::AccumulationPrecision::F32};
    mid::OperatorDispatch dispatch = mid::OperatorDispatch::BlockedGemm{
        gemm_kernel(precision, mid::GemmKernelMode::Initialize),
        gemm_kernel(precision, mid::GemmKernelMode::Accumulate), inner_block, column_block};
    // The operation id is the current operation count, so the first GEMM pushed is OperationId 0.
    return push(graph::OperationId{static_cast<std::uint32_t>(graph.operations.size())},
                {left, right}, {result}, mid::MidOperationKind::Operator{op},
                mid::OperatorPlan{op, dispatch, requirements}, std::nullopt);
  }

  mid::MidOperation& pointwise(mid::MidOperator op, mid::TileKernelSpec kernel,
                               mid::PointwiseInputMapping mapping, std::vector<MidValueId> inputs,
                               MidValueId result) {
    // The result requirement is built first, with no inputs; the input requirements are then
    // appended in input order.
    mid::OperatorRequirements requirements{
        {}, mid::OperandRequirement(type(result).format, 8), mid::OutputAliasing::Fresh{}, {}};
    for (MidValueId input : inputs)
      requirements.inputs.push_back(mid::OperandRequirement(type(input).format, 8));
    mid::OperatorDispatch dispatch = mid::OperatorDispatch::Pointwise{std::move(kernel), mapping};
    return push(graph::OperationId{static_cast<std::uint32_t>(graph.operations.size())},
                std::move(inputs), {result}, mid::MidOperationKind::Operator{op},
                mid::OperatorPlan{op, dispatch, requirements}, std::nullopt);
  }

  mid::MidOperation& rearrange(MidValueId input, MidValueId result,
                               mid::ConversionDispatch dispatch) {
    mid::ConversionPlan plan{
        mid::TileKernelSpec::Rearrange{type(input).format.layout, type(result).format.layout},
        mid::OperandRequirement(type(input).format, 8),
        mid::OperandRequirement(type(result).format, 8), dispatch};
    // A rearrangement has no source graph operation; its kernel converts from the input's layout
    // to the result's layout under the given dispatch.
    return push(
        std::nullopt, {input}, {result},
        mid::MidOperationKind::Rearrange{type(input).format.layout, type(result).format.layout},
        std::nullopt, plan);
  }

  mid::MidOperation& cast(MidValueId input, MidValueId result) {
    const Precision& from = type(input).format.precision;
    const Precision& to = type(result).format.precision;
    mid::ConversionPlan plan{
        mid::TileKernelSpec::Cast{from, to}, mid::OperandRequirement(type(input).format, 8),
        mid::OperandRequirement(type(result).format, 8), mid::ConversionDispatch::Local};
    // A cast always carries OperationId 9, whatever its position in the list.
    return push(graph::OperationId{9}, {input}, {result},
                mid::MidOperationKind::CastPrecision{from, to}, std::nullopt, plan);
  }

  mid::MidOperation& push(std::optional<graph::OperationId> source, std::vector<MidValueId> inputs,
                          std::vector<MidValueId> results, mid::MidOperationKind kind,
                          std::optional<mid::OperatorPlan> plan,
                          std::optional<mid::ConversionPlan> conversion) {
    // The returned reference stays valid only until the next append, because push_back may
    // reallocate the operations vector.
    graph.operations.push_back(mid::MidOperation{source,
                                                 std::move(inputs),
                                                 std::move(results),
                                                 std::move(kind),
                                                 std::move(plan),
                                                 std::move(conversion),
                                                 0,
                                                 {}});
    return graph.operations.back();
  }

  // Moves the operations appended since position `from` out of the program,
  // to become a repeat body.
  std::vector<mid::MidOperation> take_operations(std::size_t from) {
    // `from` must not exceed the operation count; the operations from that position on are moved
    // out and then erased, in their original order.
    std::vector<mid::MidOperation> taken(
        std::make_move_iterator(graph.operations.begin() + static_cast<std::ptrdiff_t>(from)),
        std::make_move_iterator(graph.operations.end()));
    graph.operations.erase(graph.operations.begin() + static_cast<std::ptrdiff_t>(from),
                           graph.operations.end());
    return taken;
  }

  // A repeat of `count` iterations over `carried` then `invariant` inputs and
  // the given sequences, with the body region of `arguments`, `body` and
  // `yields`, and the results `results`.
  mid::MidOperation& repeat(std::uint32_t count, std::vector<MidValueId> carried,
                            std::vector<MidValueId> invariant,
                            std::vector<std::vector<MidValueId>> sequences,
                            std::vector<MidValueId> arguments, std::vector<mid::MidOperation> body,
                            std::vector<MidValueId> yields, std::vector<MidValueId> results) {
    // The operand list is carried inputs followed by invariant inputs, and the repeat records both
    // counts so the two can be split again.
    mid::MidRepeat repeat{count,
                          carried.size(),
                          invariant.size(),
                          std::move(sequences),
                          {std::move(arguments), std::move(body), std::move(yields), 0, {}}};
    std::vector<MidValueId> inputs = std::move(carried);
    inputs.insert(inputs.end(), invariant.begin(), invariant.end());
    return push(graph::OperationId{static_cast<std::uint32_t>(graph.operations.size())},
                std::move(inputs), std::move(results),
                mid::MidOperationKind::Repeat{std::move(repeat)}, std::nullopt, std::nullopt);
  }

  // Lowers the program for `tiles` tiles and checks the result's rules.
  std::expected<low::LowProgram, low::LowLoweringError> lower(std::uint16_t tiles) const {
    // The config is built from the tile count alone. A verify failure is reported as a test
    // failure, but the program is still returned.
    auto program = low::lower_to_tiles(graph, mid::PipelineConfig(tiles));
    if (program) {
      auto verified = low::verify(*program);
      EXPECT_TRUE(verified.has_value()) << verified.error();
    }
    return program;
  }
};

// The kernel runs of one tile's top-level list, in order.
inline std::vector<const low::KernelRun*> runs_of(const low::LowProgram& program,
                                                  std::uint16_t tile) {
  // Only kernel entries are collected; repeat entries are skipped and their bodies are not
  // entered.
  std::vector<const low::KernelRun*> runs;
  for (const low::TileWorkRef& ref : program.work(tile)) {
    if (const auto* kernel = ref.get_if<low::TileWorkRef::Kernel>()) runs.push_back(kernel->run);
  }
  return runs;
}

inline mid::GemmKernelMode mode_of(const low::KernelRun& run) {
  // std::get throws if the run is not a planned GEMM kernel.
  const auto& planned = std::get<low::TileKernel::Planned>(run.kernel().variant);
  return std::get<mid::TileKernelSpec::Gemm>(planned.spec.variant).mode;
}

}  // namespace orvik::test
