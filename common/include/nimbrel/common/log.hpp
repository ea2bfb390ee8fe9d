// The front of the logging facility: structured events (level, target,
// message, named fields) handed to the one process-wide sink.
//
// Header-only on purpose: the Windows back-end logs through it without
// linking the rest of the shared core. Until a sink is installed every event
// is dropped, so libraries and tests can log freely.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrel::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The module paths that log, one per subsystem.
namespace targets {
inline constexpr std::string_view kInstaller = "nimbrel_installer";
inline constexpr std::string_view kApiRequest = "nimbrel_installer::api_request";
inline constexpr std::string_view kCommon = "nimbrel_common";
inline constexpr std::string_view kWindows = "nimbrel_windows";
}  // namespace targets

// A field value recorded for display: written as is, not quoted (a call-stack
// trace, for example), with only control characters spelled out and line
// breaks kept where they start an indented line. Plain text values are
// written quoted and escaped.
struct Display {
  std::string text;
};

using Value = std::variant<std::string, Display, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string name;
  Value value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Receives the events that pass its own filter. Called from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void on_event(const Event& event) noexcept = 0;
};

namespace detail {
inline std::atomic<Sink*> installed_sink{nullptr};
}  // namespace detail

// Installs the process-wide sink, once. Returns false when one is installed
// already; the sink must outlive every thread that logs.
inline bool install_sink(Sink& sink) noexcept {
  Sink* none = nullptr;
  return detail::installed_sink.compare_exchange_strong(none, &sink, std::memory_order_acq_rel);
}

// For tests that capture events: swaps the sink and returns the previous one.
inline Sink* exchange_sink_for_testing(Sink* sink) noexcept {
  return detail::installed_sink.exchange(sink, std::memory_order_acq_rel);
}

inline bool enabled(Level level, std::string_view target) noexcept {
  Sink* sink = detail::installed_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

// For callers whose fields are decided at run time.
inline void write_fields(Level level, std::string_view target, std::string_view message,
                         std::span<const Field> fields) noexcept {
  Sink* sink = detail::installed_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->on_event(Event{level, target, message, fields});
}

inline void write(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  write_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  write(Level::Error, target, message, fields);
}

}  // namespace nimbrel::log
