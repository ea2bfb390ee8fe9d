// The service management screen: what it shows for each state, its entry
// step, its buttons and the installation's result, against a fake back-end.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_backend.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/testing/element_query.hpp"
#include "nimbrel/installer/ui/testing/runner.hpp"

namespace nimbrel::installer::ui {
namespace {

using common::ConnectorServiceState;
using State = ConnectorServiceState;
using testing::FakeBackend;

// The back-end's failure text for a status query in the entry, check and result tests. Each
// expects it to come back unchanged as service_error.
constexpr std::string_view kConnectError =
    "Failed to connect to service manager: IO error in winapi call";

// Wraps the test's shared back-end in a Services object. The config writer returns success and
// touches no file, so any configuration write made while handling a message goes on as if it had
// worked.
std::shared_ptr<Services> services_over(std::shared_ptr<FakeBackend> backend) {
  auto services = std::make_shared<Services>();
  services->backend = std::move(backend);
  services->write_to_config_file = [](const common::NimbrelConfig&) {
    return std::expected<void, common::ConfigFileWriteError>{};
  };
  return services;
}

// Members are built in declaration order. So backend exists before services_over(backend) runs for
// runner, and state exists before runner is built from it; reordering the fields would hand runner
// an empty pointer or an unbuilt Installer.
struct ServiceScreen {
  // The test keeps this pointer to set the back-end's results before a message and to read its
  // recorded calls afterwards.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  Installer state;
  testing::Runner runner{state, services_over(backend)};

  // Starts on the service screen, so view() draws it and update() acts on its buttons without
  // passing through the site screen.
  ServiceScreen() { state.screen = Screen::ServiceManagement; }

  // Returns the runner's Started record, whose tasks list tells whether handling the message
  // started an installation.
  testing::Started send(Message message) { return runner.send(std::move(message)); }

