#pragma once
// What a kernel demands of its operands' storage: format, alignment, access
// tail, output aliasing and memory-element separation.

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "orvik/codegen/mid/tensor_type.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::mid {

struct OperandRequirement {
  TensorFormat format;
  // Byte alignment of the operand's storage on each tile; a power of two.
  std::uint32_t alignment;
  // Bytes the kernel may read past the end of the shard; storage provides them.
  std::uint32_t access_tail_bytes = 0;

  OperandRequirement(TensorFormat format, std::uint32_t alignment)
      : format(std::move(format)), alignment(alignment) {}
  [[nodiscard]] OperandRequirement with_access_tail(std::uint32_t bytes) const;

  friend bool operator==(const OperandRequirement&, const OperandRequirement&) = default;
  friend auto operator<=>(const OperandRequirement&, const OperandRequirement&) = default;
};
std::ostream& operator<<(std::ostream& os, const OperandRequirement& requirement);

struct OutputAliasing {
  // The result gets storage of its own.
  struct Fresh {
    ORVIK_FIELDS(Fresh)
  };
  // The result may reuse the storage of one of these inputs.
  struct MayAliasInputs {
    std::vector<std::uint16_t> indices;
    ORVIK_FIELDS(MayAliasInputs, indices)
  };
  // The result must occupy this input's storage.
  struct MustAliasInput {
    std::uint16_t index;
    ORVIK_FIELDS(MustAliasInput, index)
  };
  ORVIK_TAGGED(OutputAliasing, Fresh, MayAliasInputs, MustAliasInput)
};

struct MemoryOperand {
  struct Output {
    ORVIK_FIELDS(Output)
  };
  struct Input {
    std::uint16_t index;
    ORVIK_FIELDS(Input, index)
  };
  ORVIK_TAGGED(MemoryOperand, Output, Input)
};

struct MemoryRelation {
  // The listed operands must not share any memory element.
  struct DistinctElements {
    std::vector<MemoryOperand> operands;
    ORVIK_FIELDS(DistinctElements, operands)
  };
  ORVIK_TAGGED(MemoryRelation, DistinctElements)
};

struct OperatorRequirements {
  // One per operand, in operand order.
  std::vector<OperandRequirement> inputs;
  OperandRequirement output;
  OutputAliasing output_aliasing;
  std::vector<MemoryRelation> memory_relations;

  friend bool operator==(const OperatorRequirements&, const OperatorRequirements&) = default;
};
std::ostream& operator<<(std::ostream& os, const OperatorRequirements& requirements);

}  // namespace orvik::codegen::mid
