// `orvik show`: instruction words as text, listings of a written bundle,
// the exchange check, and the subcommand as a user runs it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bundle.hpp"
#include "disassemble.hpp"
#include "orvik/exchange/encoding.hpp"
#include "pipeline/fixture.hpp"
#include "show.hpp"
#include "tools/run_tool.hpp"

namespace orvik::tool {
namespace {

namespace ex = ::orvik::exchange;
namespace fs = std::filesystem;
using test::ScratchDirectory;

// The cases cover every word kind, some built with the encoding helpers and some raw. Counts print
// one above the encoded field: `delay(0)` reads "1 cycle", `delay_pic(50, …)` reads "51 cycles"
// and `send_off(4095, …)` reads "4096 words".
TEST(Disassemble, WritesEveryKindOfWord) {
  const struct {
    std::uint32_t word;
    const char* text;
  } cases[] = {
      {ex::setzi_m(2, 0x4C000), "setzi $m2, 0x4C000"},
      {0x01123FFF, "ld32 $m2, $m1, $m3, 4095"},
      {0x4F123FFF, "st32 $m2, $m1, $m3, 4095"},
      {0x2252FFFF, "add $m2, $m5, -1"},
      {0x4244A00C, "shl $m4, $m4, 12"},
      {0x1377FFFF, "brz $m7, 0x1FFFFC"},
      {0x18A00400, "call $m10, 0x1000"},
      {ex::EXCHANGE_ROW_RETURN, "br $m10"},
      {0x43408006, "put 6, $m4"},
      {ex::delay(0), "delay 1 cycle"},
      {ex::delay_pic(50, 0, 0x1234), "delay_pic 51 cycles, receive at word 0x1234"},
      {ex::delay_xpic(0, 0, 1600), "delay_xpic 1 cycle, select 1600"},
      {0x7FFFFFFF, "send 64 words from word 0x3FFFF, direction 7"},
      {ex::send_off(4095, 3, 0), "send_off 4096 words, direction 3"},
      {ex::EXCHANGE_ROW_ENTRY, ".word 0x41800003  (exchange row entry)"},
      {ex::SANS_INACTIVE_INSTRUCTION, ".word 0x40C00000  (inactive row)"},
      {0, ".word 0x0"},
  };
  // On failure the word is printed in hex, to match the case table.
  for (const auto& c : cases) EXPECT_EQ(instruction_text(c.word), c.text) << std::hex << c.word;
}

// The trace runs as follows. `$m0` becomes 0x5F, then `shl 12` gives 0x5F000, then `add 1656`
// (0x678) gives 0x5F678, which is the first `br` target. After the call `$m0` is unknown, so the
// last `br` has no target.
TEST(Disassemble, FollowsConstantsToBranchTargets) {
  // A jump: the target loaded in three words, then br; a call makes the
  // registers unknown again.
  const std::vector<std::uint32_t> code = {
      ex::setzi_m(0, 0x5F), 0x4200A00C, 0x22000678, ex::br_m(0), 0x18A00400, ex::br_m(0),
  };
  ASSERT_EQ(instruction_text(code[1]), "shl $m0, $m0, 12");
  ASSERT_EQ(instruction_text(code[2]), "add $m0, $m0, 1656");
  // Word 3 sits at 0x4C000 + 3 × 4 = 0x4C00C.
  const auto lines = disassemble(code, 0x4C000);
  ASSERT_EQ(lines.size(), code.size());
  EXPECT_EQ(lines[3].address, 0x4C00Cu);
  EXPECT_EQ(lines[3].target, 0x5F678u);
  EXPECT_EQ(lines[4].target, 0x1000u);
  EXPECT_EQ(lines[5].target, std::nullopt);
}

// A bundle of the MLP at 4 tiles, written once into a directory that lives
// as long as the test program.
class ShowBundle : public ::testing::Test {
 protected:
  // The scratch directory is held through a pointer so it lasts until `TearDownTestSuite`. An
  // `ASSERT` failure here returns early, leaving `retained_` empty, and the suite's tests then
  // fail.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDirectory;
    const auto mlp = test::mlp(4);
    const auto options = codegen::pipeline::nominal_layout();
    auto compiled = codegen::pipeline::compile(mlp.graph, mlp.config, options);
    ASSERT_TRUE(compiled) << compiled.error();
    // `front()` needs the build plan to retain at least one symbol.
    retained_ = compiled->build_plan.retained_symbols().front();
    ASSERT_TRUE(write_bundle(*scratch_ / "good", *compiled, options.symbols));
  }
  static void TearDownTestSuite() { delete scratch_; }

