/*
 * Gives operand requirements a copy-and-set builder for the access tail, and stream printers that
 * write each requirement field by field inside braces, passing container fields to print_field.
 */
#include "orvik/codegen/mid/requirement.hpp"

#include <ostream>

namespace orvik::codegen::mid {

// Returns a changed copy and leaves the receiver as it was, so one shared requirement can be given
// a different tail at each use.
OperandRequirement OperandRequirement::with_access_tail(std::uint32_t bytes) const {
  OperandRequirement copy = *this;
  copy.access_tail_bytes = bytes;
  return copy;
}

std::ostream& operator<<(std::ostream& os, const OperandRequirement& requirement) {
  return os << "OperandRequirement { format: " << requirement.format
            << ", alignment: " << requirement.alignment
            << ", access_tail_bytes: " << requirement.access_tail_bytes << " }";
}

std::ostream& operator<<(std::ostream& os, const OperatorRequirements& requirements) {
  os << "OperatorRequirements { inputs: ";
  print_field(os, requirements.inputs);
  os << ", output: " << requirements.output << ", output_aliasing: " << requirements.output_aliasing
     << ", memory_relations: ";
  print_field(os, requirements.memory_relations);
  return os << " }";
}

}  // namespace orvik::codegen::mid
