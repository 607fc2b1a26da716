/*
 * Declares the IPU21 implementation of the planner's cycle model, overriding all three estimates
 * of CostModel: operator runs, on-tile precision casts and layout rearrangements. The class is
 * final and declares no data members, so a default-constructed instance, as the planning benchmark
 * builds, needs no setup before use.
 */
#pragma once
// The closed-form cycle model of the IPU21 generation: no table, no state.

#include "orvik/codegen/cost/cost_model.hpp"

namespace orvik::codegen::cost {

class Ipu21CostModel final : public CostModel {
 public:
  // Callers pass the operands already in the plan's formats; the planning benchmark rebuilds each
  // TensorType from plan.requirements before asking.
  [[nodiscard]] std::uint64_t operator_cycles(mid::MidOperator op,
                                              const mid::OperatorDispatch& dispatch,
                                              std::span<const mid::TensorType> inputs,
                                              const mid::TensorType& output) const override;
  [[nodiscard]] std::uint64_t cast_cycles(const mid::TensorType& input,
                                          const mid::Precision& to) const override;
  [[nodiscard]] std::uint64_t rearrange_cycles(const mid::TensorShape& shape,
                                               const mid::Precision& precision,
                                               const mid::Layout& from,
                                               const mid::Layout& to) const override;
};

}  // namespace orvik::codegen::cost
