// The whole wizard, end to end, as a person goes through it: the installer
// window runs on its real runtime (offscreen), with the program's real
// back-end (simulated service manager in a temporary product folder), and
// every outside party is the cloud simulator over HTTPS on 127.0.0.1. Sites
// are approved and denied on the simulator's verification page, as a site's
// administrator would in a browser. Screenshots of each screen and state go
// to the build folder.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProgressBar>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/cloud_sim/simulator.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/logging/setup.hpp"
#include "nimbrel/installer/api_request.hpp"
#include "nimbrel/installer/runtime/qt/window.hpp"
#include "nimbrel/installer/ui/common.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/test/s3_store.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/tls.hpp"
#include "services.hpp"
#include "window_driver.hpp"

namespace nimbrel::installer::e2e {
namespace {

namespace api = installer::api_request;
using common::ConnectorServiceState;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kDisplayName = "Branch office";
const std::string kSetupTitle = "Quorvane Nimbrel Installer - Enter Setup Information";
const std::string kSitesTitle =
    "Quorvane Nimbrel Installer - Authorization to sites that need internal access";
const std::string kServiceTitle = "Quorvane Nimbrel Installer - Nimbrel Service Status";

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces each "{name}" of the template by its value.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{" + name + "}";
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

// The installer's real log pipeline (daily file, writer thread, default
// filter), installed once for the test program as start-up installs it.
class InstallerLog {
 public:
  static InstallerLog& get() {
    static InstallerLog log;
    return log;
  }

  // Everything written so far, once the queued lines are in the files.
  std::string text() const {
    common::logging::flush_installed(std::chrono::seconds(5));
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& file : files) all += read_bytes(file);
    return all;
  }

 private:
  InstallerLog() {
    auto opened = common::logging::open_log_writer(folder_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (!opened) return;
    guard_.emplace(std::move(opened->guard));
    auto filter = common::logging::parse_filter(std::nullopt);
    EXPECT_TRUE(filter.has_value());
    auto installed =
        common::logging::install(opened->writer, *std::move(filter), common::logging::Colour::off);
    EXPECT_TRUE(installed.has_value()) << installed.error();
  }

  test::TempDir folder_;  // declared first: the guard writes the last lines before it goes
  std::optional<common::logging::WriterGuard> guard_;
};

// The simulator's time for the device grant. It moves only when the
// installer's token polling waits, so polling needs no real seconds and never
// runs ahead of the interval the site asked for.
class GrantClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::seconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1);
};

// What the window's "Open Browser" asked the system to open.
class BrowserRequests {
 public:
  void record(const std::string& address) {
    std::lock_guard lock(mutex_);
    addresses_.push_back(address);
  }
  std::vector<std::string> addresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> addresses_;
};

template <typename T>
std::expected<T, std::string> as_display_text(std::expected<T, api::ApiRequestError> result) {
  if (!result) return std::unexpected(result.error().display_text());
  return std::move(*result);
}

// A port on 127.0.0.1 that nothing listens on now, so the bind test passes.
std::uint16_t free_loopback_port() {
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(socket_fd);
    return 0;
  }
  ::close(socket_fd);
  return ntohs(address.sin_port);
}

// "https://127.0.0.1:PORT/path" -> ("127.0.0.1", PORT, "/path")
struct Url {
  std::string host;
  int port = 0;
  std::string path;
};
Url split_url(const std::string& url) {
  const std::string rest = url.substr(std::string("https://").size());
  const auto slash = rest.find('/');
  const std::string host_port = rest.substr(0, slash);
  const auto colon = host_port.rfind(':');
  return {host_port.substr(0, colon), std::stoi(host_port.substr(colon + 1)),
          slash == std::string::npos ? "/" : rest.substr(slash)};
}

class WizardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    InstallerLog::get();
    listen_port_ = free_loopback_port();
    ASSERT_NE(listen_port_, 0);
  }

  void TearDown() override {
    window_.reset();
    // Leaves no service process behind, whatever the test reached.
    if (backend_) {
      (void)backend_->stop();
      (void)backend_->uninstall();
    }
    if (simulator_) simulator_->stop();
  }

  // Starts the simulator with the given faults and opens the installer
  // window on its start state, as start-up does.
  void open_wizard(const cloud_sim::Faults& faults = {}) {
    cloud_sim::Options options;
    options.state_dir = sim_state_.path() / "sim";
    options.interval_seconds = 1;
    options.code_lifetime = std::chrono::seconds(600);
    options.clock = [clock = grant_clock_] { return clock->now(); };
    options.faults = faults;
    auto started = cloud_sim::Simulator::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    simulator_ = std::move(*started);
    ca_pem_ = read_bytes(addresses().ca_file);
    ASSERT_FALSE(ca_pem_.empty());

    BackendSettings settings;
    settings.product_dir = product_.path();
    settings.store.base_url = addresses().store_url;
    settings.store.http.extra_root_pem = ca_pem_;
    settings.public_key_base64 = addresses().release_public_key;
    settings.portal_url = addresses().portal_url;
    settings.api_http.extra_root_pem = ca_pem_;
    // The service manager's waits keep their real limits; only the pause
    // between two checks is shorter.
    settings.options.clock.sleep = [](std::chrono::milliseconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    if (adjust_backend_) adjust_backend_(settings);
    auto services = std::make_shared<ui::Services>(*make_services(settings));
    backend_ = services->backend;
    pace_polling_and_record_browser(*services, settings.api_http);

    auto [state, start] = ui::Installer::create();
    state_.emplace(std::move(state));
    window_ = std::make_unique<runtime::QtWindow>(runtime::installer_program(*state_), services,
                                                  std::move(start));
    window_->show();
    ASSERT_TRUE(process_until([&] { return window().isVisible() && focused_input(window()); }));
  }

  // The program's cloud calls go to the simulator's portal and sites as the
  // settings say; only the token polling waits on the simulator's clock
  // instead of real seconds, and "Open Browser" is recorded.
  void pace_polling_and_record_browser(ui::Services& services,
                                       const common::HttpClientOptions& http) {
    services.poll_device_code_token = [http, clock = grant_clock_](
                                          const std::string& site, const std::string& client_id,
                                          const std::string& device_code, std::uint32_t interval) {
      return as_display_text(api::poll_device_code_token(
          site, client_id, device_code, interval, http, [clock](std::chrono::seconds wait) {
            clock->advance(wait);
            // Lets the other threads run between two requests.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }));
    };
    services.open_browser = [browser = browser_](const std::string& address) {
      browser->record(address);
      return std::expected<void, std::string>();
    };
  }

  QWidget& window() { return window_->widget(); }
  const cloud_sim::Addresses& addresses() const { return simulator_->addresses(); }
  const std::string& site(std::size_t index) const { return addresses().sites.at(index); }
  std::string client_id() const { return std::string(cloud_sim::kDefaultClientId); }
  std::string title() { return window().windowTitle().toStdString(); }

  // Types into the focused input, then moves on with Tab.
  void type_and_tab(const std::string& expected_placeholder, const std::string& text) {
    QLineEdit* input = focused_input(window());
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(input->placeholderText().toStdString(), expected_placeholder);
    QTest::keyClicks(input, QString::fromStdString(text));
    QTest::keyClick(input, Qt::Key_Tab);
    ASSERT_TRUE(process_until([&] { return focused_input(window()) != input; }));
  }

  // The setup screen filled in from the keyboard, leaving the focus in the
  // public address input.
  void fill_setup() {
    type_and_tab("Name to show in Quorvane Cloud Application's admin", std::string(kDisplayName));
    type_and_tab("Client Id that was provided to you", client_id());
    type_and_tab("IP to listen on", "127.0.0.1");
    type_and_tab("Port to listen on", std::to_string(listen_port_));
    ASSERT_TRUE(process_until([&] { return shows(window(), "Valid port"); }));
    EXPECT_TRUE(shows(window(), "Valid Client Id format"));
    EXPECT_TRUE(shows(window(), "Valid IP"));
    EXPECT_NE(visible_button(window(), "Next"), nullptr);
  }

  void press_enter() {
    QLineEdit* input = focused_input(window());
    ASSERT_NE(input, nullptr);
    QTest::keyClick(input, Qt::Key_Return);
  }

  bool shows_all_sites() {
    for (const auto& address : addresses().sites) {
      if (site_button(window(), address, "Authorize") == nullptr &&
          site_button(window(), address, "Revoke") == nullptr) {
        return false;
      }
    }
    return true;
  }

  void reach_site_list() {
    fill_setup();
    press_enter();
    ASSERT_TRUE(process_until([&] { return title() == kSitesTitle && shows_all_sites(); }));
  }

  // Presses Authorize and waits for the new code the site hands out.
  std::string start_authorization(const std::string& address) {
    const std::optional<std::string> earlier = shown_user_code(window(), address);
    click(site_button(window(), address, "Authorize"));
    std::optional<std::string> code;
    EXPECT_TRUE(process_until([&] {
      code = shown_user_code(window(), address);
      return code && code != earlier &&
             visible_button(*site_element(window(), address), "Open Browser") != nullptr;
    })) << address;
    return code.value_or("");
  }

  // "Open Browser", then what the site's administrator does on the page it
  // opens: type the code shown by the installer and press Approve or Deny.
  void decide_in_browser(const std::string& address, const std::string& user_code,
                         const std::string& action) {
    click(visible_button(*site_element(window(), address), "Open Browser"));
    const std::vector<std::string> opened = browser_->addresses();
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), "https://" + address + "/device");

    const Url page = split_url(opened.back());
    httplib::SSLClient browser(page.host, page.port);
    browser.set_ca_cert_path(addresses().ca_file.c_str());
    browser.enable_server_certificate_verification(true);
    auto form = browser.Get(page.path);
    ASSERT_TRUE(form) << httplib::to_string(form.error());
    ASSERT_EQ(form->status, 200);
    EXPECT_THAT(form->body, HasSubstr("action=\"/device\""));
    auto decided =
        browser.Post("/device", httplib::Params{{"user_code", user_code}, {"action", action}});
    ASSERT_TRUE(decided) << httplib::to_string(decided.error());
    EXPECT_EQ(decided->status, 200) << decided->body;
  }

  void authorize(const std::string& address) {
    const std::string code = start_authorization(address);
    decide_in_browser(address, code, "approve");
    ASSERT_TRUE(process_until([&] { return site_button(window(), address, "Revoke"); })) << address;
    user_codes_.push_back(code);
  }

  nlohmann::json registrations() {
    const Url portal = split_url(addresses().portal_url);
    httplib::SSLClient client(portal.host, portal.port);
    client.set_ca_cert_path(addresses().ca_file.c_str());
    client.enable_server_certificate_verification(true);
    auto answer = client.Get("/sim/registrations");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? nlohmann::json::parse(answer->body) : nlohmann::json::array();
  }

  // The service screen's action buttons, without the navigation row's Back.
  std::vector<std::string> service_actions() {
    std::vector<std::string> texts = visible_button_texts(window());
    std::erase(texts, "Back");
    return texts;
  }

  // New widgets show once the event loop has run, so the row is awaited.
  void expect_service_actions(const std::vector<std::string>& expected) {
    EXPECT_TRUE(process_until([&] { return service_actions() == expected; }))
        << ::testing::PrintToString(service_actions());
  }

  // The installation's progress line, then its end.
  void expect_installation_to_run() {
    EXPECT_TRUE(process_until([&] { return shows(window(), "Installing service..."); }));
    EXPECT_EQ(service_actions(), std::vector<std::string>{}) << "no service button meanwhile";
  }

  std::filesystem::path data_dir() const { return common::get_data_dir(product_.path()); }

  test::TempDir sim_state_;
  test::TempDir product_;
  std::shared_ptr<GrantClock> grant_clock_ = std::make_shared<GrantClock>();
  std::shared_ptr<BrowserRequests> browser_ = std::make_shared<BrowserRequests>();
  std::unique_ptr<cloud_sim::Simulator> simulator_;
  std::string ca_pem_;
  std::uint16_t listen_port_ = 0;
  std::shared_ptr<common::NimbrelInstallerBase> backend_;
  std::optional<ui::Installer> state_;
  std::unique_ptr<runtime::QtWindow> window_;
  std::vector<std::string> user_codes_;
  // Changes the back-end's settings before the window opens.
  std::function<void(BackendSettings&)> adjust_backend_;
};

// A release store that hands out the simulator's service archive piece by
// piece: the head with the archive's length first, then each piece once the
// test lets it go. Stopping early cuts the archive there.
class PieceByPieceStore {
 public:
  static constexpr int kPieces = 4;

  // The simulator's signed service archive, as its store holds it.
  PieceByPieceStore(const std::filesystem::path& store_dir, const std::string& key)
      : archive_(read_bytes(store_dir / key)),
        store_({key},
               [this](test::RawExchange& exchange, const std::string&) { serve(exchange); }) {}
  ~PieceByPieceStore() { let_go(kPieces, true); }

  std::string base_url() const { return store_.base_url(); }
  std::size_t size() const { return archive_.size(); }
  // Bytes sent once `pieces` pieces are out.
  std::size_t sent_after(int pieces) const {
    return pieces >= kPieces ? archive_.size() : archive_.size() * pieces / kPieces;
  }
  // Lets the pieces up to `pieces` go; `cut` ends the answer there.
  void let_go(int pieces, bool cut = false) {
    std::lock_guard lock(mutex_);
    allowed_ = std::max(allowed_, pieces);
    cut_ = cut_ || cut;
    changed_.notify_all();
  }

 private:
  void serve(test::RawExchange& exchange) {
    exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive_.size()) +
                  "\r\nConnection: close\r\n\r\n");
    for (int piece = 0; piece < kPieces; ++piece) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::minutes(4), [&] { return allowed_ > piece || cut_; });
      if (allowed_ <= piece) return;
      lock.unlock();
      const std::size_t from = sent_after(piece);
      exchange.send(std::string_view(archive_).substr(from, sent_after(piece + 1) - from));
    }
  }

  std::string archive_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int allowed_ = 0;
  bool cut_ = false;
  test::RawReleaseStore store_;  // last: stops before the state above goes
};

