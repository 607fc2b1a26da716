#pragma once
// The one error of the command-line tool: a message for the user, printed
// as is, that says what is wrong and where.

#include <string>

namespace orvik::tool {

struct ToolError {
  std::string message;
};

}  // namespace orvik::tool
