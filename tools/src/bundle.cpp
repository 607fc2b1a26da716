/*
 * Turns a compiled program into a bundle directory and reads one back. bundle_of places the phases
 * through tile lowering and gathers each tile's code and distinct rows; write_bundle then checks
 * the target may be replaced, writes the code and rows files and last the manifest into a staging
 * directory beside it, and renames that into place, keeping any earlier bundle aside until the
 * swap succeeds. read_bundle parses manifest.json through Field, which names the failing field in
 * each error, reading phases before tiles because every tile row is checked against its phase.
 * Files hold 32-bit words in little-endian byte order.
 */
#include "bundle.hpp"
#include "text.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "orvik/codegen/tile/lowering.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::tool {
namespace {

namespace fs = std::filesystem;
using codegen::pipeline::CompiledProgram;

// Assembles each four bytes little-endian, so bytes 01 02 03 04 give 0x04030201; a trailing part
// word would be dropped, which is why bundle_of refuses code whose size is not a multiple of 4
// before calling this.
std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      words[i] |= std::uint32_t{bytes[4 * i + b]} << (8 * b);
    }
  }
  return words;
}

using Json = nlohmann::ordered_json;

// The number is padded to at least four digits: tile 7 gives tile-0007.code, while tile 12345
// keeps all five digits.
std::string tile_file(std::uint16_t tile, std::string_view extension) {
  std::ostringstream name;
  name << "tile-" << std::setw(4) << std::setfill('0') << tile << extension;
  return name.str();
}

std::string bundle_code_file(std::uint16_t tile) { return tile_file(tile, ".code"); }
std::string bundle_rows_file(std::uint16_t tile) { return tile_file(tile, ".rows"); }

// ordered_json keeps the fields in insertion order, so the manifest lists them as written here.
std::string manifest_text(const Bundle& bundle) {
  Json manifest;
  manifest["format"] = BUNDLE_FORMAT_NAME;
  manifest["version"] = bundle.version;
  manifest["tile_count"] = bundle.tile_count;
  Json symbols = Json::object();
  for (const auto& [symbol, address] : bundle.symbols) symbols[symbol] = address;
  manifest["symbols"] = std::move(symbols);
  Json units = Json::array();
  for (const BundleUnit& unit : bundle.units) {
    units.push_back(Json{{"name", unit.name},
                         {"source", unit.source},
                         {"flags", unit.flags},
                         {"retained_symbols", unit.retained_symbols}});
  }
  manifest["build_plan"] = Json{{"units", std::move(units)}};
  manifest["exchange_code"] =
      Json{{"start", bundle.exchange_code_start}, {"end", bundle.exchange_code_end}};
  Json phases = Json::array();
  for (const BundlePhase& phase : bundle.phases) {
    phases.push_back(Json{{"id", phase.id},
                          {"address", phase.address},
                          {"event_cycles", phase.event_cycles},
                          {"row_words", phase.row_words}});
  }
  manifest["phases"] = std::move(phases);
  // Maps each phase's address back to its id, so that a row, which knows only its address, can be
  // labelled with its phase.
  std::map<std::uint32_t, std::uint32_t> phase_at;
  for (const BundlePhase& phase : bundle.phases) phase_at.emplace(phase.address, phase.id);
  Json tiles = Json::array();
  for (const BundleTile& tile : bundle.tiles) {
    Json rows = Json::array();
    // write_files concatenates a tile's rows in this order into its rows file, so each row's
    // offset is the running word count: rows of 3 and 5 words sit at offsets 0 and 3 of an 8-word
    // file.
    std::size_t offset = 0;
    for (const auto& row : tile.rows) {
      // at() throws for an address with no phase; bundle_of has already refused such rows.
      rows.push_back(Json{{"phase", phase_at.at(row.address)},
                          {"address", row.address},
                          {"offset", offset},
                          {"words", row.words.size()}});
      offset += row.words.size();
    }
    tiles.push_back(Json{{"tile", tile.tile},
                         {"code",
                          {{"file", bundle_code_file(tile.tile)},
                           {"address", tile.code_address},
                           {"words", tile.code.size()}}},
                         {"rows_file", bundle_rows_file(tile.tile)},
                         {"rows", std::move(rows)}});
  }
  manifest["tiles"] = std::move(tiles);
  // dump(1) indents by one space per level; the trailing newline ends the file's last line.
  return manifest.dump(1) + "\n";
}