// The certificate and key files parse, and the key is the certificate's.
void expect_certificate_pair(const std::filesystem::path& folder) {
  const std::string cert_pem = read_bytes(folder / "cert.pem");
  const std::string key_pem = read_bytes(folder / "key.pem");
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* certificate = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  EXPECT_NE(certificate, nullptr) << "cert.pem is no PEM certificate";
  EXPECT_NE(key, nullptr) << "key.pem is no PEM private key";
  if (certificate != nullptr && key != nullptr) {
    EXPECT_EQ(X509_check_private_key(certificate, key), 1) << "key.pem does not match cert.pem";
  }
  EVP_PKEY_free(key);
  X509_free(certificate);
  BIO_free(key_bio);
  BIO_free(cert_bio);
}

TEST_F(WizardEndToEnd, SetupSitesAndServiceFromFirstStartToReinstall) {
  open_wizard();

  // Setup information, typed from the keyboard; Enter moves on.
  EXPECT_EQ(title(), kSetupTitle);
  EXPECT_TRUE(shows(window(), "0/36"));
  EXPECT_EQ(visible_button(window(), "Next"), nullptr);
  save_screenshot(window(), "01-setup-empty");
  // The platform activates a shown window in its own time; the typing
  // below goes into the active window, as a user's would.
  ASSERT_TRUE(process_until([&] { return window().isActiveWindow(); }));
  fill_setup();
  save_screenshot(window(), "02-setup-filled");
  press_enter();
  ASSERT_TRUE(process_until([&] { return title() == kSitesTitle && shows_all_sites(); }));
  EXPECT_TRUE(shows(window(), "Setup each site that needs internal access"));
  EXPECT_EQ(visible_button(window(), "Next"), nullptr) << "no site is authorized yet";
  EXPECT_EQ(read_bytes(product_ / "config" / "setup.json"),
            fill(R"({
  "client_id": "{client_id}",
  "display_name": "Branch office",
  "port": {port},
  "ip": "127.0.0.1",
  "allowed_sites": []
})",
                 {{"client_id", client_id()}, {"port", std::to_string(listen_port_)}}))
      << "the setup screen's Next saved the setup";
  save_screenshot(window(), "03-site-list");

  // Site 1: the code, the address and its QR code, then approval in the browser.
  const std::string first_code = start_authorization(site(0));
  EXPECT_TRUE(shows(window(), "Using a browser on this device or another visit"));
  EXPECT_TRUE(shows(window(), "and enter the code"));
  EXPECT_EQ(site_button(window(), site(0), "Authorize"), nullptr) << "pending: no action button";
  EXPECT_EQ(state_->site.qr_codes.count(site(0)), 1u);
  save_screenshot(window(), "04-site-waiting-for-approval");
  decide_in_browser(site(0), first_code, "approve");
  ASSERT_TRUE(process_until([&] { return site_button(window(), site(0), "Revoke"); }));
  EXPECT_EQ(shown_user_code(window(), site(0)), std::nullopt)
      << "instructions gone once authorized";
  EXPECT_NE(visible_button(window(), "Next"), nullptr);
  user_codes_.push_back(first_code);

  // Site 2 approved, site 3 denied.
  authorize(site(1));
  const std::string denied_code = start_authorization(site(2));
  decide_in_browser(site(2), denied_code, "deny");
  user_codes_.push_back(denied_code);
  ASSERT_TRUE(process_until([&] {
    return shows(window(),
                 "Failed with authorization flow\n"
                 "Bad response from server: error: access_denied The request was denied");
  }));
  EXPECT_NE(site_button(window(), site(2), "Authorize"), nullptr) << "a denied site can try again";
  save_screenshot(window(), "05-sites-authorized-and-denied");

  // Both approvals registered the connector under the listen address.
  const nlohmann::json registered = registrations();
  ASSERT_EQ(registered.size(), 2u) << registered.dump();
  std::string first_site_key;
  for (const auto& registration : registered) {
    EXPECT_EQ(registration.at("client_id"), client_id());
    EXPECT_EQ(registration.at("displayName"), kDisplayName);
    EXPECT_EQ(registration.at("hostAddress"), "127.0.0.1");
    EXPECT_EQ(registration.at("hostPort"), listen_port_);
    if (registration.at("site") == site(0)) first_site_key = registration.at("publicKey");
  }
  ASSERT_FALSE(first_site_key.empty());

  // Revoking site 2 leaves site 1 as the only allowed site.
  click(site_button(window(), site(1), "Revoke"));
  ASSERT_TRUE(process_until([&] { return site_button(window(), site(1), "Authorize"); }));
  EXPECT_NE(site_button(window(), site(0), "Revoke"), nullptr);
  save_screenshot(window(), "06-site-revoked");

  // Next saves the allowed sites and installs the service.
  click(visible_button(window(), "Next"));
  EXPECT_EQ(title(), kServiceTitle);
  expect_installation_to_run();
  save_screenshot(window(), "07-service-installing");
  ASSERT_TRUE(process_until([&] { return shows(window(), "status: Running"); }))
      << label_starting_with(window(), "Installer failed").value_or("");
  expect_service_actions(
      (std::vector<std::string>{"Check Service Status", "Stop Service", "Uninstall Service"}));
  save_screenshot(window(), "08-service-running");

  const std::string expected_config = fill(R"({
  "client_id": "{client_id}",
  "display_name": "Branch office",
  "port": {port},
  "ip": "127.0.0.1",
  "allowed_sites": [
    {
      "fqdn": "{site}",
      "public_key": "{key}"
    }
  ]
})",
                                           {{"client_id", client_id()},
                                            {"port", std::to_string(listen_port_)},
                                            {"site", site(0)},
                                            {"key", first_site_key}});
  EXPECT_EQ(read_bytes(product_ / "config" / "setup.json"), expected_config);
  expect_certificate_pair(common::get_certificate_directory(product_.path()));
  const std::filesystem::path executable = data_dir() / "nimbrel.exe";
  EXPECT_EQ(read_bytes(executable), read_bytes(cloud_sim::default_demo_service_path()))
      << "the installed executable is the demo service from the store";
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "service.exe"));
  EXPECT_EQ(backend_->status(), ConnectorServiceState::Running);

  const std::string log = InstallerLog::get().text();
  EXPECT_THAT(log, HasSubstr(" INFO nimbrel_installer::api_request: Starting device code "
                             "authorization for " +
                             site(0) + " and client_id " + client_id()));
  EXPECT_THAT(log,
              HasSubstr(" INFO nimbrel_common: Downloading binary from " + addresses().store_url +
                        "/quorvane-nimbrel-service-1.0.0-windows.zip"));
  EXPECT_THAT(log, HasSubstr(" INFO nimbrel_common: Binary zip successful downloaded to \"" +
                             executable.string() + "\""));
  for (const std::string& code : user_codes_) {
    EXPECT_THAT(log, Not(HasSubstr(code))) << "user codes are secrets";
  }

  // Stop, start, uninstall, install again.
  click(visible_button(window(), "Stop Service"));
  ASSERT_TRUE(process_until([&] { return shows(window(), "status: Stopped"); }))
      << label_starting_with(window(), "Installer failed").value_or("");
  expect_service_actions(
      (std::vector<std::string>{"Check Service Status", "Start Service", "Uninstall Service"}));
  EXPECT_EQ(backend_->status(), ConnectorServiceState::Stopped);
  save_screenshot(window(), "09-service-stopped");

  click(visible_button(window(), "Start Service"));
  ASSERT_TRUE(process_until([&] { return shows(window(), "status: Running"); }))
      << label_starting_with(window(), "Installer failed").value_or("");
  EXPECT_EQ(backend_->status(), ConnectorServiceState::Running);

  click(visible_button(window(), "Uninstall Service"));
  ASSERT_TRUE(process_until([&] { return shows(window(), "status: Not Installed"); }))
      << label_starting_with(window(), "Installer failed").value_or("");
  expect_service_actions(std::vector<std::string>{"Install Service"});
  EXPECT_TRUE(
      process_until([&] { return backend_->status() == ConnectorServiceState::NotInstalled; }));
  EXPECT_TRUE(std::filesystem::exists(executable)) << "removing the service keeps its files";
  EXPECT_EQ(read_bytes(product_ / "config" / "setup.json"), expected_config);
  save_screenshot(window(), "10-service-uninstalled");

  click(visible_button(window(), "Install Service"));
  expect_installation_to_run();
  ASSERT_TRUE(process_until([&] { return shows(window(), "status: Running"); }))
      << label_starting_with(window(), "Installer failed").value_or("");
  EXPECT_EQ(label_starting_with(window(), "Installer failed"), std::nullopt);
  EXPECT_EQ(backend_->status(), ConnectorServiceState::Running);
}

