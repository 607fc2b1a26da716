/*
 * Reads a JSON graph file into a GraphFile: the codegen graph, names for its values and
 * operations, and each input's precision with an optional fixed layout. parse_graph parses the
 * text with a callback that rejects repeated keys and reports JSON errors by line and column, then
 * hands the document to GraphReader. The reader appends each input and operation to the graph
 * builder as soon as it is read, so the builder's checks report the first problem at its place in
 * the file. The helpers return a Result whose error names that place, as in "ops[2].left", and
 * ORVIK_TRY and ORVIK_CHECK return the first error upward. Names resolve through Scope objects:
 * one for the top level and a fresh one for each repeat body.
 */
#include "graph_file.hpp"
#include "text.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "orvik/support/expected.hpp"

namespace orvik::tool {
namespace {

namespace graph = codegen::graph;
namespace mid = codegen::mid;
using nlohmann::json;

// Every reader step either yields its value or a ToolError that already holds its position text.
template <class T>
using Result = std::expected<T, ToolError>;

// A message about the part of the file at `where` ("ops[2].left").
std::unexpected<ToolError> fail(const std::string& where, const std::string& what) {
  // An empty position means the document itself, so the message begins "the graph: ".
  return std::unexpected(ToolError{(where.empty() ? "the graph" : where) + ": " + what});
}

// E.g. child("inputs[0]", "layout") gives "inputs[0].layout", and child("", "inputs") gives
// "inputs".
std::string child(const std::string& where, const std::string& key) {
  return where.empty() ? key : where + "." + key;
}

// Describes a JSON value for error messages; e.g. the string x gives "the string \"x\"", and any
// type not listed, in practice a number, falls to the default.
std::string kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "the string " + value.dump();
    case json::value_t::boolean: return value.dump();
    case json::value_t::null: return "null";
    default: return "the number " + value.dump();
  }
}

