/*
 * Checks an operator plan against the actual types of its operands and reports the first failure.
 * check_plan tests arity, that every input spans the output's tile count, empty output shards for
 * dispatches that reject them, and that the dispatch kernel matches the operator; GEMMs then go
 * through check_gemm's layout and blocking tests. validate collapses the detailed rejection into
 * the coarser OperatorPlanError.
 */
#include "orvik/codegen/mid/plan.hpp"

#include <ostream>

#include "orvik/codegen/mid/explain.hpp"
#include "orvik/support/assert.hpp"

namespace orvik::codegen::mid {
namespace {

using Rejection = CandidateRejection;

// Operand names carried by rejections, so a report says which operand failed.
const MemoryOperand LEFT = MemoryOperand::Input{0};
const MemoryOperand RIGHT = MemoryOperand::Input{1};
const MemoryOperand OUTPUT = MemoryOperand::Output{};

// False for any element order that is not Amp as well as for an Amp order other than `order`.
bool has_amp_order(const TensorType& tensor, AmpOrder order) {
  const auto* amp = tensor.format.layout.order.get_if<ElementOrder::Amp>();
  return amp != nullptr && amp->order == order;
}

// The same test requires_preplaced_distributed_inputs applies to a right operand: more than one
// partition on the second axis from the end.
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

// Checks run in a fixed order and only the first failure is returned: dispatch kind, arity,
// transposition, operand orders, kernel agreement, nonzero blocks and rank, padded shapes, shard
// evenness, then block multiples.
std::expected<void, Rejection> check_gemm(const MidOperator::Gemm& gemm,
                                          const OperatorDispatch& dispatch,
                                          std::span<const TensorType> inputs,
                                          const TensorType& output) {
  const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr) return std::unexpected(Rejection::DispatchMismatch{});
  if (inputs.size() != 2) return std::unexpected(Rejection::InputCount{2, inputs.size()});
  const TensorType& left = inputs[0];
  const TensorType& right = inputs[1];
  if (gemm.options.transpose_left || gemm.options.transpose_right)
    return std::unexpected(Rejection::TransposedOperand{});
  if (!has_amp_order(left, AmpOrder::Left)) return std::unexpected(Rejection::GemmOrder{LEFT});
  // The right operand may use either the standard or the K64 right order.
  if (!(has_amp_order(right, AmpOrder::Right) || has_amp_order(right, AmpOrder::RightK64)))
    return std::unexpected(Rejection::GemmOrder{RIGHT});
  if (!has_amp_order(output, AmpOrder::Output))
    return std::unexpected(Rejection::GemmOrder{OUTPUT});
  if (!is_gemm_kernel(blocked->initialize, gemm, GemmKernelMode::Initialize) ||
      !is_gemm_kernel(blocked->accumulate, gemm, GemmKernelMode::Accumulate))
    return std::unexpected(Rejection::DispatchMismatch{});
  if (blocked->inner_block == 0 || left.shape.rank() < 2)
    return std::unexpected(Rejection::Blocking{LEFT});
  if (blocked->output_column_block == 0 || output.shape.rank() < 2)
    return std::unexpected(Rejection::Blocking{OUTPUT});
  // A layout that cannot give a padded shape for the operand's shape rejects that operand as badly
  // blocked.
  const auto padded_left = left.format.layout.padded_shape(left.shape);
  if (!padded_left) return std::unexpected(Rejection::Blocking{LEFT});
  const auto padded_output = output.format.layout.padded_shape(output.shape);
  if (!padded_output) return std::unexpected(Rejection::Blocking{OUTPUT});

  const Layout& left_layout = left.format.layout;
  const Layout& right_layout = right.format.layout;
  // Grid form is recognised from the operands themselves, by replication on either input or a
  // right operand split along its inner axis; only then must every operand's shards be even.
  const bool grid = left_layout.tiling.replicas > 1 || right_layout.tiling.replicas > 1 ||
                    tiles_inner_axis(right_layout);
  if (grid) {
    if (!layout_shards_are_even(left)) return std::unexpected(Rejection::UnevenShards{LEFT});
    if (!layout_shards_are_even(right)) return std::unexpected(Rejection::UnevenShards{RIGHT});
    if (!layout_shards_are_even(output)) return std::unexpected(Rejection::UnevenShards{OUTPUT});
  }
  // The padded extents, not the logical ones, must divide by the blocks. Example: with an inner
  // block of 64, a padded left last extent of 192 passes, while 100 fails as BlockMultiple{LEFT,
  // 100, 64}.
  if (padded_left->extents.back() % blocked->inner_block != 0)
    return std::unexpected(
        Rejection::BlockMultiple{LEFT, padded_left->extents.back(), blocked->inner_block});
  if (padded_output->extents.back() % blocked->output_column_block != 0)
    return std::unexpected(Rejection::BlockMultiple{OUTPUT, padded_output->extents.back(),
                                                    blocked->output_column_block});
  return {};
}

bool is_pointwise_kernel(const OperatorDispatch& dispatch, const TileKernelSpec& kernel) {
  const auto* pointwise = dispatch.get_if<OperatorDispatch::Pointwise>();
  return pointwise != nullptr && pointwise->kernel == kernel;
}

}  // namespace