// The bundle of a compiled program: the phases where tile lowering placed
// them, every tile's code and the rows it calls, each once.
std::expected<Bundle, ToolError> bundle_of(const CompiledProgram& compiled,
                                           const codegen::SymbolTable& symbols) {
  // Lowering decides the phase addresses; without them no row can be placed, so its failure ends
  // the bundle before anything else is built.
  const auto lowering = codegen::pipeline::tile_lowering(compiled);
  if (!lowering) {
    std::ostringstream message;
    message << "the exchange rows of the compiled program cannot be placed: " << lowering.error();
    return fail(message.str());
  }
  Bundle bundle;
  // One tile per generated program, narrowed to 16 bits.
  bundle.tile_count = static_cast<std::uint16_t>(compiled.programs.size());
  bundle.symbols = symbols;
  for (const auto& unit : compiled.build_plan.compilations) {
    bundle.units.push_back(
        BundleUnit{unit.name, std::string(unit.source), unit.flags, unit.retained_symbols});
  }
  bundle.exchange_code_start = compiled.exchange_code_start;
  bundle.exchange_code_end = compiled.exchange_code_end;
  std::map<std::uint32_t, std::uint32_t> phase_at;
  for (const auto& phase : compiled.phases) {
    // A phase takes at least MINIMUM_PHASE_WORDS in the window, more when any row is longer: rows
    // of 2 and 9 words give the larger of 9 and that minimum.
    std::size_t longest = codegen::tile::MINIMUM_PHASE_WORDS;
    for (const auto& row : phase.rows) longest = std::max(longest, row.size());
    const std::uint32_t address = lowering->phase_addresses().at(phase.id);
    bundle.phases.push_back(BundlePhase{phase.id.value, address, phase.event_cycles,
                                        static_cast<std::uint32_t>(longest)});
    // emplace keeps the first id if two phases share an address.
    phase_at.emplace(address, phase.id.value);
  }
  for (std::size_t t = 0; t < compiled.programs.size(); ++t) {
    const auto& generated = compiled.programs[t];
    // words_of would drop a partial last word, so such code is refused here instead.
    if (generated.bytes.size() % 4 != 0) {
      return fail("tile " + std::to_string(t) + "'s code is not whole words");
    }
    BundleTile tile{
        static_cast<std::uint16_t>(t), compiled.code_address, words_of(generated.bytes), {}};
    // A row called inside a repeat body or once per invocation is still
    // loaded once.
    for (const auto& row : generated.exchange_rows) {
      // Every row a tile calls must sit at a placed phase, since the manifest labels rows by phase
      // and the reader checks row addresses against phase addresses.
      if (!phase_at.contains(row.address)) {
        return fail("tile " + std::to_string(t) + " calls an exchange row at " + hex(row.address) +
                    ", where no phase is placed");
      }
      // Rows are matched by address: a repeat keeps only the first occurrence, in first-call
      // order, and the same address with different words is an error, since one place cannot hold
      // two rows.
      const auto same =
          std::ranges::find(tile.rows, row.address, &codegen::PlacedExchangeRow::address);
      if (same == tile.rows.end()) {
        tile.rows.push_back(row);
      } else if (same->words != row.words) {
        return fail("tile " + std::to_string(t) + " calls two different exchange rows at " +
                    hex(row.address));
      }
    }
    bundle.tiles.push_back(std::move(tile));
  }
  return bundle;
}

