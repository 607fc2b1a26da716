/*
 * Converts vector indices to mid value ids and prints the mid graph's types as one-line records
 * for diagnostics. Each printer writes its fields in a fixed order and passes lists, names and
 * plans to print_field, so nested regions, repeats and operations print recursively through the
 * same operators.
 */
#include "orvik/codegen/mid/mid_graph.hpp"

#include <limits>
#include <ostream>

#include "orvik/support/assert.hpp"

namespace orvik::codegen::mid {

// Ids are 32 bits wide, so an index above the largest uint32_t value fails the assertion instead
// of wrapping; 4294967295 is the largest index accepted.
MidValueId mid_value_id_from_index(std::size_t index) {
  ORVIK_ASSERT(index <= std::numeric_limits<std::uint32_t>::max());
  return MidValueId{static_cast<std::uint32_t>(index)};
}

std::ostream& operator<<(std::ostream& os, const MidValue& value) {
  return os << "MidValue { id: " << value.id << ", tensor_type: " << value.tensor_type
            << ", origin: " << value.origin << " }";
}

std::ostream& operator<<(std::ostream& os, const MidInput& input) {
  os << "MidInput { name: ";
  print_field(os, input.name);
  return os << ", kind: " << input.kind << ", value: " << input.value << " }";
}

std::ostream& operator<<(std::ostream& os, const ConversionPlan& plan) {
  return os << "ConversionPlan { kernel: " << plan.kernel << ", input: " << plan.input
            << ", output: " << plan.output << ", dispatch: " << plan.dispatch << " }";
}

std::ostream& operator<<(std::ostream& os, const MidRegion& region) {
  os << "MidRegion { arguments: ";
  print_field(os, region.arguments);
  os << ", operations: ";
  print_field(os, region.operations);
  os << ", yields: ";
  print_field(os, region.yields);
  // A region prints its cycle and memory estimates after its contents, so a region nested in a
  // repeat shows them inside the repeat's body field.
  return os << ", estimated_cycles: " << region.estimated_cycles
            << ", peak_memory: " << region.peak_memory << " }";
}

std::ostream& operator<<(std::ostream& os, const MidRepeat& repeat) {
  os << "MidRepeat { count: " << repeat.count << ", carried_inputs: " << repeat.carried_inputs
     << ", invariant_inputs: " << repeat.invariant_inputs << ", iterated_inputs: ";
  print_field(os, repeat.iterated_inputs);
  return os << ", body: " << repeat.body << " }";
}

std::ostream& operator<<(std::ostream& os, const MidOperation& operation) {
  os << "MidOperation { source: ";
  print_field(os, operation.source);
  os << ", inputs: ";
  print_field(os, operation.inputs);
  os << ", results: ";
  print_field(os, operation.results);
  os << ", kind: " << operation.kind << ", operator_plan: ";
  print_field(os, operation.operator_plan);
  os << ", conversion_plan: ";
  print_field(os, operation.conversion_plan);
  // Each operation carries its own cycle and memory estimates, printed last as the region and
  // graph totals are.
  return os << ", estimated_cycles: " << operation.estimated_cycles
            << ", memory: " << operation.memory << " }";
}

std::ostream& operator<<(std::ostream& os, const MidGraph& graph) {
  os << "MidGraph { inputs: ";
  print_field(os, graph.inputs);
  os << ", values: ";
  print_field(os, graph.values);
  os << ", operations: ";
  print_field(os, graph.operations);
  os << ", outputs: ";
  print_field(os, graph.outputs);
  return os << ", estimated_cycles: " << graph.estimated_cycles
            << ", peak_memory: " << graph.peak_memory << " }";
}

}  // namespace orvik::codegen::mid
