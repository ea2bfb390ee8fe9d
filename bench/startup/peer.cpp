// The peer of the start-up benchmark: the least a Qt Widgets program does to
// show an empty 1024 × 768 window. Prints "first-frame" when it has painted
// and closes.
#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <cstdio>

namespace {

class FirstFrameWindow final : public QWidget {
 protected:
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    if (seen_) return;
    seen_ = true;
    std::fputs("first-frame\n", stdout);
    std::fflush(stdout);
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
  }

 private:
  bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  FirstFrameWindow window;
  window.resize(1024, 768);
  window.show();
  return app.exec();
}
