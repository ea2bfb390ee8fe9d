// The frame shared by every screen: start state, title, message dispatch,
// Back and the focus moves, the page around each screen and its navigation row.
#include "nimbrel/installer/ui/installer.hpp"

#include "nimbrel/installer/ui/common.hpp"
#include "nimbrel/installer/ui/overloaded.hpp"
#include "screens.hpp"

namespace nimbrel::installer::ui {
namespace {

Element navigation_row(const Installer& state) {
  constexpr Padding kNavigationPadding = Padding::symmetric(12, 24);
  Row row;
  if (previous(state.screen)) {
    Button back = labeled_action_button("Back", message::Back{});
    back.padding = kNavigationPadding;
    row.children.push_back(keyed("back", std::move(back)));
  }
  row.children.emplace_back(Space{.width = Length::Fill});
  if (state.can_move_on()) {
    Button next_button = labeled_action_button("Next", message::Next{});
    next_button.padding = kNavigationPadding;
    row.children.push_back(keyed("next", std::move(next_button)));
  }
  return row;
}

// Keyed by screen, so no widget of one screen is reused for another.
Element screen_content(const Installer& state) {
  switch (state.screen) {
    case Screen::SetupInformation:
      return keyed("setup", setup_screen::view(state));
    case Screen::SiteAuthorization:
      return keyed("sites", site_screen::view(state));
    case Screen::ServiceManagement:
      return keyed("service", service_screen::view(state));
  }
  return Column{};
}

Effect read_config() {
  return Effect::call([](const Services& services) -> Message {
    return message::ConfigRead{services.get_config()};
  });
}

Effect config_read(Installer& state, const message::ConfigRead& read) {
  if (!read.config) return Effect::none();
  const common::NimbrelConfig& config = *read.config;
  SetupFields& setup = state.setup;
  setup.client_id = config.client_id;
  // What was saved was accepted when it was typed.
  setup.client_id_valid = true;
  setup.display_name = config.display_name;
  setup.ip = config.ip;
  setup.ip_input = config.ip.to_string();
  setup.port = config.port;
  setup.port_input = std::to_string(config.port);
  state.site.allowed_sites = config.allowed_sites;
  return Effect::call([](const Services& services) -> Message {
    return message::StartStatusRead{services.backend->status()};
  });
}

Effect update_frame(Installer& state, const message::Frame& message) {
  return std::visit(Overloaded{
                        [](const message::FocusNext&) { return Effect::focus_next(); },
                        [](const message::FocusPrevious&) { return Effect::focus_previous(); },
                        [&](const message::Back&) {
                          // Only the screen changes; running tasks still deliver their results.
                          if (auto before = previous(state.screen)) state.screen = *before;
                          return Effect::none();
                        },
                        [&](const message::Next&) {
                          switch (state.screen) {
                            case Screen::SetupInformation:
                              return setup_screen::next(state);
                            case Screen::SiteAuthorization:
                              return site_screen::next(state);
                            case Screen::ServiceManagement:
                              break;
                          }
                          return Effect::none();
                        },
                        [&](const message::ConfigRead& read) { return config_read(state, read); },
                        [&](const message::StartStatusRead& read) {
                          // A failed query only leaves the state unknown; the screen offers a
                          // check.
                          if (read.status) state.service.service_status = *read.status;
                          return Effect::none();
                        },
                    },
                    message);
}

}  // namespace

std::pair<Installer, Effect> Installer::create() {
  return {Installer{}, Effect::batch({read_config(), Effect::focus_next()})};
}

std::string Installer::title() const {
  return std::string(kTitlePrefix) + std::string(title_text(screen));
}

bool Installer::can_move_on() const {
  switch (screen) {
    case Screen::SetupInformation:
      return setup.ip && setup.port && setup.client_id_valid;
    case Screen::SiteAuthorization:
      return !site.allowed_sites.empty();
    case Screen::ServiceManagement:
      return false;
  }
  return false;
}

std::optional<common::NimbrelConfig> Installer::config() const {
  if (!setup.ip || !setup.port) return std::nullopt;
  return common::NimbrelConfig{.client_id = setup.client_id,
                               .display_name = setup.display_name,
                               .port = *setup.port,
                               .ip = *setup.ip,
                               .allowed_sites = site.allowed_sites};
}

// Each group goes to its screen whatever screen is shown, so a result that
// arrives after the user moved on is still applied.
Effect Installer::update(Message message) {
  return std::visit(Overloaded{
                        [&](const message::Frame& frame) { return update_frame(*this, frame); },
                        [&](const message::Setup& setup_message) {
                          return setup_screen::update(*this, setup_message);
                        },
                        [&](const message::Site& site_message) {
                          return site_screen::update(*this, site_message);
                        },
                        [&](const message::Service& service_message) {
                          return service_screen::update(*this, service_message);
                        },
                    },
                    message);
}

Element Installer::view() const {
  Column page{.children = {}, .spacing = 20, .padding = Padding::all(20)};
  if (site.browser_error) {
    page.children.push_back(keyed(
        "browser-error", status_message("Failed to open browser\n" + *site.browser_error, false)));
  }
  page.children.push_back(screen_content(*this));
  page.children.push_back(keyed("navigation", navigation_row(*this)));
  return Scrollable{.content = Container{.content = std::move(page), .padding = {}}};
}

std::optional<Message> Installer::subscription(const KeyPress& key) {
  if (key.key != KeyPress::Key::Tab) return std::nullopt;
  if (key.shift) return message::FocusPrevious{};
  return message::FocusNext{};
}

}  // namespace nimbrel::installer::ui
