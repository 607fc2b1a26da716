// Graph files: every operation kind, names, input choices, and a message
// for every kind of mistake.
#include <gtest/gtest.h>

#include "bad_graphs.hpp"
#include "graph_file.hpp"
#include "orvik/codegen/pipeline.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::tool {
namespace {

namespace graph = codegen::graph;
namespace mid = codegen::mid;

// Every operation kind and option, and every kind of input choice.
constexpr const char* EVERYTHING = R"({
  "comment": "every operation",
  "inputs": [
    {"name": "x", "kind": "host", "shape": [4, 64, 32], "precision": "F16"},
    {"name": "W", "kind": "parameter", "shape": [32, 64], "precision": "F32"},
    {"name": "b", "kind": "parameter", "shape": [64], "precision": "F8F143",
     "scale_exponent": -3, "layout": "replicated"},
    {"name": "s", "kind": "host", "shape": [64, 64], "precision": "F16",
     "layout": {"order": "amp_output", "memory": "interleaved", "replicas": 2,
                "axes": [{"axis": -2, "partitions": 4, "block": 2, "padding": "zero",
                          "tile_stride": 2}]}}
  ],
  "ops": [
    {"op": "gemm", "left": "x", "right": "W", "result": "h"},
    {"op": "gemm", "left": "h", "right": "s", "transpose_right": true, "result": "t"},
    {"op": "gelu", "operand": "t"},
    {"op": "add", "left": "gelu#1", "right": "b", "result": "a", "comment": "bias"},
    {"op": "attention", "query": "a", "key": "a", "value": "a", "causal": true, "scale": 0.125,
     "result": "o"},
    {"op": "repeat", "count": 2,
     "carried": [{"name": "h", "from": "o"}],
     "invariant": ["b"],
     "iterated": [{"name": "w", "values": ["s", "s"]}],
     "body": [
       {"op": "gemm", "left": "h", "right": "w", "transpose_left": false, "result": "p"},
       {"op": "add", "left": "p", "right": "b", "result": "q"}
     ],
     "yield": ["q"]}
  ],
  "outputs": ["repeat#1.0", "t"]
})";

// The graph of EVERYTHING, built by hand.
std::expected<graph::ComputeGraph, graph::GraphError> everything_by_hand() {
  // The calls follow the file's inputs and ops entry by entry. Precisions and layouts from the
  // file are absent here because they reach `config`, not the graph.
  graph::ComputeGraph g;
  ORVIK_TRY(x, g.host_input("x", {4, 64, 32}));
  ORVIK_TRY(w, g.parameter("W", {32, 64}));
  ORVIK_TRY(b, g.parameter("b", {64}));
  ORVIK_TRY(s, g.host_input("s", {64, 64}));
  ORVIK_TRY(h, g.gemm(x, w));
  // `GemmOptions{false, true}` leaves the left operand as is and transposes the right, as
  // `"transpose_right": true` asks.
  ORVIK_TRY(t, g.gemm_with_options(h, s, graph::GemmOptions{false, true}));
  ORVIK_TRY(gelu, g.gelu(t));
  // The GELU result has no name in the file, so the file refers to it as "gelu#1".
  ORVIK_TRY(a, g.add(gelu, b));
  graph::AttentionOptions options;
  options.causal = true;
  options.scale = graph::AttentionScale::value(0.125f);
  ORVIK_TRY(o, g.flash_attention_with_options(a, a, a, options));
  // The iterated sequence holds one value for each of the 2 repetitions, here `s` twice.
  ORVIK_TRY(sequence, g.value_sequence("w", {s, s}));
  // The arguments come in this order: the count, the carried values, the invariants, then the
  // iterated sequences. The body lambda receives them as `args` and returns the values it yields.
  ORVIK_TRY(results, g.repeat(2, {o}, {b}, {sequence},
                              [](graph::RegionBuilder& body, const graph::RepeatArguments& args)
                                  -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                                ORVIK_TRY(p, body.gemm(args.carried[0], args.iterated[0]));
                                ORVIK_TRY(q, body.add(p, args.invariants[0]));
                                return std::vector{q};
                              }));
  // `results[0]` is the repeat's first yield, which the file names "repeat#1.0".
  ORVIK_CHECK(g.set_outputs({results[0], t}));
  return g;
}

