#include "orvik/codegen/mid/plan.hpp"

#include <ostream>

namespace orvik::codegen::mid {
namespace {

using Error = OperatorPlanError;

bool has_amp_order(const TensorType& tensor, AmpOrder order) {
  const auto* amp = tensor.format.layout.order.get_if<ElementOrder::Amp>();
  return amp != nullptr && amp->order == order;
}

bool tiles_inner_axis(const Layout& layout) {
  for (const AxisTiling& axis : layout.tiling.axes) {
    if (axis.axis == TensorAxis(TensorAxis::FromEnd{2}) && axis.partitions > 1) return true;
  }
  return false;
}

bool is_gemm_kernel(const TileKernelSpec& kernel, const MidOperator::Gemm& gemm,
                    GemmKernelMode mode) {
  const auto* spec = kernel.get_if<TileKernelSpec::Gemm>();
  return spec != nullptr && spec->mode == mode && spec->multiply == gemm.multiply &&
         spec->accumulate == gemm.accumulate;
}

std::expected<void, Error> validate_gemm(const MidOperator::Gemm& gemm,
                                         const OperatorDispatch& dispatch,
                                         std::span<const TensorType> inputs,
                                         const TensorType& output) {
  const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr) return std::unexpected(Error::DispatchMismatch{});
  if (inputs.size() != 2) return std::unexpected(Error::OperandArity{});
  const TensorType& left = inputs[0];
  const TensorType& right = inputs[1];
  if (gemm.options.transpose_left || gemm.options.transpose_right ||
      !has_amp_order(left, AmpOrder::Left) ||
      !(has_amp_order(right, AmpOrder::Right) || has_amp_order(right, AmpOrder::RightK64)) ||
      !has_amp_order(output, AmpOrder::Output))
    return std::unexpected(Error::UnsupportedGemmLayout{});
  if (!is_gemm_kernel(blocked->initialize, gemm, GemmKernelMode::Initialize) ||
      !is_gemm_kernel(blocked->accumulate, gemm, GemmKernelMode::Accumulate))
    return std::unexpected(Error::DispatchMismatch{});
  if (blocked->inner_block == 0 || blocked->output_column_block == 0 || left.shape.rank() < 2 ||
      output.shape.rank() < 2)
    return std::unexpected(Error::InvalidBlocking{});
  const auto padded_left = left.format.layout.padded_shape(left.shape);
  const auto padded_output = output.format.layout.padded_shape(output.shape);
  if (!padded_left || !padded_output) return std::unexpected(Error::InvalidBlocking{});

  const Layout& left_layout = left.format.layout;
  const Layout& right_layout = right.format.layout;
  const bool grid = left_layout.tiling.replicas > 1 || right_layout.tiling.replicas > 1 ||
                    tiles_inner_axis(right_layout);
  if (grid && !(layout_shards_are_even(left) && layout_shards_are_even(right) &&
                layout_shards_are_even(output)))
    return std::unexpected(Error::InvalidBlocking{});
  if (padded_left->extents.back() % blocked->inner_block != 0 ||
      padded_output->extents.back() % blocked->output_column_block != 0)
    return std::unexpected(Error::InvalidBlocking{});
  return {};
}

bool is_pointwise_kernel(const OperatorDispatch& dispatch, const TileKernelSpec& kernel) {
  const auto* pointwise = dispatch.get_if<OperatorDispatch::Pointwise>();
  return pointwise != nullptr && pointwise->kernel == kernel;
}

}  // namespace

std::expected<void, OperatorPlanError> OperatorPlan::validate(std::span<const TensorType> inputs,
                                                              const TensorType& output) const {
  if (requirements.inputs.size() != inputs.size()) return std::unexpected(Error::OperandArity{});
  const std::uint16_t tile_count = output.format.layout.tiling.tile_count;
  for (const TensorType& input : inputs) {
    if (input.format.layout.tiling.tile_count != tile_count)
      return std::unexpected(Error::IncompatibleTileGroups{});
  }
  if (dispatch.empty_output_shard_policy() == EmptyOutputShardPolicy::Reject &&
      layout_has_empty_shards(output.format.layout, output.shape))
    return std::unexpected(Error::EmptyOutputShard{});

  if (operator_.is<MidOperator::Gelu>()) {
    if (!is_pointwise_kernel(dispatch, TileKernelSpec::Gelu{}))
      return std::unexpected(Error::DispatchMismatch{});
  } else if (operator_.is<MidOperator::Add>()) {
    if (!is_pointwise_kernel(dispatch, TileKernelSpec::Add{}))
      return std::unexpected(Error::DispatchMismatch{});
  } else if (const auto* attention = operator_.get_if<MidOperator::FlashAttention>()) {
    if (!is_pointwise_kernel(
            dispatch, TileKernelSpec::FlashAttention{attention->options, attention->accumulate}))
      return std::unexpected(Error::DispatchMismatch{});
  } else if (const auto* gemm = operator_.get_if<MidOperator::Gemm>()) {
    return validate_gemm(*gemm, dispatch, inputs, output);
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const OperatorPlan& plan) {
  return os << "OperatorPlan { operator: " << plan.operator_ << ", dispatch: " << plan.dispatch
            << ", requirements: " << plan.requirements << " }";
}

OperatorPlan Plan::as_operator_plan() const& { return {operator_, dispatch, requirements}; }

OperatorPlan Plan::as_operator_plan() && {
  return {std::move(operator_), std::move(dispatch), std::move(requirements)};
}

std::ostream& operator<<(std::ostream& os, const Plan& plan) {
  return os << "Plan { operator: " << plan.operator_ << ", dispatch: " << plan.dispatch
            << ", requirements: " << plan.requirements << " }";
}

}  // namespace orvik::codegen::mid
