// The service screen over the program's real back-end on this platform: the
// simulated service manager in a temporary product folder, the real
// certificate and the service executable from a local release store.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/testing/element_query.hpp"
#include "nimbrel/installer/ui/testing/runner.hpp"
#include "nimbrel/test/s3_store.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/zip_files.hpp"
#include "services.hpp"

namespace nimbrel::installer {
namespace {

using common::ConnectorServiceState;
namespace testing = ui::testing;

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ServiceInstall : public ::testing::Test {
 protected:
  // Builds the real back-end over a temporary product folder, the local store, the test CA and the
  // fixture key. product and objects are declared before store, which reads objects.path().
  ServiceInstall() : store(objects.path()) {
    auto generated = common::generate_signing_key();
    EXPECT_TRUE(generated.has_value());
    if (generated) key = *generated;

    BackendSettings settings;
    settings.product_dir = product.path();
    settings.store.base_url = store.base_url();
    settings.store.http.extra_root_pem = test::TestPki::shared().ca_pem();
    settings.public_key_base64 = common::encode_base64(key.public_key);
    // The waits of start, stop and uninstall pass on a clock of their own.
    settings.options.clock.now = [this] { return now; };
    settings.options.clock.sleep = [this](std::chrono::milliseconds pause) { now += pause; };
    services = make_services(settings);
    backend = services->backend;

    // The runner needs the services, so it is emplaced only after make_services.
    runner.emplace(state, services);

    // Leaving the site screen with one authorized site.
    state.screen = ui::Screen::SiteAuthorization;
    state.setup.client_id = "6f1c2b1e-3a4d-4c5e-9f60-718293a4b5c6";
    state.setup.client_id_valid = true;
    state.setup.display_name = "Head office";
    state.setup.ip = *common::IpAddr::parse("127.0.0.1");
    state.setup.port = 8443;
    state.site.allowed_sites = {{"a.example.com", "key-a"}};
  }

  // Stops and then uninstalls, ignoring failures, so no service process outlives a failed
  // assertion.
  ~ServiceInstall() override {
    // Leaves no service process behind, whatever the test reached.
    (void)backend->stop();
    (void)backend->uninstall();
  }

  // The name and version are fixed and the archive holds a single service.exe, signed with the
  // fixture key.
  void publish_service(const std::string& executable) {
    const std::string name = "quorvane-nimbrel-service-1.4.0-windows.zip";
    test::write_zip(objects / name, {{"service.exe", executable}});
    ASSERT_TRUE(common::sign_archive_file(objects / name, key).has_value());
  }

  // Next on the site screen, then the installation task as the runtime runs it.
  void next_and_install() {
    // Next must switch to the service screen and set installing before its task runs. finish runs
    // the only started task, after which installing must be cleared.
    const testing::Started started = runner->send(ui::message::Next{});
    ASSERT_EQ(state.screen, ui::Screen::ServiceManagement);
    ASSERT_TRUE(state.service.installing);
    runner->finish(started.only_task());
    EXPECT_FALSE(state.service.installing);
  }

  // Drops "Back" so the comparisons list only the service actions.
  std::vector<std::string> action_labels() const {
    std::vector<std::string> labels = testing::button_labels(state.view());
    std::erase(labels, "Back");
    return labels;
  }

  test::TempDir product;
  test::TempDir objects;
  test::S3TestStore store;
  common::SigningKey key;
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<common::NimbrelInstallerBase> backend;
  std::shared_ptr<const ui::Services> services;
  ui::Installer state;
  std::optional<testing::Runner> runner;
};

TEST_F(ServiceInstall, FromNothingToRunningThenStopAndUninstall) {
  const std::string service = read_bytes(NIMBREL_TEST_LINUX_SERVICE);
  ASSERT_FALSE(service.empty());
  publish_service(service);

  next_and_install();

  EXPECT_EQ(state.service.service_error, std::nullopt);
  EXPECT_EQ(state.service.service_status, ConnectorServiceState::Running);
  EXPECT_NE(testing::find_text(state.view(), "status: Running"), nullptr);
  EXPECT_EQ(action_labels(), (std::vector<std::string>{"Check Service Status", "Stop Service",
                                                       "Uninstall Service"}));
  // Everything the service needs is in the product folder.
  const std::filesystem::path executable = common::get_data_dir(product.path()) / "nimbrel.exe";
  EXPECT_EQ(read_bytes(executable), service);
  EXPECT_NE(std::filesystem::status(executable).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  const std::filesystem::path certificates = common::get_certificate_directory(product.path());
  EXPECT_TRUE(std::filesystem::exists(certificates / "cert.pem"));
  EXPECT_TRUE(std::filesystem::exists(certificates / "key.pem"));
  EXPECT_TRUE(common::get_config(product.path()).has_value()) << "Next saved the configuration";

  runner->send(ui::message::CheckServiceStatus{});
  EXPECT_EQ(state.service.service_status, ConnectorServiceState::Running);

  runner->send(ui::message::StopService{});
  EXPECT_EQ(state.service.service_error, std::nullopt);
  EXPECT_EQ(state.service.service_status, ConnectorServiceState::Stopped);
  // Asks the back-end directly as well, so the screen state is checked against the simulated
  // service manager.
  EXPECT_EQ(backend->status(), ConnectorServiceState::Stopped);

  runner->send(ui::message::UninstallService{});
  EXPECT_EQ(state.service.service_error, std::nullopt);
  EXPECT_EQ(action_labels(), std::vector<std::string>{"Install Service"});
  EXPECT_EQ(backend->status(), ConnectorServiceState::NotInstalled);
  // Removing the service leaves its files.
  EXPECT_TRUE(std::filesystem::exists(executable));
  EXPECT_TRUE(std::filesystem::exists(certificates / "cert.pem"));
}

TEST_F(ServiceInstall, EmptyStoreFailsTheDownloadAndInstallsNothing) {
  next_and_install();

  // The certificate step runs before the download, so a failed download still leaves a
  // certificate.
  EXPECT_EQ(state.service.service_error, "Failed to download binary: No release assets found");
  EXPECT_NE(
      testing::find_text(state.view(),
                         "Installer failed Failed to download binary: No release assets found"),
      nullptr);
  EXPECT_EQ(state.service.service_status, std::nullopt);
  // With the status still unknown after the failure, the screen offers the installed-service
  // actions.
  EXPECT_EQ(action_labels(), (std::vector<std::string>{"Check Service Status", "Start Service",
                                                       "Uninstall Service"}));
  // The certificate comes first and stays.
  EXPECT_TRUE(
      std::filesystem::exists(common::get_certificate_directory(product.path()) / "cert.pem"));
  EXPECT_EQ(backend->status(), ConnectorServiceState::NotInstalled);

  // Once checked, the status is NotInstalled and only Install Service is offered.
  runner->send(ui::message::CheckServiceStatus{});
  EXPECT_EQ(action_labels(), std::vector<std::string>{"Install Service"});
}

}  // namespace
}  // namespace nimbrel::installer