TEST_F(WizardEndToEnd, PortalErrorShowsOnTheSetupScreenAndNextTriesAgain) {
  cloud_sim::Faults faults;
  faults.portal_error = true;
  open_wizard(faults);
  fill_setup();
  press_enter();
  ASSERT_TRUE(process_until([&] {
    return shows(window(),
                 "Unable to fetch sites\nBad response from server: code 500 Internal Server Error");
  }));
  EXPECT_EQ(title(), kSetupTitle);
  EXPECT_FALSE(shows(window(), "Fetching sites..."));
  save_screenshot(window(), "fault-portal-error");

  // The configuration was saved before the request; the portal recovers and
  // Next goes on.
  EXPECT_TRUE(common::get_config(product_.path()).has_value());
  simulator_->set_faults({});
  click(visible_button(window(), "Next"));
  ASSERT_TRUE(process_until([&] { return title() == kSitesTitle && shows_all_sites(); }));
  authorize(site(0));
  EXPECT_NE(visible_button(window(), "Next"), nullptr);
}

TEST_F(WizardEndToEnd, RegistrationWithMessagesAndNoDataFailsTheSiteAndAllowsAnotherTry) {
  cloud_sim::Faults faults;
  faults.registration_no_data = {1};
  open_wizard(faults);
  reach_site_list();

  const std::string code = start_authorization(site(0));
  decide_in_browser(site(0), code, "approve");
  std::optional<std::string> error_line;
  ASSERT_TRUE(process_until([&] {
    error_line = label_starting_with(window(), "Failed with authorization flow\n");
    return error_line.has_value();
  }));
  // Each of the site's messages on lines of its own, in the order sent.
  const std::string date = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)";
  const std::regex expected(
      "Failed with authorization flow\n"
      "Bad response from server: "
      "\n type: warning\n content: The site is in maintenance mode\n data: " +
      date +
      "\n type: error\n content: Connector registration is refused"
      "\n data: " +
      date);
  EXPECT_TRUE(std::regex_match(*error_line, expected)) << *error_line;
  EXPECT_NE(site_button(window(), site(0), "Authorize"), nullptr);
  EXPECT_EQ(visible_button(window(), "Next"), nullptr) << "the site was not added";
  save_screenshot(window(), "fault-registration-without-data");

  // Once the site registers again, a new authorization succeeds.
  simulator_->set_faults({});
  authorize(site(0));
  EXPECT_EQ(label_starting_with(window(), "Failed with authorization flow"), std::nullopt);
  EXPECT_NE(visible_button(window(), "Next"), nullptr);
}

