// Service management screen: its content and its messages. The installation
// is the only long operation and runs as a task that reports its steps;
// status, start, stop and uninstall are calls the window waits for.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/installer/ui/common.hpp"
#include "nimbrel/installer/ui/overloaded.hpp"
#include "screens.hpp"

namespace nimbrel::installer::ui::service_screen {
namespace {

using common::ConnectorServiceState;

constexpr float kTitleSize = 24;
constexpr float kActionRowSpacing = 20;
constexpr Padding kActionRowPadding = Padding::symmetric(12, 0);
constexpr float kProgressSpacing = 8;

Effect start_installation(ServiceFields& service) {
  // One installation at a time: two would write the certificate, its key and
  // the executable at once, and could leave a key that does not match its
  // certificate. The running one's result still arrives.
  if (service.installing) return Effect::none();
  service.installing = true;
  service.install_progress.reset();
  return Effect::progress_task([](const Services& services, const Effect::Report& report) {
    return Message{message::ServiceInstalled{
        services.backend->install([&report](const common::InstallProgress& progress) {
          report(message::InstallProgressed{progress});
        })}};
  });
}

Effect read_status() {
  return Effect::call([](const Services& services) -> Message {
    return message::ServiceStatusRead{services.backend->status()};
  });
}

void status_read(ServiceFields& service, const message::StatusResult& status) {
  if (!status) {
    service.service_error = status.error();
    return;
  }
  service.service_status = *status;
  service.service_error.reset();
}

Effect entered(ServiceFields& service, const message::ServiceScreenEntered& entered) {
  if (!entered.status) {
    service.service_error = entered.status.error();
    return Effect::none();
  }
  // Not installed: the installation's own result will bring the state.
  if (*entered.status == ConnectorServiceState::NotInstalled) return start_installation(service);
  service.service_status = *entered.status;
  return Effect::none();
}

Effect installation_finished(ServiceFields& service, const message::ServiceInstalled& installed) {
  service.installing = false;
  service.install_progress.reset();
  if (!installed.result) {
    // The state shown before stays: the failure says nothing about it.
    service.service_error = installed.result.error();
    return Effect::none();
  }
  return read_status();
}

// Start, stop and uninstall wait until the service reached the state they
// asked for, so success sets that state without reading it back.
Effect control(common::OperationResult (common::NimbrelInstallerBase::*operation)(),
               ConnectorServiceState reached) {
  return Effect::call([operation, reached](const Services& services) -> Message {
    return message::ServiceControlled{reached, ((*services.backend).*operation)()};
  });
}

void controlled(ServiceFields& service, const message::ServiceControlled& done) {
  if (!done.result) {
    service.service_error = done.result.error();
    return;
  }
  service.service_status = done.reached;
  service.service_error.reset();
}

std::string_view step_text(common::InstallProgress::Step step) {
  using Step = common::InstallProgress::Step;
  switch (step) {
    case Step::Certificate:
      return "Writing the certificate";
    case Step::Download:
      return "Downloading the service";
    case Step::ServiceEntry:
      return "Creating the service entry";
    case Step::Start:
      return "Starting the service";
  }
  return "";
}

// The download's bar and its numbers. A store that announced no size (or
// a size of nothing) gets a busy bar and the bytes received alone.
Element download_progress(const common::DownloadProgress& download) {
  const bool sized = download.total.has_value() && *download.total > 0;
  std::optional<float> fraction;
  if (sized) {
    fraction = std::min(1.0f, static_cast<float>(static_cast<double>(download.received) /
                                                 static_cast<double>(*download.total)));
  }
  Row row{.children = {}, .spacing = kProgressSpacing, .padding = {}};
  row.children.push_back(
      keyed("bar", ProgressBar{.fraction = fraction, .name = "Download progress", .width = 320}));
  if (sized) {
    row.children.push_back(
        keyed("bytes", Text{.content = byte_size_text(download.received) + " of " +
                                       byte_size_text(*download.total)}));
  } else if (download.received > 0) {
    row.children.push_back(
        keyed("bytes", Text{.content = byte_size_text(download.received) + " received"}));
  }
  return row;
}

// "Installing service...", and below it the step the installation is at:
// a status line of its own, so that a screen reader reads each step once
// and not every change of the byte count.
Element installing(const ServiceFields& service) {
  Column column{.children = {}, .spacing = kProgressSpacing, .padding = {}};
  column.children.push_back(
      keyed("installing", Text{.content = "Installing service...", .announce = true}));
  if (const auto& progress = service.install_progress) {
    column.children.push_back(
        keyed("step", Text{.content = std::string(step_text(progress->step)), .announce = true}));
    if (progress->step == common::InstallProgress::Step::Download) {
      column.children.push_back(keyed("download", download_progress(progress->download)));
    }
  }
  return column;
}

Element action_row(const ServiceFields& service) {
  Row row{.children = {}, .spacing = 0, .padding = kActionRowPadding};
  if (service.installing) {
    row.children.push_back(installing(service));
  } else if (service.service_status == ConnectorServiceState::NotInstalled) {
    row.children.emplace_back(labeled_action_button("Install Service", message::InstallService{}));
  } else {
    Row buttons{.children = {}, .spacing = kActionRowSpacing, .padding = {}};
    buttons.children.emplace_back(
        labeled_action_button("Check Service Status", message::CheckServiceStatus{}));
    if (service.service_status == ConnectorServiceState::Running) {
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

void start_status_read(ServiceFields& service, const message::StatusResult& status) {
  // A failed query only leaves the state unknown; the screen offers a check.
  if (status) service.service_status = *status;
}

Effect enter(Entry /*entry*/) {
  return Effect::call([](const Services& services) -> Message {
    return message::ServiceScreenEntered{services.backend->status()};
  });
}

Effect update(ServiceFields& service, const message::Service& message) {
  return std::visit(
      Overloaded{
          [&](const message::InstallService&) { return start_installation(service); },
          [&](const message::ServiceInstalled& installed) {
            return installation_finished(service, installed);
          },
          [&](const message::InstallProgressed& progressed) {
            // A report that arrives after the result has nothing to add.
            if (service.installing) service.install_progress = progressed.progress;
            return Effect::none();
          },
          [](const message::CheckServiceStatus&) { return read_status(); },
          [](const message::StartService&) {
            return control(&common::NimbrelInstallerBase::start, ConnectorServiceState::Running);
          },
          [](const message::StopService&) {
            return control(&common::NimbrelInstallerBase::stop, ConnectorServiceState::Stopped);
          },
          [](const message::UninstallService&) {
            return control(&common::NimbrelInstallerBase::uninstall,
                           ConnectorServiceState::NotInstalled);
          },
          [&](const message::ServiceScreenEntered& screen_entered) {
            return entered(service, screen_entered);
          },
          [&](const message::ServiceStatusRead& read) {
            status_read(service, read.status);
            return Effect::none();
          },
          [&](const message::ServiceControlled& done) {
            controlled(service, done);
            return Effect::none();
          },
      },
      message);
}

Element view(const ServiceFields& service) {
  Column content{.children = {}, .spacing = 0, .padding = {}};
  content.children.emplace_back(Text{.content = "Service Management", .size = kTitleSize});
  if (service.service_error) {
    content.children.push_back(
        keyed("error", status_message("Installer failed " + *service.service_error, false)));
  }
  if (service.service_status) {
    content.children.push_back(keyed(
        "status",
        Text{.content = "status: " + std::string(common::display_text(*service.service_status)),
             .announce = true}));
  }
  content.children.push_back(keyed("actions", action_row(service)));
  return content;
}

}  // namespace nimbrel::installer::ui::service_screen
