// orvik_emulate: runs compiled programs on the emulator and compares their
// outputs with the reference evaluation of their graphs.
//
//   orvik_emulate mlp [--tiles N] [--rows M] [--model K] [--hidden H] [--seed S]
//     compiles y = gelu(x @ W1) @ W2 (the main job's MLP by default: 1472
//     tiles, x [2944, 512], W1 [512, 1024], W2 [1024, 512]) and checks it
//     with random inputs.
//   orvik_emulate random [--seeds N] [--first S]
//     checks N random graphs from seed S on; every failure is printed with
//     its seed and the smallest graph that still fails.
//
// Exit status: 0 when every check passed, 1 on a failure, 2 on bad usage.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvik/emulator/differential.hpp"

namespace {

using namespace orvik::emulator;
using Clock = std::chrono::steady_clock;

// main writes this text to stderr on bad usage and to stdout for --help.
constexpr std::string_view USAGE =
    "usage: orvik_emulate mlp [--tiles N] [--rows M] [--model K] [--hidden H] [--seed S]\n"
    "       orvik_emulate random [--seeds N] [--first S]\n";

double milliseconds(std::chrono::nanoseconds time) {
  return std::chrono::duration<double, std::milli>(time).count();
}

// The options after the command, each "--name value" with an unsigned value.
std::optional<std::map<std::string, std::uint64_t, std::less<>>> parse_options(
    std::span<char* const> args, std::span<const std::string_view> names) {
  // std::less<> lets run_mlp look options up by string_view without building a std::string.
  std::map<std::string, std::uint64_t, std::less<>> options;
  // Arguments are taken in pairs, so a trailing name without a value fails the i + 1 check. A
  // repeated option keeps its last value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string_view name = args[i];
    // Names are matched without their "--" prefix, so "--tiles" matches "tiles". An unknown option
    // fails the whole parse.
    if (!name.starts_with("--") || std::ranges::find(names, name.substr(2)) == names.end() ||
        i + 1 >= args.size()) {
      std::cerr << "orvik_emulate: unknown option or missing value: " << name << '\n';
      return std::nullopt;
    }
    const std::string_view text = args[i + 1];
    std::uint64_t value = 0;
    // For an unsigned target, from_chars rejects a sign, an empty value and anything above 2^64-1.
    // The end check rejects trailing text such as "12x".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
      std::cerr << "orvik_emulate: " << name << " needs an unsigned number, not " << text << '\n';
      return std::nullopt;
    }
    options[std::string(name.substr(2))] = value;
  }
  return options;
}

void print_report(const CaseReport& report) {
  std::cout << "outcome: " << report.outcome;
  if (!report.detail.empty()) std::cout << " (" << report.detail << ')';
  std::cout << "\ntiles " << report.tiles << ", phases " << report.stats.phases << ", instructions "
            << report.stats.instructions << ", routine calls " << report.stats.routine_calls
            << ", words exchanged " << report.stats.words_exchanged << ", exchange cycles "
            << report.stats.exchange_cycles << '\n'
            << "compile " << milliseconds(report.compile) << " ms, emulation "
            << milliseconds(report.emulation) << " ms, reference " << milliseconds(report.reference)
            << " ms\n";
}

int run_mlp(std::span<char* const> args) {
  constexpr std::string_view names[] = {"tiles", "rows", "model", "hidden", "seed"};
  const auto options = parse_options(args, names);
  if (!options) return 2;
  // Returns the parsed value if the option was given, otherwise the fallback.
  const auto get = [&](std::string_view name, std::uint64_t fallback) {
    const auto at = options->find(name);
    return at == options->end() ? fallback : at->second;
  };
  const std::uint64_t tiles = get("tiles", 1472);
  // The rows default follows the tiles value, so --tiles 100 with no --rows gives 200 rows.
  const std::uint64_t rows = get("rows", 2 * tiles);
  const std::uint64_t model = get("model", 512);
  const std::uint64_t hidden = get("hidden", 1024);
  constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  // This check guards the narrowing casts below: tiles must fit 1 to 1472 in the 16-bit field, and
  // each size must fit 32 bits. Zero rows, model or hidden still pass.
  if (tiles == 0 || tiles > 1472 || rows > limit || model > limit || hidden > limit) {
    std::cerr << "orvik_emulate: --tiles must be 1 to 1472 and the sizes below 2^32\n";
    return 2;
  }
  GraphSpec spec;
  spec.seed = get("seed", 1);
  spec.tiles = static_cast<std::uint16_t>(tiles);
  spec.rows = static_cast<std::uint32_t>(rows);
  spec.columns = static_cast<std::uint32_t>(model);
  // The second Gemm maps back to the model width, so the output has as many columns as the input.
  spec.layers = {LayerSpec::Gemm{static_cast<std::uint32_t>(hidden)}, LayerSpec::Gelu{},
                 LayerSpec::Gemm{static_cast<std::uint32_t>(model)}};
  std::cout << spec << '\n';
  const CaseReport report = run_case(spec);
  print_report(report);
  // Only Match exits with 0; every other outcome, Unavailable included, exits with 1.
  return report.outcome == Outcome::Match ? 0 : 1;
}

