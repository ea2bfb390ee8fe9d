// The installer's own window on the real runtime (offscreen), with fakes of
// the operations: the focus stays with the input the person is in when lines
// and sites appear around it, what a screen reader is told, texts from
// servers shown as plain text, and buttons at their natural widths.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "nimbrel/installer/runtime/qt/window.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/testing/qt_app.hpp"
#include "qt/render.hpp"

namespace nimbrel::installer::runtime {
namespace {

using ui::Installer;
using ui::Screen;
using ui::testing::process_until;
using ui::testing::qt_app;
namespace message = ui::message;

constexpr char kPortInput[] = "Port to listen on";
constexpr char kIpInput[] = "IP to listen on";
constexpr char kPublicIpInput[] =
    "Public IP to connect to (leave blank if same as IP to listen on)";

template <typename T>
std::vector<T*> visible(QWidget& window) {
  std::vector<T*> found;
  for (T* widget : window.findChildren<T*>()) {
    if (widget->isVisible()) found.push_back(widget);
  }
  return found;
}

QLineEdit* input(QWidget& window, const QString& placeholder) {
  for (QLineEdit* edit : visible<QLineEdit>(window)) {
    if (edit->placeholderText() == placeholder && !edit->isReadOnly()) return edit;
  }
  return nullptr;
}

QLineEdit* selectable(QWidget& window, const QString& text) {
  for (QLineEdit* edit : visible<QLineEdit>(window)) {
    if (edit->isReadOnly() && edit->text() == text) return edit;
  }
  return nullptr;
}

QPushButton* button(QWidget& window, const QString& label) {
  for (QPushButton* push : visible<QPushButton>(window)) {
    if (push->text() == label) return push;
  }
  return nullptr;
}

QLabel* visible_label(QWidget& window, const QString& text) {
  for (QLabel* label : visible<QLabel>(window)) {
    if (label->text() == text) return label;
  }
  return nullptr;
}

bool shows(QWidget& window, const QString& text) {
  return visible_label(window, text) != nullptr;
}

QString focused_placeholder(QWidget& window) {
  auto* edit = qobject_cast<QLineEdit*>(window.focusWidget());
  return edit == nullptr ? QString() : edit->placeholderText();
}

QString accessible_name(QObject* object) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
  return accessible == nullptr ? QString() : accessible->text(QAccessible::Name);
}

// Services that answer at once: the bind test and the save succeed, the
// site list fails like a portal answering 500.
std::shared_ptr<ui::Services> answering_services() {
  auto services = std::make_shared<ui::Services>();
  services->bind_test = [](const common::IpAddr&, std::uint16_t) {
    return std::expected<void, std::string>();
  };
  services->write_to_config_file = [](const common::NimbrelConfig&) {
    return std::expected<void, common::ConfigFileWriteError>();
  };
  services->fetch_sites = [](const std::string&) {
    return std::expected<std::vector<std::string>, std::string>(
        std::unexpected(std::string("Bad response from server: code 500 Internal Server Error")));
  };
  return services;
}

// The window over a state the test has prepared, shown and settled.
struct ShownWindow {
  Installer state;
  std::unique_ptr<QtWindow> window;

