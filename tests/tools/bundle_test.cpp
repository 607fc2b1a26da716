// Bundles: what is written reads back the same, a failed write never
// leaves a partial bundle or loses an earlier one, and a damaged bundle is
// refused with a message naming the damage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "bundle.hpp"
#include "pipeline/fixture.hpp"
#include "tools/run_tool.hpp"

namespace orvik::tool {
namespace {

namespace fs = std::filesystem;
using codegen::pipeline::CompiledProgram;
using test::ScratchDirectory;

// The MLP at 4 tiles, compiled once for every test of the file.
const CompiledProgram& compiled_mlp() {
  // Compiled once, on first use, and shared read-only by every test; a compile failure is reported
  // in the test that first calls this.
  static const CompiledProgram compiled = [] {
    const auto mlp = test::mlp(4);
    auto result =
        codegen::pipeline::compile(mlp.graph, mlp.config, codegen::pipeline::nominal_layout());
    EXPECT_TRUE(result) << result.error();
    return std::move(*result);
  }();
  return compiled;
}

const codegen::SymbolTable& symbols() {
  // Copied once from the nominal layout that compiled_mlp compiles against, so the bundle's
  // symbols can be compared with it.
  static const codegen::SymbolTable table = codegen::pipeline::nominal_layout().symbols;
  return table;
}

// Sorted because directory iteration order is unspecified; tests compare the list to see that no
// temporary or stray entry is left behind.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

TEST(Bundle, ReadsBackWhatWasWritten) {
  const CompiledProgram& compiled = compiled_mlp();
  const ScratchDirectory scratch;
  const auto directory = scratch / "out";
  ASSERT_TRUE(write_bundle(directory, compiled, symbols()));
  const auto bundle = read_bundle(directory);
  ASSERT_TRUE(bundle) << bundle.error().message;
  // As open to others as any directory the user makes.
  fs::create_directory(scratch / "made");
  // The expected permissions come from a directory made by create_directory under the same umask,
  // not from a fixed mode.
  EXPECT_EQ(fs::status(directory).permissions(), fs::status(scratch / "made").permissions());

  EXPECT_EQ(bundle->tile_count, compiled.programs.size());
  EXPECT_EQ(bundle->symbols, symbols());
  EXPECT_EQ(bundle->exchange_code_start, compiled.exchange_code_start);
  EXPECT_EQ(bundle->exchange_code_end, compiled.exchange_code_end);
  ASSERT_EQ(bundle->units.size(), compiled.build_plan.compilations.size());
  for (std::size_t u = 0; u < bundle->units.size(); ++u) {
    const auto& unit = compiled.build_plan.compilations[u];
    EXPECT_EQ(bundle->units[u],
              (BundleUnit{unit.name, std::string(unit.source), unit.flags, unit.retained_symbols}));
  }
  const auto lowering = codegen::pipeline::tile_lowering(compiled);
  ASSERT_TRUE(lowering);
  ASSERT_EQ(bundle->phases.size(), compiled.phases.size());
  for (std::size_t p = 0; p < compiled.phases.size(); ++p) {
    EXPECT_EQ(bundle->phases[p].id, compiled.phases[p].id.value);
    // The expected addresses come from a separate tile lowering of the same compiled program.
    EXPECT_EQ(bundle->phases[p].address, lowering->phase_addresses().at(compiled.phases[p].id));
    EXPECT_EQ(bundle->phases[p].event_cycles, compiled.phases[p].event_cycles);
  }
  ASSERT_EQ(bundle->tiles.size(), compiled.programs.size());
  for (std::uint16_t t = 0; t < bundle->tiles.size(); ++t) {
    const BundleTile& tile = bundle->tiles[t];
    EXPECT_EQ(tile.code_address, compiled.code_address);
    // The code file holds the emitted bytes as they are: little-endian words.
    EXPECT_EQ(test::slurp(directory / ("tile-000" + std::to_string(t) + ".code")),
              std::string(compiled.programs[t].bytes.begin(), compiled.programs[t].bytes.end()));
    // The file name is built as tile-000 plus one digit, which holds for the MLP's four tiles.
    // Each code word is 4 bytes, so the word count is the byte count divided by 4.
    ASSERT_EQ(tile.code.size() * 4, compiled.programs[t].bytes.size());
    // The low byte of word 0 is the file's first byte, which is what reading little-endian words
    // gives.
    EXPECT_EQ(tile.code[0] & 0xFF, compiled.programs[t].bytes[0]);
    EXPECT_EQ(tile.rows, compiled.programs[t].exchange_rows) << "tile " << t;
  }
}

TEST(Bundle, ReplacesAnEarlierBundleAndLeavesNothingBeside) {
  const ScratchDirectory scratch;
  const auto directory = scratch / "out";
  fs::create_directory(directory);  // an empty directory is no one's files
  ASSERT_TRUE(write_bundle(directory, compiled_mlp(), symbols()));
  codegen::SymbolTable moved = symbols();
  // Moving one symbol by 4 makes the second bundle differ, so reading back `moved` shows the
  // second write replaced the first.
  moved.begin()->second += 4;
  // A trailing separator must name the same directory.
  const auto written = write_bundle(directory / "", compiled_mlp(), moved);
  ASSERT_TRUE(written) << written.error().message;
  const auto bundle = read_bundle(directory);
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ(bundle->symbols, moved);
  // Nothing is left beside `out`: no temporary directory and no earlier copy.
  EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"out"});
}

