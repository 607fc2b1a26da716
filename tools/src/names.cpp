/*
 * Keeps the file's names for values and operations in two ordered maps and falls back to a kind
 * prefix and index when one is missing; operation_text builds the descriptions that
 * describe_operation stores.
 */
#include "names.hpp"

namespace orvik::tool {

std::string Names::value(codegen::graph::ValueId value) const {
  const auto found = values_.find(value);
  return found != values_.end() ? found->second : "v" + std::to_string(value.index());
}

std::string Names::operation(codegen::graph::OperationId operation) const {
  const auto found = operations_.find(operation);
  return found != operations_.end() ? found->second : "op#" + std::to_string(operation.index());
}

void Names::name_value(codegen::graph::ValueId value, std::string name) {
  // A later name for the same value replaces the earlier one rather than being ignored;
  // describe_operation behaves the same way.
  values_.insert_or_assign(value, std::move(name));
}

void Names::describe_operation(codegen::graph::OperationId operation, std::string text) {
  operations_.insert_or_assign(operation, std::move(text));
}

std::string operation_text(std::string_view label, const std::vector<std::string>& results,
                           std::string_view computation) {
  std::string text = std::string(label) + " (";
  for (std::size_t i = 0; i < results.size(); ++i) {
    text += (i == 0 ? "" : ", ") + results[i];
  }
  // With no results the " = " is left out, so "add#1" computing "a + b" gives "add#1 (a + b)"; two
  // results "q" and "k" give "(q, k = …)".
  if (!results.empty()) text += " = ";
  return text + std::string(computation) + ")";
}

}  // namespace orvik::tool