  explicit ShownWindow(Installer prepared,
                       std::shared_ptr<const ui::Services> services = answering_services())
      : state(std::move(prepared)) {
    qt_app();
    window = std::make_unique<QtWindow>(installer_program(state), std::move(services),
                                        ui::Effect::focus_next());
    window->show();
    settle();
  }
  QWidget& widget() { return window->widget(); }
  // New widgets show, and the window activates, once the event loop has run.
  void settle() {
    process_until([&] { return widget().isActiveWindow(); });
    QCoreApplication::processEvents();
  }
};

Installer filled_setup() {
  Installer state;
  state.update(message::DisplayNameChanged{"Branch office"});
  state.update(message::ClientIdChanged{"123e4567-e89b-12d3-a456-426614174000"});
  state.update(message::IpChanged{"127.0.0.1"});
  state.update(message::PortChanged{"8443"});
  return state;
}

// Enter in the port input while the portal answers 500: "Fetching sites..."
// and then "Unable to fetch sites" appear above the inputs. The focus and
// the cursor stay in the port input, and the next keys go there.
TEST(InstallerWindow, ALineAppearingAboveTheFocusedInputLeavesFocusAndTypingThere) {
  ShownWindow shown(filled_setup());
  QWidget& window = shown.widget();
  QLineEdit* port = input(window, kPortInput);
  ASSERT_NE(port, nullptr);
  port->setFocus(Qt::OtherFocusReason);
  port->setCursorPosition(2);

  QTest::keyClick(port, Qt::Key_Return);
  ASSERT_TRUE(process_until([&] {
    return shows(window,
                 "Unable to fetch sites\nBad response from server: code 500 Internal "
                 "Server Error");
  }));
  EXPECT_EQ(window.focusWidget(), port);
  EXPECT_EQ(port->placeholderText(), kPortInput);
  EXPECT_EQ(port->cursorPosition(), 2);

  QTest::keyClicks(window.focusWidget(), "0");
  EXPECT_EQ(shown.state.setup.port_input, "84043");
  EXPECT_EQ(shown.state.setup.ip_input, "127.0.0.1");
  EXPECT_EQ(input(window, kIpInput)->text(), "127.0.0.1");
  EXPECT_EQ(port->text(), "84043");

  QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(focused_placeholder(window), kPublicIpInput);
  QTest::keyClick(window.focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focused_placeholder(window), kPortInput);
  QTest::keyClick(window.focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focused_placeholder(window), kIpInput);
}

// A site list that arrives with a new site above one whose code the person
// is selecting: the selection, the focus and the instructions stay theirs.
TEST(InstallerWindow, ASiteInsertedAboveAnInstructionsBlockLeavesItsWidgetsAlone) {
  Installer state = filled_setup();
  state.screen = Screen::SiteAuthorization;
  state.site.sites = {"b.example.com"};
  state.site.pending_sites = {"b.example.com"};
  state.site.device_codes["b.example.com"] = api_request::DeviceCodeAuthorizationResponse{
      .device_code = "device",
      .user_code = "WDJB-MJHT",
      .verification_uri = "https://b.example.com/activate",
      .verification_uri_complete = std::nullopt,
      .interval = 5};
  ShownWindow shown(std::move(state));
  QWidget& window = shown.widget();
  QLineEdit* code = selectable(window, "WDJB-MJHT");
  QPushButton* open = button(window, "Open Browser");
  ASSERT_TRUE(code && open);
  code->setFocus(Qt::OtherFocusReason);
  code->setSelection(0, 4);

  shown.window->dispatch(
      message::SitesFetched{std::vector<std::string>{"a.example.com", "b.example.com"}});
  shown.settle();
  ASSERT_NE(button(window, "Authorize"), nullptr) << "the new site's row";
  EXPECT_EQ(selectable(window, "WDJB-MJHT"), code);
  EXPECT_EQ(button(window, "Open Browser"), open);
  EXPECT_EQ(window.focusWidget(), code);
  EXPECT_EQ(code->selectedText(), "WDJB");
  EXPECT_LT(button(window, "Authorize")->mapTo(&window, QPoint()).y(),
            code->mapTo(&window, QPoint()).y());

  // The site screen has no text input: Tab moves the focus nowhere else.
  QTest::keyClick(code, Qt::Key_Tab);
  EXPECT_EQ(window.focusWidget(), code);
  EXPECT_EQ(code->selectedText(), "WDJB");
}

// A screen reader reads a widget's children in the order Qt keeps them,
// which is the order they were made in; a site added above another is made
// after it, yet read before it, as the view has them.
TEST(InstallerWindow, ScreenReadersReadASiteAddedAboveAnotherFirst) {
  Installer state = filled_setup();
  state.screen = Screen::SiteAuthorization;
  state.site.sites = {"b.example.com"};
  ShownWindow shown(std::move(state));
  QWidget& window = shown.widget();
  shown.window->dispatch(
      message::SitesFetched{std::vector<std::string>{"a.example.com", "b.example.com"}});
  shown.settle();

  QLabel* first = visible_label(window, "a.example.com");
  QLabel* second = visible_label(window, "b.example.com");
  ASSERT_TRUE(first && second);
  // Each host name is in its site's header, in the site's element, in the list.
  QWidget* first_site = first->parentWidget()->parentWidget();
  QWidget* second_site = second->parentWidget()->parentWidget();
  QWidget* list = first_site->parentWidget();
  ASSERT_EQ(second_site->parentWidget(), list);
  QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(list);
  ASSERT_NE(reader, nullptr);
  std::vector<QObject*> read;
  for (int i = 0; i < reader->childCount(); ++i) read.push_back(reader->child(i)->object());
  EXPECT_EQ(read, (std::vector<QObject*>{first_site, second_site}));
}

// Tab walks the setup inputs from the top of the screen to the bottom.
TEST(InstallerWindow, TabFollowsTheSetupScreenFromTopToBottom) {
  ShownWindow shown(filled_setup());
  QWidget& window = shown.widget();
  std::vector<QString> order = {focused_placeholder(window)};
  int last_y = window.focusWidget()->mapTo(&window, QPoint()).y();
  for (int step = 0; step < 5; ++step) {
    QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
    const int y = window.focusWidget()->mapTo(&window, QPoint()).y();
    EXPECT_GT(y, last_y) << order.back().toStdString();
    last_y = y;
    order.push_back(focused_placeholder(window));
  }
  EXPECT_EQ(order, (std::vector<QString>{"Name to show in Quorvane Cloud Application's admin",
                                         "Client Id that was provided to you", kIpInput, kPortInput,
                                         kPublicIpInput,
                                         "Public Port to connect to (leave blank if same as Port "
                                         "to listen on)"}));
}

// Every input is named by what it asks for, every button by its label, and
// every text by what it says, as a screen reader reads them.
TEST(InstallerWindow, EveryInputButtonAndTextHasItsAccessibleName) {
  Installer state = filled_setup();
  state.site.sites = {"a.example.com"};
  state.site.device_codes["a.example.com"] = api_request::DeviceCodeAuthorizationResponse{
      .device_code = "d",
      .user_code = "CODE-1234",
      .verification_uri = "https://a.example.com/activate",
      .verification_uri_complete = "https://a.example.com/activate?code=CODE-1234",
      .interval = 5};
  state.site.pending_sites = {"a.example.com"};
  state.service.service_status = common::ConnectorServiceState::Running;
  for (Screen screen :
       {Screen::SetupInformation, Screen::SiteAuthorization, Screen::ServiceManagement}) {
    SCOPED_TRACE(std::string(ui::title_text(screen)));
    Installer on_screen = state;
    on_screen.screen = screen;
    on_screen.site.qr_codes["a.example.com"] = *ui::encode_qr_code("https://a.example.com");
    ShownWindow shown(std::move(on_screen));
    QWidget& window = shown.widget();
    int named = 0;
    for (QLineEdit* edit : visible<QLineEdit>(window)) {
      const QString expected = edit->isReadOnly() ? edit->text() : edit->placeholderText();
      EXPECT_FALSE(expected.isEmpty());
      EXPECT_EQ(accessible_name(edit), expected);
      ++named;
    }
    for (QPushButton* push : visible<QPushButton>(window)) {
      EXPECT_EQ(accessible_name(push), push->text());
      ++named;
    }
    for (QLabel* label : visible<QLabel>(window)) {
      const QString expected = label->pixmap().isNull() ? label->text() : QString("QR code");
      EXPECT_EQ(accessible_name(label), expected);
      ++named;
    }
    EXPECT_GT(named, 3);
  }
}

// Which lines are announced to screen readers: status and error lines when
// they appear or their text changes, nothing else. (The window sends each
// as an accessibility alert once it is shown; Qt delivers such events only
// to a platform's accessibility bridge, which the offscreen platform of the
// tests does not have, so the choice is checked on the renderer.)
TEST(InstallerWindow, StatusAndErrorLinesAreAnnouncedAsTheyAppearOrChange) {
  qt_app();
  QWidget window;
  window.resize(1024, 768);
  Renderer renderer(ui::default_palette(), [](const ui::Action&) {});
  std::unique_ptr<Node> root;
  Installer state = filled_setup();
  const auto render = [&] {
    renderer.render(root, state.view(), &window);
    std::vector<QString> texts;
    for (const QPointer<QLabel>& label : renderer.take_announcements()) {
      texts.push_back(label.isNull() ? QString() : label->text());
    }
    return texts;
  };
  const QString range = "Entered port needs to be higher than 1024 or equal to 443";
  EXPECT_EQ(render(), (std::vector<QString>{"Valid Client Id format", "Valid IP", "Valid port"}))
      << "the first view's lines";

  state.update(message::PortChanged{"80"});
  EXPECT_EQ(render(), std::vector<QString>{range});
  state.update(message::PortChanged{"808"});
  EXPECT_EQ(render(), std::vector<QString>{}) << "the same line again";
  state.update(message::DisplayNameChanged{"Head office"});
  EXPECT_EQ(render(), std::vector<QString>{}) << "a plain text is no status line";
  state.update(message::ClientIdChanged{"123e4567"});
  EXPECT_EQ(render(), std::vector<QString>{}) << "the length count is no status line";
  state.update(message::PortChanged{"8080"});
  state.setup.fetching_sites = true;
  EXPECT_EQ(render(), (std::vector<QString>{"Fetching sites...", "Valid port"}));
  state.update(message::SitesFetched{std::unexpected(std::string("refused"))});
  EXPECT_EQ(render(), std::vector<QString>{"Unable to fetch sites\nrefused"});

  state.screen = Screen::ServiceManagement;
  state.service.installing = true;
  EXPECT_EQ(render(), std::vector<QString>{"Installing service..."});
  state.update(message::ServiceInstalled{std::unexpected(std::string("denied"))});
  EXPECT_EQ(render(), std::vector<QString>{"Installer failed denied"});
  state.update(message::ServiceStatusRead{common::ConnectorServiceState::Stopped});
  EXPECT_EQ(render(), std::vector<QString>{"status: Stopped"});
}

// Host names and error texts come from servers. Whatever markup they hold
// is shown as the characters it is, never interpreted (no link, no image,
// no hidden text).
TEST(InstallerWindow, TextsFromServersAreShownAsPlainText) {
  const std::string site = "<b>a</b>.example.com<img src=\"file:///etc/passwd\">";
  const std::string error = "<a href=\"https://evil.example\">Sign in again</a>&amp;<br>";
  Installer state = filled_setup();
  state.screen = Screen::SiteAuthorization;
  state.site.sites = {site};
  state.site.site_errors[site] = error;
  state.site.browser_error = "<h1>big</h1>";
  ShownWindow shown(std::move(state));
  QWidget& window = shown.widget();

  EXPECT_TRUE(shows(window, QString::fromStdString(site)));
  EXPECT_TRUE(shows(window, QString::fromStdString("Failed with authorization flow\n" + error)));
  EXPECT_TRUE(shows(window, "Failed to open browser\n<h1>big</h1>"));
  for (QLabel* label : window.findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    EXPECT_FALSE(label->openExternalLinks());
  }
}

// A button's own width: its label, the default padding of 10 at each side
// and the style's frame.
int label_width(const QPushButton* push) {
  const int frame = push->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, push);
  return push->fontMetrics().size(Qt::TextShowMnemonic, push->text()).width() + 2 * 10 + 2 * frame;
}

