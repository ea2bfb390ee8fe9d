// The window: renders view trees into Qt widgets, runs the message loop and
// performs the effects.
#include "nimbrel/installer/runtime/window.hpp"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <deque>
#include <mutex>
#include <optional>

#include "nimbrel/installer/runtime/background.hpp"
#include "nimbrel/installer/ui/overloaded.hpp"
#include "render.hpp"

namespace nimbrel::installer::runtime {
namespace {

using ui::Effect;
using ui::Message;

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
  std::shared_ptr<const ui::Services> services;
  Effect start;
  std::shared_ptr<Mailbox> mailbox;
  Renderer renderer;
  QVBoxLayout* layout;
  std::unique_ptr<Node> root;
  bool handling = false;
  std::deque<Message> waiting;

  Impl(Program program_in, std::shared_ptr<const ui::Services> services_in, Effect start_in,
       ui::Palette palette)
      : program(std::move(program_in)),
        services(std::move(services_in)),
        start(std::move(start_in)),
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

  void dispatch(Message message) {
    waiting.push_back(std::move(message));
    run(std::nullopt);
  }

  // Performs `first`, then handles the waiting messages one by one. A
  // message sent while one is handled (a widget's signal during a
  // re-render) waits its turn, so update never runs inside update.
  void run(std::optional<Effect> first) {
    if (handling) return;
    handling = true;
    if (first) settle(std::move(*first));
    while (!waiting.empty()) {
      Message next = std::move(waiting.front());
      waiting.pop_front();
      settle(program.update(std::move(next)));
    }
    handling = false;
  }

  // An effect and everything its calls lead to, then the new view, then
  // the focus moves on it.
  void settle(Effect effect) {
    std::vector<Effect> after_render;
    perform(std::move(effect), after_render);
    render();
    for (Effect& move : after_render) {
      renderer.move_focus(*root, window(), move.is<Effect::FocusNext>());
    }
  }

  void perform(Effect effect, std::vector<Effect>& after_render) {
    std::visit(
        ui::Overloaded{
            [](Effect::None&) {},
            [&](Effect::FocusNext&) { after_render.push_back(Effect::focus_next()); },
            [&](Effect::FocusPrevious&) { after_render.push_back(Effect::focus_previous()); },
            [&](Effect::Task& task) {
              run_in_background([run = std::move(task.run), services = services,
                                 mailbox = mailbox] { mailbox->post(run(*services)); });
            },
            [&](Effect::Call& call) {
              // Its answer goes first, before any waiting message.
              perform(program.update(call.run(*services)), after_render);
            },
            [&](Effect::Batch& batch) {
              for (Effect& part : batch.effects) perform(std::move(part), after_render);
            },
        },
        effect.kind());
  }

  void render() {
    renderer.render(root, program.view(), layout);
    setWindowTitle(QString::fromStdString(program.title()));
    // Widgets take their new sizes now rather than at the next turn of the
    // event loop: a button whose label changed is at once as wide as it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // New widgets show at the next turn of the event loop; the lines are
    // announced after that, once a screen reader can find them.
    QMetaObject::invokeMethod(
        this, [labels = renderer.take_announcements()] { announce(labels); },
        Qt::QueuedConnection);
  }

  // Status and error lines that appeared or changed, for screen readers.
  static void announce(const std::vector<QPointer<QLabel>>& labels) {
    for (const QPointer<QLabel>& label : labels) {
      if (label.isNull() || !label->isVisible()) continue;
      QAccessibleEvent event(label.data(), QAccessible::Alert);
      QAccessible::updateAccessibility(&event);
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
    const ui::KeyPress press{
        tab ? ui::KeyPress::Key::Tab : ui::KeyPress::Key::Other,
        key->key() == Qt::Key_Backtab || key->modifiers().testFlag(Qt::ShiftModifier)};
    std::optional<Message> message =
        program.subscription ? program.subscription(press) : std::nullopt;
    if (message) dispatch(std::move(*message));
    return tab;
  }
};

Window::Window(Program program, std::shared_ptr<const ui::Services> services, Effect start,
               ui::Palette palette)
    : impl_(std::make_unique<Impl>(std::move(program), std::move(services), std::move(start),
                                   palette)) {}

Window::~Window() = default;

void Window::show() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    impl_->move(available.center() - impl_->rect().center());
  }
  impl_->show();
  impl_->run(std::exchange(impl_->start, Effect::none()));
}

void Window::dispatch(Message message) {
  impl_->dispatch(std::move(message));
}

QWidget& Window::widget() {
  return *impl_;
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
