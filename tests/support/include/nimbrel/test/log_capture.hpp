#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/log.hpp"

namespace nimbrel::test {

// One event as a test sees it, with every field's value as text.
struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of a field, or "" when the event has none of that name.
  std::string field(const std::string& name) const;
};

// Captures every event of every level and target while it lives, in place
// of the process-wide sink.
class LogCapture : public log::Sink {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool enabled(log::Level, std::string_view) const noexcept override { return true; }
  void on_event(const log::Event& event) noexcept override;

  std::vector<CapturedEvent> events() const;
  // The events of one target (a module's own lines, without the shared
  // core's, such as the proxy line of the first request).
  std::vector<CapturedEvent> events_of(std::string_view target) const;
  // True when any message or field value contains the text.
  bool contains(const std::string& text) const;

 private:
  log::Sink* previous_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace nimbrel::test
