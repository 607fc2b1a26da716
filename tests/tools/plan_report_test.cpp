// The plan listing and the planning diagnostics, on graphs built in code.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "orvik/codegen/cost.hpp"
#include "plan_report.hpp"

namespace orvik::tool {
namespace {

namespace graph = codegen::graph;
namespace mid = codegen::mid;

// All inputs in these tests use this one precision.
const mid::Precision F16 = mid::Precision::F16{};

// x [rows, inner] @ w [inner, columns], then GELU, with the inputs in F16
// and their layouts left to the planner.
GraphFile mlp(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns,
              graph::GemmOptions options = {}) {
  // With a transposed operand the stored shape is swapped, so the product is still [rows,
  // columns]. For example, `mlp(64, 256, 256, {true, false})` stores `x` as [256, 64].
  GraphFile file;
  const auto x =
      *file.graph.host_input("x", options.transpose_left ? graph::TensorShape{inner, rows}
                                                         : graph::TensorShape{rows, inner});
  const auto w =
      *file.graph.parameter("w", options.transpose_right ? graph::TensorShape{columns, inner}
                                                         : graph::TensorShape{inner, columns});
  const auto h = *file.graph.gemm_with_options(x, w, options);
  const auto g = *file.graph.gelu(h);
  EXPECT_TRUE(file.graph.set_outputs({g}).has_value());
  // Names and descriptions are set by hand in the form `parse_graph` produces, so the report can
  // be checked for names rather than raw ids.
  for (const auto& [value, name] : {std::pair{x, "x"}, {w, "w"}, {h, "h"}, {g, "g"}})
    file.names.name_value(value, name);
  file.names.describe_operation(file.graph.operations()[0].id, "gemm#0 (h = x @ w)");
  file.names.describe_operation(file.graph.operations()[1].id, "gelu#1 (g = gelu(h))");
  // Only a precision is given for `x` and `w`, so the planner chooses their layouts.
  file.inputs = {{x, F16, std::nullopt, std::nullopt}, {w, F16, std::nullopt, std::nullopt}};
  return file;
}

std::expected<mid::MidGraph, mid::LoweringError> plan(const GraphFile& file,
                                                      const mid::PipelineConfig& config) {
  // Planning uses the IPU21 cost model, whose capacities appear in the expected texts, such as
  // 574.3 KiB per tile and 416.0 KiB interleaved.
  return mid::lower(file.graph, config, codegen::cost::Ipu21CostModel{});
}

// If planning unexpectedly succeeds, an empty text is returned. The `find` checks that follow then
// fail as well, and each one prints the text.
std::string failure(const GraphFile& file, const mid::PipelineConfig& config) {
  const auto planned = plan(file, config);
  EXPECT_FALSE(planned.has_value());
  if (planned) return {};
  return explain_planning_failure(planned.error(), file, config);
}

// Raw `OperationId(` or `ValueId(` printing would show that a name lookup was missed.
void expect_readable(const std::string& text) {
  EXPECT_EQ(text.find("OperationId("), std::string::npos) << text;
  EXPECT_EQ(text.find("ValueId("), std::string::npos) << text;
}

TEST(PrintPlan, ListsEveryOperationWithUnitsSharesAndTotals) {
  const GraphFile file = mlp(64, 256, 256);
  const auto planned = plan(file, file.config(4));
  ASSERT_TRUE(planned.has_value()) << planned.error();
  std::ostringstream out;
  print_plan(*planned, file, out);
  const std::string text = out.str();
  expect_readable(text);
  for (const char* expected :
       {"gemm#0 (h = x @ w)\n", "gelu#1 (g = gelu(h))\n", "operator     GEMM F16",
        "dispatch     blocked GEMM, 64 inner x 64 output columns per kernel run",
        "x [64, 256]: F16, AMP left", "result       h [64, 256]", "on 4 tiles", "tiles        4",
        "of the total", "KiB standard", "totals", "estimated cycles", "of the tile's 574.3 KiB",
        "of the 416.0 KiB interleaved region", "fits the memory of an IPU21 tile"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

  // The shares of the top-level operations make up the whole.
  double shares = 0;
  // Each "cycles" line is followed by " (" and a share such as "62.5%". `stod` reads the number
  // and stops at the "%". The tolerance is 0.1 per operation for rounding, so 0.2 for the two
  // operations here.
  for (std::size_t at = text.find("cycles       "); at != std::string::npos;
       at = text.find("cycles       ", at + 1)) {
    const std::size_t open = text.find(" (", at);
    shares += std::stod(text.substr(open + 2));
  }
  EXPECT_NEAR(shares, 100.0, 0.1 * static_cast<double>(planned->operations.size()));
}

TEST(ExplainPlanningFailure, NoCandidateGivesTheReasonOfEveryRefusal) {
  // A transposed GEMM: no default candidate multiplies transposed operands.
  const GraphFile transposed = mlp(64, 256, 256, {true, false});
  const std::string text = failure(transposed, transposed.config(4));
  expect_readable(text);
  EXPECT_NE(text.find("no candidate can run gemm#0 (h = x @ w)"), std::string::npos) << text;
  EXPECT_NE(text.find("transposed operand not supported"), std::string::npos) << text;

  // Only a GEMM on 4 tiles, for a result of 2 rows.
  const GraphFile few_rows = mlp(2, 64, 64);
  auto config = few_rows.config(4);
  // A single GEMM candidate for 4 tiles. A result of 2 rows cannot give each of 4 tiles a row, so
  // the refusal names the tile count.
  config.operator_candidates = {mid::amp_gemm_operator_candidate(F16, 64, 16, 4)};
  const std::string rows = failure(few_rows, config);
  expect_readable(rows);
  EXPECT_NE(rows.find("Of the 1 candidate of the configuration, 1 implements GEMM"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("tile count: the result h [2, 64] has 2 rows for 4 tiles"), std::string::npos)
      << rows;

  // A grid GEMM takes its operands only in exactly its layouts; x comes
  // split by rows.
  GraphFile fixed = mlp(8, 64, 256);
  // `x` is fixed to a split by rows over 4 tiles, while the grid candidate wants its own layout.
  // The candidate is usable in itself but refused where the operand lies.
  fixed.inputs[0].format = mid::TensorFormat{F16, mid::Layout::row_sharded(4)};
  auto grid = fixed.config(4);
  grid.operator_candidates = {
      mid::amp_grid_gemm_operator_candidate(F16, 64, 16, 4, 1, 4, mid::AmpWeightLayout::Resident)};
  const std::string preplaced = failure(fixed, grid);
  EXPECT_NE(preplaced.find("usable, but refused where the operands are"), std::string::npos)
      << preplaced;
  EXPECT_NE(preplaced.find("1 candidate: GEMM F16 (accumulating in F32) on 4 tiles, result F16, "
                           "columns split 4 ways, weights resident in standard memory"),
            std::string::npos)
      << preplaced;
}

TEST(ExplainPlanningFailure, InsufficientMemoryShowsPeaksAgainstCapacityAndWhatFits) {
  // 4096³ on 16 tiles cannot fit. 96.0 MiB equals three 4096 × 4096 F16 tensors of 32 MiB each,
  // the size of `x`, `w` and `h`.
  const GraphFile big = mlp(4096, 4096, 4096);
  const std::string text = failure(big, big.config(16));
  expect_readable(text);
  for (const char* expected :
       {"gemm#0 (h = x @ w) does not fit the memory of a tile on 16 tiles", "standard  ",
        "interleaved  ", "of the tile's 574.3 KiB", "of the 416.0 KiB interleaved region", "bytes)",
        "more tiles: planned for 16 tiles", "--tiles 1472", "hold 96.0 MiB",
        "fewer rows: the result has 4,096 rows", "a narrower layer"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

TEST(ExplainPlanningFailure, NamesValuesAndOperationsOfEveryOtherError) {
  GraphFile batched;
  // Both operands have a batch axis of 2. The right one is 3-D, which gives it per-batch weights.
  const auto x = *batched.graph.host_input("x", {2, 8, 64});
  const auto w = *batched.graph.parameter("w", {2, 64, 64});
  const auto h = *batched.graph.gemm(x, w);
  ASSERT_TRUE(batched.graph.set_outputs({h}).has_value());
  batched.names.name_value(x, "x");
  batched.names.name_value(w, "w");
  batched.names.describe_operation(batched.graph.operations()[0].id, "gemm#0 (h = x @ w)");
  batched.inputs = {{x, F16, std::nullopt, std::nullopt}, {w, F16, std::nullopt, std::nullopt}};
  const std::string batching = failure(batched, batched.config(4));
  EXPECT_NE(batching.find("gemm#0 (h = x @ w): per-batch weights are not supported: the right "
                          "operand w [2, 64, 64]"),
            std::string::npos)
      << batching;

  GraphFile untyped = mlp(8, 64, 64);
  // Removing the last entry drops `w`, so `w` has neither a precision nor a format.
  untyped.inputs.pop_back();
  const std::string missing = failure(untyped, untyped.config(4));
  EXPECT_NE(missing.find("the input w has no precision or format"), std::string::npos) << missing;
}

}  // namespace
}  // namespace orvik::tool