std::expected<void, ToolError> write_words(const fs::path& path,
                                           const std::vector<std::uint32_t>& words) {
  // The inverse of words_of: word 0x04030201 is written as bytes 01 02 03 04.
  std::vector<char> bytes(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      bytes[4 * i + b] = static_cast<char>((words[i] >> (8 * b)) & 0xFF);
    }
  }
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the stream first, so the state check below also catches a write that failed on
  // flush.
  file.close();
  if (!file) return fail(path.string() + ": cannot be written");
  return {};
}

std::expected<void, ToolError> write_files(const fs::path& directory, const Bundle& bundle) {
  for (const BundleTile& tile : bundle.tiles) {
    ORVIK_CHECK(write_words(directory / bundle_code_file(tile.tile), tile.code));
    // The rows file holds the tile's rows back to back in order, matching the offsets
    // manifest_text records.
    std::vector<std::uint32_t> rows;
    for (const auto& row : tile.rows) rows.insert(rows.end(), row.words.begin(), row.words.end());
    ORVIK_CHECK(write_words(directory / bundle_rows_file(tile.tile), rows));
  }
  // The manifest last: a directory without one is never taken for a bundle.
  const auto path = directory / BUNDLE_MANIFEST;
  std::ofstream file(path);
  file << manifest_text(bundle);
  file.close();
  if (!file) return fail(path.string() + ": cannot be written");
  return {};
}

// A fresh directory beside `target`, named after it.
std::expected<fs::path, ToolError> directory_beside(const fs::path& target, std::string_view use) {
  // A bare name such as "out" has an empty parent, so the directory is made in the current
  // directory.
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // The name is hidden and tagged by use: target out/b with use "partial" gives
  // out/.b.partial-XXXXXX, whose X's mkdtemp replaces with unique characters.
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += use;
  name += "-XXXXXX";
  std::string pattern = (parent / name).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot write the bundle " + target.string() + ": cannot create a directory in " +
                parent.string() + ": " + std::strerror(errno));
  }
  // mkdtemp keeps the directory to its owner; a bundle is as readable as any
  // directory the user makes.
  const mode_t mask = umask(0);
  umask(mask);
  chmod(pattern.c_str(), 0777 & ~mask);
  return fs::path(pattern);
}

// Whether `target` may be replaced by a bundle: absent, an empty directory,
// or a bundle.
std::expected<bool, ToolError> replaceable(const fs::path& target) {
  std::error_code error;
  const auto status = fs::symlink_status(target, error);
  // A missing target needs no replacing, and false sends write_bundle down the direct rename; this
  // test comes before the error check, since a missing path may also set error.
  if (status.type() == fs::file_type::not_found) return false;
  if (error) {
    return fail("cannot write the bundle " + target.string() + ": " + error.message());
  }
  // symlink_status judges a link as itself, not what it points to, so a link to a directory is
  // refused here too.
  if (status.type() != fs::file_type::directory) {
    return fail(target.string() + " is not a directory; a bundle is not written over it");
  }
  // A manifest marks an earlier bundle; when exists cannot tell, the emptiness check decides.
  if (fs::exists(target / BUNDLE_MANIFEST, error)) return true;
  if (fs::is_empty(target, error) && !error) return true;
  return fail(target.string() +
              " is a directory with no manifest.json, not a bundle; it is not replaced (remove "
              "it or choose another output directory)");
}

// A node of the manifest and where it is, so that every complaint names
// the field: "tiles[3].code.words".
class Field {
 public:
  // The Field points into the parsed document without owning it, so the document must outlive
  // every Field made from it.
  Field(const nlohmann::json& node, std::string where) : node_(&node), where_(std::move(where)) {}

