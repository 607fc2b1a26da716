#pragma once
// The cycle estimates the planner compares candidates and conversions by.
// The planner takes any implementation and assumes only that fewer cycles is
// better, so tests can pass a stub that prefers whatever they need.

#include <cstdint>
#include <span>

#include "orvik/codegen/mid/operator.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"

namespace orvik::codegen::cost {

class CostModel {
 public:
  virtual ~CostModel() = default;

  // An operator run with `dispatch`; inputs and output are in the formats the
  // candidate requires.
  [[nodiscard]] virtual std::uint64_t operator_cycles(mid::MidOperator op,
                                                      const mid::OperatorDispatch& dispatch,
                                                      std::span<const mid::TensorType> inputs,
                                                      const mid::TensorType& output) const = 0;
  // An on-tile precision conversion of every shard.
  [[nodiscard]] virtual std::uint64_t cast_cycles(const mid::TensorType& input,
                                                  const mid::Precision& to) const = 0;
  // Moving a tensor from one layout to another.
  [[nodiscard]] virtual std::uint64_t rearrange_cycles(const mid::TensorShape& shape,
                                                       const mid::Precision& precision,
                                                       const mid::Layout& from,
                                                       const mid::Layout& to) const = 0;

 protected:
  CostModel() = default;
  CostModel(const CostModel&) = default;
  CostModel& operator=(const CostModel&) = default;
};

}  // namespace orvik::codegen::cost