// Checks that `value` is an object whose fields are all among `known` (or
// "comment", allowed everywhere for notes).
Result<void> expect_fields(const json& value, const std::string& where,
                           const std::vector<std::string>& known) {
  // Only the first unknown key fails, and its message lists every known field. Duplicate keys
  // never reach here because parse_graph refuses them.
  if (!value.is_object()) return fail(where, "expected an object, found " + kind_of(value));
  for (const auto& [key, ignored] : value.items()) {
    if (key == "comment" || std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string list;
    for (const std::string& name : known) list += (list.empty() ? "" : ", ") + name;
    return fail(where, "unknown field '" + key + "' (known here: " + list + ")");
  }
  return {};
}

// Returns a pointer into the document, or null when the key is absent; the pointer is only valid
// while that document is alive.
const json* optional_field(const json& object, const std::string& key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Result<const json*> required(const json& object, const std::string& where, const std::string& key) {
  if (const json* value = optional_field(object, key)) return value;
  return fail(where, "missing field '" + key + "'");
}

Result<const json*> required_list(const json& object, const std::string& where,
                                  const std::string& key) {
  ORVIK_TRY(value, required(object, where, key));
  // The error names the field's own position, e.g. "outputs: expected a list, found null".
  if (!value->is_array())
    return fail(child(where, key), "expected a list, found " + kind_of(*value));
  return value;
}

Result<std::string> read_string(const json& value, const std::string& where) {
  // The message speaks of a name because every string read here is a value name or an operation
  // kind.
  if (!value.is_string()) return fail(where, "expected a name (a string), found " + kind_of(value));
  return value.get<std::string>();
}

// A whole number from `least` to `most`.
Result<std::uint64_t> read_whole(const json& value, const std::string& where, std::uint64_t most,
                                 std::uint64_t least = 0) {
  // Only unsigned JSON numbers pass, so negative numbers and fractions such as 2.5 fail; e.g. with
  // least 1 and most 65535, a 0 gives "expected a whole number from 1 to 65535, found the number
  // 0".
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > most ||
      value.get<std::uint64_t>() < least) {
    return fail(where, "expected a whole number from " + std::to_string(least) + " to " +
                           std::to_string(most) + ", found " + kind_of(value));
  }
  return value.get<std::uint64_t>();
}

// An absent flag reads as false, so every boolean option in the file defaults to false.
Result<bool> optional_flag(const json& object, const std::string& where, const std::string& key) {
  const json* value = optional_field(object, key);
  if (!value) return false;
  if (!value->is_boolean()) {
    return fail(child(where, key), "expected true or false, found " + kind_of(*value));
  }
  return value->get<bool>();
}

// One of a fixed set of words.
template <class T>
Result<T> read_choice(const json& value, const std::string& where,
                      const std::vector<std::pair<std::string, T>>& choices) {
  // A non-string value never matches; the full list of words only appears in the error, after
  // every choice has failed.
  std::string list;
  for (const auto& [word, meaning] : choices) {
    if (value.is_string() && value.get<std::string>() == word) return meaning;
    list += (list.empty() ? "" : ", ") + word;
  }
  return fail(where, "expected one of " + list + ", found " + kind_of(value));
}

// Each extent may be anything from 0 to the uint32 maximum, and an extent's error names its index,
// e.g. "inputs[1].shape[2]".
Result<graph::TensorShape> read_shape(const json& value, const std::string& where) {
  if (!value.is_array()) {
    return fail(where, "expected a list of extents, found " + kind_of(value));
  }
  std::vector<std::uint32_t> extents;
  for (std::size_t i = 0; i < value.size(); ++i) {
    ORVIK_TRY(extent, read_whole(value[i], where + "[" + std::to_string(i) + "]",
                                 std::numeric_limits<std::uint32_t>::max()));
    extents.push_back(static_cast<std::uint32_t>(extent));
  }
  return graph::TensorShape(std::move(extents));
}

// An input's "precision" and, for F8F143, its "scale_exponent".
Result<mid::Precision> read_precision(const json& input, const std::string& where) {
  // The precision word is mapped to 0, 1 or 2 first so that the scale exponent can be checked
  // against it before the Precision is built.
  ORVIK_TRY(field, required(input, where, "precision"));
  ORVIK_TRY(word, read_choice<int>(*field, where + ".precision",
                                   {{"F8F143", 0}, {"F16", 1}, {"F32", 2}}));
  const json* exponent = optional_field(input, "scale_exponent");
  // For F16 and F32 a scale_exponent is refused rather than ignored.
  if (word != 0) {
    if (exponent)
      return fail(where + ".scale_exponent", "only an F8F143 input has a scale exponent");
    if (word == 1) return mid::Precision(mid::Precision::F16{});
    return mid::Precision(mid::Precision::F32{});
  }
  // An F8F143 input without a scale_exponent gets exponent 0.
  std::int8_t scale = 0;
  if (exponent) {
    // The range is checked before the narrowing cast, so any value from -128 to 127 is stored
    // exactly in the int8.
    if (!exponent->is_number_integer() || exponent->get<std::int64_t>() < -128 ||
        exponent->get<std::int64_t>() > 127) {
      return fail(where + ".scale_exponent",
                  "expected a whole number from -128 to 127, found " + kind_of(*exponent));
    }
    scale = static_cast<std::int8_t>(exponent->get<std::int64_t>());
  }
  return mid::Precision(mid::Precision::F8F143{scale});
}

// An input's fixed layout: a word for a layout over every tile of the run,
// or the layout in full.
struct FixedLayout {
  // read_layout sets at most one of these: a layout object gives a format and a word gives a
  // spread; an input with no layout leaves both empty.
  std::optional<mid::TensorFormat> format;
  std::optional<GraphFile::Spread> spread;
};

Result<mid::AxisTiling> read_axis_tiling(const json& entry, const std::string& where) {
  // Only axis and partitions are required; the other fields have defaults below.
  ORVIK_CHECK(
      expect_fields(entry, where, {"axis", "partitions", "block", "padding", "tile_stride"}));
  ORVIK_TRY(axis_field, required(entry, where, "axis"));
  // The sign chooses which end the axis counts from, and the ±65535 bound keeps the magnitude
  // inside uint16; e.g. 0 is FromStart{0} and -2 is FromEnd{2}.
  if (!axis_field->is_number_integer() || axis_field->get<std::int64_t>() < -65535 ||
      axis_field->get<std::int64_t>() > 65535) {
    return fail(where + ".axis",
                "expected an axis: 0, 1, ... from the outermost or -1, -2, ... from the "
                "innermost, found " +
                    kind_of(*axis_field));
  }
  const std::int64_t index = axis_field->get<std::int64_t>();
  const mid::TensorAxis axis =
      index >= 0 ? mid::TensorAxis(mid::TensorAxis::FromStart{static_cast<std::uint16_t>(index)})
                 : mid::TensorAxis(mid::TensorAxis::FromEnd{static_cast<std::uint16_t>(-index)});
  ORVIK_TRY(partitions_field, required(entry, where, "partitions"));
  // At least one partition; block defaults to 1 and padding to reject when absent.
  ORVIK_TRY(partitions, read_whole(*partitions_field, where + ".partitions", 65535, 1));
  std::uint64_t block = 1;
  if (const json* field = optional_field(entry, "block")) {
    ORVIK_TRY(size, read_whole(*field, where + ".block", 0xFFFFFFFFu, 1));
    block = size;
  }
  mid::Padding padding = mid::Padding::Reject;
  if (const json* field = optional_field(entry, "padding")) {
    ORVIK_TRY(chosen, read_choice<mid::Padding>(
                          *field, where + ".padding",
                          {{"reject", mid::Padding::Reject}, {"zero", mid::Padding::Zero}}));
    padding = chosen;
  }
  mid::AxisTiling tiling(axis, static_cast<std::uint16_t>(partitions),
                         static_cast<std::uint32_t>(block), padding);
  if (const json* field = optional_field(entry, "tile_stride")) {
    ORVIK_TRY(stride, read_whole(*field, where + ".tile_stride", 65535, 1));
    // The stride is applied after construction, and only when the file gives one.
    tiling = tiling.with_tile_stride(static_cast<std::uint16_t>(stride));
  }
  return tiling;
}

// A string names a spread whose format depends on the run's tile count, while an object is a
// complete layout that is checked against the shape here.
Result<FixedLayout> read_layout(const json& value, const std::string& where,
                                const graph::TensorShape& shape, const mid::Precision& precision) {
  using Spread = GraphFile::Spread;
  if (value.is_string()) {
    ORVIK_TRY(spread, read_choice<Spread>(value, where,
                                          {{"replicated", Spread::Replicated},
                                           {"row_sharded", Spread::RowSharded},
                                           {"head_sharded", Spread::HeadSharded}}));
    // The tile count comes with the run; the axis must exist already.
    if (spread == Spread::RowSharded && shape.rank() < 2) {
      return fail(where, "row_sharded splits the rows, the second-last axis, but the shape " +
                             to_text(shape) + " has rank " + std::to_string(shape.rank()));
    }
    if (spread == Spread::HeadSharded && shape.rank() < 3) {
      return fail(where, "head_sharded splits the heads, the third-last axis, but the shape " +
                             to_text(shape) + " has rank " + std::to_string(shape.rank()));
    }
    // The format is left empty; fixed_format builds it later, once the run's tile count is known.
    return FixedLayout{std::nullopt, spread};
  }
  if (!value.is_object()) {
    return fail(where, "expected replicated, row_sharded, head_sharded or a layout object, found " +
                           kind_of(value));
  }
  ORVIK_CHECK(expect_fields(value, where, {"order", "replicas", "axes", "memory"}));
  // Defaults for every field left out: row-major order, one replica, no tiled axes, standard
  // memory.
  mid::ElementOrder order = mid::ElementOrder::RowMajor{};
  if (const json* field = optional_field(value, "order")) {
    using mid::AmpOrder;
    using Amp = mid::ElementOrder::Amp;
    ORVIK_TRY(chosen, read_choice<mid::ElementOrder>(*field, where + ".order",
                                                     {{"row_major", mid::ElementOrder::RowMajor{}},
                                                      {"amp_left", Amp{AmpOrder::Left}},
                                                      {"amp_right", Amp{AmpOrder::Right}},
                                                      {"amp_right_k64", Amp{AmpOrder::RightK64}},
                                                      {"amp_output", Amp{AmpOrder::Output}}}));
    order = chosen;
  }
  std::uint64_t replicas = 1;
  if (const json* field = optional_field(value, "replicas")) {
    ORVIK_TRY(count, read_whole(*field, where + ".replicas", 65535, 1));
    replicas = count;
  }
  std::vector<mid::AxisTiling> axes;
  // The tile count is the replicas times each axis's partitions, checked after every multiply so
  // it fits the uint16 cast below; e.g. 2 replicas with axes of 4 and 8 partitions span 64 tiles.
  std::uint64_t tiles = replicas;
  if (const json* field = optional_field(value, "axes")) {
    if (!field->is_array())
      return fail(where + ".axes", "expected a list, found " + kind_of(*field));
    for (std::size_t i = 0; i < field->size(); ++i) {
      ORVIK_TRY(tiling, read_axis_tiling((*field)[i], where + ".axes[" + std::to_string(i) + "]"));
      tiles *= tiling.partitions;
      if (tiles > 65535) return fail(where, "the layout spans more than 65535 tiles");
      axes.push_back(std::move(tiling));
    }
  }
  mid::MemoryClass memory = mid::MemoryClass::Ipu21Standard;
  if (const json* field = optional_field(value, "memory")) {
    ORVIK_TRY(chosen,
              read_choice<mid::MemoryClass>(*field, where + ".memory",
                                            {{"standard", mid::MemoryClass::Ipu21Standard},
                                             {"interleaved", mid::MemoryClass::Ipu21Interleaved}}));
    memory = chosen;
  }
  const mid::Layout layout{order,
                           mid::TensorTiling{static_cast<std::uint16_t>(tiles),
                                             static_cast<std::uint16_t>(replicas), std::move(axes)},
                           memory};
  // The layout must be able to pad the shape; the layout's reason for refusing is appended to the
  // message.
  if (const auto padded = layout.padded_shape(shape); !padded) {
    return fail(where, "does not fit the shape " + to_text(shape) + ": " + to_text(padded.error()));
  }
  return FixedLayout{mid::TensorFormat{precision, layout}, std::nullopt};
}

// The graph builder's refusal in words; shape messages are its own text.
std::string graph_error_text(const graph::GraphError& error) {
  // An InvalidShape already carries its own wording; any other error uses the generic text.
  if (const auto* shape = error.get_if<graph::GraphError::InvalidShape>()) return shape->message;
  return to_text(error);
}

// The values a list of operations can name: the graph's, or a repeat body's
// own (a body sees nothing from outside but its arguments).
class Scope {
 public:
  // `body` only changes the wording of an unknown-value error.
  explicit Scope(bool body) : body_(body) {}

  [[nodiscard]] Result<graph::ValueId> find(const std::string& name,
                                            const std::string& where) const {
    // Looks only in this scope: a body scope has no parent, so names defined outside the body are
    // not found unless they are bound as arguments.
    const auto found = values_.find(name);
    if (found != values_.end()) return found->second.value;
    std::string message = "unknown value '" + name + "'";
    if (body_) {
      message +=
          " (a repeat body sees only its carried, invariant and iterated values and its "
          "own results)";
    }
    return fail(where, message);
  }

  // Refuses a name already defined in this scope.
  [[nodiscard]] Result<void> check_free(const std::string& name, const std::string& where) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return {};
    // The message names the position of the earlier definition.
    return fail(where, "the name '" + name + "' is already taken (by " + found->second.where + ")");
  }

  void define(const std::string& name, graph::ValueId value, const std::string& where) {
    // emplace leaves an existing entry in place, so callers use check_free first to turn a reuse
    // into an error.
    values_.emplace(name, Definition{value, where});
  }

 private:
  struct Definition {
    graph::ValueId value;
    std::string where;
  };
  bool body_;
  std::map<std::string, Definition> values_;
};

