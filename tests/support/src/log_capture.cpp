/*
 * Captures log events for tests. Constructing a LogCapture installs it as the log sink and keeps
 * the previous sink, and destruction puts that sink back, so captures must end in the reverse
 * order they began. Each event is turned into plain strings on arrival, field values included.
 * Events are stored under a mutex, so they can be read while other threads go on logging.
 */
#include "nimbrel/test/log_capture.hpp"

#include <sstream>
#include <variant>

namespace nimbrel::test {

namespace {

// Strings and Display values pass through as text, bools become true or false, and any other
// alternative goes through its stream output operator.
std::string value_text(const log::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, log::Display>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          std::ostringstream text;
          text << v;
          return text.str();
        }
      },
      value);
}

}  // namespace

// Returns the first field with that name, or an empty string when there is none, so a missing
// field and an empty value look the same.
std::string CapturedEvent::field(const std::string& name) const {
  for (const auto& [field_name, value] : fields) {
    if (field_name == name) return value;
  }
  return "";
}

LogCapture::LogCapture() : previous_(log::exchange_sink_for_testing(this)) {}

LogCapture::~LogCapture() { log::exchange_sink_for_testing(previous_); }

void LogCapture::on_event(const log::Event& event) noexcept {
  // The event is converted before locking, so the lock is held only for the append.
  CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
  for (const auto& field : event.fields) {
    captured.fields.emplace_back(field.name, value_text(field.value));
  }
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(captured));
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> LogCapture::events_of(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> of_target;
  for (const auto& event : events_) {
    if (event.target == target) of_target.push_back(event);
  }
  return of_target;
}

// Only messages and field values are searched, not targets or field names.
bool LogCapture::contains(const std::string& text) const {
  std::lock_guard lock(mutex_);
  for (const auto& event : events_) {
    if (event.message.find(text) != std::string::npos) return true;
    for (const auto& [name, value] : event.fields) {
      if (value.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace nimbrel::test
