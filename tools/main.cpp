// orvik: the command-line compiler. Subcommands compile a graph file to a
// bundle, plan it only, or show a compiled bundle.
#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "compile_command.hpp"
#include "orvik/log.hpp"
#include "plan_command.hpp"
#include "show.hpp"

int main(int argc, char** argv) {
  using namespace orvik::tool;
  CLI::App app{"orvik: compiles tensor graphs for the 1472 tiles of a C600 card"};
  // Exactly one subcommand must be given, so when neither compile nor plan was parsed the run
  // below falls through to show.
  app.require_subcommand(1);
  std::optional<std::string> log_level;
  // The map's keys are the only spellings --log accepts, and the same map turns the chosen
  // spelling into a level once parsing is done.
  const std::map<std::string, orvik::log::Level> levels{{"error", orvik::log::Level::Error},
                                                        {"warn", orvik::log::Level::Warn},
                                                        {"info", orvik::log::Level::Info},
                                                        {"debug", orvik::log::Level::Debug},
                                                        {"trace", orvik::log::Level::Trace}};
  app.add_option("--log", log_level, "print the library's log events of this level and above")
      ->check(CLI::IsMember(levels));

  CompileArgs compile;
  auto* compile_command = app.add_subcommand("compile", "compile a graph file to a bundle");
  compile_command->add_option("graph", compile.graph, "the graph file (JSON)")->required();
  compile_command->add_option("-o,--output", compile.output, "the bundle directory to write")
      ->required();
  // Tile counts are bounded by the 1472 tiles named in the description; capture_default_str shows
  // the default from CompileArgs in the help text.
  compile_command->add_option("--tiles", compile.tiles, "tiles to plan for")
      ->check(CLI::Range(1, 1472))
      ->capture_default_str();
  compile_command->add_option("--beam", compile.beam, "planning beam width")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  // No default is shown in the help here, unlike the options around it.
  compile_command
      ->add_option("--execution-tiles", compile.execution_tiles,
                   "tiles that run programs, at least the planned tiles")
      ->check(CLI::Range(1, 1472));
  // Invocations span the whole unsigned 32-bit range, from 1 to 0xFFFFFFFF.
  compile_command
      ->add_option("--invocations", compile.invocations, "how many times the program body runs")
      ->check(CLI::Range(1u, 0xFFFFFFFFu))
      ->capture_default_str();
  compile_command->add_option("--symbols", compile.symbols,
                              "routine symbol table (JSON); placeholder addresses without it");
  compile_command->add_option("--trace", compile.trace,
                              "write a trace of the compile (Chrome trace event format)");

  PlanArgs plan;
  auto* plan_command = app.add_subcommand("plan", "plan a graph file and print the plan");
  plan_command->add_option("graph", plan.graph, "the graph file (JSON)")->required();
  plan_command->add_option("--tiles", plan.tiles, "tiles to plan for")
      ->check(CLI::Range(1, 1472))
      ->capture_default_str();
  plan_command->add_option("--beam", plan.beam, "planning beam width")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();

  std::string bundle;
  ShowOptions show_options;
  auto* show_command = app.add_subcommand("show", "list a compiled bundle");
  show_command->add_option("bundle", bundle, "the bundle directory")->required();
  show_command->add_option("--tile", show_options.tile, "list this tile's code, steps and rows");
  show_command->add_option("--phase", show_options.phase, "list this phase's rows on every tile");
  show_command->add_flag("--check", show_options.check,
                         "check every phase's rows with the static exchange checker");

  // CLI11_PARSE returns from main with CLI11's exit code on a parse error or a help request, so
  // nothing below runs then.
  CLI11_PARSE(app, argc, argv);

  // printer is declared before listening, so listening is destroyed first, while the subscriber it
  // was given still exists; both stay empty without --log.
  std::unique_ptr<orvik::log::StreamSubscriber> printer;
  std::optional<orvik::log::ScopedSubscriber> listening;
  if (log_level) {
    // at() cannot miss here, since IsMember already limited log_level to the map's keys.
    printer = std::make_unique<orvik::log::StreamSubscriber>(std::cerr, levels.at(*log_level));
    listening.emplace(*printer);
  }
  // compile and plan report to stderr and pick their exit code themselves; show returns an error
  // that is printed here with an orvik prefix and exit code 1.
  if (compile_command->parsed()) return run_compile(compile, std::cout, std::cerr);
  if (plan_command->parsed()) return run_plan(plan, std::cout, std::cerr);
  if (auto shown = show(bundle, show_options, std::cout); !shown) {
    std::cerr << "orvik: " << shown.error().message << '\n';
    return 1;
  }
  return 0;
}
