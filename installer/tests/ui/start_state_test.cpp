// The start state: read from the configuration and, when there is one, from
// the service's status; the focus goes to the first input.
#include <gtest/gtest.h>

#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/testing/runner.hpp"

namespace nimbrel::installer::ui {
namespace {

// A back-end whose status is set by the test; counts the status queries.
class StatusBackend final : public common::NimbrelInstallerBase {
 public:
  // Holds one fixed answer: every status() call returns the same value and bumps status_calls,
  // which the tests read to tell whether the start queried the service at all.
  explicit StatusBackend(std::expected<common::ConnectorServiceState, std::string> status)
      : status_(std::move(status)) {}
  int status_calls = 0;

  using NimbrelInstallerBase::install;
  // The other operations succeed with nothing done, and download_binary fails; these tests check
  // only the start's configuration read and status query.
  common::OperationResult install(const common::InstallProgressSink&) override { return {}; }
  common::OperationResult uninstall() override { return {}; }
  common::OperationResult start() override { return {}; }
  common::OperationResult stop() override { return {}; }
  // Counted before returning, so a query that comes back as an error still counts, as the
  // failed-query test expects.
  std::expected<common::ConnectorServiceState, std::string> status() override {
    ++status_calls;
    return status_;
  }
  std::expected<std::filesystem::path, std::string> download_binary(std::string_view,
                                                                    std::string_view) override {
    return std::unexpected(std::string("unused"));
  }
  common::OperationResult create_self_signed_certificate() override { return {}; }

