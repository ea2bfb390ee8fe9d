// The window's whole state and its operations: create (the start state),
// title, update, view and the keyboard subscription.
//
// `Installer` is a plain value grouped per screen. `update` changes it and
// returns the effects the runtime performs (it does no I/O itself); `view`
// builds the element tree the runtime shows. Neither knows the toolkit.
// Each screen changes only its own group; the frame (installer.cpp) moves
// between the screens.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/common/config.hpp"
#include "nimbrel/common/installer_base.hpp"
#include "nimbrel/common/ip_addr.hpp"
#include "nimbrel/installer/api_records.hpp"
#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/qr_code.hpp"
#include "nimbrel/installer/ui/screen.hpp"

namespace nimbrel::installer::ui {

inline constexpr std::string_view kTitlePrefix = "Quorvane Nimbrel Installer - ";

// A key press as the subscription sees it.
struct KeyPress {
  enum class Key : std::uint8_t { Tab, Other };
  Key key = Key::Other;
  bool shift = false;
};

// Why the last save of the configuration did not happen or failed. The setup
// screen shows every kind; the site screen shows only its own refusal.
struct SaveFailure {
  enum class Cause : std::uint8_t {
    // Writing the file failed.
    WriteFailed,
    // The site screen's Next wrote nothing: an edit on the setup screen made
    // after its own Next left the listen address or port unreadable.
    ListenAddressMissing,
  };
  Cause cause = Cause::WriteFailed;
  // The display text: the write error's, or why nothing was written.
  std::string text;

  friend bool operator==(const SaveFailure&, const SaveFailure&) = default;
};

// What the setup information screen collects and shows.
struct SetupFields {
  std::string client_id;
  bool client_id_valid = false;
  std::optional<std::string> client_id_error;
  std::string display_name;
  std::string ip_input;
  std::optional<common::IpAddr> ip;
  std::optional<std::string> ip_error;
  std::string port_input;
  std::optional<std::uint16_t> port;
  std::optional<std::string> port_error;
  std::string public_ip_input;
  std::optional<common::IpAddr> public_ip;
  std::optional<std::string> public_ip_error;
  std::string public_port_input;
  std::optional<std::uint16_t> public_port;
  std::optional<std::string> public_port_error;
  std::optional<std::string> bind_error;
  std::optional<SaveFailure> save_config_error;
  bool fetching_sites = false;
  std::optional<std::string> fetch_sites_error;

  friend bool operator==(const SetupFields&, const SetupFields&) = default;
};

// The site authorization screen's sites and their authorizations. Maps and
// the set are keyed by the site's host name, compared byte for byte.
struct SiteFields {
  std::vector<std::string> sites;
  std::vector<common::AllowedSites> allowed_sites;
  std::map<std::string, api_request::DeviceCodeAuthorizationResponse, std::less<>> device_codes;
  std::map<std::string, QrCodeData, std::less<>> qr_codes;
  std::map<std::string, std::string, std::less<>> site_errors;
  std::set<std::string, std::less<>> pending_sites;
  std::optional<std::string> browser_error;

  friend bool operator==(const SiteFields&, const SiteFields&) = default;
};

// The service management screen's view of the service. An absent status
// means unknown.
struct ServiceFields {
  std::optional<common::ConnectorServiceState> service_status;
  bool installing = false;
  // What the running installation last reported; only while `installing`.
  std::optional<common::InstallProgress> install_progress;
  std::optional<std::string> service_error;

  friend bool operator==(const ServiceFields&, const ServiceFields&) = default;
};

struct Installer {
  SetupFields setup;
  SiteFields site;
  ServiceFields service;
  Screen screen = Screen::SetupInformation;

  // The default state and the start's effects: read the configuration (and,
  // when there is one, the service's state), then put the keyboard focus on
  // the first input.
  static std::pair<Installer, Effect> create();

  std::string title() const;
  Effect update(Message message);
  Element view() const;
  // Tab yields FocusPrevious with Shift held and FocusNext otherwise; any
  // other key yields nothing.
  static std::optional<Message> subscription(const KeyPress& key);

  // Whether the Next button is shown (and Next may act) on the current screen.
  bool can_move_on() const;

  // One site's part of the site screen: its header with the action button,
  // the instructions of its current authorization, its last error.
  Element get_site_element(std::string_view site) const;

  friend bool operator==(const Installer&, const Installer&) = default;
};

}  // namespace nimbrel::installer::ui