// A name the file gives: not empty, and without '#', which generated names
// ("gemm#1") use.
Result<std::string> new_name(const json& value, const std::string& where) {
  // Keeping '#' out of given names means they can never clash with the labels from next_label or
  // the default repeat result names.
  ORVIK_TRY(name, read_string(value, where));
  if (name.empty()) return fail(where, "a name cannot be empty");
  if (name.find('#') != std::string::npos) {
    return fail(where, "'" + name + "': names cannot contain '#' (generated names use it)");
  }
  return name;
}

std::string shape_text(const std::optional<graph::TensorShape>& shape) {
  // "[?]" stands for a value whose shape the builder does not report.
  return shape ? to_text(*shape) : "[?]";
}

std::string number_text(double value) {
  std::ostringstream text;
  // Default stream formatting, with six significant digits; e.g. 0.125 gives "0.125".
  text << value;
  return text.str();
}

// The fields of a single-result operation: its operands in operand order,
// then its options.
struct OperationFields {
  std::vector<std::string> operands;
  std::vector<std::string> options;
};
// The keys must cover every kind that operation_kind accepts except repeat, because read_operation
// looks them up with at(), which throws for a missing key. The operand order fixes the operand
// index, e.g. gemm's left operand is operands[0].
const std::map<std::string, OperationFields> OPERATION_FIELDS{
    {"gemm", {{"left", "right"}, {"transpose_left", "transpose_right"}}},
    {"gelu", {{"operand"}, {}}},
    {"add", {{"left", "right"}, {}}},
    {"attention", {{"query", "key", "value"}, {"causal", "scale"}}},
};