  // Runs the installation task the way the runtime does and hands its
  // message back.
  void finish(const testing::Started& started) {
    // These ASSERTs return only from finish, not from the calling test. A missing task or a wrong
    // message type fails the test but skips sending anything.
    ASSERT_EQ(started.tasks.size(), 1u);
    // Runs the task synchronously with the runner's services, so the fake back-end records its
    // install call here rather than when the message was sent.
    const Message result = started.tasks.front()(runner.services());
    ASSERT_TRUE(message::holds<message::ServiceInstalled>(result));
    // Feeds the result back through update, as the runtime would once the task ends. Installing is
    // cleared and, on success, status is queried here.
    runner.send(result);
  }
};

// The screen's own column: the page holds it just before the navigation row.
const Column* service_content(const Element& view) {
  // Walks Scrollable, then Container, then the page Column, and returns nullptr at the first
  // mismatch so callers can ASSERT_NE instead of dereferencing a wrong shape.
  const auto* scrollable = view.as<Scrollable>();
  if (scrollable == nullptr) return nullptr;
  const auto* container = scrollable->content->as<Container>();
  if (container == nullptr) return nullptr;
  const auto* page = container->content->as<Column>();
  // Needs at least two children because the screen's column sits just before the last one. For a
  // page of three children it returns index 1.
  if (page == nullptr || page->children.size() < 2) return nullptr;
  return page->children[page->children.size() - 2].as<Column>();
}

const Row* action_row(const Column& content) {
  // The action row is the column's last child. An empty column or a last child that is not a Row
  // gives nullptr.
  return content.children.empty() ? nullptr : content.children.back().as<Row>();
}

// Pairs a button's label with the message it sends, so tests can compare both with one expected
// list.
struct Pressable {
  std::string label;
  Message message;
};

std::vector<Pressable> buttons_of(const Element& root) {
  std::vector<Pressable> out;
  for (const Button* button : testing::all<Button>(root)) {
    // A button with no on_press is recorded as sending Back, so it can only match an expected
    // entry whose message is Back.
    out.push_back({button->label, button->on_press.value_or(Message{message::Back{}})});
  }
  return out;
}

// Comparing labels first gives a readable failure listing the texts before the per-button message
// checks run.
std::vector<std::string> labels_of(const std::vector<Pressable>& buttons) {
  std::vector<std::string> labels;
  for (const auto& button : buttons) labels.push_back(button.label);
  return labels;
}

// The texts of the screen's column above the action row.
std::vector<std::string> lines_of(const Column& content) {
  std::vector<std::string> lines;
  // Writing the bound as i + 1 < size leaves out the last child, the action row, and cannot wrap
  // when the column is empty. For three children it visits i = 0 and 1.
  for (std::size_t i = 0; i + 1 < content.children.size(); ++i) {
    // Children that are not Text, such as nested layouts, are skipped, so only visible lines are
    // compared.
    if (const auto* text = content.children[i].as<Text>()) lines.push_back(text->content);
  }
  return lines;
}

// While installing, the row holds only the installing text whatever the status. When idle,
// NotInstalled offers Install alone, Running offers Stop, and unknown and every other listed state
// offer Start, each beside Check and Uninstall.
TEST(ServiceScreenView, ActionRowFollowsInstallingAndTheState) {
  const std::vector<Pressable> check_start_uninstall = {
      {"Check Service Status", message::CheckServiceStatus{}},
      {"Start Service", message::StartService{}},
      {"Uninstall Service", message::UninstallService{}}};
  const std::vector<Pressable> check_stop_uninstall = {
      {"Check Service Status", message::CheckServiceStatus{}},
      {"Stop Service", message::StopService{}},
      {"Uninstall Service", message::UninstallService{}}};
  const std::vector<Pressable> install = {{"Install Service", message::InstallService{}}};

  struct Case {
    bool installing;
    std::optional<State> status;
    std::vector<Pressable> buttons;  // none: the "Installing service..." text
  };
  // Unknown status (nullopt) is treated like a stopped service when idle. It gets Start rather
  // than Install.
  const std::vector<Case> cases = {
      {true, std::nullopt, {}},
      {true, State::NotInstalled, {}},
      {true, State::Running, {}},
      {true, State::Stopped, {}},
      {false, State::NotInstalled, install},
      {false, std::nullopt, check_start_uninstall},
      {false, State::Running, check_stop_uninstall},
      {false, State::Stopped, check_start_uninstall},
      {false, State::StartPending, check_start_uninstall},
      {false, State::StopPending, check_start_uninstall},
      {false, State::ContinuePending, check_start_uninstall},
      {false, State::PausePending, check_start_uninstall},
      {false, State::Paused, check_start_uninstall},
  };
  for (const Case& c : cases) {
    // Labels each failing case, for example "idle, Running" or "installing, unknown", using the
    // state's display text.
    SCOPED_TRACE(std::string(c.installing ? "installing, " : "idle, ") +
                 (c.status ? std::string(common::display_text(*c.status)) : "unknown"));
    // A fresh fixture per case keeps the back-end's calls and the screen's state from leaking
    // between cases.
    ServiceScreen screen;
    screen.state.service.installing = c.installing;
    screen.state.service.service_status = c.status;
    const Element view = screen.state.view();
    const Column* content = service_content(view);
    ASSERT_NE(content, nullptr);
    const Row* row = action_row(*content);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->padding, (Padding{12, 0, 12, 0}));
    // The row has one child in every case: the inner button row, or the installing text.
    ASSERT_EQ(row->children.size(), 1u);

    const std::vector<Pressable> buttons = buttons_of(*row);
    EXPECT_EQ(labels_of(buttons), labels_of(c.buttons));
    // Compares messages only up to the shorter list. A length mismatch is already reported by the
    // label check, and indexing past either end would be undefined.
    for (std::size_t i = 0; i < std::min(buttons.size(), c.buttons.size()); ++i) {
      EXPECT_EQ(buttons[i].message, c.buttons[i].message) << buttons[i].label;
    }
    for (const Button* button : testing::all<Button>(*row)) {
      EXPECT_EQ(button->text_size, kDefaultTextSize);
      EXPECT_EQ(button->padding, kDefaultButtonPadding);
    }

    // The installing text must be present exactly when installing is set, and absent in every idle
    // case.
    const Text* installing_text = testing::find_text(*row, "Installing service...");
    EXPECT_EQ(installing_text != nullptr, c.installing);
    if (installing_text != nullptr) {
      EXPECT_EQ(installing_text->size, kDefaultTextSize);
    }
    // Only the three-button layouts are checked for an inner Row with 20 spacing. The lone Install
    // button's layout is not inspected here.
    if (c.buttons.size() == 3) {
      const auto* inner = row->children.front().as<Row>();
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->spacing, 20);
    }
    // Back stays; the last screen never offers Next.
    EXPECT_NE(testing::find_button(view, "Back"), nullptr);
    EXPECT_EQ(testing::find_button(view, "Next"), nullptr);
  }
}

