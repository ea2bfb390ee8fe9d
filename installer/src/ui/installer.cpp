// The frame shared by every screen: start state, title, message routing,
// Back and the focus moves, the page around each screen and its navigation row.
#include "nimbrel/installer/ui/installer.hpp"

#include <type_traits>

#include "nimbrel/installer/ui/common.hpp"
#include "screens.hpp"

namespace nimbrel::installer::ui {
namespace {

template <typename T, typename... Ts>
constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

template <typename T>
constexpr bool handled_by_setup =
    is_one_of<T, message::ClientIdChanged, message::IpChanged, message::PublicIpChanged,
              message::PortChanged, message::PublicPortChanged, message::DisplayNameChanged,
              message::SitesFetched>;

template <typename T>
constexpr bool handled_by_site =
    is_one_of<T, message::DeviceCodeFetched, message::DeviceCodeAccessTokenFetched,
              message::NimbrelPosted, message::RevokeSite, message::AuthorizeSite,
              message::OpenBrowser>;

template <typename T>
constexpr bool handled_by_service =
    is_one_of<T, message::ServiceInstalled, message::CheckServiceStatus, message::StopService,
              message::StartService, message::InstallService, message::UninstallService>;

Element navigation_row(const Installer& state) {
  constexpr Padding kNavigationPadding = Padding::symmetric(12, 24);
  Row row;
  if (previous(state.screen)) {
    Button back = labeled_action_button("Back", message::Back{});
    back.padding = kNavigationPadding;
    row.children.emplace_back(std::move(back));
  }
  row.children.emplace_back(Space{.width = Length::Fill});
  if (state.can_move_on()) {
    Button next_button = labeled_action_button("Next", message::Next{});
    next_button.padding = kNavigationPadding;
    row.children.emplace_back(std::move(next_button));
  }
  return row;
}

Element screen_content(const Installer& state) {
  switch (state.screen) {
    case Screen::SetupInformation:
      return view_setup(state);
    case Screen::SiteAuthorization:
      return view_site(state);
    case Screen::ServiceManagement:
      return view_service(state);
  }
  return Column{};
}

}  // namespace

std::pair<Installer, Command> Installer::create(std::shared_ptr<const Services> services) {
  Installer state;
  if (services) state.services = std::move(services);

  if (std::optional<common::NimbrelConfig> config = state.services->get_config()) {
    state.client_id = config->client_id;
    // What was saved was accepted when it was typed.
    state.client_id_valid = true;
    state.display_name = config->display_name;
    state.ip = config->ip;
    state.ip_input = config->ip.to_string();
    state.port = config->port;
    state.port_input = std::to_string(config->port);
    state.allowed_sites = config->allowed_sites;
    // A failed query only leaves the state unknown; the screen offers a check.
    if (auto status = state.services->backend->status()) state.service_status = *status;
  }
  return {std::move(state), Command::focus_next()};
}

std::string Installer::title() const {
  return std::string(kTitlePrefix) + std::string(title_text(screen));
}

bool Installer::can_move_on() const {
  switch (screen) {
    case Screen::SetupInformation:
      return ip && port && client_id_valid;
    case Screen::SiteAuthorization:
      return !allowed_sites.empty();
    case Screen::ServiceManagement:
      return false;
  }
  return false;
}

std::optional<Screen> handler_screen(const Message& message, Screen shown) {
  return std::visit(
      [&](const auto& payload) -> std::optional<Screen> {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (is_one_of<T, message::FocusNext, message::FocusPrevious, message::Back>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, message::Next>) {
          if (shown == Screen::ServiceManagement) return std::nullopt;
          return shown;
        } else if constexpr (handled_by_setup<T>) {
          return Screen::SetupInformation;
        } else if constexpr (handled_by_site<T>) {
          return Screen::SiteAuthorization;
        } else {
          static_assert(handled_by_service<T>, "every message has a handler");
          return Screen::ServiceManagement;
        }
      },
      message);
}

Command Installer::update(Message message) {
  if (std::holds_alternative<message::FocusNext>(message)) return Command::focus_next();
  if (std::holds_alternative<message::FocusPrevious>(message)) return Command::focus_previous();
  if (std::holds_alternative<message::Back>(message)) {
    // Only the screen changes; running tasks still deliver to their handlers.
    if (auto before = previous(screen)) screen = *before;
    return Command::none();
  }
  // Results are handled by their screen whatever screen is shown now.
  const std::optional<Screen> handler = handler_screen(message, screen);
  if (!handler) return Command::none();
  switch (*handler) {
    case Screen::SetupInformation:
      return update_setup(*this, message);
    case Screen::SiteAuthorization:
      return update_site(*this, message);
    case Screen::ServiceManagement:
      return update_service(*this, message);
  }
  return Command::none();
}

Element Installer::view() const {
  Column page{.children = {}, .spacing = 20, .padding = Padding::all(20)};
  if (browser_error) {
    page.children.emplace_back(status_message("Failed to open browser\n" + *browser_error, false));
  }
  page.children.push_back(screen_content(*this));
  page.children.push_back(navigation_row(*this));
  return Scrollable{.content = Container{.content = std::move(page), .padding = {}}};
}

std::optional<Message> Installer::subscription(const KeyPress& key) {
  if (key.key != KeyPress::Key::Tab) return std::nullopt;
  if (key.shift) return message::FocusPrevious{};
  return message::FocusNext{};
}

}  // namespace nimbrel::installer::ui