  static fs::path good() { return *scratch_ / "good"; }

  // A copy of the bundle with one word of an active row changed.
  static fs::path corrupted() {
    const auto directory = *scratch_ / "corrupted";
    // The corrupted copy is made once; later calls reuse the existing directory.
    if (fs::exists(directory)) return directory;
    fs::copy(good(), directory);
    const auto bundle = read_bundle(directory);
    EXPECT_TRUE(bundle);
    for (const BundleTile& tile : bundle->tiles) {
      std::size_t offset = 0;
      for (const auto& row : tile.rows) {
        if (row.words.front() == ex::EXCHANGE_ROW_ENTRY) {
          // The file name "tile-000" plus the number fits tile numbers 0 to 9, enough for this
          // 4-tile bundle.
          std::fstream file(directory / ("tile-000" + std::to_string(tile.tile) + ".rows"),
                            std::ios::in | std::ios::out | std::ios::binary);
          // `offset` counts the words of earlier rows in this tile's file. The extra 1 skips the
          // row's entry word, and each word is 4 bytes. Overwriting it with `delay(1000)` is what
          // should make the exchange check fail.
          file.seekp(static_cast<std::streamoff>(4 * (offset + 1)));
          const std::uint32_t word = ex::delay(1000);
          file.write(reinterpret_cast<const char*>(&word), 4);
          return directory;
        }
        offset += row.words.size();
      }
    }
    // If no row begins with the entry word, the copy is left unchanged and the test is marked
    // failed.
    ADD_FAILURE() << "no active row";
    return directory;
  }

  // This is only for options expected to succeed. A failing `show` is called directly so its error
  // can be read.
  static std::string shown(const fs::path& directory, const ShowOptions& options) {
    std::ostringstream out;
    const auto result = show(directory, options, out);
    EXPECT_TRUE(result) << result.error().message;
    return out.str();
  }

