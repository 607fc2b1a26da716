/*
 * Renders a bundle read from a directory as text: a summary when no option is set, otherwise a
 * tile listing, a phase listing and an exchange check, in that order, for whichever are requested.
 * BundleView is built once per call and indexes symbols and phase row addresses by address, so
 * disassembled call and branch targets can be named. It also gathers one phase's row from every
 * tile. A tile listing disassembles the code once and feeds those lines to both the raw code
 * listing and the step outline, which finds loops from backward branches. Rows are decoded with
 * the c600 topology and are printed word by word when decoding fails.
 */
#include "show.hpp"
#include "text.hpp"

#include <algorithm>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bundle.hpp"
#include "disassemble.hpp"
#include "orvik/exchange/encoding.hpp"
#include "orvik/exchange/row_check.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::tool {
namespace {

namespace ex = ::orvik::exchange;
using I = ex::Instruction;

// A row counts as active only when its first word is the exchange row entry word, so an empty row
// is inactive.
bool is_active(const std::vector<std::uint32_t>& row) {
  return !row.empty() && row.front() == ex::EXCHANGE_ROW_ENTRY;
}

// What the listing knows about a bundle: the names of the addresses its
// code calls, and every phase's rows over all tiles.
class BundleView {
 public:
  // emplace keeps the first entry for an address, so when two symbols share an address, the one
  // met first in bundle.symbols is the name shown.
  explicit BundleView(const Bundle& bundle) : bundle_(bundle) {
    for (const auto& [symbol, address] : bundle.symbols) symbols_.emplace(address, symbol);
    for (const BundlePhase& phase : bundle.phases) phases_.emplace(phase.address, phase.id);
  }

  [[nodiscard]] const Bundle& bundle() const { return bundle_; }

  // The routine or row at `address`, or nothing if the bundle names none.
  [[nodiscard]] std::optional<std::string> name(std::uint32_t address) const {
    // Symbols are tried before phases, so a symbol placed at a phase's row address hides the phase
    // name.
    if (const auto symbol = symbols_.find(address); symbol != symbols_.end()) {
      return symbol->second;
    }
    if (const auto phase = phases_.find(address); phase != phases_.end()) {
      return "exchange row of phase " + std::to_string(phase->second);
    }
    return std::nullopt;
  }

  // Only phase row addresses match here, never symbols, which lets print_steps tell an exchange
  // call from an ordinary call.
  [[nodiscard]] std::optional<std::uint32_t> phase_at(std::uint32_t address) const {
    const auto phase = phases_.find(address);
    if (phase == phases_.end()) return std::nullopt;
    return phase->second;
  }

  // The row of every tile for `phase` (index = tile).
  [[nodiscard]] std::expected<std::vector<std::vector<std::uint32_t>>, ToolError> rows(
      const BundlePhase& phase) const {
    std::vector<std::vector<std::uint32_t>> rows;
    rows.reserve(bundle_.tiles.size());
    for (const BundleTile& tile : bundle_.tiles) {
      const auto row =
          std::ranges::find(tile.rows, phase.address, &codegen::PlacedExchangeRow::address);
      // The first tile lacking this phase's row fails the whole gather, and no partial result is
      // returned.
      if (row == tile.rows.end()) {
        return fail("tile " + std::to_string(tile.tile) + " has no row for phase " +
                    std::to_string(phase.id));
      }
      rows.push_back(row->words);
    }
    return rows;
  }

