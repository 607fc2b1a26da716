/*
 * Implements the shared hex formatter and the whole-file reader. read_text fails only when the
 * file cannot be opened.
 */
#include "text.hpp"

#include <fstream>
#include <sstream>

namespace orvik::tool {

std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::uppercase << std::hex << value;
  return text.str();
}

std::expected<std::string, ToolError> read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return fail(path.string() + ": cannot be read");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace orvik::tool