std::expected<void, CandidateRejection> check_plan(const OperatorPlan& plan,
                                                   std::span<const TensorType> inputs,
                                                   const TensorType& output) {
  const auto& requirements = plan.requirements;
  const auto& dispatch = plan.dispatch;
  const auto& op = plan.operator_;
  if (requirements.inputs.size() != inputs.size())
    return std::unexpected(Rejection::InputCount{requirements.inputs.size(), inputs.size()});
  // Every input must span exactly as many tiles as the output; the first mismatch names that
  // input's index and both counts.
  const std::uint16_t tile_count = output.format.layout.tiling.tile_count;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::uint16_t input_tiles = inputs[i].format.layout.tiling.tile_count;
    if (input_tiles != tile_count)
      return std::unexpected(Rejection::TileGroups{
          MemoryOperand::Input{static_cast<std::uint16_t>(i)}, input_tiles, tile_count});
  }
  if (dispatch.empty_output_shard_policy() == EmptyOutputShardPolicy::Reject &&
      layout_has_empty_shards(output.format.layout, output.shape))
    return std::unexpected(Rejection::EmptyOutputShard{});

  // Only Gemm gets layout and blocking checks; Gelu, Add and FlashAttention need just the matching
  // pointwise kernel.
  if (op.is<MidOperator::Gelu>()) {
    if (!is_pointwise_kernel(dispatch, TileKernelSpec::Gelu{}))
      return std::unexpected(Rejection::DispatchMismatch{});
  } else if (op.is<MidOperator::Add>()) {
    if (!is_pointwise_kernel(dispatch, TileKernelSpec::Add{}))
      return std::unexpected(Rejection::DispatchMismatch{});
  } else if (const auto* attention = op.get_if<MidOperator::FlashAttention>()) {
    if (!is_pointwise_kernel(
            dispatch, TileKernelSpec::FlashAttention{attention->options, attention->accumulate}))
      return std::unexpected(Rejection::DispatchMismatch{});
  } else if (const auto* gemm = op.get_if<MidOperator::Gemm>()) {
    return check_gemm(*gemm, dispatch, inputs, output);
  }
  return {};
}

// Transposition and order failures both become UnsupportedGemmLayout, and the three
// blocking-related rejections become InvalidBlocking, so callers of validate lose which operand
// failed.
OperatorPlanError plan_error(const CandidateRejection& rejection) {
  using Error = OperatorPlanError;
  if (rejection.is<Rejection::InputCount>()) return Error::OperandArity{};
  if (rejection.is<Rejection::DispatchMismatch>()) return Error::DispatchMismatch{};
  if (rejection.is<Rejection::TileGroups>()) return Error::IncompatibleTileGroups{};
  if (rejection.is<Rejection::EmptyOutputShard>()) return Error::EmptyOutputShard{};
  if (rejection.is<Rejection::TransposedOperand>() || rejection.is<Rejection::GemmOrder>())
    return Error::UnsupportedGemmLayout{};
  // Only the plan checks' own rejections are asked about.
  ORVIK_ASSERT(rejection.is<Rejection::Blocking>() || rejection.is<Rejection::UnevenShards>() ||
               rejection.is<Rejection::BlockMultiple>());
  return Error::InvalidBlocking{};
}

std::expected<void, OperatorPlanError> OperatorPlan::validate(std::span<const TensorType> inputs,
                                                              const TensorType& output) const {
  // Returns an empty success or the mapped error; the detailed rejection is never exposed.
  if (auto checked = check_plan(*this, inputs, output); !checked)
    return std::unexpected(plan_error(checked.error()));
  return {};
}

std::ostream& operator<<(std::ostream& os, const OperatorPlan& plan) {
  return os << "OperatorPlan { operator: " << plan.operator_ << ", dispatch: " << plan.dispatch
            << ", requirements: " << plan.requirements << " }";
}

// Copies the three members, leaving this Plan intact.
OperatorPlan Plan::as_operator_plan() const& { return {operator_, dispatch, requirements}; }

// Moves the three members out, leaving this Plan's members in a moved-from state.
OperatorPlan Plan::as_operator_plan() && {
  return {std::move(operator_), std::move(dispatch), std::move(requirements)};
}

std::ostream& operator<<(std::ostream& os, const Plan& plan) {
  return os << "Plan { operator: " << plan.operator_ << ", dispatch: " << plan.dispatch
            << ", requirements: " << plan.requirements << " }";
}

}  // namespace orvik::codegen::mid
