#include "show.hpp"

#include "bundle.hpp"

namespace orvik::tool {

std::expected<void, ToolError> show(const std::filesystem::path& directory, const ShowOptions&,
                                    std::ostream&) {
  auto bundle = read_bundle(directory);
  if (!bundle) return std::unexpected(bundle.error());
  return {};
}

}  // namespace orvik::tool