// Builds the graph while reading the file: every operation is appended (and
// checked by the graph builder) as soon as it is read.
class GraphReader {
 public:
  // Inputs are required and read first, ops are optional, and outputs are required and must not be
  // empty; outputs resolve only in the top scope.
  [[nodiscard]] Result<GraphFile> read(const json& document) {
    ORVIK_CHECK(expect_fields(document, "the graph", {"inputs", "ops", "outputs"}));
    ORVIK_TRY(inputs, required_list(document, "", "inputs"));
    for (std::size_t i = 0; i < inputs->size(); ++i) {
      ORVIK_CHECK(read_input((*inputs)[i], "inputs[" + std::to_string(i) + "]"));
    }
    if (const json* ops = optional_field(document, "ops")) {
      if (!ops->is_array())
        return fail("ops", "expected a list of operations, found " + kind_of(*ops));
      for (std::size_t i = 0; i < ops->size(); ++i) {
        ORVIK_CHECK(read_top_operation((*ops)[i], "ops[" + std::to_string(i) + "]"));
      }
    }
    ORVIK_TRY(outputs, required_list(document, "", "outputs"));
    if (outputs->empty()) return fail("outputs", "a graph needs at least one output");
    std::vector<graph::ValueId> values;
    for (std::size_t i = 0; i < outputs->size(); ++i) {
      const std::string where = "outputs[" + std::to_string(i) + "]";
      ORVIK_TRY(name, read_string((*outputs)[i], where));
      ORVIK_TRY(value, top_.find(name, where));
      values.push_back(value);
    }
    // The builder may still refuse the output list, and its reason becomes the error.
    const auto set = file_.graph.set_outputs(std::move(values));
    if (!set) return fail("outputs", to_text(set.error()));
    // file_ is moved out, so each reader is used for one document only.
    return std::move(file_);
  }

 private:
  // The name is checked as free, and any layout is checked against the shape, before the graph
  // gets the input, so a failed check adds no input.
  Result<void> read_input(const json& input, const std::string& where) {
    ORVIK_CHECK(expect_fields(input, where,
                              {"name", "kind", "shape", "precision", "scale_exponent", "layout"}));
    ORVIK_TRY(name_field, required(input, where, "name"));
    ORVIK_TRY(name, new_name(*name_field, where + ".name"));
    ORVIK_CHECK(top_.check_free(name, where + ".name"));
    ORVIK_TRY(kind_field, required(input, where, "kind"));
    ORVIK_TRY(kind, read_choice<graph::GraphInputKind>(
                        *kind_field, where + ".kind",
                        {{"host", graph::GraphInputKind::Host},
                         {"parameter", graph::GraphInputKind::Parameter}}));
    ORVIK_TRY(shape_field, required(input, where, "shape"));
    ORVIK_TRY(shape, read_shape(*shape_field, where + ".shape"));
    ORVIK_TRY(precision, read_precision(input, where));
    // The value id is a placeholder until the graph assigns one below.
    GraphFile::InputChoice choice{graph::ValueId{0}, precision, std::nullopt, std::nullopt};
    if (const json* layout = optional_field(input, "layout")) {
      ORVIK_TRY(fixed, read_layout(*layout, where + ".layout", shape, precision));
      choice.format = fixed.format;
      choice.spread = fixed.spread;
    }
    // The builder may refuse the input, e.g. over its shape, and its text is reported at the
    // input's position.
    const auto value = file_.graph.input(name, kind, shape);
    if (!value) return fail(where, to_text(value.error()));
    choice.value = *value;
    top_.define(name, *value, where);
    file_.names.name_value(*value, name);
    file_.inputs.push_back(std::move(choice));
    return {};
  }

  // The operations of the graph; a repeat only here, not in a body.
  Result<void> read_top_operation(const json& op, const std::string& where) {
    // Only top-level operations may be repeats; read_body refuses a nested one.
    ORVIK_TRY(kind, operation_kind(op, where));
    if (kind == "repeat") return read_repeat(op, where);
    return read_operation(file_.graph, top_, kind, op, where);
  }

  // "gemm", "gelu", "add", "attention" or "repeat".
  Result<std::string> operation_kind(const json& op, const std::string& where) {
    if (!op.is_object())
      return fail(where, "expected an operation (an object), found " + kind_of(op));
    ORVIK_TRY(field, required(op, where, "op"));
    ORVIK_TRY(kind, read_string(*field, where + ".op"));
    // The same kinds as OPERATION_FIELDS, plus repeat.
    for (const char* known : {"gemm", "gelu", "add", "attention", "repeat"}) {
      if (kind == known) return kind;
    }
    return fail(where, "unknown operation '" + kind +
                           "' (the operations are gemm, gelu, add, attention and repeat)");
  }