 private:
  // A reference, so the view must not outlive the Bundle it was built from.
  const Bundle& bundle_;
  std::map<std::uint32_t, std::string> symbols_;
  std::map<std::uint32_t, std::uint32_t> phases_;
};

// Prints the bundle header, the per-tile code size range, each phase's active tile count, the
// build units and the symbol count. Code sizes are word counts times 4.
void print_summary(const BundleView& view, std::ostream& out) {
  const Bundle& bundle = view.bundle();
  out << "bundle (format version " << bundle.version << "): " << bundle.tile_count << " tiles, "
      << bundle.phases.size() << " exchange phases, exchange-code window "
      << hex(bundle.exchange_code_start) << " to " << hex(bundle.exchange_code_end) << " ("
      << bundle.exchange_code_end - bundle.exchange_code_start << " bytes)\n";
  // The guard keeps min_element and max_element off an empty tile list. The load address shown is
  // the first tile's.
  if (!bundle.tiles.empty()) {
    const auto by_size = [](const BundleTile& a, const BundleTile& b) {
      return a.code.size() < b.code.size();
    };
    const auto smallest = std::ranges::min_element(bundle.tiles, by_size);
    const auto largest = std::ranges::max_element(bundle.tiles, by_size);
    std::size_t words = 0;
    for (const BundleTile& tile : bundle.tiles) words += tile.code.size();
    // Example: tiles of 100 and 250 code words print as 400 bytes to 1000 bytes, and 1400 bytes in
    // all.
    out << "code: " << 4 * smallest->code.size() << " bytes (tile " << smallest->tile << ") to "
        << 4 * largest->code.size() << " bytes (tile " << largest->tile << ") per tile, "
        << 4 * words << " bytes in all, loaded at " << hex(bundle.tiles.front().code_address)
        << '\n';
  }
  // Unlike BundleView::rows, a tile without a row for the phase does not fail here and simply
  // counts as inactive.
  for (const BundlePhase& phase : bundle.phases) {
    std::size_t active = 0;
    for (const BundleTile& tile : bundle.tiles) {
      const auto row =
          std::ranges::find(tile.rows, phase.address, &codegen::PlacedExchangeRow::address);
      if (row != tile.rows.end() && is_active(row->words)) ++active;
    }
    out << "  phase " << phase.id << " at " << hex(phase.address) << ": " << phase.row_words
        << " row words, " << phase.event_cycles << " cycles, " << active << " active tiles\n";
  }
  out << "build plan: " << bundle.units.size() << " units\n";
  for (const BundleUnit& unit : bundle.units) {
    out << "  " << unit.name << " from " << unit.source;
    for (const std::string& flag : unit.flags) out << ' ' << flag;
    out << "; keeps";
    for (const std::string& symbol : unit.retained_symbols) out << ' ' << symbol;
    out << '\n';
  }
  out << "symbols: " << bundle.symbols.size() << " routines\n";
}

// The line's target as the listing shows it.
std::string target_text(const BundleView& view, std::uint32_t target) {
  // Falls back to the raw address in hex, such as 0x4F08C, when neither a symbol nor a phase sits
  // at the target.
  return view.name(target).value_or(hex(target));
}

void print_code(const BundleView& view, const std::vector<CodeLine>& lines, std::ostream& out) {
  for (const CodeLine& line : lines) {
    std::ostringstream word;
    // The word is zero-padded to 8 upper-case hex digits, so 0x1F prints as 0000001F.
    word << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << line.word;
    std::string text = instruction_text(line.word);
    if (line.target) text += "  -> " + target_text(view, *line.target);
    out << "  " << hex(line.address) << "  " << word.str() << "  " << text << '\n';
  }
}

// A loop of the code: a branch back to `start` at `end`, running `count`
// times when the code stores a known count before it.
struct Loop {
  // The address of the backward branch. print_steps closes the loop after printing that line.
  std::uint32_t end = 0;
  // Stays empty when no Store32 at word offset 0 appears before the loop start.
  std::optional<std::uint32_t> count;
};

// Every branch whose target is at or before its own address is a loop, keyed by the target
// address. The lines must be in ascending address order for the inner scan's early break to hold.
std::map<std::uint32_t, Loop> loops_of(const std::vector<CodeLine>& lines) {
  std::map<std::uint32_t, Loop> loops;
  for (const CodeLine& line : lines) {
    if (!line.instruction.is<I::Branch>() || !line.target || *line.target > line.address) continue;
    Loop loop{line.address, std::nullopt};
    // The count is the last word stored at the top of the loop's frame
    // before the loop starts.
    for (const CodeLine& before : lines) {
      // The scan starts from the first line, so the count is the last matching store anywhere
      // earlier in the code, not just one right before the loop.
      if (before.address >= *line.target) break;
      const auto* store = before.instruction.get_if<I::Store32>();
      if (store && store->word_offset == 0) loop.count = before.stored;
    }
    // A second backward branch to the same start is ignored, so the loop keeps the earliest end
    // found.
    loops.emplace(*line.target, loop);
  }
  return loops;
}

// Calls to this symbol are not numbered as steps. They only mark the next exchange phase as coming
// after the barrier.
constexpr std::string_view BARRIER = "orvik_static_worker_barrier";

// The tile's steps as the code runs them: one per call, in the loops it
// sits in, and the final jump.
void print_steps(const BundleView& view, const BundleTile& tile, const std::vector<CodeLine>& lines,
                 std::ostream& out) {
  const auto loops = loops_of(lines);
  // A stack of loop end addresses. Its depth sets the indent at two spaces plus two per open loop.
  std::vector<std::uint32_t> open_loops;
  // Step numbers run on across loop bodies and are never reset.
  std::size_t number = 0;
  // Set by a barrier call and cleared only when the next exchange-phase call is printed, so an
  // ordinary call in between does not clear it.
  bool barrier = false;
  const auto indent = [&] { return std::string(2 + 2 * open_loops.size(), ' '); };
  for (const CodeLine& line : lines) {
    // The loop header is printed before the line at the loop's start, so that line is already
    // indented inside the loop.
    if (const auto loop = loops.find(line.address); loop != loops.end()) {
      out << indent() << "repeat "
          << (loop->second.count ? std::to_string(*loop->second.count) : "a counted number of")
          << " times:\n";
      open_loops.push_back(loop->second.end);
    }
    if (line.instruction.is<I::Call>() && line.target && view.name(*line.target) == BARRIER) {
      // The barrier belongs to the exchange that follows it.
      barrier = true;
    } else if (line.instruction.is<I::Call>() && line.target) {
      // The barrier call was handled above, so only other calls with a known target take a number.
      out << indent() << ++number << ". ";
      if (const auto phase = view.phase_at(*line.target)) {
        const auto row =
            std::ranges::find(tile.rows, *line.target, &codegen::PlacedExchangeRow::address);
        // A tile with no row at the called phase address is shown as inactive.
        const bool active = row != tile.rows.end() && is_active(row->words);
        out << "exchange phase " << *phase << (active ? " (active" : " (inactive")
            << (barrier ? ", after the worker barrier)\n" : ")\n");
        barrier = false;
      } else {
        out << "call " << target_text(view, *line.target) << '\n';
      }
    } else if (line.instruction.is<I::Branch>() && line.target && *line.target > line.address) {
      // Only forward branches print as jumps, since backward ones are already shown as loops.
      out << indent() << "jump to " << target_text(view, *line.target) << '\n';
    }
    while (!open_loops.empty() && open_loops.back() == line.address) open_loops.pop_back();
  }
}

// One row's events, from the decoded phase when it decodes, else word by
// word.
void print_row(const std::vector<std::uint32_t>& words, const std::optional<ex::TileEvents>& events,
               const RowEventText& event_text, std::ostream& out) {
  // With decoded events, an active row lists each event and then its cycle count. Without them,
  // every word of the row is disassembled.
  if (events) {
    if (!events->active) {
      out << "    inactive\n";
      return;
    }
    for (const ex::RowEvent& event : events->events) out << "    " << event_text(event) << '\n';
    out << "    return after " << events->cycles << " cycles\n";
    return;
  }
  for (const std::uint32_t word : words) out << "    " << instruction_text(word) << '\n';
}

// The decoded rows of one phase, or the reason they do not decode.
std::expected<std::vector<ex::TileEvents>, std::string> decoded_phase(
    const BundleView& view, const BundlePhase& phase, const ex::Topology& topology) {
  // The whole phase is decoded at once because decode_phase_rows takes the rows of all tiles. Its
  // error, naming a tile, a cycle and a rule, becomes a plain message.
  auto rows = view.rows(phase);
  if (!rows) return std::unexpected(rows.error().message);
  auto decoded = ex::decode_phase_rows(*rows, topology);
  if (!decoded) {
    std::ostringstream why;
    why << "the rows do not decode: tile " << decoded.error().tile << ", cycle "
        << decoded.error().cycle << ": " << decoded.error().rule;
    return std::unexpected(why.str());
  }
  return std::move(*decoded);
}

std::expected<void, ToolError> print_tile(const BundleView& view, std::uint16_t index,
                                          std::ostream& out) {
  const Bundle& bundle = view.bundle();
  // The check uses the tiles vector, but the message's range comes from tile_count and reads "0 to
  // 0" when that count is zero.
  if (index >= bundle.tiles.size()) {
    return fail("the bundle has no tile " + std::to_string(index) + "; its tiles are 0 to " +
                std::to_string(bundle.tile_count == 0 ? 0 : bundle.tile_count - 1));
  }
  const BundleTile& tile = bundle.tiles[index];
  out << "tile " << tile.tile << ": " << 4 * tile.code.size() << " code bytes at "
      << hex(tile.code_address) << ", " << tile.rows.size() << " exchange rows\n";
  // Disassembled once, and the same lines feed both the code listing and the steps.
  const auto lines = disassemble(tile.code, tile.code_address);
  out << "code:\n";
  print_code(view, lines, out);
  out << "steps:\n";
  print_steps(view, tile, lines, out);
  out << "exchange rows:\n";
  const ex::Topology topology = ex::Topology::c600();
  const RowEventText event_text(topology);
  for (const auto& row : tile.rows) {
    const auto phase = std::ranges::find(bundle.phases, row.address, &BundlePhase::address);
    out << "  phase " << phase->id << " at " << hex(row.address) << ", " << row.words.size()
        << " words, " << phase->event_cycles << " event cycles:\n";
    // The whole phase is decoded again for each of this tile's rows, and only this tile's entry is
    // kept.
    const auto decoded = decoded_phase(view, *phase, topology);
    std::optional<ex::TileEvents> events;
    if (decoded) {
      // Decoded entries follow the order of BundleView::rows, which is the tiles vector, so index
      // selects this tile.
      events = (*decoded)[index];
    } else {
      out << "    (" << decoded.error() << "; listed word by word)\n";
    }
    print_row(row.words, events, event_text, out);
  }
  return {};
}

std::expected<void, ToolError> print_phase(const BundleView& view, std::uint32_t id,
                                           std::ostream& out) {
  const Bundle& bundle = view.bundle();
  const auto phase = std::ranges::find(bundle.phases, id, &BundlePhase::id);
  if (phase == bundle.phases.end()) {
    return fail("the bundle has no phase " + std::to_string(id) + "; it has " +
                std::to_string(bundle.phases.size()) + " phases");
  }
  // Rows must exist for every tile, otherwise the phase listing fails before anything is printed.
  ORVIK_TRY(rows, view.rows(*phase));
  out << "phase " << phase->id << " at " << hex(phase->address) << ": " << phase->row_words
      << " row words, " << phase->event_cycles << " event cycles\n";
  const ex::Topology topology = ex::Topology::c600();
  const RowEventText event_text(topology);
  // Decoded once for all tiles. On failure, every active tile's row falls back to its raw words.
  const auto decoded = decoded_phase(view, *phase, topology);
  if (!decoded) out << "  (" << decoded.error() << "; listed word by word)\n";
  std::vector<std::uint16_t> inactive;
  // Inactive tiles are collected rather than printed and are summarised after the active ones.
  for (std::uint16_t t = 0; t < rows.size(); ++t) {
    if (!is_active(rows[t])) {
      inactive.push_back(t);
      continue;
    }
    out << "  tile " << t << ":\n";
    print_row(rows[t], decoded ? std::optional((*decoded)[t]) : std::nullopt, event_text, out);
  }
  out << "  inactive: " << inactive.size() << " tiles";
  for (std::size_t i = 0; i < inactive.size(); ++i) {
    // Runs of tiles print as "first-last".
    std::size_t last = i;
    while (last + 1 < inactive.size() && inactive[last + 1] == inactive[last] + 1) ++last;
    // Example: inactive tiles 3, 4, 5 and 9 print as "inactive: 4 tiles (3-5, 9)". The first run
    // spans indices 0 to 2, and then 9 stands alone.
    out << (i == 0 ? " (" : ", ") << inactive[i];
    if (last > i) out << '-' << inactive[last];
    i = last;
  }
  // With no inactive tiles, the line ends right after the count, with no parentheses.
  out << (inactive.empty() ? "\n" : ")\n");
  return {};
}

// Every phase is checked even after one fails, and the failures are then counted into a single
// error.
std::expected<void, ToolError> check(const BundleView& view, std::ostream& out) {
  const ex::Topology topology = ex::Topology::c600();
  std::size_t failed = 0;
  for (const BundlePhase& phase : view.bundle().phases) {
    out << "phase " << phase.id << ": ";
    const auto rows = view.rows(phase);
    if (!rows) {
      out << "FAILED: " << rows.error().message << '\n';
      ++failed;
      continue;
    }
    // Besides the rows and topology, the check is given the phase's recorded event_cycles.
    const auto checked = ex::check_phase_rows(*rows, topology, phase.event_cycles);
    if (!checked) {
      out << "FAILED: tile " << checked.error().tile << ", cycle " << checked.error().cycle << ": "
          << checked.error().rule << '\n';
      ++failed;
      continue;
    }
    // The word total sums received words over every tile and every reception of the phase.
    std::size_t words = 0;
    for (const ex::TileEvents& tile : *checked) {
      for (const ex::ReceivedWords& received : tile.received) words += received.words;
    }
    out << "OK (" << words << " words received)\n";
  }
  if (failed != 0) {
    return fail("the exchange check failed for " + std::to_string(failed) + " of " +
                std::to_string(view.bundle().phases.size()) + " phases");
  }
  out << "all " << view.bundle().phases.size() << " phases pass the exchange check\n";
  return {};
}

}  // namespace

std::expected<void, ToolError> show(const std::filesystem::path& directory,
                                    const ShowOptions& options, std::ostream& out) {
  ORVIK_TRY(bundle, read_bundle(directory));
  const BundleView view(bundle);
  // The summary prints only when nothing specific is asked for. It is never combined with the
  // other parts.
  if (!options.tile && !options.phase && !options.check) {
    print_summary(view, out);
    return {};
  }
  // The requested parts run in the order tile, phase, check, and the check's result is returned as
  // the command's result.
  if (options.tile) ORVIK_CHECK(print_tile(view, *options.tile, out));
  if (options.phase) ORVIK_CHECK(print_phase(view, *options.phase, out));
  if (options.check) return check(view, out);
  return {};
}

}  // namespace orvik::tool
