/*
 * Writes a Chrome trace JSON file for one compile. TraceRecorder collects logging spans while
 * record runs the compile, timed from the start it sets. write then adds two named processes:
 * compile passes laid end to end on pid 0 thread 0, with spans on thread 1, and per-tile slices in
 * estimated cycles on pid 1. tile_slices estimates the cycles of one kernel run per group and
 * flattens each tile's work with repeats unrolled. It then advances all tiles together phase by
 * phase, so each exchange starts at the latest tile's time.
 */
#include "trace.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

namespace orvik::tool {
namespace {

using codegen::low::KernelRun;
using codegen::low::LowProgram;
using codegen::low::TileWork;
using codegen::low::TileWorkList;
using codegen::low::WorkReason;
using nlohmann::json;

// Kernel runs of one operation and purpose share its estimated cycles.
struct RunGroup {
  // The defaulted comparison makes RunGroup usable as a std::map key.
  std::optional<codegen::graph::OperationId> operation;
  // 0 is plain work, 1 a precision cast and 2 a layout rearrangement. The two purpose_of overloads
  // map both work reasons and mid operation kinds onto these codes, so kernel runs and planned
  // operations meet in one group.
  int purpose = 0;
  auto operator<=>(const RunGroup&) const = default;
};

int purpose_of(const WorkReason& reason) {
  if (reason.is<WorkReason::PrecisionCast>()) return 1;
  if (reason.is<WorkReason::LayoutRearrangement>()) return 2;
  return 0;
}

int purpose_of(const codegen::mid::MidOperationKind& kind) {
  if (kind.is<codegen::mid::MidOperationKind::CastPrecision>()) return 1;
  if (kind.is<codegen::mid::MidOperationKind::Rearrange>()) return 2;
  return 0;
}

RunGroup group_of(const KernelRun& run) {
  return {run.provenance().operation, purpose_of(run.provenance().reason)};
}

// Estimated cycles of one kernel run of each group: the planned operations'
// estimate (for the busiest tile) shared by the runs of the busiest tile.
std::map<RunGroup, std::uint64_t> cycles_per_run(const codegen::pipeline::CompiledProgram& c) {
  std::map<RunGroup, std::uint64_t> estimated;
  for (const auto& operation : c.planned.operations) {
    estimated[{operation.source, purpose_of(operation.kind)}] += operation.estimated_cycles;
  }
  std::map<RunGroup, std::vector<std::uint64_t>> runs;
  // A recursive lambda that is passed itself. It counts kernel runs per tile and walks each repeat
  // body once, without multiplying by the repeat count.
  const auto count = [&](const TileWorkList& list, std::uint16_t tile, auto& self) -> void {
    for (const TileWork& work : list.work) {
      if (const auto* kernel = work.get_if<TileWork::Kernel>()) {
        auto& per_tile = runs[group_of(c.program.kernel_runs[kernel->id.index()])];
        // Resizing on every hit keeps earlier counts and guarantees a slot for every tile.
        per_tile.resize(c.program.tile_count, 0);
        ++per_tile[tile];
      } else if (const auto* repeat = work.get_if<TileWork::Repeat>()) {
        self(c.program.repeat_runs[repeat->id.index()].body, tile, self);
      }
    }
  };
  for (const TileWorkList& list : c.program.tiles) count(list, list.tile, count);
  std::map<RunGroup, std::uint64_t> result;
  for (const auto& [group, per_tile] : runs) {
    const std::uint64_t busiest = *std::max_element(per_tile.begin(), per_tile.end());
    // Example: a group estimated at 1200 cycles whose busiest tile runs it 4 times gets 300 cycles
    // per run. A group with no planned estimate still gets at least 1.
    result[group] =
        std::max<std::uint64_t>(1, estimated[group] / std::max<std::uint64_t>(1, busiest));
  }
  return result;
}

std::string group_name(const RunGroup& group, const GraphFile& file) {
  // Runs without a source operation are named "kernel".
  std::string name = group.operation ? file.names.operation(*group.operation) : "kernel";
  if (group.purpose == 1) name = "cast for " + name;
  if (group.purpose == 2) name = "rearrangement for " + name;
  return name;
}

// Per tile, its work on a shared cycle timeline: kernel runs one after
// another (consecutive runs of one group as one slice), copies at 8 bytes a
// cycle, and every exchange phase starting when the last tile reaches it.
void tile_slices(const codegen::pipeline::CompiledProgram& c, const GraphFile& file, json& events) {
  const LowProgram& program = c.program;
  const auto per_run = cycles_per_run(c);
  std::map<std::uint32_t, std::uint32_t> phase_cycles;
  for (const auto& phase : c.phases) phase_cycles[phase.id.index()] = phase.event_cycles;
  // Each tile's own clock in estimated cycles. Exchange phases set all clocks to a common value.
  std::vector<std::uint64_t> now(program.tile_count, 0);

  // The kernel slice a tile is currently accumulating: its group, start time and run count.
  struct Open {
    std::optional<RunGroup> group;
    std::uint64_t begin = 0;
    std::uint32_t runs = 0;
  };
  std::vector<Open> open(program.tile_count);
  // Complete events on pid 1 with one thread per tile. ts and dur carry estimated cycles, not
  // microseconds.
  const auto slice = [&](std::uint16_t tile, const std::string& name, std::uint64_t begin,
                         std::uint64_t end, const std::string& category) {
    events.push_back({{"name", name},
                      {"cat", category},
                      {"ph", "X"},
                      {"pid", 1},
                      {"tid", tile},
                      {"ts", begin},
                      {"dur", end - begin}});
  };
  // Emits the open group as "name xN" ending at the tile's current time, then resets the slot.
  const auto close = [&](std::uint16_t tile) {
    Open& o = open[tile];
    if (o.group && o.runs > 0) {
      slice(tile, group_name(*o.group, file) + " x" + std::to_string(o.runs), o.begin, now[tile],
            "kernel");
    }
    o = {};
  };

  // Every tile's list holds every phase in the same order: walk them in
  // step, phase by phase.
  std::vector<std::vector<codegen::low::TileWork>> lists(program.tile_count);
  const auto flatten = [&](const TileWorkList& list, std::uint16_t tile) {
    for (const TileWork& work : list.work) {
      if (const auto* repeat = work.get_if<TileWork::Repeat>()) {
        const auto& run = program.repeat_runs[repeat->id.index()];
        // Unrolled in the trace: a repeat's iterations follow one another.
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(run.count, 64); ++i) {
          lists[tile].insert(lists[tile].end(), run.body.work.begin(), run.body.work.end());
        }
      } else {
        lists[tile].push_back(work);
      }
    }
  };
  for (const TileWorkList& list : program.tiles) flatten(list, list.tile);
  // Each tile's cursor into its flattened list. It stops on an exchange until that phase is
  // emitted.
  std::vector<std::size_t> next(program.tile_count, 0);
  bool more = true;
  while (more) {
    more = false;
    // Each tile runs up to its next phase.
    std::optional<std::uint32_t> phase;
    for (std::uint16_t t = 0; t < program.tile_count; ++t) {
      auto& list = lists[t];
      // Breaking on an exchange leaves next[t] pointing at it. The phase id kept is the one found
      // on the last tile scanned.
      for (; next[t] < list.size(); ++next[t]) {
        const TileWork& work = list[next[t]];
        if (const auto* exchange = work.get_if<TileWork::Exchange>()) {
          phase = exchange->id.index();
          break;
        }
        if (const auto* kernel = work.get_if<TileWork::Kernel>()) {
          const RunGroup group = group_of(program.kernel_runs[kernel->id.index()]);
          // A change of group closes the previous slice, so runs A, A, B become "A x2" and then "B
          // x1".
          if (open[t].group != group) {
            close(t);
            open[t] = {group, now[t], 0};
          }
          ++open[t].runs;
          now[t] += per_run.at(group);
        } else if (const auto* copy = work.get_if<TileWork::LocalCopy>()) {
          close(t);
          const std::uint64_t begin = now[t];
          // Copies cost bytes / 8 cycles with a floor of 1, so 100 bytes take 12 cycles and 5
          // bytes take 1.
          now[t] += std::max<std::uint32_t>(1, program.local_copies[copy->id.index()].bytes / 8);
          slice(t, "copy", begin, now[t], "copy");
        }
      }
      // Closing here keeps a kernel slice from spanning the exchange that follows.
      close(t);
    }
    if (!phase) break;
    // The phase starts when the slowest tile arrives. Earlier tiles get a wait slice up to that
    // time.
    const std::uint64_t start = *std::max_element(now.begin(), now.end());
    const std::uint64_t end = start + phase_cycles[*phase];
    for (std::uint16_t t = 0; t < program.tile_count; ++t) {
      if (now[t] < start) slice(t, "wait", now[t], start, "wait");
      slice(t, "exchange phase " + std::to_string(*phase), start, end, "exchange");
      now[t] = end;
      // Steps every cursor past the exchange just emitted.
      ++next[t];
    }
    more = true;
  }
}

}  // namespace