  // One of the single-result operations, appended to the graph or to a
  // repeat body.
  template <class Builder>
  Result<void> read_operation(Builder& builder, Scope& scope, const std::string& kind,
                              const json& op, const std::string& where) {
    // The fields allowed on an operation are op, its operands, its options and result; anything
    // else is an unknown field.
    const OperationFields& kind_fields = OPERATION_FIELDS.at(kind);
    std::vector<std::string> fields{"op"};
    fields.insert(fields.end(), kind_fields.operands.begin(), kind_fields.operands.end());
    fields.insert(fields.end(), kind_fields.options.begin(), kind_fields.options.end());
    fields.push_back("result");
    ORVIK_CHECK(expect_fields(op, where, fields));

    std::vector<graph::ValueId> operands;
    std::vector<std::string> operand_names;
    // Every operand field is required and must name a value visible in `scope`; the operands are
    // collected in the table's order.
    for (const std::string& field : kind_fields.operands) {
      ORVIK_TRY(value_field, required(op, where, field));
      ORVIK_TRY(name, read_string(*value_field, where + "." + field));
      ORVIK_TRY(value, scope.find(name, where + "." + field));
      operands.push_back(value);
      operand_names.push_back(name);
    }
    std::optional<std::string> result;
    // A given result name is checked here, before the operation is built, so a name already taken
    // fails before the builder runs.
    if (const json* field = optional_field(op, "result")) {
      ORVIK_TRY(name, new_name(*field, where + ".result"));
      ORVIK_CHECK(scope.check_free(name, where + ".result"));
      result = name;
    }
    // The label is taken before the build, so the numbering follows file order; e.g. the second
    // gemm read is "gemm#2".
    const std::string label = next_label(kind);

    std::expected<graph::ValueId, graph::GraphError> appended;
    std::string computation;
    if (kind == "gemm") {
      graph::GemmOptions options;
      ORVIK_TRY(left_t, optional_flag(op, where, "transpose_left"));
      ORVIK_TRY(right_t, optional_flag(op, where, "transpose_right"));
      options.transpose_left = left_t;
      options.transpose_right = right_t;
      // E.g. left "a" transposed and right "b" gives "a^T @ b".
      computation = operand_names[0] + (left_t ? "^T" : "") + " @ " + operand_names[1] +
                    (right_t ? "^T" : "");
      appended = builder.gemm_with_options(operands[0], operands[1], options);
    } else if (kind == "gelu") {
      computation = "gelu(" + operand_names[0] + ")";
      appended = builder.gelu(operands[0]);
    } else if (kind == "add") {
      computation = operand_names[0] + " + " + operand_names[1];
      appended = builder.add(operands[0], operands[1]);
    } else {
      graph::AttentionOptions options;
      ORVIK_TRY(causal, optional_flag(op, where, "causal"));
      options.causal = causal;
      // E.g. causal with scale 0.125 gives the extras "causal, scale 0.125".
      std::string extras = causal ? "causal" : "";
      if (const json* scale = optional_field(op, "scale")) {
        if (!scale->is_number()) {
          return fail(where + ".scale", "expected a number, found " + kind_of(*scale));
        }
        const double value = scale->get<double>();
        // The scale is read as a double and narrowed to float for the graph.
        options.scale = graph::AttentionScale::value(static_cast<float>(value));
        extras += (extras.empty() ? "scale " : ", scale ") + number_text(value);
      }
      computation = "attention(" + operand_names[0] + ", " + operand_names[1] + ", " +
                    operand_names[2] + (extras.empty() ? "" : "; " + extras) + ")";
      appended =
          builder.flash_attention_with_options(operands[0], operands[1], operands[2], options);
    }
    const std::vector<std::string> named =
        result ? std::vector{*result} : std::vector<std::string>{};
    const std::string text = operation_text(label, named, computation);
    if (!appended) {
      std::string message = text + ": " + graph_error_text(appended.error());
      // A shape error also names each operand's shape, so the user can see which extents disagree.
      if (appended.error().is<graph::GraphError::InvalidShape>()) {
        message += " (";
        for (std::size_t i = 0; i < operands.size(); ++i) {
          message += (i == 0 ? "" : ", ") + operand_names[i] + " is " +
                     shape_text(builder.value_shape(operands[i]));
        }
        message += ")";
      }
      return fail(where, message);
    }
    // An operation without a result name is known by its label, so a later operand can refer to it
    // as, e.g., "gemm#1"; operands are read with read_string, which allows '#'.
    const std::string name = result ? *result : label;
    ORVIK_CHECK(scope.check_free(name, where));
    scope.define(name, *appended, where);
    file_.names.name_value(*appended, name);
    // operations().back() is the operation that was just appended, so the description attaches to
    // the right id.
    file_.names.describe_operation(builder.operations().back().id, text);
    return {};
  }

