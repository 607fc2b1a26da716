/*
 * Prints a compiled program for a reader: the nominal routine addresses, each pass's time with a
 * summary of what it produced, totals for code and exchange output, and a step listing of one
 * tile. Every function only reads a CompiledProgram and the CompileOptions it was built with.
 * print_listing lowers a single tile again through tile_lowering to get its steps. print_steps
 * recurses into repeat bodies with a deeper indent.
 */
#pragma once
// The main job's compile report: the routine layout it compiles against,
// what every pass produced and how long it took, the output (code per tile,
// exchange rows, the exchange-code window), and one tile's program as a
// listing.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "build_plan_report.hpp"
#include "orvik/codegen/kernel/routines.hpp"
#include "orvik/codegen/pipeline.hpp"

namespace orvik::examples {

// Every symbol in CALLABLE_ROUTINES must be present in layout.symbols, because the result of find
// is dereferenced without a check.
inline void print_routines(const codegen::pipeline::CompileOptions& layout) {
  using namespace orvik::codegen;
  std::cout << "routines (no routine library is linked: nominal addresses, "
            << pipeline::NOMINAL_ROUTINE_SLOT << " bytes each, below the data at "
            << hex_address(place::IPU21_DATA_BASE) << "):\n";
  for (std::string_view symbol : kernel::CALLABLE_ROUTINES) {
    std::cout << "  " << hex_address(layout.symbols.find(symbol)->second) << ' ' << symbol << '\n';
  }
}

// Words of every row of every phase, over all tiles.
inline std::size_t row_words(const std::vector<codegen::exchange::PhysicalExchangePhase>& phases) {
  // Adds up the sizes of every row in every phase, whichever tile each row belongs to.
  std::size_t words = 0;
  for (const auto& phase : phases) {
    for (const auto& row : phase.rows) words += row.size();
  }
  return words;
}

inline void print_passes(const codegen::pipeline::CompiledProgram& compiled) {
  using namespace orvik::codegen;
  const auto& program = compiled.program;
  const auto& ends = compiled.placement.tile_data_end;
  // On an empty ends both iterators are end() and must not be dereferenced, so they are used only
  // under the non-empty check below. minmax_element yields the first lowest and the last highest,
  // and the tile number is the iterator's distance from begin.
  const auto [lowest, highest] = std::minmax_element(ends.begin(), ends.end());
  std::size_t code = 0;
  for (const GeneratedProgram& generated : compiled.programs) code += generated.bytes.size();

  std::cout << "compile:\n";
  std::chrono::nanoseconds total{0};
  // Passes print in the order of compiled.times; a pass name not matched below gets an empty
  // summary.
  for (const pipeline::PassTime& pass : compiled.times) {
    std::ostringstream produced;
    if (pass.pass == "plan") {
      produced << compiled.planned.operations.size() << " planned operations, "
               << compiled.planned.estimated_cycles << " estimated cycles";
    } else if (pass.pass == "lower_to_tiles") {
      produced << program.shards.size() << " shards, " << program.kernel_runs.size()
               << " kernel runs, " << program.local_copies.size() << " local copies, "
               << program.exchange_phases.size() << " exchange phases, "
               << program.repeat_runs.size() << " repeat runs";
    } else if (pass.pass == "place") {
      produced << compiled.placement.shard_addresses.size() << " shards placed";
      if (!ends.empty()) {
        produced << ", data ends from " << hex_address(*lowest) << " (tile "
                 << lowest - ends.begin() << ") to " << hex_address(*highest) << " (tile "
                 << highest - ends.begin() << ")";
      }
    } else if (pass.pass == "kernel_build_plan") {
      produced << compiled.build_plan.compilations.size() << " units, "
               << compiled.build_plan.retained_symbols().size() << " retained symbols";
    } else if (pass.pass == "lower_exchanges") {
      produced << compiled.phases.size() << " phases, " << row_words(compiled.phases)
               << " row words";
    } else if (pass.pass == "lower_tiles") {
      produced << compiled.programs.size() << " tile programs";
    } else if (pass.pass == "emit") {
      produced << code << " code bytes";
    }
    // The name is left-aligned in 18 columns and the time right-aligned in 9 with one decimal.
    // std::fixed and the precision stay set on cout, so the total line uses them too.
    std::cout << "  " << std::left << std::setw(18) << pass.pass << std::right << std::setw(9)
              << std::fixed << std::setprecision(1) << milliseconds(pass.elapsed) << " ms  "
              << produced.str() << '\n';
    total += pass.elapsed;
  }
  std::cout << "  " << std::left << std::setw(18) << "total" << std::right << std::setw(9)
            << milliseconds(total) << " ms\n";
  // Clears the fixed format for later output; the precision of one stays set.
  std::cout.unsetf(std::ios::floatfield);
}

inline void print_output(const codegen::pipeline::CompiledProgram& compiled,
                         const codegen::pipeline::CompileOptions& layout) {
  using namespace orvik::codegen;
  const auto& programs = compiled.programs;
  // With no programs nothing prints, which also keeps minmax_element's result from being
  // dereferenced on an empty range.
  if (programs.empty()) return;
  const auto by_size = [](const GeneratedProgram& a, const GeneratedProgram& b) {
    return a.bytes.size() < b.bytes.size();
  };
  // Compared by code size: smallest is the first of the equally small programs, and largest is the
  // last of the equally large.
  const auto [smallest, largest] = std::minmax_element(programs.begin(), programs.end(), by_size);
  std::size_t code = 0;
  std::size_t words = 0;
  for (const GeneratedProgram& program : programs) {
    code += program.bytes.size();
    for (const PlacedExchangeRow& row : program.exchange_rows) words += row.words.size();
  }
  // Bytes used in the exchange-code window, shown against the space from the window start up to
  // EXCHANGE_CODE_LIMIT.
  const std::uint32_t window = compiled.exchange_code_end - compiled.exchange_code_start;
  std::cout << "output for " << programs.size() << " tiles:\n"
            << "  code bytes per tile: smallest " << smallest->bytes.size() << " (tile "
            << smallest - programs.begin() << "), largest " << largest->bytes.size() << " (tile "
            << largest - programs.begin() << "), total " << code << '\n'
            << "  exchange: " << compiled.phases.size() << " phases, " << words
            << " row words placed over all tiles\n"
            << "  exchange-code window: " << hex_address(compiled.exchange_code_start) << " to "
            << hex_address(compiled.exchange_code_end) << ", " << window << " of "
            << tile::EXCHANGE_CODE_LIMIT - compiled.exchange_code_start << " bytes used\n"
            << "  code: from " << hex_address(compiled.code_address) << " to at most "
            << hex_address(compiled.code_address +
                           static_cast<std::uint32_t>(largest->bytes.size()))
            << ", below the routines at " << hex_address(layout.code_limit) << '\n';
}

inline std::string address_text(const codegen::TileAddress& address) {
  if (const auto* fixed = address.get_if<codegen::TileAddress::Absolute>())
    return hex_address(fixed->address);
  // Any address that is not Absolute must be a RepeatPointer. Pointer 2 with offset 16, for
  // example, prints as "p2+0x10".
  const auto& pointer = *address.get_if<codegen::TileAddress::RepeatPointer>();
  std::ostringstream text;
  text << 'p' << pointer.index << '+' << hex_address(pointer.offset);
  return text.str();
}

inline void print_steps(const std::vector<codegen::TileStep>& steps, const std::string& indent) {
  using namespace orvik::codegen;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The index is right-aligned in four columns; numbering restarts at 0 inside each repeat body.
    std::cout << indent << std::setw(4) << i << ' ';
    if (const auto* exchange = steps[i].get_if<TileStep::Exchange>()) {
      std::cout << "exchange row at " << hex_address(exchange->step.address) << ", "
                << exchange->step.row.size() << " words"
                << (exchange->step.is_active() ? "" : " (inactive)") << '\n';
    } else if (const auto* compute = steps[i].get_if<TileStep::Compute>()) {
      const ComputeStep& step = compute->step;
      // Only the two copy symbols print as "copy"; every other symbol prints as "kernel".
      const bool copy = step.symbol == kernel::COPY_U64 || step.symbol == kernel::STATIC_COPY_U32;
      std::cout << (copy ? "copy " : "kernel ") << step.symbol << " out "
                << address_text(step.output_address) << " in";
      for (const TileAddress& input : step.input_addresses) std::cout << ' ' << address_text(input);
      std::cout << " args";
      if (step.arguments.empty()) std::cout << " none";
      for (std::uint32_t argument : step.arguments) std::cout << ' ' << argument;
      std::cout << '\n';
    } else {
      // A step that is neither Exchange nor Compute is taken to be a Repeat.
      const RepeatStep& repeat = steps[i].get_if<TileStep::Repeat>()->step;
      std::cout << "repeat " << repeat.count << " times, pointers";
      if (repeat.iterated_pointers.empty()) std::cout << " none";
      for (std::size_t p = 0; p < repeat.iterated_pointers.size(); ++p) {
        // Pointers are numbered by position with the same p-number form that address_text prints.
        std::cout << " p" << p << " = " << hex_address(repeat.iterated_pointers[p].initial_address)
                  << " step " << repeat.iterated_pointers[p].stride_bytes;
      }
      std::cout << '\n';
      // The indent grows by five spaces, the width of the index plus its space, so body lines
      // start under the parent step's text.
      print_steps(repeat.body, indent + "     ");
    }
  }
}

// Tile `tile`'s program, one line per step; false (after printing why) if
// it cannot be shown.
inline bool print_listing(const codegen::pipeline::CompiledProgram& compiled, std::uint16_t tile) {
  // A tile_lowering error is turned into the same expected type that lower_tile returns, so one
  // check below covers both failures.
  const auto lowering = codegen::pipeline::tile_lowering(compiled);
  const auto program = lowering
                           ? lowering->lower_tile(tile)
                           : std::expected<codegen::TileProgram, codegen::tile::TileLoweringError>(
                                 std::unexpected(lowering.error()));
  if (!program) {
    std::cerr << "orvik_mlp: tile " << tile << " cannot be listed: " << program.error() << '\n';
    return false;
  }
  // at(tile) throws std::out_of_range if compiled.programs has no entry for this tile; it is
  // reached only after lowering the tile succeeded.
  std::cout << "tile " << tile << ": " << program->steps.size() << " steps, "
            << compiled.programs.at(tile).bytes.size() << " code bytes at "
            << hex_address(compiled.code_address) << '\n';
  print_steps(program->steps, "  ");
  return true;
}

}  // namespace orvik::examples