TEST(GraphFile, ReadsEveryOperationKind) {
  const auto file = parse_graph(EVERYTHING, "g.json");
  ASSERT_TRUE(file) << file.error().message;
  const auto expected = everything_by_hand();
  ASSERT_TRUE(expected) << expected.error();
  // The parsed graph must equal the hand-built one as a whole, not just in size.
  EXPECT_EQ(file->graph, *expected);
}

TEST(GraphFile, NamesValuesAndOperations) {
  const auto file = parse_graph(EVERYTHING, "g.json");
  ASSERT_TRUE(file) << file.error().message;
  const auto& g = file->graph;
  std::vector<std::string> texts;
  // A repeat's body operations are collected before the repeat itself, which is why gemm#3 and
  // add#2 come before repeat#1 in the expected list.
  for (const graph::Operation& op : g.operations()) {
    if (const auto* repeat = op.kind.get_if<graph::OperationKind::Repeat>()) {
      for (const graph::Operation& inner : repeat->repeat.body.operations) {
        texts.push_back(file->names.operation(inner.id));
      }
    }
    texts.push_back(file->names.operation(op.id));
  }
  // Numbering runs per kind across the body as well, so the body GEMM is gemm#3. An op without a
  // `result` shows no "=", and a transposed right operand shows `^T`.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "gemm#1 (h = x @ W)",
                       "gemm#2 (t = h @ s^T)",
                       "gelu#1 (gelu(t))",
                       "add#1 (a = gelu#1 + b)",
                       "attention#1 (o = attention(a, a, a; causal, scale 0.125))",
                       "gemm#3 (p = h @ w)",
                       "add#2 (q = p + b)",
                       "repeat#1 (repeat#1.0 = repeat x2 (carried o; invariant b; iterated w))",
                   }));
  std::vector<std::string> inputs;
  for (const graph::GraphInput& input : g.inputs())
    inputs.push_back(file->names.value(input.value));
  EXPECT_EQ(inputs, (std::vector<std::string>{"x", "W", "b", "s"}));
  // The output of a repeat is named after the operation and the index of the yielded value.
  EXPECT_EQ(file->names.value(g.outputs()[0]), "repeat#1.0");
  EXPECT_EQ(file->names.value(g.operations()[2].results[0]), "gelu#1");
  const auto& body = g.operations().back().kind.get_if<graph::OperationKind::Repeat>()->repeat.body;
  std::vector<std::string> arguments;
  for (graph::ValueId argument : body.arguments) arguments.push_back(file->names.value(argument));
  // Body arguments are ordered carried, invariant, iterated. The carried one takes its in-body
  // name `h`, not the outer `o`.
  EXPECT_EQ(arguments, (std::vector<std::string>{"h", "b", "w"}));
}

