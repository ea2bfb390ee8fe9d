// Service management screen: its content and its messages. The installation
// is the only long operation and runs as a task; status, start, stop and
// uninstall block the window while they run.
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "nimbrel/installer/ui/common.hpp"
#include "screens.hpp"

namespace nimbrel::installer::ui {
namespace {

constexpr float kTitleSize = 24;
constexpr float kActionRowSpacing = 20;
constexpr Padding kActionRowPadding = Padding::symmetric(12, 0);

Command start_installation(Installer& state) {
  // One installation at a time: two would write the certificate, its key and
  // the executable at once, and could leave a key that does not match its
  // certificate. The running one's result still arrives.
  if (state.installing) return Command::none();
  state.installing = true;
  std::shared_ptr<common::NimbrelInstallerBase> backend = state.services->backend;
  return Command::task([backend = std::move(backend)]() -> Message {
    return message::ServiceInstalled{backend->install()};
  });
}

void check_status(Installer& state) {
  auto status = state.services->backend->status();
  if (!status) {
    state.service_error = std::move(status.error());
    return;
  }
  state.service_status = *status;
  state.service_error.reset();
}

void installation_finished(Installer& state, const common::OperationResult& result) {
  state.installing = false;
  if (!result) {
    // The state shown before stays: the failure says nothing about it.
    state.service_error = result.error();
    return;
  }
  check_status(state);
}

// Start, stop and uninstall wait until the service reached the state they
// asked for, so success sets that state without reading it back.
void control(Installer& state, const common::OperationResult& result,
             common::ConnectorServiceState reached) {
  if (!result) {
    state.service_error = result.error();
    return;
  }
  state.service_status = reached;
  state.service_error.reset();
}

Element action_row(const Installer& state) {
  Row row{.children = {}, .spacing = 0, .padding = kActionRowPadding};
  if (state.installing) {
    row.children.emplace_back(Text{.content = "Installing service..."});
  } else if (state.service_status == common::ConnectorServiceState::NotInstalled) {
    row.children.emplace_back(labeled_action_button("Install Service", message::InstallService{}));
  } else {
    Row buttons{.children = {}, .spacing = kActionRowSpacing, .padding = {}};
    buttons.children.emplace_back(
        labeled_action_button("Check Service Status", message::CheckServiceStatus{}));
    if (state.service_status == common::ConnectorServiceState::Running) {
      buttons.children.emplace_back(labeled_action_button("Stop Service", message::StopService{}));
    } else {
      buttons.children.emplace_back(
          labeled_action_button("Start Service", message::StartService{}));
    }
    buttons.children.emplace_back(
        labeled_action_button("Uninstall Service", message::UninstallService{}));
    row.children.emplace_back(std::move(buttons));
  }
  return row;
}

}  // namespace

Command enter_service_screen(Installer& state) {
  auto status = state.services->backend->status();
  if (!status) {
    state.service_error = std::move(status.error());
    return Command::none();
  }
  // Not installed: the installation's own result will bring the state.
  if (*status == common::ConnectorServiceState::NotInstalled) return start_installation(state);
  state.service_status = *status;
  return Command::none();
}

Command update_service(Installer& state, const Message& message) {
  return std::visit(
      [&](const auto& payload) -> Command {
        using T = std::decay_t<decltype(payload)>;
        common::NimbrelInstallerBase& backend = *state.services->backend;
        if constexpr (std::is_same_v<T, message::InstallService>) {
          return start_installation(state);
        } else if constexpr (std::is_same_v<T, message::ServiceInstalled>) {
          installation_finished(state, payload.result);
        } else if constexpr (std::is_same_v<T, message::CheckServiceStatus>) {
          check_status(state);
        } else if constexpr (std::is_same_v<T, message::StartService>) {
          control(state, backend.start(), common::ConnectorServiceState::Running);
        } else if constexpr (std::is_same_v<T, message::StopService>) {
          control(state, backend.stop(), common::ConnectorServiceState::Stopped);
        } else if constexpr (std::is_same_v<T, message::UninstallService>) {
          control(state, backend.uninstall(), common::ConnectorServiceState::NotInstalled);
        }
        return Command::none();
      },
      message);
}

Element view_service(const Installer& state) {
  Column content{.children = {}, .spacing = 0, .padding = {}};
  content.children.emplace_back(Text{.content = "Service Management", .size = kTitleSize});
  if (state.service_error) {
    content.children.emplace_back(
        status_message("Installer failed " + *state.service_error, false));
  }
  if (state.service_status) {
    content.children.emplace_back(
        Text{.content = "status: " + std::string(common::display_text(*state.service_status))});
  }
  content.children.push_back(action_row(state));
  return content;
}

}  // namespace nimbrel::installer::ui
