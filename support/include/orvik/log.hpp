#pragma once
// A small structured logging facility: levels, targets, spans and events with
// named fields, delivered to a subscriber installed for a scope.
//
// When no subscriber listens (or it does not want the level and target), an
// event costs one branch: the field expressions of ORVIK_EVENT and ORVIK_SPAN
// are not evaluated. Events never change results.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvik/support/tagged.hpp"

namespace orvik::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

[[nodiscard]] std::string_view level_name(Level level) noexcept;
std::ostream& operator<<(std::ostream& os, Level level);

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string name;
  FieldValue value;
  friend bool operator==(const Field&, const Field&) = default;
};

std::ostream& operator<<(std::ostream& os, const Field& field);

// Builds a field from any integer, flag, floating-point number, text or
// printable value (the latter is rendered to text).
template <class T>
[[nodiscard]] Field field(std::string_view name, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return {std::string(name), value};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return {std::string(name), static_cast<std::int64_t>(value)};
  } else if constexpr (std::is_integral_v<T>) {
    return {std::string(name), static_cast<std::uint64_t>(value)};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {std::string(name), static_cast<double>(value)};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(name), std::string(std::string_view(value))};
  } else {
    std::string text = ::orvik::to_text(value);
    return {std::string(name), std::move(text)};
  }
}

struct Metadata {
  Level level;
  std::string_view target;
  // The event message, or the span name.
  std::string_view name;
};

struct Event {
  Metadata metadata;
  std::vector<Field> fields;
  // Names of the spans open when the event happened, outermost first.
  std::vector<std::string_view> spans;
};

struct SpanRecord {
  Metadata metadata;
  std::vector<Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Whether events and spans of this level and target are wanted at all.
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;
  virtual void on_span_enter(const SpanRecord& span) { (void)span; }
  virtual void on_span_exit(const SpanRecord& span) { (void)span; }
};

// The subscriber of the calling thread, or null.
[[nodiscard]] Subscriber* current() noexcept;

[[nodiscard]] inline bool enabled(Level level, std::string_view target) noexcept {
  Subscriber* subscriber = current();
  return subscriber != nullptr && subscriber->enabled(level, target);
}

// Installs a subscriber for the lifetime of this object on the calling thread,
// restoring the previous one afterwards.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(Subscriber& subscriber) noexcept;
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  Subscriber* previous_;
};

// Delivers an event to the current subscriber (callers check `enabled` first).
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields);

// An open span; closing happens on destruction. A default-constructed span is
// inactive and costs nothing.
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields);
  ~Span();
  Span(Span&& other) noexcept;
  Span& operator=(Span&&) = delete;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  Subscriber* subscriber_ = nullptr;
  SpanRecord record_{};
};

// Keeps every event and span in memory; for tests and for callers that want
// to inspect a compilation's log afterwards.
class CapturingSubscriber final : public Subscriber {
 public:
  explicit CapturingSubscriber(Level max_level = Level::Trace) : max_level_(max_level) {}
  [[nodiscard]] bool enabled(Level level, std::string_view target) const override;
  void on_event(const Event& event) override;
  void on_span_enter(const SpanRecord& span) override;
  void on_span_exit(const SpanRecord& span) override;

  struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::vector<std::string> spans;
    // The field of that name, or null.
    [[nodiscard]] const FieldValue* find(std::string_view name) const;
  };
  struct CapturedSpan {
    Level level;
    std::string target;
    std::string name;
    std::vector<Field> fields;
  };

  [[nodiscard]] const std::vector<CapturedEvent>& events() const noexcept { return events_; }
  [[nodiscard]] const std::vector<CapturedSpan>& spans() const noexcept { return spans_; }
  // The events with this message, in order.
  [[nodiscard]] std::vector<CapturedEvent> events_named(std::string_view message) const;

 private:
  Level max_level_;
  std::vector<CapturedEvent> events_;
  std::vector<CapturedSpan> spans_;
};

// Writes one line per event and span entry to a stream.
class StreamSubscriber final : public Subscriber {
 public:
  StreamSubscriber(std::ostream& out, Level max_level) : out_(out), max_level_(max_level) {}
  [[nodiscard]] bool enabled(Level level, std::string_view target) const override;
  void on_event(const Event& event) override;
  void on_span_enter(const SpanRecord& span) override;

 private:
  std::ostream& out_;
  Level max_level_;
};

}  // namespace orvik::log

// Emits an event with fields built by orvik::log::field(...); the field
// expressions are evaluated only when a subscriber wants the event.
#define ORVIK_EVENT(level, target, message, ...)                         \
  do {                                                                   \
    if (::orvik::log::enabled((level), (target))) {                      \
      ::orvik::log::emit((level), (target), (message),                   \
                         std::vector<::orvik::log::Field>{__VA_ARGS__}); \
    }                                                                    \
  } while (0)

// Opens a span named `name` bound to the local variable `var` until the end of
// the scope.
#define ORVIK_SPAN(var, level, target, name, ...)                                                  \
  ::orvik::log::Span var = ::orvik::log::enabled((level), (target))                                \
                               ? ::orvik::log::Span((level), (target), (name),                     \
                                                    std::vector<::orvik::log::Field>{__VA_ARGS__}) \
                               : ::orvik::log::Span()