 private:
  std::expected<common::ConnectorServiceState, std::string> status_;
};

// get_config captures the configuration by value, so every read returns the same optional; nullopt
// stands for no saved configuration. All other Services members keep their defaults, which the
// last test shows report "not available".
std::shared_ptr<Services> services_with(std::optional<common::NimbrelConfig> config,
                                        std::shared_ptr<StatusBackend> backend) {
  auto services = std::make_shared<Services>();
  services->get_config = [config] { return config; };
  services->backend = std::move(backend);
  return services;
}

// The ip must be one IpAddr::parse accepts, since its result is dereferenced without a check. No
// public address or port is set, so the start must leave those inputs empty.
common::NimbrelConfig saved_config(std::string_view ip) {
  common::NimbrelConfig config;
  config.client_id = "6f1c2b1e-3a4d-4c5e-9f60-718293a4b5c6";
  config.display_name = "Head office";
  config.ip = *common::IpAddr::parse(ip);
  config.port = 8443;
  config.allowed_sites = {{"a.example.com", "key-a"}, {"b.example.com", "key-b"}};
  return config;
}

// The start's reads are effects: creating the state reads nothing.
TEST(StartState, CreatingReadsNothingAndTheStartReadsTheConfigurationThenFocuses) {
  // create only builds: the returned state equals a default Installer, and every read lies in the
  // start effect, which nothing has performed yet.
  auto [state, start] = Installer::create();
  EXPECT_TRUE(state == Installer{});
  // The start must be a batch of exactly two effects, in this order: a Call, which reads the
  // configuration, then FocusNext, so the focus moves only after that read is queued.
  const auto* batch = std::get_if<Effect::Batch>(&start.kind());
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->effects.size(), 2u);
  EXPECT_TRUE(batch->effects[0].is<Effect::Call>());
  EXPECT_TRUE(batch->effects[1].is<Effect::FocusNext>());
}

TEST(StartState, WithoutConfigurationIsTheDefaultStateAndQueriesNoService) {
  auto backend = std::make_shared<StatusBackend>(common::ConnectorServiceState::Running);
  auto [state, start] = Installer::create();
  // The runner performs effects against `state`, which it changes in place, as the checks after
  // perform show.
  testing::Runner runner(state, services_with(std::nullopt, backend));
  const testing::Started started = runner.perform(std::move(start));

  // With no configuration the state stays default and the status is never asked, even though the
  // back-end would answer Running.
  EXPECT_TRUE(state == Installer{});
  EXPECT_EQ(state.screen, Screen::SetupInformation);
  EXPECT_FALSE(state.service.service_status.has_value());
  EXPECT_EQ(backend->status_calls, 0);
  EXPECT_FALSE(state.can_move_on());
  // One call, one focus move and no background tasks.
  EXPECT_EQ(started.calls, 1);
  EXPECT_EQ(started.focus_next, 1);
  EXPECT_TRUE(started.tasks.empty());
}

TEST(StartState, WithConfigurationFillsTheInputsAndAllowsNextAtOnce) {
  struct Case {
    std::string ip;
    std::string ip_input;
  };
  // The IPv4 address comes back unchanged in the input; the fully written IPv6 address comes back
  // in its shortened form, "2001:db8::1".
  for (const Case& c :
       {Case{"10.0.0.5", "10.0.0.5"}, Case{"2001:db8:0:0:0:0:0:1", "2001:db8::1"}}) {
    SCOPED_TRACE(c.ip);
    auto backend = std::make_shared<StatusBackend>(common::ConnectorServiceState::Stopped);
    const common::NimbrelConfig config = saved_config(c.ip);
    auto [state, start] = Installer::create();
    testing::Runner runner(state, services_with(config, backend));
    const testing::Started started = runner.perform(std::move(start));

    EXPECT_EQ(state.setup.client_id, config.client_id);
    EXPECT_TRUE(state.setup.client_id_valid);
    EXPECT_EQ(state.setup.display_name, "Head office");
    EXPECT_EQ(state.setup.ip, config.ip);
    EXPECT_EQ(state.setup.ip_input, c.ip_input);
    EXPECT_EQ(state.setup.port, 8443);
    EXPECT_EQ(state.setup.port_input, "8443");
    EXPECT_EQ(state.site.allowed_sites, config.allowed_sites);
    EXPECT_EQ(state.setup.public_ip_input, "");
    EXPECT_FALSE(state.setup.public_ip.has_value());
    EXPECT_EQ(state.setup.public_port_input, "");
    EXPECT_FALSE(state.setup.public_port.has_value());
    EXPECT_EQ(state.screen, Screen::SetupInformation);
    // A saved configuration leads to exactly one status query, and its answer is stored.
    EXPECT_EQ(state.service.service_status, common::ConnectorServiceState::Stopped);
    EXPECT_EQ(backend->status_calls, 1);
    // Loaded inputs are enough to go on without any edit.
    EXPECT_TRUE(state.can_move_on());
    EXPECT_EQ(started.focus_next, 1);
  }
}

// A status error is swallowed: no status and no error are shown, but the configuration read before
// it is still applied.
TEST(StartState, FailedStatusQueryLeavesTheStateUnknownAndShowsNoError) {
  auto backend = std::make_shared<StatusBackend>(std::unexpected(std::string("Access denied")));
  auto [state, start] = Installer::create();
  testing::Runner runner(state, services_with(saved_config("10.0.0.5"), backend));
  runner.perform(std::move(start));
  EXPECT_EQ(backend->status_calls, 1);
  EXPECT_FALSE(state.service.service_status.has_value());
  EXPECT_FALSE(state.service.service_error.has_value());
  EXPECT_EQ(state.setup.client_id, "6f1c2b1e-3a4d-4c5e-9f60-718293a4b5c6");
}

// Nothing wired must read as unavailable, never as a success.
TEST(DefaultServices, EveryOperationFailsWithNotAvailable) {
  // A default-built Services has a back-end to call, since it is dereferenced here, and each
  // operation, including those of the back-end, fails with "not available".
  const Services services;
  EXPECT_FALSE(services.get_config().has_value());
  EXPECT_EQ(services.write_to_config_file(common::NimbrelConfig{}).error().cause, "not available");
  EXPECT_EQ(services.bind_test(*common::IpAddr::parse("127.0.0.1"), 8443).error(), "not available");
  EXPECT_EQ(services.fetch_sites("id").error(), "not available");
  EXPECT_EQ(services.start_device_code_authorization("a", "id").error(), "not available");
  EXPECT_EQ(services.poll_device_code_token("a", "id", "code", 5).error(), "not available");
  EXPECT_EQ(services.post_cloud_connect("a", "token", {}).error(), "not available");
  EXPECT_EQ(services.open_browser("https://a").error(), "not available");
  EXPECT_EQ(services.backend->status().error(), "not available");
  EXPECT_EQ(services.backend->install().error(), "not available");
  EXPECT_EQ(services.backend->start().error(), "not available");
  EXPECT_EQ(services.backend->stop().error(), "not available");
  EXPECT_EQ(services.backend->uninstall().error(), "not available");
}

}  // namespace
}  // namespace nimbrel::installer::ui