  [[nodiscard]] std::expected<Field, ToolError> at(std::string_view key) const {
    if (!node_->is_object()) return wrong("an object");
    const auto found = node_->find(key);
    if (found == node_->end()) {
      return fail(place() + "has no \"" + std::string(key) + "\" field");
    }
    // Keys join with a dot and indices with brackets, except at the root, whose where is empty:
    // tiles, then [3], then code gives tiles[3].code.
    return Field(*found, where_.empty() ? std::string(key) : where_ + "." + std::string(key));
  }

  [[nodiscard]] std::expected<std::vector<Field>, ToolError> elements() const {
    if (!node_->is_array()) return wrong("an array");
    std::vector<Field> elements;
    for (std::size_t i = 0; i < node_->size(); ++i) {
      // Each element's place is its parent's plus the index, as in phases[2].
      elements.emplace_back((*node_)[i], where_ + "[" + std::to_string(i) + "]");
    }
    return elements;
  }

  [[nodiscard]] std::expected<std::uint32_t, ToolError> u32() const {
    // Negative and fractional JSON numbers are not unsigned numbers and fail here, as do values
    // from 4294967296 up.
    if (!node_->is_number_unsigned() || node_->get<std::uint64_t>() > UINT32_MAX) {
      return wrong("a number from 0 to 4294967295");
    }
    return static_cast<std::uint32_t>(node_->get<std::uint64_t>());
  }

  [[nodiscard]] std::expected<std::string, ToolError> text() const {
    if (!node_->is_string()) return wrong("a string");
    return node_->get<std::string>();
  }

  [[nodiscard]] std::expected<std::vector<std::string>, ToolError> texts() const {
    // The first element that is not a string ends the read, with that element's place in the
    // message.
    ORVIK_TRY(items, elements());
    std::vector<std::string> texts;
    for (const Field& item : items) {
      ORVIK_TRY(text, item.text());
      texts.push_back(std::move(text));
    }
    return texts;
  }

  [[nodiscard]] const nlohmann::json& node() const { return *node_; }
  [[nodiscard]] const std::string& where() const { return where_; }
  [[nodiscard]] std::unexpected<ToolError> wrong(std::string_view expected) const {
    return fail(place() + "must be " + std::string(expected) + ", not " + node_->dump());
  }
  [[nodiscard]] std::unexpected<ToolError> invalid(const std::string& why) const {
    return fail(place() + why);
  }

 private:
  [[nodiscard]] std::string place() const {
    // At the root the message starts with "manifest.json "; elsewhere with "manifest.json:
    // tiles[3] ".
    return std::string(BUNDLE_MANIFEST) + (where_.empty() ? "" : ": " + where_) + " ";
  }
  const nlohmann::json* node_;
  std::string where_;
};

// The words of a file the manifest names; `words` is how many it must
// hold, if the manifest says.
std::expected<std::vector<std::uint32_t>, ToolError> read_words(const fs::path& directory,
                                                                const Field& name_field) {
  ORVIK_TRY(name, name_field.text());
  // Files are plain names inside the bundle, never paths out of it.
  if (name.empty() || name == "." || name == ".." || fs::path(name).filename() != name) {
    return name_field.invalid("must name a file of the bundle directory, not \"" + name + "\"");
  }
  const fs::path path = directory / name;
  std::ifstream file(path, std::ios::binary);
  if (!file) return name_field.invalid("names " + name + ", which is missing or unreadable");
  // The whole file is read as bytes before its size is checked.
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  if (bytes.size() % 4 != 0) {
    return name_field.invalid("names " + name + ", whose " + std::to_string(bytes.size()) +
                              " bytes are not whole 32-bit words");
  }
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      // Each char is taken as unsigned first so bytes above 0x7F are not sign-extended into the
      // high bits.
      words[i] |= std::uint32_t{static_cast<std::uint8_t>(bytes[4 * i + b])} << (8 * b);
    }
  }
  return words;
}