  static inline ScratchDirectory* scratch_ = nullptr;
  static inline std::string retained_;
};

TEST_F(ShowBundle, SummarizesTheBundle) {
  const std::string out = shown(good(), {});
  // The tile count matches the `test::mlp(4)` bundle, and phase 0 starts at 0x4C000.
  EXPECT_NE(out.find("bundle (format version 1): 4 tiles,"), std::string::npos) << out;
  EXPECT_NE(out.find("  phase 0 at 0x4C000: "), std::string::npos) << out;
  EXPECT_NE(out.find("build plan: "), std::string::npos) << out;
  EXPECT_NE(out.find(retained_), std::string::npos) << out;
}

TEST_F(ShowBundle, ListsATilesCodeStepsAndRows) {
  // Listing tile 1 shows its code, its numbered steps and the exchange rows it calls. Call targets
  // are resolved to routine or row names.
  const std::string out = shown(good(), {.tile = 1, .phase = {}, .check = false});
  EXPECT_NE(out.find("tile 1: "), std::string::npos) << out;
  // Calls name their routine or row, in the code and in the steps.
  EXPECT_NE(out.find("  -> " + retained_ + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(". call " + retained_ + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  -> exchange row of phase 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find(". exchange phase 0 (active, after the worker barrier)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  jump to orvik_static_complete\n"), std::string::npos) << out;
  // The rows it calls, decoded with their cycles.
  EXPECT_NE(out.find("exchange rows:\n  phase 0 at 0x4C000, "), std::string::npos) << out;
  EXPECT_NE(out.find("    cycle 0: "), std::string::npos) << out;
  EXPECT_NE(out.find(": select tile "), std::string::npos) << out;
  EXPECT_NE(out.find(": send "), std::string::npos) << out;
}

TEST_F(ShowBundle, ListsAPhaseOverAllTiles) {
  // Listing a phase covers every tile and marks the tiles that do not take part as inactive.
  const std::string out = shown(good(), {.tile = {}, .phase = 0, .check = false});
  EXPECT_NE(out.find("phase 0 at 0x4C000: "), std::string::npos) << out;
  EXPECT_NE(out.find("  tile 0:\n    cycle 0: "), std::string::npos) << out;
  EXPECT_NE(out.find("  inactive: "), std::string::npos) << out;
}

TEST_F(ShowBundle, RefusesATileOrPhaseTheBundleLacks) {
  std::ostringstream out;
  // Tiles run from 0 to 3, so 4 is the first one out of range, and the message states the valid
  // range.
  const auto tile = show(good(), {.tile = 4, .phase = {}, .check = false}, out);
  ASSERT_FALSE(tile);
  EXPECT_EQ(tile.error().message, "the bundle has no tile 4; its tiles are 0 to 3");
  const auto phase = show(good(), {.tile = {}, .phase = 999, .check = false}, out);
  ASSERT_FALSE(phase);
  EXPECT_NE(phase.error().message.find("the bundle has no phase 999"), std::string::npos);
}

TEST_F(ShowBundle, ChecksEveryPhase) {
  const std::string out = shown(good(), {.tile = {}, .phase = {}, .check = true});
  EXPECT_NE(out.find("phase 0: OK ("), std::string::npos) << out;
  EXPECT_NE(out.find(" phases pass the exchange check\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;

  std::ostringstream bad;
  // The check returns an error, yet it still writes a line for each phase to the stream, including
  // the FAILED one.
  const auto checked = show(corrupted(), {.tile = {}, .phase = {}, .check = true}, bad);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message.find("the exchange check failed for 1 of "), std::string::npos)
      << checked.error().message;
  EXPECT_NE(bad.str().find("phase 0: FAILED: tile "), std::string::npos) << bad.str();
}

TEST_F(ShowBundle, RunsAsASubcommand) {
  const ScratchDirectory scratch;
  const auto listed = test::run_tool({"show", good().string(), "--tile", "0"}, scratch);
  // A successful run exits 0 and writes nothing to stderr.
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("tile 0: "), std::string::npos) << listed.out;
  EXPECT_EQ(listed.err, "");

  const auto checked = test::run_tool({"show", corrupted().string(), "--check"}, scratch);
  // A failed check exits 1, but its report still goes to stdout.
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find("FAILED"), std::string::npos) << checked.out;

  const auto missing = (scratch / "missing").string();
  const auto refused = test::run_tool({"show", missing}, scratch);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // A missing bundle gives exactly one stderr line with the "orvik: " prefix and prints nothing on
  // stdout.
  EXPECT_EQ(refused.err, "orvik: " + missing + ": no such bundle directory\n");
}

TEST(ShowLoops, ListsTheInvocationLoopAsARepeat) {
  const ScratchDirectory scratch;
  const auto mlp = test::mlp(4);
  auto options = codegen::pipeline::nominal_layout();
  // Three invocations wrap the steps in a loop, which the listing shows as "repeat 3 times".
  options.codegen.invocations = 3;
  const auto compiled = codegen::pipeline::compile(mlp.graph, mlp.config, options);
  ASSERT_TRUE(compiled) << compiled.error();
  ASSERT_TRUE(write_bundle(scratch / "looped", *compiled, options.symbols));
  std::ostringstream out;
  ASSERT_TRUE(show(scratch / "looped", {.tile = 0, .phase = {}, .check = false}, out));
  const std::string text = out.str();
  const auto loop = text.find("steps:\n  repeat 3 times:\n    1. call ");
  ASSERT_NE(loop, std::string::npos) << text;
  // The body is indented under the repeat; the jump out of the program is not.
  const auto exchange = text.find(". exchange phase 0 (active", loop);
  ASSERT_NE(exchange, std::string::npos) << text;
  // This finds the start of the line holding the exchange step and requires it to begin with four
  // spaces, the indentation of the repeat body.
  EXPECT_EQ(text.substr(text.rfind('\n', exchange) + 1, 5).find("    "), 0u) << text;
  // The jump sits at two spaces, right before the row listing, so it lies outside the loop.
  EXPECT_NE(text.find("\n  jump to orvik_static_complete\nexchange rows:\n", loop),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace orvik::tool