// Every target is accepted at levels comparing at or below Info.
bool TraceRecorder::enabled(log::Level level, std::string_view) const {
  return level <= log::Level::Info;
}

// Events are ignored, and only spans enter the trace.
void TraceRecorder::on_event(const log::Event&) {}

// The begin time is relative to start_. The index pushed onto open_ lets the matching exit find
// this span.
void TraceRecorder::on_span_enter(const log::SpanRecord& span) {
  open_.push_back(spans_.size());
  spans_.push_back(Span{std::string(span.metadata.name), Clock::now() - start_, {}});
}

// Exits close the most recently entered open span, and an exit with nothing open is ignored.
void TraceRecorder::on_span_exit(const log::SpanRecord&) {
  if (open_.empty()) return;
  spans_[open_.back()].end = Clock::now() - start_;
  open_.pop_back();
}

std::expected<void, ToolError> TraceRecorder::write(
    const std::filesystem::path& path, const codegen::pipeline::CompiledProgram& compiled,
    const GraphFile& file) const {
  json events = json::array();
  // Truncates to whole microseconds, the trace's timestamp unit for pid 0.
  const auto micros = [](auto duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  };
  events.push_back({{"name", "process_name"},
                    {"ph", "M"},
                    {"pid", 0},
                    {"args", {{"name", "compile (microseconds)"}}}});
  events.push_back({{"name", "process_name"},
                    {"ph", "M"},
                    {"pid", 1},
                    {"args", {{"name", "tiles (estimated cycles)"}}}});
  std::chrono::nanoseconds at{0};
  // Passes are placed back to back from time 0, each starting where the previous one's elapsed
  // time ends, rather than at a measured start.
  for (const auto& pass : compiled.times) {
    events.push_back({{"name", std::string(pass.pass)},
                      {"cat", "pass"},
                      {"ph", "X"},
                      {"pid", 0},
                      {"tid", 0},
                      {"ts", micros(at)},
                      {"dur", micros(pass.elapsed)}});
    at += pass.elapsed;
  }
  for (const Span& span : spans_) {
    events.push_back({{"name", span.name},
                      {"cat", "span"},
                      {"ph", "X"},
                      {"pid", 0},
                      {"tid", 1},
                      {"ts", micros(span.begin)},
                      {"dur", micros(span.end - span.begin)}});
  }
  tile_slices(compiled, file, events);
  std::ofstream out(path);
  out << json{{"traceEvents", events}, {"displayTimeUnit", "ns"}}.dump();
  // The stream state is checked after the dump, so both a failed open and a failed write report
  // the same error.
  if (!out) return std::unexpected(ToolError{path.string() + ": the trace cannot be written"});
  return {};
}

}  // namespace orvik::tool
