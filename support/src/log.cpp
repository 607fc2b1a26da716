/*
 * Sends log events and spans to a subscriber installed for the current thread. ScopedSubscriber
 * installs one and puts the previous one back on destruction, so installs nest. emit() passes each
 * event on together with the names of the spans open on the thread. A Span pushes its name and
 * reports entry when built, then pops and reports exit when destroyed, so spans must end in the
 * reverse order of their creation. One subscriber copies everything into owned strings for
 * inspection; the other writes a text line for each event and each span entry.
 */
#include "orvik/log.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

namespace orvik::log {
namespace {
// Null turns logging off on this thread: emit does nothing and new spans neither push a name nor
// report.
thread_local Subscriber* current_subscriber = nullptr;
// Names of the spans open on this thread, outermost first.
thread_local std::vector<std::string_view> open_spans;
}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the five named levels.
  return "UNKNOWN";
}

std::ostream& operator<<(std::ostream& os, Level level) { return os << level_name(level); }

std::ostream& operator<<(std::ostream& os, const Field& field) {
  os << field.name << '=';
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // Bools print as words, since a plain stream would print 1 or 0.
        if constexpr (std::is_same_v<T, bool>)
          os << (value ? "true" : "false");
        else
          os << value;
      },
      field.value);
  return os;
}

Subscriber* current() noexcept { return current_subscriber; }

ScopedSubscriber::ScopedSubscriber(Subscriber& subscriber) noexcept
    : previous_(current_subscriber) {
  current_subscriber = &subscriber;
}

ScopedSubscriber::~ScopedSubscriber() { current_subscriber = previous_; }

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
  Subscriber* subscriber = current_subscriber;
  if (subscriber == nullptr) return;
  // The event only views open_spans and the caller's strings, so a subscriber copies whatever it
  // keeps.
  subscriber->on_event(Event{{level, target, message}, std::move(fields), open_spans});
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields)
    : subscriber_(current_subscriber), record_{{level, target, name}, std::move(fields)} {
  if (subscriber_ == nullptr) return;
  // Only a span that saw a subscriber pushes a name, and only such a span pops one in its
  // destructor, which keeps open_spans balanced.
  open_spans.push_back(name);
  subscriber_->on_span_enter(record_);
}

// Nulling the source's subscriber stops its destructor from popping the name or reporting exit a
// second time.
Span::Span(Span&& other) noexcept
    : subscriber_(std::exchange(other.subscriber_, nullptr)), record_(std::move(other.record_)) {}

Span::~Span() {
  if (subscriber_ == nullptr) return;
  if (!open_spans.empty()) open_spans.pop_back();
  subscriber_->on_span_exit(record_);
}

bool CapturingSubscriber::enabled(Level level, std::string_view) const {
  return level <= max_level_;
}

void CapturingSubscriber::on_event(const Event& event) {
  CapturedEvent captured{event.metadata.level,
                         std::string(event.metadata.target),
                         std::string(event.metadata.name),
                         event.fields,
                         {}};
  // The span names are views into the thread's span stack, so they are copied for the capture to
  // outlive the spans.
  for (std::string_view span : event.spans) captured.spans.emplace_back(span);
  events_.push_back(std::move(captured));
}

void CapturingSubscriber::on_span_enter(const SpanRecord& span) {
  spans_.push_back({span.metadata.level, std::string(span.metadata.target),
                    std::string(span.metadata.name), span.fields});
}

// Only span entries are recorded.
void CapturingSubscriber::on_span_exit(const SpanRecord&) {}

const FieldValue* CapturingSubscriber::CapturedEvent::find(std::string_view name) const {
  auto it = std::find_if(fields.begin(), fields.end(),
                         [&](const Field& field) { return field.name == name; });
  return it == fields.end() ? nullptr : &it->value;
}

std::vector<CapturingSubscriber::CapturedEvent> CapturingSubscriber::events_named(
    std::string_view message) const {
  std::vector<CapturedEvent> matching;
  for (const CapturedEvent& event : events_)
    if (event.message == message) matching.push_back(event);
  return matching;
}

bool StreamSubscriber::enabled(Level level, std::string_view) const { return level <= max_level_; }

void StreamSubscriber::on_event(const Event& event) {
  out_ << level_name(event.metadata.level) << ' ' << event.metadata.target << ": ";
  for (std::string_view span : event.spans) out_ << span << ": ";
  out_ << event.metadata.name;
  for (const Field& field : event.fields) out_ << ' ' << field;
  out_ << '\n';
}

void StreamSubscriber::on_span_enter(const SpanRecord& span) {
  out_ << level_name(span.metadata.level) << ' ' << span.metadata.target << ": enter "
       << span.metadata.name;
  for (const Field& field : span.fields) out_ << ' ' << field;
  out_ << '\n';
}

}  // namespace orvik::log
