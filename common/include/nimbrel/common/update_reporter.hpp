// What the installer's self-update tells the person watching it: its
// console lines and the download's progress bar. The update says what
// happens; the caller chooses where it goes (the program: the console).
//
//   nimbrel::common::ConsoleReporter console;   // standard output
//   nimbrel::common::update("1.2.3", "installer", "windows", console);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace nimbrel::common {

class UpdateReporter {
 public:
  virtual ~UpdateReporter() = default;
  // The next piece of the console text. A piece may leave its line open for
  // the next one ("Extracting archive... " then "Done\n").
  virtual void say(std::string_view text) = 0;
  // The download's answer begins; `total` is the size it announced, if any.
  virtual void download_started(std::optional<std::uint64_t> total) = 0;
  // `received` bytes of it have arrived so far.
  virtual void download_progress(std::uint64_t received) = 0;
  // All of it has arrived.
  virtual void download_finished() = 0;
};

// Writes the text to a stream and draws the progress bar there on one line,
// redrawn at most every 100 ms and once more, complete, at the end.
class ConsoleReporter final : public UpdateReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The clock times the bar; tests give a fixed one.
  explicit ConsoleReporter(
      std::ostream& out = std::cout, Clock clock = [] { return std::chrono::steady_clock::now(); });

  void say(std::string_view text) override;
  void download_started(std::optional<std::uint64_t> total) override;
  void download_progress(std::uint64_t received) override;
  void download_finished() override;

 private:
  void draw(std::chrono::steady_clock::time_point now);

  std::ostream& out_;
  Clock clock_;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point last_drawn_{};
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
};

// One state of the console progress bar: elapsed time, a 40-character bar,
// bytes received of total and the estimated time left, e.g.
// "[00:00:03] [################------------------------] 4.00 MiB/10.00 MiB (5s)".
// Without a known total the bar stays empty and no time left is shown.
std::string render_progress(std::chrono::steady_clock::duration elapsed, std::uint64_t received,
                            std::optional<std::uint64_t> total);

}  // namespace nimbrel::common
