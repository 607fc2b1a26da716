#include "bundle.hpp"

namespace orvik::tool {

std::expected<void, ToolError> write_bundle(const std::filesystem::path& directory,
                                            const codegen::pipeline::CompiledProgram&,
                                            const codegen::SymbolTable&) {
  return std::unexpected(ToolError{directory.string() + ": bundles are not written yet"});
}

std::expected<Bundle, ToolError> read_bundle(const std::filesystem::path& directory) {
  return std::unexpected(ToolError{directory.string() + ": bundles are not read yet"});
}

}  // namespace orvik::tool
