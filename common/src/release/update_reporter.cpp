/*
 * Draws a one-line download progress display that is rewritten in place with a carriage return.
 * ConsoleReporter keeps the start time and the byte counts across download_started,
 * download_progress and download_finished. It redraws at most every 100 ms during progress but
 * always at start and finish. render_progress builds the text: the elapsed time, a 40-cell bar,
 * the bytes received and the total in binary units, and an estimate of the time left.
 * download_started must come first because it sets the start time.
 */
#include "nimbrel/common/update_reporter.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

namespace nimbrel::common {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr std::size_t kBarWidth = 40;

std::string two_digits(long long value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

// 1536 gives "1.50 KiB". Units stop at TiB, so larger values show more than 1024 TiB.
std::string human_bytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
  return text;
}

}  // namespace

ConsoleReporter::ConsoleReporter(std::ostream& out, Clock clock)
    : out_(out), clock_(std::move(clock)) {}

void ConsoleReporter::say(std::string_view text) {
  out_ << text << std::flush;
}

void ConsoleReporter::download_started(std::optional<std::uint64_t> total) {
  started_ = clock_();
  received_ = 0;
  total_ = total;
  draw(started_);
}

void ConsoleReporter::download_progress(std::uint64_t received) {
  received_ = received;
  const auto now = clock_();
  // The first call compares against the draw made in download_started.
  if (now - last_drawn_ >= kRedrawInterval) draw(now);
}

void ConsoleReporter::download_finished() {
  draw(clock_());
  out_ << '\n' << std::flush;
}

void ConsoleReporter::draw(std::chrono::steady_clock::time_point now) {
  out_ << '\r' << render_progress(now - started_, received_, total_) << std::flush;
  last_drawn_ = now;
}

std::string render_progress(std::chrono::steady_clock::duration elapsed, std::uint64_t received,
                            std::optional<std::uint64_t> total) {
  // Hours are not wrapped, so a very long download shows more than two hour digits.
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  std::string line = "[" + two_digits(seconds / 3600) + ":" + two_digits(seconds / 60 % 60) + ":" +
                     two_digits(seconds % 60) + "] [";
  std::size_t filled = 0;
  if (total && *total > 0) {
    // Received bytes are capped at the total: 50 of 200 bytes fills 50*40/200 = 10 cells.
    filled =
        static_cast<std::size_t>(std::min<std::uint64_t>(received, *total) * kBarWidth / *total);
  } else if (total) {
    filled = kBarWidth;  // an empty body is complete at once
  }
  line += std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " +
          human_bytes(received);
  if (!total) return line;
  line += "/" + human_bytes(*total);
  auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (received >= *total) return line + " (0s)";
  // Without any bytes or measurable time there is no rate to estimate from.
  if (received == 0 || elapsed_ms <= 0) return line;
  // Assumes a steady rate: a quarter of the file in 10 s leaves 30000 ms, shown rounded as
  // "(30s)".
  double left_ms = static_cast<double>(*total - received) * static_cast<double>(elapsed_ms) /
                   static_cast<double>(received);
  return line + " (" + std::to_string(static_cast<long long>(left_ms / 1000.0 + 0.5)) + "s)";
}

}  // namespace nimbrel::common
