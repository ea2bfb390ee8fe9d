#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <cstdio>

#include "nimbrel/installer/runtime/qt/window.hpp"
#include "test_first_frame.hpp"

namespace nimbrel::installer {
namespace {

// Gives up after about ten seconds, so that work that never gets an answer
// fails a test instead of keeping the window open.
void close_once_busy_work_answered(QWidget* window, int tries_left = 2000) {
  if (busy_work_answered() || tries_left == 0) {
    window->close();
    return;
  }
  QTimer::singleShot(
      5, window, [window, tries_left] { close_once_busy_work_answered(window, tries_left - 1); });
}

class FirstFrame final : public QObject {
 public:
  FirstFrame(QWidget* window, bool close) : QObject(window), window_(window), close_(close) {}

  // Any widget of the window painting counts: the top-level itself is
  // covered by its children and may never paint.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint || seen_) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget != nullptr && widget->window() == window_) {
      seen_ = true;
      std::fputs("first-frame\n", stdout);
      std::fflush(stdout);
      if (close_) {
        QWidget* window = window_;
        QMetaObject::invokeMethod(
            window, [window] { close_once_busy_work_answered(window); }, Qt::QueuedConnection);
      }
    }
    return false;
  }

 private:
  QWidget* window_;
  bool close_;
  bool seen_ = false;
};

}  // namespace

void watch_first_frame(runtime::Window& window, bool close) {
  // This file is built with the Qt window only.
  QWidget& widget = static_cast<runtime::QtWindow&>(window).widget();
  qApp->installEventFilter(new FirstFrame(&widget, close));
}

}  // namespace nimbrel::installer
