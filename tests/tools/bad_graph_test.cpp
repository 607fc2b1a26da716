// Bad graph files through the `orvik` process: status 1, one message, and
// no bundle; and the bundled examples plan.
#include <gtest/gtest.h>

#include "bad_graphs.hpp"
#include "run_tool.hpp"

namespace orvik::test {
namespace {

class BadGraphRun : public testing::TestWithParam<BadGraph> {};

// Both commands must print the same single line, `orvik: <path>: <message>`, to stderr and exit
// with status 1. plan must print nothing to stdout, and compile must not create the bundle
// directory.
TEST_P(BadGraphRun, PlanAndCompileRefuseWithOneMessage) {
  ScratchDirectory scratch;
  const auto graph = scratch / "BAD.json";
  write_file(graph, GetParam().text);
  const std::string message = "orvik: " + graph.string() + ": " + GetParam().message + "\n";

  const ToolRun plan = run_tool({"plan", graph.string()}, scratch);
  EXPECT_EQ(plan.status, 1);
  EXPECT_EQ(plan.err, message);
  EXPECT_EQ(plan.out, "");

  const auto bundle = scratch / "out";
  const ToolRun compile = run_tool({"compile", graph.string(), "-o", bundle.string()}, scratch);
  EXPECT_EQ(compile.status, 1);
  EXPECT_EQ(compile.err, message);
  EXPECT_FALSE(std::filesystem::exists(bundle));
}

// Each test is named after its BadGraph, so the names in the table must be distinct identifiers
// that gtest accepts.
INSTANTIATE_TEST_SUITE_P(Table, BadGraphRun, testing::ValuesIn(bad_graphs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Examples, Plan) {
  for (const char* example :
       {"examples/mlp.json", "examples/attention.json", "examples/repeated_layer.json"}) {
    // Each example must plan with status 0 and nothing on stderr.
    ScratchDirectory scratch;
    const ToolRun plan = run_tool({"plan", source_file(example).string()}, scratch);
    EXPECT_EQ(plan.status, 0) << example << '\n' << plan.err;
    EXPECT_EQ(plan.err, "") << example;
  }
}

}  // namespace
}  // namespace orvik::test