TEST(Bundle, RefusesToReplaceWhatIsNotABundle) {
  const ScratchDirectory scratch;
  const auto directory = scratch / "photos";
  fs::create_directory(directory);
  test::write_file(directory / "holiday.jpg", "mine");
  test::write_file(scratch / "notes.txt", "mine too");
  const struct {
    fs::path target;
    const char* message;
  } cases[] = {
      {directory, "is a directory with no manifest.json, not a bundle; it is not replaced"},
      {scratch / "notes.txt", "is not a directory; a bundle is not written over it"},
  };
  // Each refusal must leave both the directory and the file as they were, which is checked after
  // the loop.
  for (const auto& c : cases) {
    const auto written = write_bundle(c.target, compiled_mlp(), symbols());
    ASSERT_FALSE(written) << c.target;
    EXPECT_NE(written.error().message.find(c.message), std::string::npos)
        << written.error().message;
  }
  EXPECT_EQ(test::slurp(directory / "holiday.jpg"), "mine");
  EXPECT_EQ(test::slurp(scratch / "notes.txt"), "mine too");
  EXPECT_EQ(entries(scratch.path()), (std::vector<std::string>{"notes.txt", "photos"}));
}

TEST(Bundle, FailedWriteKeepsTheEarlierBundle) {
  const ScratchDirectory scratch;
  const auto directory = scratch / "out";
  ASSERT_TRUE(write_bundle(directory, compiled_mlp(), symbols()));
  const std::string manifest = test::slurp(directory / "manifest.json");

  // A program whose rows sit where no phase is placed is refused whole.
  CompiledProgram broken = compiled_mlp();
  // Shifting one row of the last tile by 4 bytes puts it where no phase is placed; the manifest
  // check below shows the old bundle stays untouched.
  broken.programs.back().exchange_rows.front().address += 4;
  const auto written = write_bundle(directory, broken, symbols());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("where no phase is placed"), std::string::npos)
      << written.error().message;
  EXPECT_EQ(test::slurp(directory / "manifest.json"), manifest);
  EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"out"});

  // A parent that cannot take the temporary directory.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(scratch.path().c_str(), 0555), 0);
    const auto unwritable = write_bundle(directory, compiled_mlp(), symbols());
    // Permissions are restored before the assertions so the scratch directory can still be removed
    // if one of them fails.
    chmod(scratch.path().c_str(), 0755);
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().message.find("cannot create a directory in"), std::string::npos)
        << unwritable.error().message;
    EXPECT_EQ(test::slurp(directory / "manifest.json"), manifest);
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"out"});
  }
}

TEST(Bundle, UnwritableParentGivesAClearError) {
  const ScratchDirectory scratch;
  test::write_file(scratch / "file", "");
  // The parent path runs through a regular file, so no directory can be made there.
  const auto written = write_bundle(scratch / "file" / "out", compiled_mlp(), symbols());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("cannot write the bundle"), std::string::npos)
      << written.error().message;
  EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"file"});
}

// Damage done to a good bundle, and what reading it must then say.
struct Damage {
  const char* name;
  std::function<void(const fs::path&)> apply;
  // Matched as a substring, so several messages give only the start of what reading reports.
  const char* message;
};

void edit_manifest(const fs::path& directory, const std::function<void(nlohmann::json&)>& change) {
  auto manifest = nlohmann::json::parse(test::slurp(directory / "manifest.json"));
  // The rewritten manifest is compact dump output, so the reader must accept any formatting of
  // valid JSON.
  change(manifest);
  test::write_file(directory / "manifest.json", manifest.dump());
}

