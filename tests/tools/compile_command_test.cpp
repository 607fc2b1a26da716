// `orvik compile` as a user runs it: the report, the bundle, the trace, and
// one clear message with a nonzero status for every failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/run_tool.hpp"

namespace orvik::test {
namespace {

// x [32, 256] through GEMM, GELU and GEMM: small enough for 16 tiles.
const std::string SMALL_MLP = R"({
  "inputs": [
    {"name": "x", "kind": "host", "shape": [32, 256], "precision": "F16"},
    {"name": "W1", "kind": "parameter", "shape": [256, 512], "precision": "F16"},
    {"name": "W2", "kind": "parameter", "shape": [512, 256], "precision": "F16"}
  ],
  "ops": [
    {"op": "gemm", "left": "x", "right": "W1", "result": "h"},
    {"op": "gelu", "operand": "h", "result": "a"},
    {"op": "gemm", "left": "a", "right": "W2", "result": "y"}
  ],
  "outputs": ["y"]
})";

// Each test gets a fresh scratch directory, and the graph and bundle paths lie inside it. Members
// are initialized in declaration order, so `scratch` must stay declared before `graph` and
// `bundle`, which use it.
struct CompileCommand : ::testing::Test {
  ScratchDirectory scratch;
  std::filesystem::path graph = scratch / "mlp.json";
  std::filesystem::path bundle = scratch / "out";

  // The graph file is written anew before each test, so every `compile` call finds it in place.
  void SetUp() override { write_file(graph, SMALL_MLP); }

  // The tile count and output directory are fixed here. A test's extra options are appended after
  // them, so a case only has to name what it adds, such as `--trace` or `--symbols`.
  ToolRun compile(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"compile", graph.string(), "--tiles",
                                  "16",      "-o",           bundle.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args, scratch);
  }
};

TEST_F(CompileCommand, ReportsEveryPassAndWritesTheBundle) {
  const ToolRun run = compile();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Pass names carry two leading spaces and a trailing space. That way "  plan " matches only the
  // line of the `plan` pass and not the inside of "kernel_build_plan".
  for (const char* line : {"placeholder addresses", "  plan ", "  lower_to_tiles ", "  place ",
                           "  kernel_build_plan ", "  lower_exchanges ", "  lower_tiles ",
                           "  emit ", "  total ", "output: 16 tiles", "bundle written to"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  // A manifest inside the `-o` directory is taken as the sign that the bundle was written.
  EXPECT_TRUE(std::filesystem::exists(bundle / "manifest.json"));
}

TEST_F(CompileCommand, TraceShowsPassesAndTileTimelines) {
  const auto trace = scratch / "trace.json";
  const ToolRun run = compile({"--trace", trace.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto document = nlohmann::json::parse(slurp(trace));
  const auto& events = document.at("traceEvents");
  // This checks whether any trace event has the given category and process id. Events lacking
  // `cat` or `pid` fall back to "" and -1, so they never match.
  const auto has = [&](const std::string& category, int pid) {
    return std::any_of(events.begin(), events.end(), [&](const nlohmann::json& e) {
      return e.value("cat", "") == category && e.value("pid", -1) == pid;
    });
  };
  // Process 0 must carry the compiler's pass and span events, and process 1 the kernel and
  // exchange events of the tiles.
  EXPECT_TRUE(has("pass", 0));
  EXPECT_TRUE(has("span", 0));
  EXPECT_TRUE(has("kernel", 1));
  EXPECT_TRUE(has("exchange", 1));
}

TEST_F(CompileCommand, FailuresGiveOneMessageAndNoBundle) {
  // 327680 is a multiple of 4, so this file gets past the alignment check and fails only on the
  // missing routine. The 3 in the next file is what trips "not a multiple of 4".
  write_file(scratch / "symbols.json", R"({"orvik_static_complete": 327680})");
  write_file(scratch / "broken-symbols.json", R"({"orvik_static_complete": 3})");
  // A plain file; an output path placed beneath it cannot be created as a directory.
  write_file(scratch / "a-file", "");
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"routine missing from the symbols",
       {"--symbols", (scratch / "symbols.json").string()},
       "missing"},
      {"unreadable symbols", {"--symbols", (scratch / "none.json").string()}, "cannot be read"},
      {"misaligned symbol",
       {"--symbols", (scratch / "broken-symbols.json").string()},
       "not a multiple of 4"},
      {"fewer execution tiles", {"--execution-tiles", "8"}, "MissingExecutionTiles"},
  };
  // Every case reuses the same bundle path. Since no case may create it, a bundle left by an
  // earlier case would also fail the later ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = compile(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The error text must end at least one line, not just be a non-empty fragment.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n') >= 1, true);
    EXPECT_FALSE(std::filesystem::exists(bundle));
  }
  // An output below a plain file cannot be written.
  const ToolRun run = run_tool(
      {"compile", graph.string(), "--tiles", "16", "-o", (scratch / "a-file" / "out").string()},
      scratch);
  // Only the status and the "orvik: " prefix are pinned here, since the system's wording of the
  // file error is not fixed.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("orvik: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace orvik::test