std::expected<BundleUnit, ToolError> read_unit(const Field& field) {
  BundleUnit unit;
  // All four fields are looked up before any is typed, so a missing field is reported ahead of a
  // wrong type.
  ORVIK_TRY(name, field.at("name"));
  ORVIK_TRY(source, field.at("source"));
  ORVIK_TRY(flags, field.at("flags"));
  ORVIK_TRY(retained, field.at("retained_symbols"));
  ORVIK_TRY(name_text, name.text());
  ORVIK_TRY(source_text, source.text());
  ORVIK_TRY(flag_texts, flags.texts());
  ORVIK_TRY(retained_texts, retained.texts());
  return BundleUnit{std::move(name_text), std::move(source_text), std::move(flag_texts),
                    std::move(retained_texts)};
}

std::expected<std::uint32_t, ToolError> u32_at(const Field& field, std::string_view key) {
  ORVIK_TRY(value, field.at(key));
  return value.u32();
}

std::expected<BundlePhase, ToolError> read_phase(const Field& field, const Bundle& bundle) {
  BundlePhase phase;
  ORVIK_TRY(id, u32_at(field, "id"));
  ORVIK_TRY(address, u32_at(field, "address"));
  ORVIK_TRY(event_cycles, u32_at(field, "event_cycles"));
  ORVIK_TRY(row_words, u32_at(field, "row_words"));
  // The end is computed in 64 bits so a large row count cannot wrap: address 0x1000 with 8 row
  // words ends at 0x1020, which must not pass the window end.
  const std::uint64_t end = address + std::uint64_t{4} * row_words;
  if (address % 4 != 0 || address < bundle.exchange_code_start || end > bundle.exchange_code_end) {
    return field.invalid("has its " + std::to_string(row_words) + " row words at " + hex(address) +
                         ", outside the exchange-code window " + hex(bundle.exchange_code_start) +
                         " to " + hex(bundle.exchange_code_end));
  }
  return BundlePhase{id, address, event_cycles, row_words};
}

std::expected<BundleTile, ToolError> read_tile(const fs::path& directory, const Field& field,
                                               std::uint16_t index, const Bundle& bundle) {
  ORVIK_TRY(tile, u32_at(field, "tile"));
  // Tiles must be listed in index order, tile N at position N.
  if (tile != index)
    return field.invalid("is tile " + std::to_string(tile) + " in place of tile " +
                         std::to_string(index));
  ORVIK_TRY(code, field.at("code"));
  ORVIK_TRY(address, u32_at(code, "address"));
  if (address % 4 != 0) return code.invalid("address " + hex(address) + " is not word aligned");
  ORVIK_TRY(code_words, u32_at(code, "words"));
  ORVIK_TRY(code_file, code.at("file"));
  ORVIK_TRY(words, read_words(directory, code_file));
  // The manifest's word count must match the file exactly.
  if (words.size() != code_words) {
    return code.invalid("has " + std::to_string(code_words) + " words, but its file holds " +
                        std::to_string(words.size()));
  }
  BundleTile out{index, address, std::move(words), {}};
  ORVIK_TRY(rows_file, field.at("rows_file"));
  // All rows of the tile come from one file; each row entry picks its words by offset and count.
  ORVIK_TRY(row_words, read_words(directory, rows_file));
  ORVIK_TRY(rows, field.at("rows"));
  ORVIK_TRY(row_fields, rows.elements());
  for (const Field& row : row_fields) {
    ORVIK_TRY(phase_id, u32_at(row, "phase"));
    ORVIK_TRY(row_address, u32_at(row, "address"));
    ORVIK_TRY(offset, u32_at(row, "offset"));
    ORVIK_TRY(count, u32_at(row, "words"));
    const auto phase = std::ranges::find(bundle.phases, phase_id, &BundlePhase::id);
    if (phase == bundle.phases.end()) {
      return row.invalid("names phase " + std::to_string(phase_id) + ", which the bundle lacks");
    }
    // A row must sit at its phase's address and be no longer than the words the phase reserves.
    if (phase->address != row_address || count > phase->row_words) {
      return row.invalid("places " + std::to_string(count) + " words at " + hex(row_address) +
                         ", but phase " + std::to_string(phase_id) + " has " +
                         std::to_string(phase->row_words) + " words at " + hex(phase->address));
    }
    // Summed in 64 bits: offset 4294967295 with count 2 would wrap in 32 bits and slip past the
    // check.
    if (std::uint64_t{offset} + count > row_words.size()) {
      return row.invalid("reads words " + std::to_string(offset) + " to " +
                         std::to_string(std::uint64_t{offset} + count) + " of a rows file of " +
                         std::to_string(row_words.size()) + " words");
    }
    out.rows.push_back(codegen::PlacedExchangeRow{
        row_address, {row_words.begin() + offset, row_words.begin() + offset + count}});
  }
  return out;
}

