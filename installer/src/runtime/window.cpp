// The window: renders view trees into Qt widgets and runs the message loop.
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <deque>
#include <mutex>

#include "nimbrel/installer/ui/runtime.hpp"
#include "render.hpp"

namespace nimbrel::installer::ui {
namespace {

const QEvent::Type kMessageEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class MessageEvent final : public QEvent {
 public:
  explicit MessageEvent(Message message) : QEvent(kMessageEventType), message(std::move(message)) {}
  Message message;
};

// Where worker threads post their results. The window closes it before it
// goes away, so a late result is dropped instead of reaching a dead object.
class Mailbox {
 public:
  explicit Mailbox(QObject* receiver) : receiver_(receiver) {}
  void post(Message message) {
    std::lock_guard lock(mutex_);
    if (receiver_ != nullptr) {
      QCoreApplication::postEvent(receiver_, new MessageEvent(std::move(message)));
    }
  }
  void close() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QObject* receiver_;
};

}  // namespace

struct Window::Impl final : public QWidget {
  Program program;
  Command start;
  Palette palette;
  std::shared_ptr<Mailbox> mailbox;
  Renderer renderer;
  QVBoxLayout* layout;
  std::unique_ptr<Node> root;
  bool dispatching = false;
  std::deque<Message> waiting;

  Impl(Program program_in, Command start_in, Palette palette_in)
      : program(std::move(program_in)),
        start(std::move(start_in)),
        palette(palette_in),
        mailbox(std::make_shared<Mailbox>(this)),
        renderer(palette, [this](Message message) { dispatch(std::move(message)); }),
        layout(new QVBoxLayout(this)) {
    layout->setContentsMargins(0, 0, 0, 0);
    resize(kWindowWidth, kWindowHeight);
    render();
    // Tab must reach the subscription only: Qt's own focus chain would move
    // the focus a second time.
    qApp->installEventFilter(this);
  }

  ~Impl() override {
    mailbox->close();
    qApp->removeEventFilter(this);
  }

  void render() {
    renderer.reconcile(root, program.view(), layout, 0);
    setWindowTitle(QString::fromStdString(program.title()));
  }

  void dispatch(Message message) {
    waiting.push_back(std::move(message));
    // A message sent while one is handled (a widget signal during a
    // re-render) waits its turn so handlers never overlap.
    if (dispatching) return;
    dispatching = true;
    while (!waiting.empty()) {
      Message next = std::move(waiting.front());
      waiting.pop_front();
      Command command = program.update(std::move(next));
      render();
      run(std::move(command));
    }
    dispatching = false;
  }

  void run(Command command) {
    switch (command.kind()) {
      case Command::Kind::None:
        return;
      case Command::Kind::FocusNext:
        renderer.move_focus(*root, window(), true);
        return;
      case Command::Kind::FocusPrevious:
        renderer.move_focus(*root, window(), false);
        return;
      case Command::Kind::Task: {
        run_in_background(
            [task = command.take_task(), mailbox = mailbox] { mailbox->post(task()); });
        return;
      }
    }
  }

  bool event(QEvent* event) override {
    if (event->type() == kMessageEventType) {
      dispatch(std::move(static_cast<MessageEvent*>(event)->message));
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
    const KeyPress press{
        tab ? KeyPress::Key::Tab : KeyPress::Key::Other,
        key->key() == Qt::Key_Backtab || key->modifiers().testFlag(Qt::ShiftModifier)};
    std::optional<Message> message =
        program.subscription ? program.subscription(press) : std::nullopt;
    if (message) dispatch(std::move(*message));
    return tab;
  }
};

Window::Window(Program program, Command start, Palette palette)
    : impl_(std::make_unique<Impl>(std::move(program), std::move(start), palette)) {}

Window::~Window() = default;

void Window::show() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    impl_->move(available.center() - impl_->rect().center());
  }
  impl_->show();
  impl_->run(std::exchange(impl_->start, Command::none()));
}

void Window::dispatch(Message message) {
  impl_->dispatch(std::move(message));
}

QWidget& Window::widget() {
  return *impl_;
}

Program installer_program(Installer& state) {
  return Program{
      .update = [&state](Message message) { return state.update(std::move(message)); },
      .view = [&state] { return state.view(); },
      .title = [&state] { return state.title(); },
      .subscription = [](const KeyPress& key) { return Installer::subscription(key); },
  };
}

void apply_theme(QApplication& app, const Palette& palette) {
  const auto colour = [](Rgb rgb) { return QColor(rgb.r, rgb.g, rgb.b); };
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
  font.setPixelSize(static_cast<int>(kDefaultTextSize));
  app.setFont(font);
}

}  // namespace nimbrel::installer::ui
