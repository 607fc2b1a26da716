#include "graph_file.hpp"

#include <fstream>
#include <sstream>

namespace orvik::tool {

codegen::mid::PipelineConfig GraphFile::config(std::uint16_t tiles) const {
  codegen::mid::PipelineConfig config(tiles);
  for (const InputChoice& input : inputs) {
    config = input.format ? std::move(config).with_input(input.value, *input.format)
                          : std::move(config).with_automatic_input(input.value, input.precision);
  }
  return config;
}

std::expected<GraphFile, ToolError> parse_graph(std::string_view, std::string_view source) {
  return std::unexpected(ToolError{std::string(source) + ": graph files are not read yet"});
}

std::expected<GraphFile, ToolError> read_graph(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::unexpected(ToolError{path.string() + ": cannot be read"});
  std::ostringstream text;
  text << file.rdbuf();
  return parse_graph(text.str(), path.string());
}

}  // namespace orvik::tool
