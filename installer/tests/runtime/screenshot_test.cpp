// Pictures of the window on each screen, written into the build folder for
// people to look at; the test checks they show the whole window.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <filesystem>

#include "nimbrel/installer/runtime/qt/window.hpp"
#include "nimbrel/installer/ui/testing/qt_app.hpp"

namespace nimbrel::installer::ui {
namespace {

// Fills the fields behind every screen: a valid client id, a parsed address that matches its typed
// text, two sites with one allowed, and a running service. Each picture then shows a populated
// screen instead of empty inputs.
Installer filled_state() {
  Installer state;
  state.setup.client_id = "6f1c2b1e-3a4d-4c5e-9f60-718293a4b5c6";
  state.setup.client_id_valid = true;
  state.setup.display_name = "Head office";
  state.setup.ip_input = "10.0.0.5";
  // The dereference assumes this fixed text parses. The typed and parsed fields are both set so
  // that they agree.
  state.setup.ip = *common::IpAddr::parse("10.0.0.5");
  state.setup.port_input = "8443";
  state.setup.port = 8443;
  state.site.sites = {"a.example.com", "b.example.com"};
  state.site.allowed_sites = {{"a.example.com", "key-a"}};
  state.service.service_status = common::ConnectorServiceState::Running;
  return state;
}

TEST(Screenshots, OneWholeWindowPicturePerScreen) {
  testing::qt_app();
  const std::filesystem::path folder = std::filesystem::path(NIMBREL_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);

  struct Case {
    Screen screen;
    std::string file;
  };
  for (const Case& c : {Case{Screen::SetupInformation, "setup_information.png"},
                        Case{Screen::SiteAuthorization, "site_authorization.png"},
                        Case{Screen::ServiceManagement, "service_management.png"}}) {
    SCOPED_TRACE(c.file);
    // Each case gets a fresh state with only the screen changed, so one picture never depends on
    // the window before it.
    Installer state = filled_state();
    state.screen = c.screen;
    runtime::QtWindow window(runtime::installer_program(state), std::make_shared<Services>());
    window.show();
    // Runs the pending events once, so the shown window is laid out before it is grabbed.
    QCoreApplication::processEvents();

    EXPECT_EQ(window.widget().windowTitle().toStdString(), state.title());
    const QImage picture = window.widget().grab().toImage();
    EXPECT_EQ(picture.width(), runtime::kWindowWidth);
    EXPECT_EQ(picture.height(), runtime::kWindowHeight);
    const std::filesystem::path path = folder / c.file;
    // ASSERT stops this case if the file cannot be written, so the read-back below never opens a
    // picture that is not there.
    ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), "PNG"));
    EXPECT_TRUE(QImage(QString::fromStdString(path.string())).size() == picture.size());
  }
}

}  // namespace
}  // namespace nimbrel::installer::ui