std::expected<Bundle, ToolError> read_manifest(const fs::path& directory,
                                               const nlohmann::json& document) {
  const Field root(document, "");
  Bundle bundle;
  ORVIK_TRY(format, root.at("format"));
  // The comparison is against the whole JSON node, so a format that is not a string fails here
  // too.
  if (format.node() != BUNDLE_FORMAT_NAME) {
    return format.invalid("is " + format.node().dump() + ", not \"" +
                          std::string(BUNDLE_FORMAT_NAME) + "\"");
  }
  ORVIK_TRY(version, u32_at(root, "version"));
  // Only the one version this build writes is read.
  if (version != BUNDLE_FORMAT_VERSION) {
    return fail(std::string(BUNDLE_MANIFEST) + ": bundle format version " +
                std::to_string(version) + " is not supported; this orvik reads version " +
                std::to_string(BUNDLE_FORMAT_VERSION));
  }
  ORVIK_TRY(symbols, root.at("symbols"));
  if (!symbols.node().is_object()) return symbols.wrong("an object from symbol to address");
  for (const auto& [symbol, value] : symbols.node().items()) {
    ORVIK_TRY(address, Field(value, "symbols." + symbol).u32());
    bundle.symbols.emplace(symbol, address);
  }
  ORVIK_TRY(plan, root.at("build_plan"));
  ORVIK_TRY(units, plan.at("units"));
  ORVIK_TRY(unit_fields, units.elements());
  for (const Field& unit : unit_fields) {
    ORVIK_TRY(read, read_unit(unit));
    bundle.units.push_back(std::move(read));
  }
  // The window is read before the phases, since read_phase checks each phase against it.
  ORVIK_TRY(window, root.at("exchange_code"));
  ORVIK_TRY(start, u32_at(window, "start"));
  ORVIK_TRY(end, u32_at(window, "end"));
  if (end < start) return window.invalid("ends at " + hex(end) + " before its start " + hex(start));
  bundle.exchange_code_start = start;
  bundle.exchange_code_end = end;
  ORVIK_TRY(phases, root.at("phases"));
  ORVIK_TRY(phase_fields, phases.elements());
  for (const Field& phase : phase_fields) {
    ORVIK_TRY(read, read_phase(phase, bundle));
    // Phase ids must be distinct, since tile rows find their phase by id.
    if (std::ranges::find(bundle.phases, read.id, &BundlePhase::id) != bundle.phases.end()) {
      return phase.invalid("repeats phase " + std::to_string(read.id));
    }
    bundle.phases.push_back(read);
  }
  ORVIK_TRY(tile_count, u32_at(root, "tile_count"));
  ORVIK_TRY(tiles, root.at("tiles"));
  ORVIK_TRY(tile_fields, tiles.elements());
  // The count must equal the listed tiles and fit 16 bits before the narrowing cast below.
  if (tile_fields.size() != tile_count || tile_count > UINT16_MAX) {
    return tiles.invalid("lists " + std::to_string(tile_fields.size()) +
                         " tiles, but tile_count is " + std::to_string(tile_count));
  }
  bundle.tile_count = static_cast<std::uint16_t>(tile_count);
  for (std::uint16_t t = 0; t < bundle.tile_count; ++t) {
    ORVIK_TRY(read, read_tile(directory, tile_fields[t], t, bundle));
    bundle.tiles.push_back(std::move(read));
  }
  return bundle;
}

}  // namespace

