#pragma once
// Graph files with one mistake each and the message that names it, shared
// by the parser's tests and the tests through the `orvik` process.

#include <ostream>
#include <string>
#include <vector>

namespace orvik::test {

struct BadGraph {
  // Used as the test's name suffix by the process tests and as its printed form, so each name must
  // be unique and made of letters, digits and underscores.
  const char* name;
  // The file's whole contents, which may be empty or not JSON at all.
  std::string text;
  // The message after "<file>: ".
  const char* message;
};

// gtest finds this overload by argument-dependent lookup and prints only the name, so a failing
// case is not reported as a dump of its text.
inline void PrintTo(const BadGraph& bad, std::ostream* os) { *os << bad.name; }

// A graph file around `inputs` and `ops` (JSON list contents) and `outputs`.
inline std::string graph_text(const std::string& inputs, const std::string& ops,
                              const std::string& outputs = R"(["y"])") {
  // The outputs default to ["y"], so a graph whose ops never produce `y` fails with UnknownOutput
  // unless the case names other outputs, as the layout cases do with ["x"]. For example,
  // graph_text(X, "") is {"inputs": [X], "ops": [], "outputs": ["y"]}.
  return R"({"inputs": [)" + inputs + R"(], "ops": [)" + ops + R"(], "outputs": )" + outputs + "}";
}

// With x as [64, 32], x @ x meets inner dimensions 32 and 64 (WrongShape), and x + W pairs [64,
// 32] with [32, 16] (NoBroadcast); the messages quote these shapes.
inline const std::string X =
    R"({"name": "x", "kind": "host", "shape": [64, 32], "precision": "F16"})";
// W is a parameter, not a host input. BodySeesNoOuterValue names it inside a repeat body without
// listing it. YieldShape lists it as invariant, so only the yield is wrong: x @ W gives [64, 16],
// not x's [64, 32].
inline const std::string W =
    R"({"name": "W", "kind": "parameter", "shape": [32, 16], "precision": "F16"})";

// Returned by value and rebuilt on each call; the parameterized tests are instantiated in this
// order.
inline std::vector<BadGraph> bad_graphs() {
  // An input list holding both shared values, x first, for cases whose ops name both.
  const std::string xw = X + ", " + W;
  // Messages quote positions and counts taken from the text, so editing a case's text can change
  // them. In InvalidJson the third line is four spaces followed by {"name": "x",}, which puts the
  // stray } at column 18. LayoutDoesNotFit's axis -3 is quoted as FromEnd index 3 against rank 2.
  // ShortSequence gives 2 values to a repeat of count 3.
  return {
      {"InvalidJson", "{\n  \"inputs\": [\n    {\"name\": \"x\",}\n  ]\n}",
       "invalid JSON at line 3, column 18: syntax error while parsing object key - unexpected "
       "'}'; expected string literal"},
      {"EmptyFile", "",
       "invalid JSON at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"DuplicateField", graph_text(X, R"({"op": "gelu", "operand": "x", "operand": "y"})"),
       "invalid JSON: the field 'operand' is given twice in one object"},
      {"NotAnObject", "[]", "the graph: expected an object, found a list"},
      {"UnknownTopField", R"({"inputs": [], "outputs": [], "extra": 1})",
       "the graph: unknown field 'extra' (known here: inputs, ops, outputs)"},
      {"UnknownOperation", graph_text(xw, R"({"op": "matmul", "left": "x", "right": "W"})"),
       "ops[0]: unknown operation 'matmul' (the operations are gemm, gelu, add, attention and "
       "repeat)"},
      {"UnknownField",
       graph_text(xw, R"({"op": "gemm", "left": "x", "right": "W", "transpose": true})"),
       "ops[0]: unknown field 'transpose' (known here: op, left, right, transpose_left, "
       "transpose_right, result)"},
      {"MissingField", graph_text(X, R"({"op": "gelu"})"), "ops[0]: missing field 'operand'"},
      {"MissingPrecision", graph_text(R"({"name": "x", "kind": "host", "shape": [4]})", ""),
       "inputs[0]: missing field 'precision'"},
      {"WrongExtentType",
       graph_text(R"({"name": "x", "kind": "host", "shape": [64, "32"], "precision": "F16"})", ""),
       "inputs[0].shape[1]: expected a whole number from 0 to 4294967295, found the string \"32\""},
      {"NegativeExtent",
       graph_text(R"({"name": "x", "kind": "host", "shape": [-1], "precision": "F16"})", ""),
       "inputs[0].shape[0]: expected a whole number from 0 to 4294967295, found the number -1"},
      {"UnknownPrecision",
       graph_text(R"({"name": "x", "kind": "host", "shape": [4], "precision": "F64"})", ""),
       "inputs[0].precision: expected one of F8F143, F16, F32, found the string \"F64\""},
      {"UnknownKind",
       graph_text(R"({"name": "x", "kind": "weight", "shape": [4], "precision": "F16"})", ""),
       "inputs[0].kind: expected one of host, parameter, found the string \"weight\""},
      {"WrongFlagType",
       graph_text(xw, R"({"op": "gemm", "left": "x", "right": "W", "transpose_left": 1})"),
       "ops[0].transpose_left: expected true or false, found the number 1"},
      {"OperandNotAName", graph_text(X, R"({"op": "gelu", "operand": 3})"),
       "ops[0].operand: expected a name (a string), found the number 3"},
      {"WrongShape",
       graph_text(X + ", " + W, R"({"op": "gemm", "left": "x", "right": "x", "result": "y"})"),
       "ops[0]: gemm#1 (y = x @ x): GEMM inner dimensions do not match (x is [64, 32], x is "
       "[64, 32])"},
      {"NoBroadcast", graph_text(xw, R"({"op": "add", "left": "x", "right": "W"})"),
       "ops[0]: add#1 (x + W): dimensions 64 and 32 cannot be broadcast (x is [64, 32], W is "
       "[32, 16])"},
      {"BadScale",
       graph_text(X, R"({"op": "attention", "query": "x", "key": "x", "value": "x", "scale": 0})"),
       "ops[0]: attention#1 (attention(x, x, x; scale 0)): attention scale must be finite and "
       "positive (x is [64, 32], x is [64, 32], x is [64, 32])"},
      {"UnknownValue", graph_text(X, R"({"op": "gelu", "operand": "h"})"),
       "ops[0].operand: unknown value 'h'"},
      {"DuplicateInput", graph_text(X + ", " + X, ""),
       "inputs[1].name: the name 'x' is already taken (by inputs[0])"},
      {"DuplicateResult", graph_text(X, R"({"op": "gelu", "operand": "x", "result": "y"},
                        {"op": "gelu", "operand": "y", "result": "y"})"),
       "ops[1].result: the name 'y' is already taken (by ops[0])"},
      {"ReservedName", graph_text(X, R"({"op": "gelu", "operand": "x", "result": "a#1"})"),
       "ops[0].result: 'a#1': names cannot contain '#' (generated names use it)"},
      {"NoOutputs", graph_text(X, "", "[]"), "outputs: a graph needs at least one output"},
      {"MissingOutputs", R"({"inputs": [)" + X + "]}", "the graph: missing field 'outputs'"},
      {"UnknownOutput", graph_text(X, ""), "outputs[0]: unknown value 'y'"},
      {"EmptyRepeat", graph_text(X, R"({"op": "repeat", "count": 0, "carried": ["x"], "body": [],
                        "yield": ["x"], "results": ["y"]})"),
       "ops[0].count: a repeat runs at least once"},
      {"BodySeesNoOuterValue", graph_text(xw, R"({"op": "repeat", "count": 2, "carried": ["x"],
                         "body": [{"op": "gemm", "left": "x", "right": "W"}],
                         "yield": ["x"], "results": ["y"]})"),
       "ops[0].body[0].right: unknown value 'W' (a repeat body sees only its carried, invariant "
       "and iterated values and its own results)"},
      {"ZeroPartitions",
       graph_text(R"({"name": "x", "kind": "host", "shape": [6, 4], "precision": "F16",
                     "layout": {"axes": [{"axis": 0, "partitions": 0}]}})",
                  "", R"(["x"])"),
       "inputs[0].layout.axes[0].partitions: expected a whole number from 1 to 65535, found the "
       "number 0"},
      {"HeadsOfAMatrix",
       graph_text(R"({"name": "x", "kind": "host", "shape": [6, 4], "precision": "F16",
                     "layout": "head_sharded"})",
                  "", R"(["x"])"),
       "inputs[0].layout: head_sharded splits the heads, the third-last axis, but the shape [6, 4] "
       "has rank 2"},
      {"NestedRepeat", graph_text(X, R"({"op": "repeat", "count": 2, "carried": ["x"],
                        "body": [{"op": "repeat"}], "yield": ["x"], "results": ["y"]})"),
       "ops[0].body[0]: a repeat body cannot hold another repeat"},
      {"YieldArity", graph_text(X, R"({"op": "repeat", "count": 2, "carried": ["x"], "body": [],
                        "yield": ["x", "x"], "results": ["y"]})"),
       "ops[0].yield: 2 values for 1 carried values: a body yields one per carried value"},
      {"YieldShape",
       graph_text(xw, R"({"op": "repeat", "count": 2, "carried": ["x"], "invariant": ["W"],
                         "body": [{"op": "gemm", "left": "x", "right": "W", "result": "p"}],
                         "yield": ["p"], "results": ["y"]})"),
       "ops[0].yield[0]: repeat#1 (y = repeat x2 (carried x; invariant W)): the yield 'p' has "
       "another shape than the carried value 'x' [64, 32]"},
      {"ShortSequence", graph_text(xw, R"({"op": "repeat", "count": 3, "carried": ["x"],
                         "iterated": [{"name": "w", "values": ["W", "W"]}],
                         "body": [], "yield": ["x"], "results": ["y"]})"),
       "ops[0].iterated[0]: 'w' has 2 values, but the repeat runs 3 times"},
      {"SequenceShape", graph_text(xw, R"({"op": "repeat", "count": 2, "carried": ["x"],
                         "iterated": [{"name": "w", "values": ["W", "x"]}],
                         "body": [], "yield": ["x"], "results": ["y"]})"),
       "ops[0].iterated[0].values[1]: 'x' is [64, 32], unlike 'W' [32, 16]: the values of a "
       "sequence have one shape"},
      {"LayoutDoesNotFit",
       graph_text(R"({"name": "x", "kind": "host", "shape": [6, 4], "precision": "F16",
                     "layout": {"axes": [{"axis": -3, "partitions": 2}]}})",
                  "", R"(["x"])"),
       "inputs[0].layout: does not fit the shape [6, 4]: AxisOutOfRange { axis: FromEnd { index: 3 "
       "}, "
       "rank: 2 }"},
  };
}

}  // namespace orvik::test
