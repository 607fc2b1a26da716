#pragma once
// Traces of a compile in the Chrome trace event format (Perfetto,
// chrome://tracing): one slice per pass, with the library's logging spans
// inside; and per tile, its exchange phases and kernel calls on a timeline
// of estimated cycles, where a tile that reaches a phase early waits for
// the last one.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "graph_file.hpp"
#include "orvik/codegen/pipeline.hpp"
#include "orvik/log.hpp"
#include "tool_error.hpp"

namespace orvik::tool {

class TraceRecorder final : public log::Subscriber {
 public:
  // Runs `compile` with this recorder listening to the library's spans.
  template <typename Compile>
  auto record(Compile&& compile) {
    const log::ScopedSubscriber listening(*this);
    start_ = Clock::now();
    return compile();
  }

  [[nodiscard]] std::expected<void, ToolError> write(
      const std::filesystem::path& path, const codegen::pipeline::CompiledProgram& compiled,
      const GraphFile& file) const;

  [[nodiscard]] bool enabled(log::Level level, std::string_view target) const override;
  void on_event(const log::Event& event) override;
  void on_span_enter(const log::SpanRecord& span) override;
  void on_span_exit(const log::SpanRecord& span) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Span {
    std::string name;
    Clock::duration begin{0};
    Clock::duration end{0};
  };
  Clock::time_point start_ = Clock::now();
  std::vector<Span> spans_;
  std::vector<std::size_t> open_;
};

}  // namespace orvik::tool