// The installation over a store that sends the archive piece by piece: the
// window shows the step and the bytes received of the archive's size, ever
// more, then the service running and no progress left.
class SlowStoreEndToEnd : public WizardEndToEnd {
 protected:
  void open_wizard_over_slow_store() {
    adjust_backend_ = [this](BackendSettings& settings) {
      const auto& keys = addresses().store_keys;
      const auto service = std::ranges::find_if(
          keys, [](const std::string& key) { return key.find("-service-") != std::string::npos; });
      ASSERT_NE(service, keys.end());
      store_ = std::make_unique<PieceByPieceStore>(sim_state_.path() / "sim" / "store", *service);
      settings.store.base_url = store_->base_url();
      settings.store.http.extra_root_pem = test::TestPki::shared().ca_pem();
    };
    open_wizard();
    ASSERT_NE(store_, nullptr);
    reach_site_list();
    authorize(site(0));
    click(visible_button(window(), "Next"));
    expect_installation_to_run();
  }

  // The bytes line for `pieces` pieces of the archive received.
  std::string bytes_line(int pieces) const {
    return ui::byte_size_text(store_->sent_after(pieces)) + " of " +
           ui::byte_size_text(store_->size());
  }

  QProgressBar* visible_bar() {
    for (QProgressBar* bar : window().findChildren<QProgressBar*>()) {
      if (bar->isVisible()) return bar;
    }
    return nullptr;
  }

