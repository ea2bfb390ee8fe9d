// Qt's own messages in the program's log: their level and target, and a
// fatal message while the toolkit starts, which ends the program with "Error:"
// and exit code 1 instead of an abort.
#include "nimbrel/installer/runtime/qt/qt_log.hpp"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>
#include <string>
#include <vector>

#include "nimbrel/common/log.hpp"
#include "nimbrel/test/log_capture.hpp"

namespace nimbrel::installer::runtime {
namespace {

// Qt turns off debug output for qt.* categories by default, so SetUp enables debug for this test
// category only.
Q_LOGGING_CATEGORY(kQpaCategory, "qt.qpa.test")

class QtLogBridge : public ::testing::Test {
 protected:
  // The bridge is installed first, then the filter rule, so that qCDebug messages on the test
  // category reach the handler.
  void SetUp() override {
    install_qt_log_bridge();
    QLoggingCategory::setFilterRules("qt.qpa.test.debug=true");
  }
  // Restores Qt's default message handler, so tests that follow no longer log through the bridge.
  void TearDown() override { qInstallMessageHandler(nullptr); }

  test::LogCapture log_;
};

// Plain q* calls are expected under the target "qt" and categorised ones under their category's
// name. Critical is expected as Error, and text with several lines or non-ASCII bytes is expected
// unchanged.
TEST_F(QtLogBridge, EachMessageBecomesAnEventWithItsLevelAndCategory) {
  qDebug("debug line");
  qInfo("info line");
  qWarning("warning line");
  qCritical("critical line");
  qCDebug(kQpaCategory) << "from a category";
  qCWarning(kQpaCategory, "caf\xC3\xA9 and a second line\nhere");

  struct Expected {
    log::Level level;
    std::string target;
    std::string message;
  };
  const std::vector<Expected> expected = {
      {log::Level::Debug, "qt", "debug line"},
      {log::Level::Info, "qt", "info line"},
      {log::Level::Warn, "qt", "warning line"},
      {log::Level::Error, "qt", "critical line"},
      {log::Level::Debug, "qt.qpa.test", "from a category"},
      {log::Level::Warn, "qt.qpa.test", "caf\xC3\xA9 and a second line\nhere"},
  };
  const std::vector<test::CapturedEvent> events = log_.events();
  // The size check comes first so that indexing events below stays in range.
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].message);
    EXPECT_EQ(events[i].level, expected[i].level);
    EXPECT_EQ(events[i].target, expected[i].target);
    EXPECT_EQ(events[i].message, expected[i].message);
  }
}

using QtLogBridgeDeathTest = QtLogBridge;

// Runs in a child process: the fatal message must end it with exit code 1 and exactly this one
// line on stderr.
TEST_F(QtLogBridgeDeathTest, AFatalMessageWhileTheToolkitStartsEndsWithErrorAndCode1) {
  EXPECT_EXIT(
      {
        set_toolkit_starting(true);
        qFatal("could not connect to display");
      },
      ::testing::ExitedWithCode(1), "^Error: could not connect to display\n$");
}

// Passes if the child is killed by a signal or exits with any code other than 1. The empty pattern
// accepts any stderr.
TEST_F(QtLogBridgeDeathTest, AFatalMessageOnceStartedIsNotTurnedIntoAnOrdinaryEnd) {
  EXPECT_EXIT(
      {
        set_toolkit_starting(true);
        set_toolkit_starting(false);
        qFatal("broken later");
      },
      [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 1; }, "");
}

}  // namespace
}  // namespace nimbrel::installer::runtime
