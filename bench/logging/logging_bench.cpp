// Caller-side latency and throughput of the log facility against spdlog's
// asynchronous logger, in the same run: 4 producer threads write 1,000,000
// events in all to a file behind a queue of 128,000 lines that drops rather
// than waits (spdlog 1.10 offers only "overrun_oldest" for that: it never
// blocks the caller, and drops the oldest queued line instead of the new one).
//
// Both are measured warm: one queue's worth of lines goes through each before
// the clock starts. spdlog allocates and touches its whole ring (128,000 x 408
// bytes) when it is built; our ring's pages are mapped on first use, so
// without the warm-up its first round would be timing page faults.
//
//   logging_bench [rounds]
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/common/logging/setup.hpp"

namespace {

namespace logging = nimbrel::common::logging;
namespace log = nimbrel::log;
using Clock = std::chrono::steady_clock;

constexpr int producers = 4;
constexpr int events_total = 1'000'000;
constexpr int events_per_producer = events_total / producers;
constexpr std::size_t queue_lines = 128'000;

struct Figures {
  double median_ns = 0;
  double p99_ns = 0;
  double lines_per_second = 0;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
};

std::uint64_t count_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  std::uint64_t lines = 0;
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    lines +=
        static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + in.gcount(), '\n'));
  }
  return lines;
}

std::uint64_t count_lines_in(const std::filesystem::path& dir) {
  std::uint64_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    lines += count_lines(entry.path());
  return lines;
}

// Runs the producers; each call to `log_one` is timed on the caller's side.
std::vector<std::int64_t> produce(const std::function<void(int)>& log_one) {
  std::vector<std::vector<std::int64_t>> per_thread(producers);
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      auto& samples = per_thread[t];
      samples.reserve(events_per_producer);
      for (int i = 0; i < events_per_producer; ++i) {
        const auto start = Clock::now();
        log_one(i);
        const auto end = Clock::now();
        samples.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::int64_t> all;
  all.reserve(events_total);
  for (auto& samples : per_thread) all.insert(all.end(), samples.begin(), samples.end());
  return all;
}

void percentiles(std::vector<std::int64_t>& samples, Figures& figures) {
  auto at = [&](double fraction) {
    auto nth = samples.begin() + static_cast<std::ptrdiff_t>(fraction * (samples.size() - 1));
    std::nth_element(samples.begin(), nth, samples.end());
    return static_cast<double>(*nth);
  };
  figures.median_ns = at(0.5);
  figures.p99_ns = at(0.99);
}

Figures run_ours(const std::filesystem::path& dir) {
  auto opened = logging::open_log_writer(dir, {.queue_capacity = queue_lines});
  if (!opened) {
    std::fprintf(stderr, "cannot open the log: %s\n", opened.error().c_str());
    std::exit(1);
  }
  logging::LineSink sink(*logging::parse_filter(std::nullopt), logging::Colour::off,
                         opened->writer);
  log::Sink* previous = log::exchange_sink_for_testing(&sink);
  for (std::size_t i = 0; i < queue_lines; ++i) {
    log::info(log::targets::kInstaller, "Warming up",
              {{"site", std::string("site-7.example")}, {"attempt", std::int64_t{0}}});
  }
  opened->writer.flush(std::chrono::minutes(5));
  const std::uint64_t warm_up_lines = count_lines_in(dir);
  const std::uint64_t warm_up_dropped = opened->writer.dropped();
  const auto start = Clock::now();
  auto samples = produce([](int i) {
    log::info(log::targets::kInstaller, "Request finished",
              {{"site", std::string("site-7.example")}, {"attempt", std::int64_t{i}}});
  });
  opened->writer.flush(std::chrono::minutes(5));
  const auto end = Clock::now();
  log::exchange_sink_for_testing(previous);
  Figures figures;
  figures.dropped = opened->writer.dropped() - warm_up_dropped;
  opened->guard.release();
  percentiles(samples, figures);
  figures.written = count_lines_in(dir) - warm_up_lines;
  figures.lines_per_second =
      static_cast<double>(figures.written) / std::chrono::duration<double>(end - start).count();
  return figures;
}

Figures run_spdlog(const std::filesystem::path& dir) {
  auto pool = std::make_shared<spdlog::details::thread_pool>(queue_lines, 1);
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "spdlog.log").string());
  auto logger = std::make_shared<spdlog::async_logger>(
      "nimbrel_installer", file, pool, spdlog::async_overflow_policy::overrun_oldest);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v", spdlog::pattern_time_type::utc);
  for (std::size_t i = 0; i < queue_lines; ++i) {
    logger->info("Warming up site=\"{}\" attempt={}", "site-7.example", 0);
  }
  // spdlog has no way to wait for its queue; wait until the file stops growing.
  for (std::uintmax_t size = 1, last = 0; size != last;) {
    last = size;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    logger->flush();
    size = std::filesystem::file_size(dir / "spdlog.log");
  }
  const std::uint64_t warm_up_lines = count_lines(dir / "spdlog.log");
  const std::uint64_t warm_up_dropped = pool->overrun_counter();
  const auto start = Clock::now();
  auto samples = produce([&logger](int i) {
    logger->info("Request finished site=\"{}\" attempt={}", "site-7.example", i);
  });
  Figures figures;
  figures.dropped = pool->overrun_counter() - warm_up_dropped;
  logger.reset();
  pool.reset();  // joins the worker after it has written everything queued
  const auto end = Clock::now();
  file.reset();
  percentiles(samples, figures);
  figures.written = count_lines(dir / "spdlog.log") - warm_up_lines;
  figures.lines_per_second =
      static_cast<double>(figures.written) / std::chrono::duration<double>(end - start).count();
  return figures;
}

void print(const char* name, const Figures& f) {
  std::printf("%-10s median %6.0f ns  p99 %7.0f ns  %10.0f lines/s  written %7llu  dropped %7llu\n",
              name, f.median_ns, f.p99_ns, f.lines_per_second,
              static_cast<unsigned long long>(f.written),
              static_cast<unsigned long long>(f.dropped));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::printf("%d producers, %d events, queue of %zu lines\n", producers, events_total,
              queue_lines);
  for (int round = 0; round < rounds; ++round) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nimbrel-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path base = pattern;
    std::filesystem::create_directory(base / "ours");
    std::filesystem::create_directory(base / "spdlog");
    const Figures ours = run_ours(base / "ours");
    const Figures peer = run_spdlog(base / "spdlog");
    std::filesystem::remove_all(base);
    print("nimbrel", ours);
    print("spdlog", peer);
    std::printf("p99 ratio (ours/spdlog) %.2f, throughput ratio %.2f\n", ours.p99_ns / peer.p99_ns,
                ours.lines_per_second / peer.lines_per_second);
  }
}