  // Nothing of the download shows any more.
  void expect_no_progress() {
    EXPECT_EQ(visible_bar(), nullptr);
    EXPECT_EQ(label_starting_with(window(), "Downloading the service"), std::nullopt);
    EXPECT_EQ(label_starting_with(window(), ui::byte_size_text(store_->sent_after(1))),
              std::nullopt);
  }

  std::unique_ptr<PieceByPieceStore> store_;
};

TEST_F(SlowStoreEndToEnd, TheDownloadShowsItsBytesAsTheyArrive) {
  open_wizard_over_slow_store();
  ASSERT_TRUE(process_until([&] { return shows(window(), "Downloading the service"); }));

  int last_value = -1;
  for (int pieces = 1; pieces < PieceByPieceStore::kPieces; ++pieces) {
    store_->let_go(pieces);
    ASSERT_TRUE(process_until([&] { return shows(window(), bytes_line(pieces)); }))
        << bytes_line(pieces);
    EXPECT_TRUE(shows(window(), "Installing service..."));
    QProgressBar* bar = visible_bar();
    ASSERT_NE(bar, nullptr);
    EXPECT_GT(bar->value(), last_value) << "the bar grows with the bytes";
    last_value = bar->value();
    if (pieces == 2) save_screenshot(window(), "07b-service-downloading");
  }

  store_->let_go(PieceByPieceStore::kPieces);
  ASSERT_TRUE(process_until([&] { return shows(window(), "status: Running"); }))
      << label_starting_with(window(), "Installer failed").value_or("");
  expect_no_progress();
  EXPECT_FALSE(shows(window(), "Installing service..."));
  EXPECT_EQ(label_starting_with(window(), "Installer failed"), std::nullopt);
}