// The title line is present in every case. An error adds "Installer failed " plus the text before
// the status line, and an unknown status adds no status line at all.
TEST(ServiceScreenView, TitleErrorAndStatusLines) {
  struct Case {
    std::optional<State> status;
    std::optional<std::string> error;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"Service Management"}},
      {State::NotInstalled, std::nullopt, {"Service Management", "status: Not Installed"}},
      {State::Stopped, std::nullopt, {"Service Management", "status: Stopped"}},
      {State::StartPending, std::nullopt, {"Service Management", "status: Start Pending"}},
      {State::StopPending, std::nullopt, {"Service Management", "status: Stop Pending"}},
      {State::Running, std::nullopt, {"Service Management", "status: Running"}},
      {State::ContinuePending, std::nullopt, {"Service Management", "status: Continue Pending"}},
      {State::PausePending, std::nullopt, {"Service Management", "status: Pause Pending"}},
      {State::Paused, std::nullopt, {"Service Management", "status: Paused"}},
      {std::nullopt,
       "Failed to start service: Timed out",
       {"Service Management", "Installer failed Failed to start service: Timed out"}},
      {State::Stopped,
       "Failed to stop service: Timed out",
       {"Service Management", "Installer failed Failed to stop service: Timed out",
        "status: Stopped"}},
  };
  for (const Case& c : cases) {
    // The last expected line differs from case to case, so it identifies a failure.
    SCOPED_TRACE(c.lines.back());
    ServiceScreen screen;
    screen.state.service.service_status = c.status;
    screen.state.service.service_error = c.error;
    const Element view = screen.state.view();
    const Column* content = service_content(view);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(lines_of(*content), c.lines);

    // The title is the column's first child and is drawn at size 24, larger than the other lines.
    const Text* title = content->children.front().as<Text>();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->size, 24);
    if (c.error) {
      // The error line is the fixed prefix joined to the stored error with one space. It is drawn
      // small (12) in the danger colour.
      const Text* error = testing::find_text(*content, "Installer failed " + *c.error);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->size, 12);
      EXPECT_EQ(error->color, TextColor::Danger);
    }
    if (c.status) {
      // The status line is the last expected line whenever a status is set, in default size and
      // colour.
      const Text* status = testing::find_text(*content, c.lines.back());
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->size, kDefaultTextSize);
      EXPECT_EQ(status->color, TextColor::Default);
    }
  }
}

// The entry step, reached through the site screen's Next.
struct SiteScreenNext : ServiceScreen {
  // Fills the site screen with a client id marked valid, an address, a port and one allowed site.
  // With these, the entry tests expect Next to move to ServiceManagement.
  SiteScreenNext() {
    state.screen = Screen::SiteAuthorization;
    state.setup.client_id = "6f1c2b1e-3a4d-4c5e-9f60-718293a4b5c6";
    state.setup.client_id_valid = true;
    state.setup.ip = *common::IpAddr::parse("10.0.0.5");
    state.setup.port = 8443;
    state.site.allowed_sites = {{"a.example.com", "key-a"}};
  }
};

