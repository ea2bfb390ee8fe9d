// The window's whole state and its operations: create (the start state),
// title, update, view and the keyboard subscription.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/common/config.hpp"
#include "nimbrel/common/installer_base.hpp"
#include "nimbrel/common/ip_addr.hpp"
#include "nimbrel/installer/api_records.hpp"
#include "nimbrel/installer/ui/command.hpp"
#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/qr_code.hpp"
#include "nimbrel/installer/ui/screen.hpp"
#include "nimbrel/installer/ui/services.hpp"

namespace nimbrel::installer::ui {

inline constexpr std::string_view kTitlePrefix = "Quorvane Nimbrel Installer - ";

// A key press as the subscription sees it.
struct KeyPress {
  enum class Key : std::uint8_t { Tab, Other };
  Key key = Key::Other;
  bool shift = false;
};

struct Installer {
  // Setup information screen.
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
  std::optional<std::string> save_config_error;
  bool fetching_sites = false;
  std::optional<std::string> fetch_sites_error;

  // Site authorization screen. Maps and the set are keyed by the site's host
  // name, compared byte for byte.
  std::vector<std::string> sites;
  std::vector<common::AllowedSites> allowed_sites;
  std::map<std::string, api_request::DeviceCodeAuthorizationResponse, std::less<>> device_codes;
  std::map<std::string, QrCodeData, std::less<>> qr_codes;
  std::map<std::string, std::string, std::less<>> site_errors;
  std::set<std::string, std::less<>> pending_sites;
  std::optional<std::string> browser_error;

  // Service management screen. An absent status means unknown.
  std::optional<common::ConnectorServiceState> service_status;
  bool installing = false;
  std::optional<std::string> service_error;

  Screen screen = Screen::SetupInformation;

  // Not state: how the window reaches the configuration, the cloud and the
  // service back-end. Never null.
  std::shared_ptr<const Services> services = std::make_shared<const Services>();

  // The start state, read from the configuration and the service's status,
  // and the command that puts the keyboard focus on the first input.
  static std::pair<Installer, Command> create(std::shared_ptr<const Services> services);

  std::string title() const;
  Command update(Message message);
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

namespace nimbrel::installer::ui {

// Which screen's handler a message goes to while `shown` is displayed:
// results go to the screen that started them whatever is shown, Next to the
// shown screen. Nothing for the frame's own messages (focus moves, Back) and
// for Next on the last screen.
std::optional<Screen> handler_screen(const Message& message, Screen shown);

}  // namespace nimbrel::installer::ui