  // An entry of a repeat's carried or invariant list: "x" (seen as "x" in
  // the body) or {"name": "h", "from": "x"}.
  struct Argument {
    // The name the body uses for the argument.
    std::string body_name;
    // The top-level value it comes from, named in the repeat's description.
    std::string outer_name;
    graph::ValueId value;
  };
  Result<Argument> read_argument(const json& entry, const std::string& where) {
    // In the plain string form the name goes through new_name, so it cannot contain '#'; an
    // unnamed result such as "gemm#1" can only be passed with the object form, whose "from" is
    // read with read_string.
    if (entry.is_string()) {
      ORVIK_TRY(name, new_name(entry, where));
      ORVIK_TRY(value, top_.find(name, where));
      return Argument{name, name, value};
    }
    if (!entry.is_object()) {
      return fail(where, "expected a value name or {\"name\": ..., \"from\": ...}, found " +
                             kind_of(entry));
    }
    ORVIK_CHECK(expect_fields(entry, where, {"name", "from"}));
    ORVIK_TRY(name_field, required(entry, where, "name"));
    ORVIK_TRY(name, new_name(*name_field, where + ".name"));
    ORVIK_TRY(from_field, required(entry, where, "from"));
    ORVIK_TRY(from, read_string(*from_field, where + ".from"));
    // The source value is always looked up in the top scope.
    ORVIK_TRY(value, top_.find(from, where + ".from"));
    return Argument{name, from, value};
  }

  Result<std::vector<Argument>> read_arguments(const json& op, const std::string& where,
                                               const std::string& key, bool needed) {
    std::vector<Argument> arguments;
    const json* list = optional_field(op, key);
    // An absent list is an error only when `needed`; otherwise it reads as empty.
    if (!list) {
      if (needed) return fail(where, "missing field '" + key + "'");
      return arguments;
    }
    if (!list->is_array())
      return fail(where + "." + key, "expected a list, found " + kind_of(*list));
    for (std::size_t i = 0; i < list->size(); ++i) {
      ORVIK_TRY(argument,
                read_argument((*list)[i], where + "." + key + "[" + std::to_string(i) + "]"));
      arguments.push_back(std::move(argument));
    }
    return arguments;
  }

