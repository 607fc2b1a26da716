#pragma once
// Readable names for the values and operations of a graph read from a file:
// the file's own names where it gives them, else a kind and number, so that
// no message or listing shows a bare identifier.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/codegen/graph.hpp"

namespace orvik::tool {

class Names {
 public:
  // The value's name in the file ("x", "h"), else "v<id>".
  [[nodiscard]] std::string value(codegen::graph::ValueId value) const;
  // The operation as "gemm#2 (h = x @ W1)": kind, number, and what it
  // computes in terms of value names.
  [[nodiscard]] std::string operation(codegen::graph::OperationId operation) const;

  void name_value(codegen::graph::ValueId value, std::string name);
  void describe_operation(codegen::graph::OperationId operation, std::string text);

 private:
  std::map<codegen::graph::ValueId, std::string> values_;
  std::map<codegen::graph::OperationId, std::string> operations_;
};

// The text `Names::operation` gives for an operation `label` ("gemm#2")
// whose results are named `results` and which computes `computation`
// ("x @ W1"): "gemm#2 (h = x @ W1)".
[[nodiscard]] std::string operation_text(std::string_view label,
                                         const std::vector<std::string>& results,
                                         std::string_view computation);

}  // namespace orvik::tool