TEST_F(SlowStoreEndToEnd, ADownloadCutHalfWayShowsTheFailureAndNoProgress) {
  open_wizard_over_slow_store();
  store_->let_go(2);
  ASSERT_TRUE(process_until([&] { return shows(window(), bytes_line(2)); }));

  store_->let_go(2, true);
  ASSERT_TRUE(process_until([&] {
    return label_starting_with(window(), "Installer failed Failed to download binary: ")
        .has_value();
  }));
  expect_no_progress();
  EXPECT_FALSE(shows(window(), "Installing service..."));
  expect_service_actions(
      (std::vector<std::string>{"Check Service Status", "Start Service", "Uninstall Service"}));
  save_screenshot(window(), "fault-download-cut");
  // Nothing of the half archive stays on disk: only the certificate's
  // folder, written before the download.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "nimbrel.exe"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"certs"});
}

TEST_F(WizardEndToEnd, EmptyStoreFailsTheInstallationAndInstallTriesAgain) {
  cloud_sim::Faults faults;
  faults.store_empty = true;
  open_wizard(faults);
  reach_site_list();
  authorize(site(0));
  click(visible_button(window(), "Next"));

  ASSERT_TRUE(process_until([&] {
    return shows(window(), "Installer failed Failed to download binary: No release assets found");
  }));
  expect_service_actions(
      (std::vector<std::string>{"Check Service Status", "Start Service", "Uninstall Service"}));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "nimbrel.exe"));
  save_screenshot(window(), "fault-store-empty");

  // The store is filled again: the state check offers the installation.
  simulator_->set_faults({});
  click(visible_button(window(), "Check Service Status"));
  ASSERT_TRUE(process_until([&] { return shows(window(), "status: Not Installed"); }));
  expect_service_actions(std::vector<std::string>{"Install Service"});
  click(visible_button(window(), "Install Service"));
  ASSERT_TRUE(process_until([&] { return shows(window(), "status: Running"); }))
      << label_starting_with(window(), "Installer failed").value_or("");
  EXPECT_EQ(label_starting_with(window(), "Installer failed"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::installer::e2e
