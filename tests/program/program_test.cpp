/*
 * Tests the program model used by codegen: option and host defaults, which steps count as active,
 * structural equality and text of programs, borrowed exchange rows, conversion of exchange errors
 * into CodegenError, and SymbolTable lookups by string_view. The helpers build one inactive
 * exchange step, one active one and a compute step that mixes an absolute input with a
 * repeat-pointer input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "orvik/codegen/program.hpp"
#include "orvik/exchange.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen {
namespace {

using exchange::EXCHANGE_ROW_ENTRY;
using exchange::EXCHANGE_ROW_RETURN;
using exchange::ExchangeError;
using exchange::SANS_INACTIVE_INSTRUCTION;

ExchangeStep inactive_step() {
  return ExchangeStep{
      0x60000, {SANS_INACTIVE_INSTRUCTION, 0x41800001, EXCHANGE_ROW_RETURN, 0, 0, 0, 0, 0, 0}, {}};
}

ExchangeStep active_step() {
  return ExchangeStep{0x60040, {EXCHANGE_ROW_ENTRY, exchange::delay(3), EXCHANGE_ROW_RETURN}, {}};
}

ComputeStep compute_step() {
  return ComputeStep{"gemm",
                     TileAddress::Absolute{0x70000},
                     {TileAddress::Absolute{0x71000}, TileAddress::RepeatPointer{0, 16}},
                     {7},
                     {}};
}

TEST(ProgramModel, Defaults) {
  const CodegenOptions options;
  EXPECT_EQ(options.code_address, 0u);
  EXPECT_EQ(options.invocations, 1u);
  EXPECT_FALSE(options.initial_profile_address);
  EXPECT_FALSE(options.final_profile_address);
  const HostProgram host;
  EXPECT_TRUE(host.initialize.empty() && host.inputs.empty() && host.outputs.empty());
  const StepProfile profile;
  EXPECT_FALSE(profile.before || profile.after);
}

// Compute steps and a default-constructed exchange step are not active; wrapping a step in
// TileStep keeps its activity.
TEST(ProgramModel, ActivityOfSteps) {
  EXPECT_FALSE(inactive_step().is_active());
  EXPECT_TRUE(active_step().is_active());
  EXPECT_FALSE(ExchangeStep{}.is_active());
  EXPECT_FALSE(TileStep(compute_step()).is_active());
  EXPECT_TRUE(TileStep(active_step()).is_active());

  // The repeat stays inactive with a compute step and an inactive exchange in its body, and
  // becomes active once an active exchange is appended.
  RepeatStep repeat{3, {{0x1000, 64}}, {compute_step(), inactive_step()}, {}};
  EXPECT_FALSE(TileStep(repeat).is_active());
  repeat.body.push_back(active_step());
  EXPECT_TRUE(TileStep(repeat).is_active());
}

TEST(ProgramModel, ProgramsCompareAndPrintStructurally) {
  const TileProgram program{
      4, {inactive_step(), compute_step(), RepeatStep{2, {{0x1000, 64}}, {compute_step()}, {}}}};
  TileProgram copy = program;
  EXPECT_EQ(copy, program);
  // Changing only the nested repeat count from 2 to 3 makes the programs differ, so equality
  // reaches into repeat bodies.
  copy.steps[2].variant = TileStep::Repeat{RepeatStep{3, {{0x1000, 64}}, {compute_step()}, {}}};
  EXPECT_NE(copy, program);

  const std::string text = to_text(TileStep(compute_step()));
  // Addresses print in decimal (0x70000 as 458752, 0x71000 as 462848), and absent profile
  // addresses print as None.
  EXPECT_EQ(text,
            "Compute { step: ComputeStep { symbol: \"gemm\", output_address: Absolute { "
            "address: 458752 }, input_addresses: [Absolute { address: 462848 }, RepeatPointer "
            "{ index: 0, offset: 16 }], arguments: [7], profile: StepProfile { before: None, "
            "after: None } } }");
  EXPECT_NE(to_text(program).find("RepeatStep { count: 2"), std::string::npos);
}

TEST(ProgramModel, BorrowedRowsReadAndCompareAsTheirWords) {
  const std::vector<std::uint32_t> words{EXCHANGE_ROW_ENTRY, exchange::delay(3),
                                         EXCHANGE_ROW_RETURN};
  const ExchangeRow borrowed = ExchangeRow::borrow(words);
  // A copy of a borrowed row stays borrowed and points at the same vector, so words must outlive
  // every copy. Equality and text go by the words, so it equals the owned row of active_step.
  const ExchangeRow copy = borrowed;
  EXPECT_TRUE(copy.is_borrowed());
  EXPECT_EQ(copy.words().data(), words.data());
  EXPECT_EQ(copy, active_step().row);
  EXPECT_EQ(to_text(copy), to_text(active_step().row));
  EXPECT_TRUE((ExchangeStep{0x60040, borrowed, {}}.is_active()));
  // Dropping the last word makes the rows differ.
  EXPECT_NE(copy, ExchangeRow(std::vector<std::uint32_t>(words.begin(), words.end() - 1)));
}

// Passing encode_br_m through ORVIK_TRY shows how a failed exchange encoding reaches the caller as
// a CodegenError.
std::expected<std::uint32_t, CodegenError> encode_through(std::uint8_t reg) {
  ORVIK_TRY(word, exchange::encode_br_m(reg));
  return word;
}

TEST(ProgramModel, ExchangeErrorsBecomeCodegenErrors) {
  // Register 10 encodes to EXCHANGE_ROW_RETURN, while 16 is refused as a branch register.
  EXPECT_EQ(encode_through(10), EXCHANGE_ROW_RETURN);
  EXPECT_EQ(encode_through(16), std::unexpected(CodegenError{CodegenError::Exchange{
                                    ExchangeError{ExchangeError::Schedule{"branch register"}}}}));
  const CodegenError converted = ExchangeError{ExchangeError::ReceiverSet{}};
  EXPECT_TRUE(converted.is<CodegenError::Exchange>());
  EXPECT_EQ(to_text(converted), "Exchange { error: ReceiverSet }");
}

TEST(ProgramModel, InvalidCarriesItsText) {
  const std::string owned = "compute symbol is empty";
  // An owned string and a literal build the same Invalid error.
  EXPECT_EQ(invalid(owned), CodegenError{CodegenError::Invalid{owned}});
  EXPECT_EQ(invalid("generated code exceeds u32"),
            CodegenError{CodegenError::Invalid{"generated code exceeds u32"}});
  EXPECT_EQ(to_text(invalid("x")), "Invalid { message: \"x\" }");
}

TEST(ProgramModel, SymbolTableLooksUpByView) {
  // find takes a string_view key directly.
  const SymbolTable symbols{{"gemm", 0x50100}, {"orvik_static_complete", 0x50004}};
  const std::string_view name = "gemm";
  const auto found = symbols.find(name);
  ASSERT_NE(found, symbols.end());
  EXPECT_EQ(found->second, 0x50100u);
}

}  // namespace
}  // namespace orvik::codegen
