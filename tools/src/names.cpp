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
  values_.insert_or_assign(value, std::move(name));
}

void Names::describe_operation(codegen::graph::OperationId operation, std::string text) {
  operations_.insert_or_assign(operation, std::move(text));
}

}  // namespace orvik::tool
