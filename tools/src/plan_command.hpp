#pragma once
// `orvik plan`: plans a graph file and prints the plan, or explains why it
// cannot be planned.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>

namespace orvik::tool {

struct PlanArgs {
  std::filesystem::path graph;
  std::uint16_t tiles = 1472;
  std::size_t beam = 16;
};

// The exit status: 0 when the plan is printed, 1 otherwise.
[[nodiscard]] int run_plan(const PlanArgs& args, std::ostream& out, std::ostream& err);

}  // namespace orvik::tool
