// One QApplication for a test program, created on first use, and a way to
// let the event loop run until something has happened.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QThread>

#include "nimbrel/installer/runtime/qt/window.hpp"

namespace nimbrel::installer::ui::testing {

inline QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "nimbrel-installer-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* created = new QApplication(argc, argv);
    runtime::apply_theme(*created);
    return created;
  }();
  return *app;
}

// Runs the event loop until `done` holds; gives up after many rounds so a
// broken runtime fails the test instead of hanging it.
template <typename Done>
bool process_until(Done done, int max_rounds = 20000) {
  for (int round = 0; round < max_rounds && !done(); ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!done()) QThread::usleep(500);
  }
  return done();
}

}  // namespace nimbrel::installer::ui::testing