  // An iterated entry: {"name": "w", "values": ["W1", "W2"]}; creates the
  // sequence of those values.
  struct Iterated {
    std::string body_name;
    graph::ValueSequenceId sequence;
  };
  // The sequence is created in the graph as soon as the entry is read, before the repeat itself is
  // built.
  Result<Iterated> read_iterated(const json& entry, const std::string& where) {
    ORVIK_CHECK(expect_fields(entry, where, {"name", "values"}));
    ORVIK_TRY(name_field, required(entry, where, "name"));
    ORVIK_TRY(name, new_name(*name_field, where + ".name"));
    ORVIK_TRY(list, required_list(entry, where, "values"));
    std::vector<graph::ValueId> values;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string at = where + ".values[" + std::to_string(i) + "]";
      ORVIK_TRY(member, read_string((*list)[i], at));
      ORVIK_TRY(value, top_.find(member, at));
      values.push_back(value);
      names.push_back(member);
    }
    const auto sequence = file_.graph.value_sequence(name, values);
    if (!sequence) {
      // The error's entry index points to the first value whose shape differs from the first
      // value's shape, and the message names both shapes.
      if (const auto* shape = sequence.error().get_if<graph::GraphError::SequenceShape>()) {
        return fail(where + ".values[" + std::to_string(shape->entry) + "]",
                    "'" + names[shape->entry] + "' is " +
                        shape_text(file_.graph.value_shape(values[shape->entry])) + ", unlike '" +
                        names[0] + "' " + shape_text(file_.graph.value_shape(values[0])) +
                        ": the values of a sequence have one shape");
      }
      return fail(where, graph_error_text(sequence.error()));
    }
    return Iterated{name, *sequence};
  }

  Result<void> read_repeat(const json& op, const std::string& where) {
    ORVIK_CHECK(expect_fields(
        op, where,
        {"op", "count", "carried", "invariant", "iterated", "body", "yield", "results"}));
    // The label is taken before any other checks, so an invalid repeat still uses up its number.
    const std::string label = next_label("repeat");
    ORVIK_TRY(count_field, required(op, where, "count"));
    // The count must be a whole number from 1 to 2^32-1; zero is refused just below.
    ORVIK_TRY(count, read_whole(*count_field, where + ".count", 0xFFFFFFFFu));
    if (count == 0) return fail(where + ".count", "a repeat runs at least once");
    ORVIK_TRY(carried, read_arguments(op, where, "carried", true));
    ORVIK_TRY(invariant, read_arguments(op, where, "invariant", false));
    std::vector<Iterated> iterated;
    if (const json* list = optional_field(op, "iterated")) {
      if (!list->is_array()) {
        return fail(where + ".iterated", "expected a list, found " + kind_of(*list));
      }
      for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string at = where + ".iterated[" + std::to_string(i) + "]";
        ORVIK_TRY(entry, read_iterated((*list)[i], at));
        // Each sequence needs at least `count` values; any extra values are allowed.
        if (file_.graph.sequences()[entry.sequence.index()].values.size() < count) {
          return fail(at, "'" + entry.body_name + "' has " +
                              std::to_string(
                                  file_.graph.sequences()[entry.sequence.index()].values.size()) +
                              " values, but the repeat runs " + std::to_string(count) + " times");
        }
        iterated.push_back(std::move(entry));
      }
    }
    ORVIK_TRY(body, required_list(op, where, "body"));
    ORVIK_TRY(yields, required_list(op, where, "yield"));
    // One yield per carried value, checked before the body is built.
    if (yields->size() != carried.size()) {
      return fail(where + ".yield", std::to_string(yields->size()) + " values for " +
                                        std::to_string(carried.size()) +
                                        " carried values: a body yields one per carried value");
    }
    std::vector<std::string> results;
    // Without a results list, the names default to the label plus an index, e.g. "repeat#1.0" and
    // "repeat#1.1"; they contain '#', so they cannot clash with names the file gives.
    if (const json* list = optional_field(op, "results")) {
      if (!list->is_array()) {
        return fail(where + ".results", "expected a list of names, found " + kind_of(*list));
      }
      if (list->size() != carried.size()) {
        return fail(where + ".results", std::to_string(list->size()) + " names for " +
                                            std::to_string(carried.size()) +
                                            " carried values: a repeat has one result per "
                                            "carried value");
      }
      for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string at = where + ".results[" + std::to_string(i) + "]";
        ORVIK_TRY(name, new_name((*list)[i], at));
        ORVIK_CHECK(top_.check_free(name, at));
        // Names in the list are only defined in top_ after the repeat is built, so check_free
        // cannot see a repeat within the list itself, and this search refuses it.
        if (std::find(results.begin(), results.end(), name) != results.end()) {
          return fail(at, "the name '" + name + "' is already taken (by " + where + ".results)");
        }
        results.push_back(name);
      }
    } else {
      for (std::size_t i = 0; i < carried.size(); ++i) {
        results.push_back(label + "." + std::to_string(i));
      }
    }

    // E.g. a repeat of 4 with carried h, invariant w and iterated k reads "repeat x4 (carried h;
    // invariant w; iterated k)".
    std::string computation = "repeat x" + std::to_string(count) + " (";
    const auto role = [&](const char* what, const std::vector<std::string>& names) {
      if (names.empty()) return;
      // "; " goes before every role except the first one printed; roles with no names are left
      // out.
      if (computation.back() != '(') computation += "; ";
      computation += what;
      for (std::size_t i = 0; i < names.size(); ++i) computation += (i ? ", " : " ") + names[i];
    };
    std::vector<std::string> carried_names, invariant_names, iterated_names;
    for (const Argument& a : carried) carried_names.push_back(a.outer_name);
    for (const Argument& a : invariant) invariant_names.push_back(a.outer_name);
    for (const Iterated& a : iterated) iterated_names.push_back(a.body_name);
    role("carried", carried_names);
    role("invariant", invariant_names);
    role("iterated", iterated_names);
    computation += ")";
    const std::string text = operation_text(label, results, computation);

    std::vector<graph::ValueId> carried_values, invariant_values;
    for (const Argument& a : carried) carried_values.push_back(a.value);
    for (const Argument& a : invariant) invariant_values.push_back(a.value);
    std::vector<graph::ValueSequenceId> sequences;
    for (const Iterated& a : iterated) sequences.push_back(a.sequence);

    // The body reports its own mistakes here; the builder only learns that
    // the body failed.
    std::optional<ToolError> body_error;
    // The graph calls this while it builds the repeat; the file's own error is kept in body_error
    // so it can be reported in place of the builder's.
    const auto build_body = [&](graph::RegionBuilder& builder,
                                const graph::RepeatArguments& arguments)
        -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
      auto built =
          read_body(builder, arguments, carried, invariant, iterated, *body, *yields, where);
      if (!built) {
        body_error = std::move(built).error();
        // Any error stops the repeat; `body_error` says what it was.
        return std::unexpected(graph::GraphError::EmptyName{});
      }
      return std::move(*built);
    };
    const auto repeated = file_.graph.repeat(static_cast<std::uint32_t>(count), carried_values,
                                             invariant_values, sequences, build_body);
    // This is checked before `repeated`, so a body error is reported as the body's own message
    // whatever the repeat returned.
    if (body_error) return std::unexpected(std::move(*body_error));
    if (!repeated) {
      // The index names both the yield entry and its carried value; the yields are known to be
      // strings here because the body read each of them with read_string before the graph could
      // compare shapes.
      if (const auto* shape = repeated.error().get_if<graph::GraphError::YieldShape>()) {
        const std::string at = where + ".yield[" + std::to_string(shape->index) + "]";
        return fail(at, text + ": the yield '" + (*yields)[shape->index].get<std::string>() +
                            "' has another shape than the carried value '" +
                            carried[shape->index].outer_name + "' " +
                            shape_text(file_.graph.value_shape(carried[shape->index].value)));
      }
      return fail(where, text + ": " + graph_error_text(repeated.error()));
    }
    // Results are defined only once the repeat has been built, index by index in carried order.
    for (std::size_t i = 0; i < results.size(); ++i) {
      top_.define(results[i], (*repeated)[i], where);
      file_.names.name_value((*repeated)[i], results[i]);
    }
    // The repeat is the last top-level operation appended, so it gets the description.
    file_.names.describe_operation(file_.graph.operations().back().id, text);
    return {};
  }

  // Builds the repeat body inside the region builder and returns its yields, in yield order.
  template <class List>
  Result<std::vector<graph::ValueId>> read_body(graph::RegionBuilder& builder,
                                                const graph::RepeatArguments& arguments,
                                                const List& carried, const List& invariant,
                                                const std::vector<Iterated>& iterated,
                                                const json& body, const json& yields,
                                                const std::string& where) {
    // A fresh scope, so the body sees only its bound arguments and its own results.
    Scope scope(true);
    const auto bind = [&](const std::string& name, graph::ValueId value,
                          const std::string& at) -> Result<void> {
      // A name is checked only within the body scope, so a body may reuse a top-level name, while
      // two arguments with the same body name are refused.
      ORVIK_CHECK(scope.check_free(name, at));
      scope.define(name, value, at);
      file_.names.name_value(value, name);
      return {};
    };
    // Arguments are bound carried first, then invariant, then iterated; `arguments` lists them in
    // the same order the lists were given to repeat.
    for (std::size_t i = 0; i < carried.size(); ++i) {
      ORVIK_CHECK(bind(carried[i].body_name, arguments.carried[i],
                       where + ".carried[" + std::to_string(i) + "]"));
    }
    for (std::size_t i = 0; i < invariant.size(); ++i) {
      ORVIK_CHECK(bind(invariant[i].body_name, arguments.invariants[i],
                       where + ".invariant[" + std::to_string(i) + "]"));
    }
    for (std::size_t i = 0; i < iterated.size(); ++i) {
      ORVIK_CHECK(bind(iterated[i].body_name, arguments.iterated[i],
                       where + ".iterated[" + std::to_string(i) + "]"));
    }
    for (std::size_t i = 0; i < body.size(); ++i) {
      const std::string at = where + ".body[" + std::to_string(i) + "]";
      ORVIK_TRY(kind, operation_kind(body[i], at));
      // Nested repeats are refused here, before read_operation, which has no fields entry for
      // repeat.
      if (kind == "repeat") return fail(at, "a repeat body cannot hold another repeat");
      ORVIK_CHECK(read_operation(builder, scope, kind, body[i], at));
    }
    std::vector<graph::ValueId> values;
    // Yields are resolved after every body operation, so a yield can name any body result or a
    // carried argument left unchanged.
    for (std::size_t i = 0; i < yields.size(); ++i) {
      const std::string at = where + ".yield[" + std::to_string(i) + "]";
      ORVIK_TRY(name, read_string(yields[i], at));
      ORVIK_TRY(value, scope.find(name, at));
      values.push_back(value);
    }
    return values;
  }

  // "gemm#1", "gemm#2", ...: numbered per kind in file order.
  std::string next_label(const std::string& kind) {
    // A kind's first use creates its counter at 0, so the first label is "#1", e.g. "gemm#1", then
    // "gemm#2".
    return kind + "#" + std::to_string(++numbers_[kind]);
  }

  // Filled while reading: the graph, the names of values and operations, and the input choices.
  GraphFile file_;
  Scope top_{false};
  // One counter per operation kind, repeat included.
  std::map<std::string, std::uint32_t> numbers_;
};