// The service screen's buttons have the size of their labels; a row with
// nothing to take its spare width does not stretch them.
TEST(InstallerWindow, ServiceButtonsKeepTheirNaturalWidths) {
  struct Case {
    std::optional<common::ConnectorServiceState> status;
    std::vector<QString> buttons;
  };
  const std::vector<Case> cases = {
      {common::ConnectorServiceState::Running,
       {"Check Service Status", "Stop Service", "Uninstall Service"}},
      {std::nullopt, {"Check Service Status", "Start Service", "Uninstall Service"}},
      {common::ConnectorServiceState::NotInstalled, {"Install Service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buttons.front().toStdString());
    Installer state;
    state.screen = Screen::ServiceManagement;
    state.service.service_status = c.status;
    ShownWindow shown(std::move(state));
    QWidget& window = shown.widget();
    int left = 0;
    for (const QString& label : c.buttons) {
      QPushButton* push = button(window, label);
      ASSERT_NE(push, nullptr) << label.toStdString();
      EXPECT_EQ(push->width(), label_width(push)) << label.toStdString();
      const int x = push->mapTo(&window, QPoint()).x();
      EXPECT_GT(x, left) << "left to right";
      left = x;
    }
    int natural = 0;
    for (const QString& label : c.buttons) natural += label_width(button(window, label));
    EXPECT_LT(left + button(window, c.buttons.back())->width(),
              20 + natural + 20 * static_cast<int>(c.buttons.size()))
        << "no spare width between them";
  }
}

// A button whose label changes takes its new width at once, not at the next
// layout.
TEST(InstallerWindow, RevokeTurnsIntoAnAuthorizeButtonOfItsOwnWidthAtOnce) {
  Installer state = filled_setup();
  state.screen = Screen::SiteAuthorization;
  state.site.sites = {"a.example.com"};
  state.site.allowed_sites = {{"a.example.com", "key"}};
  ShownWindow shown(std::move(state));
  QWidget& window = shown.widget();
  QPushButton* revoke = button(window, "Revoke");
  ASSERT_NE(revoke, nullptr);
  const QRect before = revoke->geometry();

  QTest::mouseClick(revoke, Qt::LeftButton);
  QPushButton* authorize = button(window, "Authorize");
  ASSERT_EQ(authorize, revoke) << "the same button, relabelled";
  EXPECT_GT(label_width(authorize), before.width());
  EXPECT_EQ(authorize->width(), label_width(authorize));
  EXPECT_EQ(authorize->geometry().right(), before.right()) << "still at the right edge";
}

}  // namespace
}  // namespace nimbrel::installer::runtime