std::function<void(const fs::path&)> manifest_edit(std::function<void(nlohmann::json&)> change) {
  // `change` is captured by value so the returned function can still run after this call returns.
  return [change](const fs::path& directory) { edit_manifest(directory, change); };
}

TEST(Bundle, RefusesDamagedBundles) {
  // Each entry makes one change. For example, tile_count 5 is set against a four-entry tiles list;
  // a code file is cut to 6 bytes, which is not a whole number of 4-byte words; and a phase is
  // moved to the window's end address, which already lies outside the window.
  const Damage damages[] = {
      {"no manifest", [](const fs::path& d) { fs::remove(d / "manifest.json"); },
       "is not a bundle: it has no manifest.json"},
      {"no directory", [](const fs::path& d) { fs::remove_all(d); }, "no such bundle directory"},
      {"invalid JSON", [](const fs::path& d) { test::write_file(d / "manifest.json", "{\n\"a\""); },
       "manifest.json: invalid JSON: [json.exception.parse_error.101] parse error at line 2"},
      {"other format", manifest_edit([](auto& m) { m["format"] = "zip"; }),
       "manifest.json: format is \"zip\", not \"orvik-bundle\""},
      {"newer version", manifest_edit([](auto& m) { m["version"] = 2; }),
       "bundle format version 2 is not supported; this orvik reads version 1"},
      {"field missing", manifest_edit([](auto& m) { m.erase("phases"); }),
       "manifest.json has no \"phases\" field"},
      {"field of the wrong type",
       manifest_edit([](auto& m) { m["tiles"][1]["code"]["words"] = "9"; }),
       "manifest.json: tiles[1].code.words must be a number from 0 to 4294967295, not \"9\""},
      {"tile count", manifest_edit([](auto& m) { m["tile_count"] = 5; }),
       "manifest.json: tiles lists 4 tiles, but tile_count is 5"},
      {"tiles out of order",
       manifest_edit([](auto& m) { std::swap(m["tiles"][0], m["tiles"][1]); }),
       "manifest.json: tiles[0] is tile 1 in place of tile 0"},
      {"code file missing", [](const fs::path& d) { fs::remove(d / "tile-0002.code"); },
       "tiles[2].code.file names tile-0002.code, which is missing or unreadable"},
      {"code file cut in a word",
       [](const fs::path& d) { fs::resize_file(d / "tile-0002.code", 6); },
       "names tile-0002.code, whose 6 bytes are not whole 32-bit words"},
      {"code file short", [](const fs::path& d) { fs::resize_file(d / "tile-0002.code", 8); },
       "manifest.json: tiles[2].code has"},
      {"file outside the bundle",
       manifest_edit([](auto& m) { m["tiles"][0]["code"]["file"] = "../tile-0000.code"; }),
       "must name a file of the bundle directory, not \"../tile-0000.code\""},
      {"rows file short", [](const fs::path& d) { fs::resize_file(d / "tile-0001.rows", 4); },
       "manifest.json: tiles[1].rows[0] reads words 0 to"},
      {"row of no phase", manifest_edit([](auto& m) { m["tiles"][0]["rows"][0]["phase"] = 999; }),
       "manifest.json: tiles[0].rows[0] names phase 999, which the bundle lacks"},
      {"row off its phase", manifest_edit([](auto& m) { m["tiles"][0]["rows"][0]["address"] = 0; }),
       "manifest.json: tiles[0].rows[0] places"},
      {"phase outside the window",
       manifest_edit([](auto& m) { m["phases"][0]["address"] = m["exchange_code"]["end"]; }),
       "outside the exchange-code window"},
  };
  // Each damage starts from a fresh bundle in its own scratch directory, so no two damages
  // combine.
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const ScratchDirectory scratch;
    const auto directory = scratch / "out";
    ASSERT_TRUE(write_bundle(directory, compiled_mlp(), symbols()));
    damage.apply(directory);
    const auto bundle = read_bundle(directory);
    ASSERT_FALSE(bundle);
    EXPECT_NE(bundle.error().message.find(damage.message), std::string::npos)
        << bundle.error().message;
    // Every message must also fit on one line, as well as name the damage.
    EXPECT_EQ(bundle.error().message.find('\n'), std::string::npos) << bundle.error().message;
  }
}

}  // namespace
}  // namespace orvik::tool
