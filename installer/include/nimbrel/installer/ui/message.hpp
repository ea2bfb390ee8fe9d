// Everything that reaches the window's update: user actions, the results of
// background tasks, and the answers of the short operations the runtime runs
// on the window's thread. Plain copyable values: a button keeps one and sends
// a copy each time it is pressed. Results carry display texts, never error
// objects, and the per-site results carry their site.
//
// Messages are grouped by the screen that handles them; `Message` holds one
// group. Any group's message converts to a `Message` by itself:
//   Message m = message::PortChanged{"8443"};
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "nimbrel/common/config.hpp"
#include "nimbrel/common/installer_base.hpp"

// The system's windows.h makes StartService a macro for StartServiceW. The
// message of that name must be one type in every file of the program,
// whether the file sees the system's headers or not.
#ifdef StartService
#undef StartService
#endif

#include "nimbrel/installer/api_records.hpp"
#include "nimbrel/installer/ui/action.hpp"

namespace nimbrel::installer::ui::message {

// A short operation's outcome: nothing, or the display text of its failure.
using Outcome = std::expected<void, std::string>;
using StatusResult = std::expected<common::ConnectorServiceState, std::string>;

// ---- The frame: the start, the focus moves, Back and Next. -----------------

struct FocusNext {
  friend bool operator==(const FocusNext&, const FocusNext&) = default;
};
struct FocusPrevious {
  friend bool operator==(const FocusPrevious&, const FocusPrevious&) = default;
};
struct Back {
  friend bool operator==(const Back&, const Back&) = default;
};
// Handled by the screen shown when it arrives.
struct Next {
  friend bool operator==(const Next&, const Next&) = default;
};
// The configuration file as read at start; nothing when there is none or it
// cannot be read.
struct ConfigRead {
  std::optional<common::NimbrelConfig> config;
  friend bool operator==(const ConfigRead&, const ConfigRead&) = default;
};
// The service's state as read at start, when there was a configuration.
struct StartStatusRead {
  StatusResult status;
  friend bool operator==(const StartStatusRead&, const StartStatusRead&) = default;
};

using Frame = std::variant<FocusNext, FocusPrevious, Back, Next, ConfigRead, StartStatusRead>;

// ---- Setup information screen. ----------------------------------------------

struct ClientIdChanged {
  std::string text;
  friend bool operator==(const ClientIdChanged&, const ClientIdChanged&) = default;
};
struct IpChanged {
  std::string text;
  friend bool operator==(const IpChanged&, const IpChanged&) = default;
};
struct PublicIpChanged {
  std::string text;
  friend bool operator==(const PublicIpChanged&, const PublicIpChanged&) = default;
};
struct PortChanged {
  std::string text;
  friend bool operator==(const PortChanged&, const PortChanged&) = default;
};
struct PublicPortChanged {
  std::string text;
  friend bool operator==(const PublicPortChanged&, const PublicPortChanged&) = default;
};
struct DisplayNameChanged {
  std::string text;
  friend bool operator==(const DisplayNameChanged&, const DisplayNameChanged&) = default;
};
// The customer's site host names, or the display text of the failure.
struct SitesFetched {
  std::expected<std::vector<std::string>, std::string> result;
  friend bool operator==(const SitesFetched&, const SitesFetched&) = default;
};
// The bind test of Next: the operating system's text when it failed.
struct BindTested {
  Outcome result;
  friend bool operator==(const BindTested&, const BindTested&) = default;
};
// The save of Next: the display text of the write error when it failed.
struct SetupSaved {
  Outcome result;
  friend bool operator==(const SetupSaved&, const SetupSaved&) = default;
};

using Setup =
    std::variant<ClientIdChanged, IpChanged, PublicIpChanged, PortChanged, PublicPortChanged,
                 DisplayNameChanged, SitesFetched, BindTested, SetupSaved>;

// ---- Site authorization screen. ---------------------------------------------

struct DeviceCodeFetched {
  std::string site;
  std::expected<api_request::DeviceCodeAuthorizationResponse, std::string> result;
  friend bool operator==(const DeviceCodeFetched&, const DeviceCodeFetched&) = default;
};
struct DeviceCodeAccessTokenFetched {
  std::string site;
  std::expected<api_request::DeviceCodeTokenSuccessResponse, std::string> result;
  friend bool operator==(const DeviceCodeAccessTokenFetched&,
                         const DeviceCodeAccessTokenFetched&) = default;
};
struct NimbrelPosted {
  std::string site;
  std::expected<api_request::CloudConnectResponseData, std::string> result;
  friend bool operator==(const NimbrelPosted&, const NimbrelPosted&) = default;
};
struct RevokeSite {
  std::string site;
  friend bool operator==(const RevokeSite&, const RevokeSite&) = default;
};
struct AuthorizeSite {
  std::string site;
  friend bool operator==(const AuthorizeSite&, const AuthorizeSite&) = default;
};
struct OpenBrowser {
  std::string address;
  friend bool operator==(const OpenBrowser&, const OpenBrowser&) = default;
};
// The browser opener's outcome: the operating system's text when it failed.
struct BrowserOpened {
  Outcome result;
  friend bool operator==(const BrowserOpened&, const BrowserOpened&) = default;
};
// The save of Next with the allowed sites.
struct AllowedSitesSaved {
  Outcome result;
  friend bool operator==(const AllowedSitesSaved&, const AllowedSitesSaved&) = default;
};

using Site = std::variant<DeviceCodeFetched, DeviceCodeAccessTokenFetched, NimbrelPosted,
                          RevokeSite, AuthorizeSite, OpenBrowser, BrowserOpened, AllowedSitesSaved>;

// ---- Service management screen. ---------------------------------------------

struct ServiceInstalled {
  common::OperationResult result;
  friend bool operator==(const ServiceInstalled&, const ServiceInstalled&) = default;
};
// What the running installation is doing, reported on its way.
struct InstallProgressed {
  common::InstallProgress progress;
  friend bool operator==(const InstallProgressed&, const InstallProgressed&) = default;
};
struct CheckServiceStatus {
  friend bool operator==(const CheckServiceStatus&, const CheckServiceStatus&) = default;
};
struct StopService {
  friend bool operator==(const StopService&, const StopService&) = default;
};
struct StartService {
  friend bool operator==(const StartService&, const StartService&) = default;
};
struct InstallService {
  friend bool operator==(const InstallService&, const InstallService&) = default;
};
struct UninstallService {
  friend bool operator==(const UninstallService&, const UninstallService&) = default;
};
// The state read on entering the screen from the site screen's Next.
struct ServiceScreenEntered {
  StatusResult status;
  friend bool operator==(const ServiceScreenEntered&, const ServiceScreenEntered&) = default;
};
// The state read by "Check Service Status" or after an installation.
struct ServiceStatusRead {
  StatusResult status;
  friend bool operator==(const ServiceStatusRead&, const ServiceStatusRead&) = default;
};
// Start, stop or uninstall finished; on success the service is in `reached`.
struct ServiceControlled {
  common::ConnectorServiceState reached;
  common::OperationResult result;
  friend bool operator==(const ServiceControlled&, const ServiceControlled&) = default;
};

using Service = std::variant<ServiceInstalled, InstallProgressed, CheckServiceStatus, StopService,
                             StartService, InstallService, UninstallService, ServiceScreenEntered,
                             ServiceStatusRead, ServiceControlled>;

// A class rather than an alias, so that the view tree can name it without
// knowing its messages (action.hpp).
struct Message : std::variant<Frame, Setup, Site, Service> {
  using variant::variant;
  friend bool operator==(const Message& a, const Message& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

template <typename T, typename Group>
inline constexpr bool kIsIn = false;
template <typename T, typename... Ts>
inline constexpr bool kIsIn<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

// The message of type T inside `message`, or null.
template <typename T>
const T* get_if(const Message& message) {
  static_assert(kIsIn<T, Frame> || kIsIn<T, Setup> || kIsIn<T, Site> || kIsIn<T, Service>,
                "not a message");
  return std::visit(
      [](const auto& group) -> const T* {
        if constexpr (kIsIn<T, std::decay_t<decltype(group)>>) {
          return std::get_if<T>(&group);
        } else {
          return nullptr;
        }
      },
      message);
}

template <typename T>
bool holds(const Message& message) {
  return get_if<T>(message) != nullptr;
}

}  // namespace nimbrel::installer::ui::message

namespace nimbrel::installer::ui {
using message::Message;

template <typename Sent>
requires(!std::is_same_v<std::remove_cvref_t<Sent>, Action> &&
         std::is_constructible_v<message::Message, Sent>) Action::Action(Sent&& sent)
    : message_(std::make_shared<const Message>(std::forward<Sent>(sent))) {}

inline bool operator==(const Action& action, const Message& message) {
  return action.message() == message;
}
}  // namespace nimbrel::installer::ui
