// A person's path through the real window under the offscreen platform:
// typing the setup, Enter, the site screen with a site waiting for approval,
// with pictures of both screens written into the build folder. The network
// is a fake here; the cloud API has its own tests against local servers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <future>

#include "nimbrel/common/config.hpp"
#include "nimbrel/installer/runtime/qt/window.hpp"
#include "nimbrel/installer/ui/testing/qt_app.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::installer::ui {
namespace {

using testing::process_until;
using testing::qt_app;

// Only editable fields match, since a read-only line edit may carry the same placeholder.
QLineEdit* input(QWidget& window, const QString& placeholder) {
  for (QLineEdit* edit : window.findChildren<QLineEdit*>()) {
    if (edit->placeholderText() == placeholder && !edit->isReadOnly()) return edit;
  }
  return nullptr;
}

// Buttons that are not visible are skipped, so a label on a screen not currently shown is not
// found.
QPushButton* button(QWidget& window, const QString& label) {
  for (QPushButton* push : window.findChildren<QPushButton*>()) {
    if (push->text() == label && push->isVisible()) return push;
  }
  return nullptr;
}

// Visible labels and the contents of visible line edits both count, so text shown in a read-only
// field is found as well.
bool shows_text(QWidget& window, const QString& text) {
  for (QLabel* label : window.findChildren<QLabel*>()) {
    if (label->text() == text && label->isVisible()) return true;
  }
  for (QLineEdit* edit : window.findChildren<QLineEdit*>()) {
    if (edit->text() == text && edit->isVisible()) return true;
  }
  return false;
}

// The ASSERTs here leave only this helper on failure. The test keeps running after a failed
// picture, but it is marked failed.
void save_picture(QWidget& window, const std::string& file) {
  const std::filesystem::path folder(NIMBREL_SCREENS_PICTURE_DIR);
  std::filesystem::create_directories(folder);
  const QImage picture = window.grab().toImage();
  ASSERT_FALSE(picture.isNull());
  ASSERT_TRUE(picture.save(QString::fromStdString((folder / file).string()), "PNG"));
}

// The fakes below stand in for the bind check, the config write, the site fetch and the device
// code calls that this path reaches.
TEST(ScreensWindow, TypingTheSetupAndPressingEnterLeadsToTheSites) {
  qt_app();
  test::TempDir product;
  auto services = std::make_shared<Services>();
  // Every bind check succeeds, so the typed address and port need no free socket on the test
  // machine.
  services->bind_test = [](const common::IpAddr&, std::uint16_t) {
    return std::expected<void, std::string>();
  };
  // The config goes into the temporary folder, where the test reads it back after Enter.
  services->write_to_config_file = [dir = product.path()](const common::NimbrelConfig& config) {
    return common::write_to_config_file(config, dir);
  };
  services->fetch_sites = [](const std::string&) {
    return std::expected<std::vector<std::string>, std::string>(
        std::vector<std::string>{"crm.example.com", "wiki.example.com"});
  };
  services->start_device_code_authorization = [](const std::string&, const std::string&) {
    return std::expected<api_request::DeviceCodeAuthorizationResponse, std::string>(
        api_request::DeviceCodeAuthorizationResponse{
            .device_code = "device",
            .user_code = "WDJB-MJHT",
            .verification_uri = "https://crm.example.com/activate",
            .verification_uri_complete = "https://crm.example.com/activate?user_code=WDJB-MJHT",
            .interval = 5});
  };
  // The approval never comes while the test looks at the screen.
  auto approval = std::make_shared<std::promise<void>>();
  // The poll blocks until the promise is set, then fails with the text stopped. The shared future
  // lets the copied callback wait on that promise.
  services->poll_device_code_token = [waiting = approval->get_future().share()](
                                         const std::string&, const std::string&, const std::string&,
                                         std::uint32_t) {
    waiting.wait();
    return std::expected<api_request::DeviceCodeTokenSuccessResponse, std::string>(
        std::unexpected(std::string("stopped")));
  };

  // The test keeps state and reads its screen and site fields while the window runs.
  auto [state, start] = Installer::create();
  runtime::QtWindow window(runtime::installer_program(state), services, std::move(start));
  window.show();
  QWidget& widget = window.widget();
  // process_until runs the event loop until the condition holds. Its result is asserted, so a
  // window that never shows stops the test here.
  ASSERT_TRUE(process_until([&] { return widget.isVisible(); }));

  QTest::keyClicks(input(widget, "Name to show in Quorvane Cloud Application's admin"),
                   "Branch office");
  QTest::keyClicks(input(widget, "Client Id that was provided to you"),
                   "123e4567-e89b-12d3-a456-426614174000");
  QTest::keyClicks(input(widget, "IP to listen on"), "127.0.0.1");
  QLineEdit* port = input(widget, "Port to listen on");
  QTest::keyClicks(port, "8443");
  // Widgets added to a shown window appear once the event loop has run.
  EXPECT_TRUE(process_until([&] { return shows_text(widget, "Valid port"); }));
  EXPECT_TRUE(shows_text(widget, "Valid Client Id format"));
  EXPECT_TRUE(shows_text(widget, "Valid IP"));
  ASSERT_NE(button(widget, "Next"), nullptr);
  save_picture(widget, "setup_information_filled.png");

  // Pressing Enter in the port field submits the setup without clicking Next.
  QTest::keyClick(port, Qt::Key_Return);
  ASSERT_TRUE(process_until([&] { return state.screen == Screen::SiteAuthorization; }));
  EXPECT_EQ(widget.windowTitle().toStdString(),
            "Quorvane Nimbrel Installer - Authorization to sites that need internal access");
  // The saved config shows that the submit wrote the typed values, not only that it changed the
  // screen.
  const auto saved = common::get_config(product.path());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->display_name, "Branch office");
  EXPECT_EQ(saved->port, 8443);

  // The site list arrives from a background task, after the screen changed.
  ASSERT_TRUE(process_until([&] { return shows_text(widget, "crm.example.com"); }));
  EXPECT_TRUE(shows_text(widget, "wiki.example.com"));
  QPushButton* authorize = button(widget, "Authorize");
  ASSERT_NE(authorize, nullptr);
  // Authorize starts the device code flow. The user code and verification address come from the
  // fake above.
  QTest::mouseClick(authorize, Qt::LeftButton);
  ASSERT_TRUE(process_until([&] { return shows_text(widget, "WDJB-MJHT"); }));
  EXPECT_TRUE(shows_text(widget, "https://crm.example.com/activate"));
  EXPECT_NE(button(widget, "Open Browser"), nullptr);
  // The QR codes are only checked as present in the state, not read from the picture.
  EXPECT_FALSE(state.site.qr_codes.empty());
  save_picture(widget, "site_authorization_waiting.png");

  // Releasing the poll makes it return its error. That empties the pending sites and puts the
  // failure text on screen.
  approval->set_value();
  ASSERT_TRUE(process_until([&] { return state.site.pending_sites.empty(); }));
  EXPECT_TRUE(
      process_until([&] { return shows_text(widget, "Failed with authorization flow\nstopped"); }));
}

}  // namespace
}  // namespace nimbrel::installer::ui