std::expected<void, ToolError> write_bundle(const fs::path& directory,
                                            const CompiledProgram& compiled,
                                            const codegen::SymbolTable& symbols) {
  // "out/" and "out/." name the directory out.
  const fs::path normal = directory.lexically_normal();
  // lexically_normal turns "out/." into "out/", whose filename is empty, so its parent path names
  // the directory.
  const fs::path target = normal.has_filename() ? normal : normal.parent_path();
  if (target.empty()) return fail("no bundle directory given");
  // The bundle is built and the target checked before anything is created on disk, so these
  // failures leave nothing behind.
  ORVIK_TRY(bundle, bundle_of(compiled, symbols));
  ORVIK_TRY(existing, replaceable(target));
  // The staging directory sits in the target's parent, and every failure from here on removes it.
  ORVIK_TRY(staging, directory_beside(target, "partial"));
  std::error_code ignored;
  if (auto written = write_files(staging, bundle); !written) {
    fs::remove_all(staging, ignored);
    return fail("cannot write the bundle " + target.string() + ": " + written.error().message);
  }
  std::error_code error;
  // Only a missing target is renamed onto directly; an empty directory counts as existing and
  // takes the move-aside path below.
  if (!existing) {
    fs::rename(staging, target, error);
    if (error) {
      fs::remove_all(staging, ignored);
      return fail("cannot write the bundle " + target.string() + ": " + error.message());
    }
    return {};
  }
  // The earlier bundle is moved aside until the new one is in place, and
  // restored if it cannot be.
  auto aside = directory_beside(target, "old");
  if (!aside) {
    fs::remove_all(staging, ignored);
    return std::unexpected(aside.error());
  }
  fs::rename(target, *aside, error);
  if (error) {
    fs::remove_all(staging, ignored);
    // The aside directory is still empty here, so remove suffices.
    fs::remove(*aside, ignored);
    return fail("cannot replace the bundle " + target.string() + ": " + error.message());
  }
  fs::rename(staging, target, error);
  if (error) {
    fs::remove_all(staging, ignored);
    std::error_code restoring;
    // If the earlier bundle cannot be moved back, the message names where it is kept instead.
    fs::rename(*aside, target, restoring);
    return fail("cannot replace the bundle " + target.string() + ": " + error.message() +
                (restoring ? "; the earlier bundle is kept in " + aside->string() : ""));
  }
  // Only once the new bundle is in place is the earlier one deleted.
  fs::remove_all(*aside, ignored);
  return {};
}

std::expected<Bundle, ToolError> read_bundle(const std::filesystem::path& directory) {
  std::error_code error;
  // A missing path and one whose status cannot be read give the same message, since error is not
  // looked at.
  if (!fs::is_directory(directory, error)) {
    return fail(directory.string() + ": no such bundle directory");
  }
  const fs::path manifest = directory / BUNDLE_MANIFEST;
  std::ifstream file(manifest);
  if (!file) return fail(directory.string() + " is not a bundle: it has no manifest.json");
  nlohmann::json document;
  try {
    // parse throws on malformed text; the exception becomes an error naming the manifest.
    document = nlohmann::json::parse(file);
  } catch (const nlohmann::json::parse_error& parsing) {
    return fail(manifest.string() + ": invalid JSON: " + parsing.what());
  }
  auto bundle = read_manifest(directory, document);
  // Manifest errors gain the directory as prefix.
  if (!bundle) return fail(directory.string() + ": " + bundle.error().message);
  return bundle;
}

}  // namespace orvik::tool
