// The window: renders view trees into Qt widgets, runs the message loop and
// performs the effects.
#include "nimbrel/installer/runtime/qt/window.hpp"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <optional>

#include "message_loop.hpp"
#include "qt/render.hpp"

namespace nimbrel::installer::runtime {
namespace {

using ui::Effect;
using ui::Message;

// Background tasks have messages waiting in the loop's mailbox.
const QEvent::Type kMailEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

struct QtWindow::Impl final : public QWidget {
  Effect start;
  // Comes back for progress messages held back by the mailbox.
  QTimer delivery_timer;
  MessageLoop loop;
  Renderer renderer;
  std::unique_ptr<Node> root;

  Impl(Program program, std::shared_ptr<const ui::Services> services, Effect start_in,
       ui::Palette palette)
      : start(std::move(start_in)),
        loop(std::move(program), std::move(services),
             {.render = [this] { render(); },
              .move_focus = [this](bool forward) { renderer.move_focus(*root, window(), forward); },
              // Qt drops the events posted to an object that is deleted.
              .wake = [this] { QCoreApplication::postEvent(this, new QEvent(kMailEventType)); },
              .deliver_after =
                  [this](std::chrono::milliseconds delay) { delivery_timer.start(delay); }}),
        renderer(palette, [this](const ui::Action& action) { dispatch(action.message()); }) {
    delivery_timer.setSingleShot(true);
    // A coarse timer may fire early, before the held message is due.
    delivery_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&delivery_timer, &QTimer::timeout, this, [this] { loop.deliver(); });
    resize(kWindowWidth, kWindowHeight);
    render();
    // Tab must reach the subscription only: Qt's own focus chain would move
    // the focus a second time.
    qApp->installEventFilter(this);
  }

  ~Impl() override {
    loop.close();
    qApp->removeEventFilter(this);
  }

  void dispatch(Message message) { loop.dispatch(std::move(message)); }

  void render() {
    renderer.render(root, loop.program().view(), this);
    setWindowTitle(QString::fromStdString(loop.program().title()));
    // New widgets show at the next turn of the event loop; the lines are
    // announced after that, once a screen reader can find them.
    QMetaObject::invokeMethod(
        this, [labels = renderer.take_announcements()] { announce(labels); }, Qt::QueuedConnection);
  }

  // Status and error lines that appeared or changed, for screen readers.
  static void announce(const std::vector<QPointer<QLabel>>& labels) {
    for (const QPointer<QLabel>& label : labels) {
      if (label.isNull() || !label->isVisible()) continue;
      QAccessibleEvent event(label.data(), QAccessible::Alert);
      QAccessible::updateAccessibility(&event);
    }
  }

  void resizeEvent(QResizeEvent* /*event*/) override {
    if (root) renderer.lay_out(*root);
  }

  bool event(QEvent* event) override {
    if (event->type() == kMailEventType) {
      loop.deliver();
      return true;
    }
    return QWidget::event(event);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* target = qobject_cast<QWidget*>(watched);
    if (target == nullptr || (target != this && !isAncestorOf(target))) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    const ui::KeyPress press{
        tab ? ui::KeyPress::Key::Tab : ui::KeyPress::Key::Other,
        key->key() == Qt::Key_Backtab || key->modifiers().testFlag(Qt::ShiftModifier)};
    const auto& subscription = loop.program().subscription;
    std::optional<Message> message = subscription ? subscription(press) : std::nullopt;
    if (message) dispatch(std::move(*message));
    return tab;
  }
};

QtWindow::QtWindow(Program program, std::shared_ptr<const ui::Services> services, Effect start,
                   ui::Palette palette)
    : impl_(std::make_unique<Impl>(std::move(program), std::move(services), std::move(start),
                                   palette)) {}

QtWindow::~QtWindow() = default;

void QtWindow::show() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    impl_->move(available.center() - impl_->rect().center());
  }
  impl_->show();
  impl_->loop.run(std::exchange(impl_->start, Effect::none()));
}

void QtWindow::dispatch(Message message) {
  impl_->dispatch(std::move(message));
}

int QtWindow::run() {
  return QApplication::exec();
}

bool QtWindow::is_open() const {
  return impl_->isVisible();
}

QWidget& QtWindow::widget() {
  return *impl_;
}

std::unique_ptr<Window> make_window(Program program, std::shared_ptr<const ui::Services> services,
                                    Effect start, ui::Palette palette) {
  return std::make_unique<QtWindow>(std::move(program), std::move(services), std::move(start),
                                    palette);
}

void apply_theme(QApplication& app, const ui::Palette& palette) {
  const auto colour = [](ui::Rgb rgb) { return QColor(rgb.r, rgb.g, rgb.b); };
  QPalette qt = app.palette();
  qt.setColor(QPalette::Window, colour(palette.background_base));
  qt.setColor(QPalette::Base, colour(palette.background_base));
  qt.setColor(QPalette::WindowText, colour(palette.background_base_text));
  qt.setColor(QPalette::Text, colour(palette.background_base_text));
  qt.setColor(QPalette::ButtonText, colour(palette.background_base_text));
  qt.setColor(QPalette::PlaceholderText, colour(palette.background_strong));
  qt.setColor(QPalette::Highlight, colour(palette.primary_weak));
  qt.setColor(QPalette::HighlightedText, colour(palette.background_base_text));
  app.setPalette(qt);

  QFont font = app.font();
  font.setPixelSize(static_cast<int>(ui::kDefaultTextSize));
  app.setFont(font);
}

}  // namespace nimbrel::installer::runtime
