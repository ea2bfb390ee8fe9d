/*
 * Exercises logging setup end to end. open_log_writer yields a writer and a guard over the day
 * file, parse_filter builds the level filter, and either a LineSink or install connects them to
 * the log:: calls. Events that pass the filter are formatted and queued, and they reach the file
 * only after the guard is released or a flush completes, so each test does one of these before
 * reading. SinkInPlace and exchange_sink_for_testing swap the process-wide sink and put the
 * previous one back.
 */
#include "nimbrel/common/logging/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::common::logging {
namespace {

using namespace std::chrono;

const system_clock::time_point kLateOn31January =
    sys_days{2025y / January / 31} + 23h + 59min + 59s + 900ms;

SystemClock fixed(system_clock::time_point time) {
  return [time] { return time; };
}

// Puts a sink in place of the process-wide one for the test's duration.
struct SinkInPlace {
  // Kept so the destructor can restore it, letting later tests see the sink that was there before.
  log::Sink* previous;
  explicit SinkInPlace(log::Sink& sink) : previous(log::exchange_sink_for_testing(&sink)) {}
  ~SinkInPlace() { log::exchange_sink_for_testing(previous); }
};

TEST(LogSetup, EventsPassTheFilterAndLandInTheDayFile) {
  test::TempDir dir;
  auto opened = open_log_writer(dir.path(), {}, fixed(kLateOn31January));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto filter = parse_filter(std::nullopt);
  ASSERT_TRUE(filter.has_value());
  // The sink gets the same fixed clock, so each line's timestamp matches the expected text
  // exactly.
  LineSink sink(*std::move(filter), Colour::off, opened->writer, fixed(kLateOn31January));
  {
    SinkInPlace in_place(sink);
    log::info(log::targets::kInstaller, "Checking for installer updates");
    log::debug(log::targets::kCommon, "Reading configuration");  // below the default INFO
    log::error(log::targets::kInstaller, "Failed to update installer: no network",
               {{"attempt", std::int64_t{1}}});
    EXPECT_FALSE(log::enabled(log::Level::Debug, log::targets::kWindows));
  }
  // Releasing the guard drains the writer's queue into the file. Reading the file before this
  // could miss lines.
  ASSERT_TRUE(opened->guard.release());
  EXPECT_EQ(test::read_file(dir / "nimbrel.log.2025-01-31"),
            "2025-01-31T23:59:59.900000Z  INFO nimbrel_installer: Checking for installer updates\n"
            "2025-01-31T23:59:59.900000Z ERROR nimbrel_installer: Failed to update installer: "
            "no network attempt=1\n");
}

TEST(LogSetup, OpeningTheWriterFailsWhenTheFileCannotBeOpened) {
  test::TempDir dir;
  auto opened = open_log_writer(dir / "no-such-folder");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find("no-such-folder"), std::string::npos) << opened.error();
}

TEST(LogSetup, InstallsOnceAndRefusesASecondSubscriber) {
  test::TempDir dir;
  auto opened = open_log_writer(dir.path(), {}, fixed(kLateOn31January));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // Clearing the sink lets the first install succeed whatever state earlier tests left. The old
  // sink is put back further down.
  log::Sink* before = log::exchange_sink_for_testing(nullptr);

  // Only nimbrel_common is named at debug, and as the checks below show, that leaves the installer
  // target disabled even at INFO.
  auto first = install(opened->writer, *parse_filter("nimbrel_common=debug"), Colour::off);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = install(opened->writer, *parse_filter(std::nullopt), Colour::off);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "a log subscriber is already installed");

  // The first subscriber stays in charge.
  EXPECT_TRUE(log::enabled(log::Level::Debug, log::targets::kCommon));
  EXPECT_FALSE(log::enabled(log::Level::Info, log::targets::kInstaller));
  log::debug(log::targets::kCommon, "kept");
  // Waits, up to the timeout, until the installed writer has written the lines queued so far, so
  // the file can be read afterwards.
  EXPECT_TRUE(flush_installed(seconds(60)));
  log::exchange_sink_for_testing(before);

  ASSERT_TRUE(opened->guard.release());
  const std::string text = test::read_file(dir / "nimbrel.log.2025-01-31");
  // install was given no clock, so the timestamp comes from the real time. That is why the test
  // searches for the rest of the line instead of comparing the whole file.
  EXPECT_NE(text.find("DEBUG nimbrel_common: kept\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace nimbrel::common::logging
