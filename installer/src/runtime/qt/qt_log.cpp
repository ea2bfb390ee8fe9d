// Qt's own messages go to the log like any library's records.
#include "nimbrel/installer/runtime/qt/qt_log.hpp"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nimbrel/common/log.hpp"
#include "nimbrel/common/logging/setup.hpp"

namespace nimbrel::installer::runtime {
namespace {

std::atomic<bool> toolkit_starting{false};

log::Level level_of(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return log::Level::Debug;
    case QtInfoMsg:
      return log::Level::Info;
    case QtWarningMsg:
      return log::Level::Warn;
    case QtCriticalMsg:
    case QtFatalMsg:
      return log::Level::Error;
  }
  return log::Level::Error;
}

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  const std::string category =
      context.category == nullptr || std::string_view(context.category) == "default"
          ? std::string("qt")
          : std::string(context.category);
  const QByteArray utf8 = text.toUtf8();
  log::write(level_of(type), category, std::string_view(utf8.constData(), utf8.size()));

  if (type == QtFatalMsg && toolkit_starting.load()) {
    // Qt would abort here (no display, no usable platform plugin): that is a
    // failure of the toolkit, reported as such, not a crash.
    std::fprintf(stderr, "Error: %s\n", utf8.constData());
    std::fflush(stderr);
    common::logging::flush_installed(std::chrono::milliseconds(1000));
    std::_Exit(1);
  }
}

}  // namespace

void install_qt_log_bridge() {
  qInstallMessageHandler(on_qt_message);
}

void set_toolkit_starting(bool starting) {
  toolkit_starting.store(starting);
}

}  // namespace nimbrel::installer::runtime
