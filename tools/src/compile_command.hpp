#pragma once
// `orvik compile`: the whole pipeline on a graph file, the bundle written,
// one line per pass with what it produced and its time, then the output
// totals.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>

namespace orvik::tool {

struct CompileArgs {
  std::filesystem::path graph;
  std::uint16_t tiles = 1472;
  std::size_t beam = 16;
  std::optional<std::uint16_t> execution_tiles;
  std::uint32_t invocations = 1;
  std::optional<std::filesystem::path> symbols;
  std::filesystem::path output;
  std::optional<std::filesystem::path> trace;
};

// The exit status: 0 when the bundle is written, 1 otherwise (after one
// message on `err`).
[[nodiscard]] int run_compile(const CompileArgs& args, std::ostream& out, std::ostream& err);

}  // namespace orvik::tool
