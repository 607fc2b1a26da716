// A whole card running a small compiled MLP: what loading refuses, what the
// run reports when one tile's code goes astray, and an exact result for
// inputs every step represents exactly.
#include "orvik/emulator/machine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "orvik/emulator/numeric.hpp"
#include "orvik/exchange/decode.hpp"
#include "orvik/exchange/encoding.hpp"
#include "pipeline/fixture.hpp"

namespace orvik::emulator {
namespace {

using codegen::graph::TensorShape;
using codegen::mid::Precision;

constexpr std::uint16_t TILES = 4;
constexpr std::uint32_t MODEL = 64;
constexpr std::uint32_t HIDDEN = 128;
constexpr std::uint32_t BATCH = 2 * TILES;

// A word the supervisor passes over: it stands in for a removed one.
constexpr std::uint32_t NO_EFFECT = exchange::EXCHANGE_ROW_ENTRY;

Tensor tensor(std::vector<std::uint32_t> shape, double fill = 0.0) {
  Tensor t{TensorShape(std::move(shape)), {}};
  t.values.assign(t.element_count(), fill);
  return t;
}

// A column of the hidden layer for each model column, spread over it.
std::uint32_t hidden_column(std::uint32_t column) { return (5 * column + 3) % HIDDEN; }

class MachineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto m = test::mlp(TILES, MODEL, HIDDEN);
    options_ = test::compile_options();
    auto compiled = codegen::pipeline::compile(m.graph, m.config, options_);
    ASSERT_TRUE(compiled) << compiled.error();
    test::check_compiled(*compiled);
    compiled_ = std::move(*compiled);
  }
  static void TearDownTestSuite() { compiled_.reset(); }

  // x in multiples of 1/8 up to 2; W1 and W2 move each model column to a
  // hidden column and back.
  static Inputs exact_inputs() {
    Inputs inputs{{"x", tensor({BATCH, MODEL})},
                  {"W1", tensor({MODEL, HIDDEN})},
                  {"W2", tensor({HIDDEN, MODEL})}};
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> eighths(-16, 16);
    for (auto& v : inputs["x"].values) v = eighths(rng) / 8.0;
    for (std::uint32_t c = 0; c < MODEL; ++c) {
      inputs["W1"].values[c * HIDDEN + hidden_column(c)] = 1.0;
      inputs["W2"].values[hidden_column(c) * MODEL + c] = 1.0;
    }
    return inputs;
  }

  static std::expected<Machine, EmulatorError> load(const Inputs& inputs) {
    return Machine::load(*compiled_, options_.symbols, inputs);
  }

  // The address of the first word of `tile`'s code that `is` accepts.
  static std::optional<std::uint32_t> find_word(Machine& machine, std::uint16_t tile,
                                                bool (*is)(const exchange::Instruction&)) {
    const auto& state = machine.tiles()[tile];
    for (std::uint32_t at = state.code_start; at < state.code_end; at += 4) {
      if (is(exchange::decode_instruction(state.memory.word(at)))) return at;
    }
    return std::nullopt;
  }

  static inline codegen::pipeline::CompileOptions options_;
  static inline std::optional<codegen::pipeline::CompiledProgram> compiled_;
};

TEST_F(MachineTest, RefusesMissingAndMisshapenInputs) {
  auto inputs = exact_inputs();
  inputs.erase("W2");
  const auto missing = load(inputs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), EmulatorError{EmulatorError::MissingInput{"W2"}});

  inputs = exact_inputs();
  inputs["x"] = tensor({BATCH, MODEL - 1});
  const auto misshapen = load(inputs);
  ASSERT_FALSE(misshapen);
  EXPECT_EQ(misshapen.error(),
            EmulatorError(EmulatorError::InputShape{"x", {BATCH, MODEL}, {BATCH, MODEL - 1}}));

  // The right shape with too few values.
  inputs["x"] = tensor({BATCH, MODEL});
  inputs["x"].values.pop_back();
  const auto short_values = load(inputs);
  ASSERT_FALSE(short_values);
  EXPECT_EQ(short_values.error(),
            EmulatorError(EmulatorError::InputShape{"x", {BATCH, MODEL}, {BATCH, MODEL}}));
}

TEST_F(MachineTest, ExactInputsGiveAnExactOutput) {
  const auto inputs = exact_inputs();
  auto machine = load(inputs);
  ASSERT_TRUE(machine) << machine.error();
  const auto stats = machine->run();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_GT(stats->phases, 0u);
  const auto outputs = machine->outputs();
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_EQ(outputs->size(), 1u);
  const Tensor& y = outputs->front();
  ASSERT_EQ(y.shape.extents, (std::vector<std::uint32_t>{BATCH, MODEL}));
  const auto& x = inputs.at("x").values;
  for (std::size_t e = 0; e < y.values.size(); ++e) {
    // One rounding, of the GELU; every sum adds one product to zeros.
    EXPECT_EQ(y.values[e], round_to(Precision::F16{}, gelu_exact(x[e]))) << "element " << e;
  }
}

TEST_F(MachineTest, TileOutOfStepWithTheOthers) {
  const std::uint16_t last = TILES - 1;
  // The last tile skips its first row call (and completes early, or calls
  // the next phase's row), or calls into the middle of the row.
  const std::vector<std::uint32_t (*)(std::uint32_t row)> replacements{
      [](std::uint32_t) { return NO_EFFECT; },
      [](std::uint32_t row) { return *exchange::encode_call_m_immediate(10, row + 4); },
  };
  for (const auto replacement : replacements) {
    auto machine = load(exact_inputs());
    ASSERT_TRUE(machine) << machine.error();
    const auto call = find_word(*machine, last, [](const exchange::Instruction& i) {
      const auto* c = i.get_if<exchange::Instruction::Call>();
      return c != nullptr && c->target_address < compiled_->exchange_code_end &&
             c->target_address >= compiled_->exchange_code_start;
    });
    ASSERT_TRUE(call);
    auto& memory = machine->tiles()[last].memory;
    const auto row = exchange::decode_instruction(memory.word(*call))
                         .get_if<exchange::Instruction::Call>()
                         ->target_address;
    memory.set_word(*call, replacement(row));

    const auto stats = machine->run();
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), EmulatorError(EmulatorError::PhaseMismatch{last, 0}));
  }
}

TEST_F(MachineTest, TileWithoutTheExchangeSetup) {
  auto machine = load(exact_inputs());
  ASSERT_TRUE(machine) << machine.error();
  // A tile that takes part in the first phase.
  std::uint16_t tile = 0;
  while (tile < TILES && compiled_->programs[tile].exchange_rows.front().words.front() ==
                             exchange::SANS_INACTIVE_INSTRUCTION) {
    ++tile;
  }
  ASSERT_LT(tile, TILES);
  const auto enable = find_word(*machine, tile, [](const exchange::Instruction& i) {
    const auto* put = i.get_if<exchange::Instruction::PutSpecial>();
    return put != nullptr && put->special == 166;
  });
  ASSERT_TRUE(enable);
  machine->tiles()[tile].memory.set_word(*enable, NO_EFFECT);

  const auto stats = machine->run();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), EmulatorError(EmulatorError::MissingExchangeSetup{tile, 0}));
}

}  // namespace
}  // namespace orvik::emulator