// Entering the screen queries the status exactly once. Only a NotInstalled answer starts the
// installation task. Any other answer is stored as the status, and a failed query keeps the
// earlier status and stores the failure text.
TEST(ServiceScreenEntry, QueriesTheStateAndInstallsOnlyWhenNotInstalled) {
  struct Case {
    std::string name;
    std::expected<State, std::string> status;
    std::optional<State> before;
    bool installs;
    std::optional<State> after;
    std::optional<std::string> error;
  };
  // In the NotInstalled cases the status is left as it was before Next. A stale Stopped survives
  // until the installation's result queries again.
  const std::vector<Case> cases = {
      {"not installed", State::NotInstalled, std::nullopt, true, std::nullopt, std::nullopt},
      // The state stays as it was until the installation's result reads it.
      {"not installed, stale state kept", State::NotInstalled, State::Stopped, true, State::Stopped,
       std::nullopt},
      {"running", State::Running, std::nullopt, false, State::Running, std::nullopt},
      {"stopped", State::Stopped, State::Running, false, State::Stopped, std::nullopt},
      {"paused", State::Paused, std::nullopt, false, State::Paused, std::nullopt},
      {"query fails", std::unexpected(std::string(kConnectError)), State::Running, false,
       State::Running, std::string(kConnectError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteScreenNext screen;
    // This result answers the single status query that Next makes on entry.
    screen.backend->status_result = c.status;
    screen.state.service.service_status = c.before;

    const testing::Started command = screen.send(message::Next{});

    EXPECT_EQ(screen.state.screen, Screen::ServiceManagement);
    EXPECT_EQ(screen.state.service.installing, c.installs);
    EXPECT_EQ(screen.state.service.service_status, c.after);
    EXPECT_EQ(screen.state.service.service_error, c.error);
    // Only "status" is recorded because the task is not run here. install is called only when a
    // test runs the task.
    EXPECT_EQ(screen.backend->calls, std::vector<std::string>{"status"});
    // One task exactly when the installation starts, none otherwise.
    EXPECT_EQ(command.tasks.size(), c.installs ? 1u : 0u);
    const Element view = screen.state.view();
    // The installing text follows the installing flag set on entry.
    EXPECT_EQ(testing::find_text(view, "Installing service...") != nullptr, c.installs);
  }
}

// Running the entry task calls install after the entry query. A failure comes back wrapped in
// ServiceInstalled unchanged; the result is not sent to update here.
TEST(ServiceScreenEntry, InstallationTaskCallsInstallAndDeliversItsResult) {
  SiteScreenNext screen;
  screen.backend->install_result = std::unexpected(std::string("Failed to create service: x"));
  const testing::Started command = screen.send(message::Next{});
  ASSERT_EQ(command.tasks.size(), 1u);

  const Message result = command.tasks.front()(screen.runner.services());
  EXPECT_EQ(result, Message{message::ServiceInstalled{
                        std::unexpected(std::string("Failed to create service: x"))}});
  EXPECT_EQ(screen.backend->calls, (std::vector<std::string>{"status", "install"}));
}

// A second entry while the first installation is still running starts nothing new. The first
// task's result alone ends the installing state.
TEST(ServiceScreenEntry, EnteringAgainWhileInstallingStartsNoSecondInstallation) {
  SiteScreenNext screen;
  const testing::Started first = screen.send(message::Next{});
  ASSERT_EQ(first.tasks.size(), 1u);
  // Back leaves the screen but does not cancel the running installation or clear installing.
  screen.send(message::Back{});
  ASSERT_EQ(screen.state.screen, Screen::SiteAuthorization);

  const testing::Started second = screen.send(message::Next{});
  EXPECT_TRUE(second.tasks.empty());
  EXPECT_TRUE(screen.state.service.installing);
  EXPECT_EQ(screen.state.screen, Screen::ServiceManagement);

  // The first installation's result still ends the installing state.
  screen.backend->status_result = State::Running;
  // finish runs the first task, which succeeds by default. Delivering its result then queries the
  // status, here Running.
  screen.finish(first);
  EXPECT_FALSE(screen.state.service.installing);
  EXPECT_EQ(screen.state.service.service_status, State::Running);
}

// Start, stop and uninstall set the status from their own outcome without querying. Start gives
// Running, stop gives Stopped and uninstall gives NotInstalled. A failure keeps the earlier status
// and replaces the error.
TEST(ServiceScreenButtons, EachOperationSetsTheStateFromItsOutcome) {
  // A default-constructed OperationResult counts as success throughout these cases.
  const common::OperationResult ok;
  const auto failed = [](std::string text) {
    return common::OperationResult(std::unexpected(text));
  };
  struct Case {
    std::string name;
    Message message;
    std::string operation;
    common::OperationResult outcome;
    std::optional<State> before;
    std::optional<State> after;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"start", message::StartService{}, "start", ok, State::Stopped, State::Running, std::nullopt},
      {"start from unknown", message::StartService{}, "start", ok, std::nullopt, State::Running,
       std::nullopt},
      {"start times out", message::StartService{}, "start",
       failed("Failed to start service: Timed out"), State::Stopped, State::Stopped,
       "Failed to start service: Timed out"},
      {"stop", message::StopService{}, "stop", ok, State::Running, State::Stopped, std::nullopt},
      {"stop refused", message::StopService{}, "stop",
       failed("Failed to stop service: IO error in winapi call"), State::Running, State::Running,
       "Failed to stop service: IO error in winapi call"},
      {"uninstall", message::UninstallService{}, "uninstall", ok, State::Running,
       State::NotInstalled, std::nullopt},
      {"uninstall refused", message::UninstallService{}, "uninstall",
       failed("Failed to delete service: IO error in winapi call"), State::Stopped, State::Stopped,
       "Failed to delete service: IO error in winapi call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceScreen screen;
    // Only the operation under test gets the case's outcome; the others succeed. The calls check
    // below confirms that no other operation runs.
    screen.backend->start_result = c.operation == "start" ? c.outcome : ok;
    screen.backend->stop_result = c.operation == "stop" ? c.outcome : ok;
    screen.backend->uninstall_result = c.operation == "uninstall" ? c.outcome : ok;
    // A status query would contradict what the operation reported.
    screen.backend->status_result = State::StopPending;
    // Starting from a stale status and an earlier error shows that success clears the error and
    // failure overwrites it.
    screen.state.service.service_status = c.before;
    screen.state.service.service_error = "earlier failure";

    const testing::Started command = screen.send(c.message);

    // These operations finish within send, so no task is left for the runtime.
    EXPECT_TRUE(command.tasks.empty());
    // Exactly one call, the operation itself. No status query follows, which is why the
    // StopPending answer never shows.
    EXPECT_EQ(screen.backend->calls, std::vector<std::string>{c.operation});
    EXPECT_EQ(screen.state.service.service_status, c.after);
    // Success clears the earlier line; a failure replaces it.
    EXPECT_EQ(screen.state.service.service_error, c.error);
    EXPECT_FALSE(screen.state.service.installing);
  }
}

// The service operations the window waits for are calls the runtime makes;
// the installation is a task that reports its progress. Update itself calls
// nothing.
TEST(ServiceScreenButtons, OperationsAreEffectsUpdateDoesNotCallThemItself) {
  struct Case {
    Message message;
    bool call;  // else a task with progress
    std::string operation;
  };
  const std::vector<Case> cases = {
      {message::CheckServiceStatus{}, true, "status"},
      {message::StartService{}, true, "start"},
      {message::StopService{}, true, "stop"},
      {message::UninstallService{}, true, "uninstall"},
      {message::InstallService{}, false, "install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    ServiceScreen screen;
    // The status is set so every button's message is meaningful on this screen, though update is
    // called directly here.
    screen.state.service.service_status = State::Stopped;
    const Effect effect = screen.state.update(c.message);
    EXPECT_TRUE(screen.backend->calls.empty());
    EXPECT_EQ(effect.is<Effect::Call>(), c.call);
    EXPECT_EQ(effect.is<Effect::ProgressTask>(), !c.call);
    // perform runs a Call's operation. For a ProgressTask the runner leaves the task to the test,
    // so no back-end call appears.
    screen.runner.perform(effect);
    if (!c.call) {
      EXPECT_TRUE(screen.backend->calls.empty()) << "the test runs the task itself";
    } else {
      EXPECT_EQ(screen.backend->calls, std::vector<std::string>{c.operation});
    }
  }
}

// A successful check overwrites the status and clears the earlier error. A failed check keeps the
// earlier Running and replaces the error with the failure text.
TEST(ServiceScreenButtons, CheckServiceStatusReadsTheState) {
  struct Case {
    std::string name;
    std::expected<State, std::string> status;
    std::optional<State> after;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"known", State::Paused, State::Paused, std::nullopt},
      {"not installed", State::NotInstalled, State::NotInstalled, std::nullopt},
      {"query fails", std::unexpected(std::string(kConnectError)), State::Running,
       std::string(kConnectError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceScreen screen;
    screen.backend->status_result = c.status;
    screen.state.service.service_status = State::Running;
    screen.state.service.service_error = "earlier failure";
    EXPECT_TRUE(screen.send(message::CheckServiceStatus{}).tasks.empty());
    EXPECT_EQ(screen.backend->calls, std::vector<std::string>{"status"});
    EXPECT_EQ(screen.state.service.service_status, c.after);
    EXPECT_EQ(screen.state.service.service_error, c.error);
  }
}

// Any installation result clears installing. Success triggers exactly one status query; failure
// queries nothing and keeps the earlier Stopped, which is why the failure case expects no calls.
TEST(ServiceScreenInstallation, ResultClearsInstallingAndReadsTheStateOnSuccess) {
  struct Case {
    std::string name;
    common::OperationResult result;
    std::expected<State, std::string> status;
    std::vector<std::string> calls;
    std::optional<State> after;
    std::optional<std::string> error;
  };
  // In the second case the installation succeeded, but the following query failed. The status
  // stays Stopped and the query's failure becomes the error.
  const std::vector<Case> cases = {
      {"installed and running", {}, State::Running, {"status"}, State::Running, std::nullopt},
      {"installed, state unreadable",
       {},
       std::unexpected(std::string(kConnectError)),
       {"status"},
       State::Stopped,
       std::string(kConnectError)},
      {"failed",
       std::unexpected(std::string("Failed to download binary: No release assets found")),
       State::Running,
       {},
       State::Stopped,
       "Failed to download binary: No release assets found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceScreen screen;
    screen.state.service.installing = true;
    screen.state.service.service_status = State::Stopped;
    screen.state.service.service_error = "earlier failure";
    screen.backend->status_result = c.status;

    EXPECT_TRUE(screen.send(message::ServiceInstalled{c.result}).tasks.empty());
    EXPECT_FALSE(screen.state.service.installing);
    EXPECT_EQ(screen.backend->calls, c.calls);
    EXPECT_EQ(screen.state.service.service_status, c.after);
    EXPECT_EQ(screen.state.service.service_error, c.error);
  }
}

// The button sets installing and returns the task without touching the back-end. Running the task
// calls install, and delivering its result calls status.
TEST(ServiceScreenInstallation, InstallServiceStartsTheTask) {
  ServiceScreen screen;
  screen.state.service.service_status = State::NotInstalled;
  const testing::Started command = screen.send(message::InstallService{});
  EXPECT_TRUE(screen.state.service.installing);
  EXPECT_TRUE(screen.backend->calls.empty());
  screen.backend->status_result = State::Running;
  screen.finish(command);
  EXPECT_EQ(screen.backend->calls, (std::vector<std::string>{"install", "status"}));
  EXPECT_EQ(screen.state.service.service_status, State::Running);
}

// What the installation reports shows below "Installing service...": the
// step as a status line, and during the download a bar with the bytes.
struct ProgressShown {
  std::vector<std::string> lines;           // the texts of the action row, in order
  std::vector<std::string> announced;       // those that are status lines
  // The outer nullopt means no bar is drawn. An inner nullopt means a bar with no known fraction,
  // shown as busy.
  std::optional<std::optional<float>> bar;  // none: no bar; then its fraction
};

// Returns an empty ProgressShown when the column or action row cannot be found, so the line
// comparison fails instead of crashing.
ProgressShown progress_shown(const Installer& state) {
  ProgressShown shown;
  const Element view = state.view();
  const Column* content = service_content(view);
  const Row* row = content == nullptr ? nullptr : action_row(*content);
  if (row == nullptr) return shown;
  for (const Text* text : testing::all<Text>(*row)) {
    shown.lines.push_back(text->content);
    // Only texts marked announce are collected, which separates status lines from byte counts.
    if (text->announce) shown.announced.push_back(text->content);
  }
  const std::vector<const ProgressBar*> bars = testing::all<ProgressBar>(*row);
  // Reads the first bar only. The check below fails the test if the row holds more than one.
  if (!bars.empty()) shown.bar = bars.front()->fraction;
  EXPECT_LE(bars.size(), 1u);
  return shown;
}

// Byte counts use decimal units with one decimal place. For example, 1,200,000 of 8,400,000 reads
// "1.2 MB of 8.4 MB" with fraction 1/7 ≈ 0.142857, and 3,456,789 with no total reads "3.5 MB
// received".
TEST(ServiceScreenInstallation, ShowsTheStepAndTheDownloadBelowInstalling) {
  using Step = common::InstallProgress::Step;
  const std::string installing = "Installing service...";
  struct Case {
    const char* situation;
    std::optional<common::InstallProgress> progress;
    std::vector<std::string> lines;
    std::optional<std::optional<float>> bar;
  };
  // A busy bar: present but with no fraction, used while the download's size is unknown.
  const std::optional<float> busy;
  // A total of 0 counts as unknown, giving "received" text and a busy bar. Receiving more than the
  // total keeps the raw "9.0 MB of 8.4 MB" text but caps the fraction at 1.0.
  const std::vector<Case> cases = {
      {"nothing reported yet", std::nullopt, {installing}, std::nullopt},
      {"certificate",
       common::InstallProgress{.step = Step::Certificate},
       {installing, "Writing the certificate"},
       std::nullopt},
      {"download before its answer",
       common::InstallProgress{.step = Step::Download},
       {installing, "Downloading the service"},
       busy},
      {"download of a known size",
       common::InstallProgress{.step = Step::Download,
                               .download = {.received = 1'200'000, .total = 8'400'000}},
       {installing, "Downloading the service", "1.2 MB of 8.4 MB"},
       std::optional(1.0f / 7)},
      {"download of a known size, nothing yet",
       common::InstallProgress{.step = Step::Download, .download = {.total = 8'400'000}},
       {installing, "Downloading the service", "0 B of 8.4 MB"},
       std::optional(0.0f)},
      {"download of an unknown size",
       common::InstallProgress{.step = Step::Download, .download = {.received = 3'456'789}},
       {installing, "Downloading the service", "3.5 MB received"},
       busy},
      {"a store that announced nothing",
       common::InstallProgress{.step = Step::Download, .download = {.received = 5, .total = 0}},
       {installing, "Downloading the service", "5 B received"},
       busy},
      {"a store that sends more than it announced",
       common::InstallProgress{.step = Step::Download,
                               .download = {.received = 9'000'000, .total = 8'400'000}},
       {installing, "Downloading the service", "9.0 MB of 8.4 MB"},
       std::optional(1.0f)},
      {"service entry",
       common::InstallProgress{.step = Step::ServiceEntry},
       {installing, "Creating the service entry"},
       std::nullopt},
      {"start",
       common::InstallProgress{.step = Step::Start},
       {installing, "Starting the service"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    ServiceScreen screen;
    screen.state.service.service_status = State::NotInstalled;
    screen.send(message::InstallService{});
    // Cases without a report send only InstallService, so just the installing text shows.
    if (c.progress) screen.send(message::InstallProgressed{*c.progress});

    const ProgressShown shown = progress_shown(screen.state);
    EXPECT_EQ(shown.lines, c.lines);
    // Each step is read out once; the byte count is not, at every change.
    EXPECT_EQ(shown.announced,
              std::vector<std::string>(c.lines.begin(),
                                       c.lines.begin() + std::min<std::size_t>(2, c.lines.size())));
    // Checks the outer optional, then the inner one, then the fraction within 1e-6, so a float
    // near 1/7 still matches.
    ASSERT_EQ(shown.bar.has_value(), c.bar.has_value());
    if (c.bar) {
      ASSERT_EQ(shown.bar->has_value(), c.bar->has_value());
      if (*c.bar) {
        EXPECT_NEAR(**shown.bar, **c.bar, 1e-6);
      }
    }
  }
}

TEST(ServiceScreenInstallation, TheResultLeavesNoProgressBehind) {
  for (const bool success : {true, false}) {
    SCOPED_TRACE(success ? "success" : "failure half-way");
    ServiceScreen screen;
    screen.state.service.service_status = State::NotInstalled;
    // The back-end reports these during the installation. The failing run ends after the download
    // report at half of its 8,400,000-byte total.
    screen.backend->install_reports = {{.step = common::InstallProgress::Step::Certificate},
                                       {.step = common::InstallProgress::Step::Download,
                                        .download = {.received = 4'200'000, .total = 8'400'000}}};
    if (!success) {
      screen.backend->install_result = std::unexpected(
          std::string("Failed to download binary: transfer closed with 4200000 bytes remaining"));
    }
    screen.backend->status_result = State::Running;
    const testing::Started command = screen.send(message::InstallService{});
    // Hands the single started task to the runner's own finish.
    screen.runner.finish(command.only_task());

    const ProgressShown shown = progress_shown(screen.state);
    // Success and failure both clear the stored progress, and with it the bar and the download
    // lines.
    EXPECT_FALSE(screen.state.service.install_progress.has_value());
    EXPECT_EQ(shown.bar, std::nullopt);
    for (const std::string& line : shown.lines) {
      EXPECT_EQ(line.find("Downloading"), std::string::npos) << line;
      EXPECT_EQ(line.find("MB"), std::string::npos) << line;
    }
    const Element view = screen.state.view();
    // The failure text appears behind the "Installer failed " prefix only when the installation
    // failed.
    EXPECT_EQ(testing::find_text(view,
                                 "Installer failed Failed to download binary: transfer closed "
                                 "with 4200000 bytes remaining") != nullptr,
              !success);
    // A report that comes late (after the result) changes nothing.
    screen.send(message::InstallProgressed{{.step = common::InstallProgress::Step::Start}});
    // With installing already cleared, a late Start report stores no progress and draws no step
    // line.
    EXPECT_FALSE(screen.state.service.install_progress.has_value());
    EXPECT_EQ(testing::find_text(screen.state.view(), "Starting the service"), nullptr);
  }
}

// The task forwards each back-end report, in order, as an InstallProgressed message. take_reports
// returns exactly those: three reports, the middle one 7 of 9 bytes.
TEST(ServiceScreenInstallation, TheTaskReportsWhatTheBackEndReports) {
  ServiceScreen screen;
  screen.state.service.service_status = State::NotInstalled;
  const std::vector<common::InstallProgress> reports = {
      {.step = common::InstallProgress::Step::Certificate},
      {.step = common::InstallProgress::Step::Download, .download = {.received = 7, .total = 9}},
      {.step = common::InstallProgress::Step::Start}};
  screen.backend->install_reports = reports;
  const testing::Started command = screen.send(message::InstallService{});

  // The task is run without sending its result, so only the collected reports are compared.
  const Message result = command.only_task()(screen.runner.services());
  EXPECT_TRUE(message::holds<message::ServiceInstalled>(result));
  std::vector<Message> expected;
  for (const auto& report : reports) expected.emplace_back(message::InstallProgressed{report});
  EXPECT_EQ(screen.runner.take_reports(), expected);
}

// A failed automatic installation, a check that finds nothing installed, then
// an installation that works: each step as the screen shows it.
TEST(ServiceScreenInstallation, FailedAutomaticInstallThenCheckThenInstall) {
  // The entry query gets the back-end's default answer, which must be NotInstalled here, because
  // Next starts the automatic installation that finish then requires.
  SiteScreenNext screen;
  screen.backend->install_result =
      std::unexpected(std::string("Failed to download binary: No release assets found"));
  const testing::Started automatic = screen.send(message::Next{});
  screen.finish(automatic);

  Element view = screen.state.view();
  const Column* content = service_content(view);
  ASSERT_NE(content, nullptr);
  // The failed result does not query, so the status stays unknown. No status line shows, and the
  // unknown-status buttons, with Start, are offered.
  EXPECT_EQ(lines_of(*content),
            (std::vector<std::string>{
                "Service Management",
                "Installer failed Failed to download binary: No release assets found"}));
  EXPECT_EQ(
      labels_of(buttons_of(*action_row(*content))),
      (std::vector<std::string>{"Check Service Status", "Start Service", "Uninstall Service"}));

  // The check answers NotInstalled and clears the download error, leaving Install as the only
  // button.
  screen.send(message::CheckServiceStatus{});
  view = screen.state.view();
  content = service_content(view);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(lines_of(*content),
            (std::vector<std::string>{"Service Management", "status: Not Installed"}));
  EXPECT_EQ(labels_of(buttons_of(*action_row(*content))),
            std::vector<std::string>{"Install Service"});

  // An empty result makes the back-end's installation succeed this time.
  screen.backend->install_result = {};
  const testing::Started manual = screen.send(message::InstallService{});
  EXPECT_NE(testing::find_text(screen.state.view(), "Installing service..."), nullptr);
  // After the successful installation, the result's status query reads Running, which swaps Start
  // for Stop.
  screen.backend->status_result = State::Running;
  screen.finish(manual);

  view = screen.state.view();
  content = service_content(view);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(lines_of(*content),
            (std::vector<std::string>{"Service Management", "status: Running"}));
  EXPECT_EQ(
      labels_of(buttons_of(*action_row(*content))),
      (std::vector<std::string>{"Check Service Status", "Stop Service", "Uninstall Service"}));
}

// A result delivered while the site screen is showing still updates the service state, and the
// screen stays where it is.
TEST(ServiceScreenInstallation, ResultArrivingAfterBackIsApplied) {
  struct Case {
    std::string name;
    common::OperationResult result;
    std::optional<State> status;
    std::optional<std::string> error;
  };
  // On failure the status stays nullopt. The entry query's NotInstalled was not stored, and the
  // failed result queries nothing.
  const std::vector<Case> cases = {
      {"success", {}, State::Running, std::nullopt},
      {"failure", std::unexpected(std::string("Failed to create service: IO error in winapi call")),
       std::nullopt, "Failed to create service: IO error in winapi call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteScreenNext screen;
    screen.backend->install_result = c.result;
    const testing::Started command = screen.send(message::Next{});
    screen.send(message::Back{});
    ASSERT_EQ(screen.state.screen, Screen::SiteAuthorization);

    screen.backend->status_result = State::Running;
    // The Running answer is read only in the success case, since failure skips the status query.
    screen.finish(command);

    EXPECT_EQ(screen.state.screen, Screen::SiteAuthorization);
    EXPECT_FALSE(screen.state.service.installing);
    EXPECT_EQ(screen.state.service.service_status, c.status);
    EXPECT_EQ(screen.state.service.service_error, c.error);
  }
}

// Stop then uninstall each set the status from their outcome. The buttons follow, and the back-end
// sees just the two operations, with no status queries between them.
TEST(ServiceScreenButtons, StopThenUninstallAsShown) {
  ServiceScreen screen;
  screen.state.service.service_status = State::Running;

  screen.send(message::StopService{});
  Element view = screen.state.view();
  EXPECT_NE(testing::find_text(view, "status: Stopped"), nullptr);
  EXPECT_NE(testing::find_button(view, "Start Service"), nullptr);
  EXPECT_EQ(testing::find_button(view, "Stop Service"), nullptr);

  screen.send(message::UninstallService{});
  view = screen.state.view();
  const Column* content = service_content(view);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(lines_of(*content),
            (std::vector<std::string>{"Service Management", "status: Not Installed"}));
  EXPECT_EQ(labels_of(buttons_of(*action_row(*content))),
            std::vector<std::string>{"Install Service"});
  EXPECT_EQ(screen.backend->calls, (std::vector<std::string>{"stop", "uninstall"}));
}

}  // namespace
}  // namespace nimbrel::installer::ui