int run_random(std::span<char* const> args) {
  constexpr std::string_view names[] = {"seeds", "first"};
  const auto options = parse_options(args, names);
  if (!options) return 2;
  // Defaults to 100 seeds starting at seed 0.
  const std::uint64_t seeds = options->contains("seeds") ? options->at("seeds") : 100;
  const std::uint64_t first = options->contains("first") ? options->at("first") : 0;
  std::map<Outcome, std::uint64_t> outcomes;
  std::uint64_t tiles = 0;
  std::uint64_t phases = 0;
  std::uint16_t most_tiles = 0;
  const auto started = Clock::now();
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    const GraphSpec spec = random_spec(seed);
    const CaseReport report = run_case(spec);
    ++outcomes[report.outcome];
    // The tile and phase totals count matched graphs only.
    if (report.outcome == Outcome::Match) {
      tiles += report.tiles;
      phases += report.stats.phases;
      most_tiles = std::max(most_tiles, report.tiles);
    }
    // A progress line appears every 1000 graphs; std::endl flushes it so it shows during a long
    // run.
    if ((seed - first + 1) % 1000 == 0) {
      std::cout << "... " << seed - first + 1 << " graphs, " << outcomes[Outcome::Match]
                << " matched, " << milliseconds(Clock::now() - started) / 1000.0 << " s"
                << std::endl;
    }
    // The predicate given to shrink reruns a candidate graph and reports whether it still fails.
    if (!is_failure(report.outcome)) continue;
    std::cout << "FAIL " << spec << "\n  " << report.outcome << ": " << report.detail << '\n';
    const GraphSpec smallest =
        shrink(spec, [](const GraphSpec& s) { return is_failure(run_case(s).outcome); });
    // The smallest graph is run again so that its own outcome and detail are printed; these can
    // differ from the original failure's.
    const CaseReport again = run_case(smallest);
    std::cout << "  smallest: " << smallest << "\n  " << again.outcome << ": " << again.detail
              << std::endl;
  }
  // Only these three outcomes count as failures for the exit status. Unavailable and NotCompiled
  // graphs do not make the run fail.
  const std::uint64_t failures = outcomes[Outcome::EmulationFailed] + outcomes[Outcome::Mismatch] +
                                 outcomes[Outcome::ReferenceFailed];
  std::cout << "graphs " << seeds << " (seeds " << first << " to " << first + seeds - 1
            << "): matched " << outcomes[Outcome::Match] << ", unavailable kernels "
            << outcomes[Outcome::Unavailable] << ", not compiled " << outcomes[Outcome::NotCompiled]
            << ", mismatches " << outcomes[Outcome::Mismatch] << ", emulator errors "
            << outcomes[Outcome::EmulationFailed] << ", reference errors "
            << outcomes[Outcome::ReferenceFailed] << "\nmatched graphs ran on " << tiles
            << " tiles in all (at most " << most_tiles << " at once) and " << phases
            << " exchange phases; " << milliseconds(Clock::now() - started) / 1000.0 << " s\n";
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The span includes the program name at index 0.
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  if (args.size() < 2) {
    std::cerr << USAGE;
    return 2;
  }
  const std::string_view command = args[1];
  // subspan(2) drops the program name and the command before the options are parsed.
  if (command == "mlp") return run_mlp(args.subspan(2));
  if (command == "random") return run_random(args.subspan(2));
  // Help is recognised only in the command position.
  if (command == "--help" || command == "-h") {
    std::cout << USAGE;
    return 0;
  }
  std::cerr << "orvik_emulate: unknown command " << command << '\n' << USAGE;
  return 2;
}