// Line and column (from 1) of the byte at `offset` of `text`.
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// An explicit format wins; otherwise a spread becomes a format for `tiles`; with neither, the
// result is empty and the input's layout is chosen automatically.
std::optional<codegen::mid::TensorFormat> GraphFile::InputChoice::fixed_format(
    std::uint16_t tiles) const {
  if (format) return format;
  if (!spread) return std::nullopt;
  switch (*spread) {
    case Spread::Replicated:
      return mid::TensorFormat{precision,
                               mid::Layout::row_major(mid::TensorTiling::replicated(tiles))};
    case Spread::RowSharded: return mid::TensorFormat{precision, mid::Layout::row_sharded(tiles)};
    case Spread::HeadSharded: return mid::TensorFormat{precision, mid::Layout::head_sharded(tiles)};
  }
  // Reached only for a spread value outside the three cases above.
  return std::nullopt;
}

// Inputs are added in file order, each either with its fixed format or as automatic with its
// precision.
codegen::mid::PipelineConfig GraphFile::config(std::uint16_t tiles) const {
  codegen::mid::PipelineConfig config(tiles);
  for (const InputChoice& input : inputs) {
    const auto fixed = input.fixed_format(tiles);
    config = fixed ? std::move(config).with_input(input.value, *fixed)
                   : std::move(config).with_automatic_input(input.value, input.precision);
  }
  return config;
}

std::expected<GraphFile, ToolError> parse_graph(std::string_view text, std::string_view source) {
  // Every message is prefixed with the source, e.g. the file path.
  const auto fail_with = [&](const std::string& what) {
    return std::unexpected(ToolError{std::string(source) + ": " + what});
  };
  json document;
  // JSON keeps only the last of two equal keys; a field given twice is a
  // mistake the file's reader should hear about, not a silent choice.
  struct DuplicateField {
    std::string key;
  };
  // One key set for each object still open, innermost last, so equal keys in different objects are
  // allowed.
  std::vector<std::set<std::string>> open_objects;
  // The parse callback: object starts and ends push and pop the key sets, and each key is inserted
  // into the innermost set; a failed insert throws to stop parsing.
  const auto no_duplicates = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end) open_objects.pop_back();
    if (event == json::parse_event_t::key && !open_objects.back().insert(parsed).second) {
      throw DuplicateField{parsed.get<std::string>()};
    }
    // Returning true keeps every parsed value in the document.
    return true;
  };
  try {
    document = json::parse(text, no_duplicates);
  } catch (const DuplicateField& duplicate) {
    return fail_with("invalid JSON: the field '" + duplicate.key +
                     "' is given twice in one object");
  } catch (const json::parse_error& error) {
    // The library's text starts with its own position; the offset is the
    // one byte it had read last.
    std::string reason = error.what();
    // Keeps the text after the first ": ", dropping the library's own position prefix.
    const std::size_t colon = reason.find(": ");
    if (colon != std::string::npos) reason = reason.substr(colon + 2);
    // E.g. error.byte 5 gives offset 4; a byte of 0 stays at offset 0 instead of wrapping.
    const std::size_t offset = error.byte == 0 ? 0 : error.byte - 1;
    return fail_with("invalid JSON at " + position_text(text, offset) + ": " + reason);
  }
  // A fresh reader for this document only, because read moves its result out.
  auto file = GraphReader{}.read(document);
  if (!file) return fail_with(file.error().message);
  return file;
}

// A read failure is returned unchanged; the path string becomes the prefix of any parse error.
std::expected<GraphFile, ToolError> read_graph(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  return parse_graph(*text, path.string());
}

}  // namespace orvik::tool