TEST(GraphFile, AppliesInputChoicesToTheTileCount) {
  const auto file = parse_graph(EVERYTHING, "g.json");
  ASSERT_TRUE(file) << file.error().message;
  const auto& inputs = file->graph.inputs();
  // `x` and `W` give no layout, so only their precisions become automatic inputs. `b` and `s` give
  // a layout, so they get full formats.
  const auto config = file->config(16);
  EXPECT_EQ(config.tile_count, 16);
  EXPECT_EQ(config.automatic_inputs,
            (std::map<graph::ValueId, mid::Precision>{{inputs[0].value, mid::Precision::F16{}},
                                                      {inputs[1].value, mid::Precision::F32{}}}));
  // Axis -2 in the file becomes `FromEnd{2}`, with 4 partitions, blocks of 2, zero padding and a
  // tile stride of 2.
  mid::AxisTiling rows(mid::TensorAxis::FromEnd{2}, 4, 2, mid::Padding::Zero);
  const mid::Layout given{mid::ElementOrder::Amp{mid::AmpOrder::Output},
                          mid::TensorTiling{8, 2, {rows.with_tile_stride(2)}},
                          mid::MemoryClass::Ipu21Interleaved};
  // `b` keeps its scale exponent of -3 in the precision. Its word layout "replicated" becomes
  // row-major replication over the 16 tiles asked for.
  EXPECT_EQ(
      config.inputs,
      (std::map<graph::ValueId, mid::TensorFormat>{
          {inputs[2].value,
           {mid::Precision::F8F143{-3}, mid::Layout::row_major(mid::TensorTiling::replicated(16))}},
          {inputs[3].value, {mid::Precision::F16{}, given}}}));
  // A layout named by a word follows the run's tile count.
  EXPECT_EQ(file->config(8).inputs.at(inputs[2].value).layout,
            mid::Layout::row_major(mid::TensorTiling::replicated(8)));
}

// This reads `examples/<name>.json` from the source tree, so the test depends on those files being
// present.
std::expected<GraphFile, ToolError> example(const std::string& name) {
  return read_graph(std::filesystem::path(ORVIK_SOURCE_DIR) / "examples" / (name + ".json"));
}

TEST(GraphFile, ReadsTheExamples) {
  const auto mlp = example("mlp");
  ASSERT_TRUE(mlp) << mlp.error().message;
  std::vector<std::string> texts;
  for (const graph::Operation& op : mlp->graph.operations()) {
    texts.push_back(mlp->names.operation(op.id));
  }
  // The op descriptions of the mlp example: the GELU is named `a` because the example gives it a
  // result name.
  EXPECT_EQ(texts, (std::vector<std::string>{"gemm#1 (h = x @ W1)", "gelu#1 (a = gelu(h))",
                                             "gemm#2 (y = a @ W2)"}));
}

// The repeated layer compiles end to end; the attention block plans, but no
// routine is built for flash attention yet.
TEST(GraphFile, ExamplesCompileAsDocumented) {
  namespace pipeline = codegen::pipeline;
  const auto layer = example("repeated_layer");
  ASSERT_TRUE(layer) << layer.error().message;
  // With 16 tiles and the nominal layout, the whole pipeline must succeed on the repeated layer.
  const auto compiled =
      pipeline::compile(layer->graph, layer->config(16), pipeline::nominal_layout());
  EXPECT_TRUE(compiled) << compiled.error();

  const auto attention = example("attention");
  ASSERT_TRUE(attention) << attention.error().message;
  // The attention example must fail at the kernel build-plan stage with `Unavailable`, not earlier
  // in planning.
  const auto refused =
      pipeline::compile(attention->graph, attention->config(1472), pipeline::nominal_layout());
  ASSERT_FALSE(refused);
  const auto* building = refused.error().get_if<pipeline::PipelineError::KernelBuildPlan>();
  ASSERT_NE(building, nullptr) << refused.error();
  EXPECT_TRUE(building->error.is<codegen::kernel::KernelAbiError::Unavailable>())
      << refused.error();
}

TEST(GraphFile, ReportsAMissingFile) {
  const auto file = read_graph("/nonexistent/graph.json");
  ASSERT_FALSE(file);
  // The message is the path as given, a colon, then the reason.
  EXPECT_EQ(file.error().message, "/nonexistent/graph.json: cannot be read");
}

class BadGraphFile : public testing::TestWithParam<test::BadGraph> {};

TEST_P(BadGraphFile, GivesOneClearMessage) {
  const auto file = parse_graph(GetParam().text, "g.json");
  ASSERT_FALSE(file);
  // Every message is prefixed with the name passed to `parse_graph`, here "g.json".
  EXPECT_EQ(file.error().message, std::string("g.json: ") + GetParam().message);
}

// Each case is named by the table's `name` field. GoogleTest requires these names to be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BadGraphFile, testing::ValuesIn(test::bad_graphs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::tool
