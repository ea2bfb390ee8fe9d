// The frame shared by every screen: start state, title, message dispatch,
// the moves between the screens, the focus moves, the page around each screen
// and its navigation row. The screens change only their own fields; every
// change of the screen shown happens here.
#include "nimbrel/installer/ui/installer.hpp"

#include "nimbrel/installer/ui/common.hpp"
#include "nimbrel/installer/ui/overloaded.hpp"
#include "screens.hpp"

namespace nimbrel::installer::ui {
namespace {

Context context_of(const Installer& state) {
  return Context{.setup = state.setup,
                 .allowed_sites = state.site.allowed_sites,
                 .service_status = state.service.service_status};
}

// Both effects in order; a None on either side is left out.
Effect then(Effect first, Effect second) {
  if (first.is<Effect::None>()) return second;
  if (second.is<Effect::None>()) return first;
  return Effect::batch({std::move(first), std::move(second)});
}

Effect enter(Installer& state, site_screen::Entry entry) {
  site_screen::enter(state.site, std::move(entry));
  return Effect::none();
}

Effect enter(Installer& /*state*/, service_screen::Entry entry) {
  return service_screen::enter(entry);
}

// Applies what a screen handed back. `from` is the screen that handled the
// message, which need not be the one shown: a result that arrives after the
// user went back still moves the wizard on from its own screen.
template <typename NextEntry>
Effect apply(Installer& state, Screen from, Step<NextEntry> step) {
  if (step.saved) setup_screen::record_save(state.setup, *step.saved);
  if (!step.next) return std::move(step.effect);
  std::optional<Screen> to = next(from);
  if (!to) return std::move(step.effect);
  state.screen = *to;
  return then(std::move(step.effect), enter(state, std::move(*step.next)));
}

Effect go_back(Installer& state) {
  // Only the screen changes; running tasks still deliver their results.
  if (std::optional<Screen> before = previous(state.screen)) state.screen = *before;
  return Effect::none();
}

Effect go_next(Installer& state) {
  switch (state.screen) {
    case Screen::SetupInformation:
      return apply(state, state.screen, setup_screen::next(state.setup, context_of(state)));
    case Screen::SiteAuthorization:
      return apply(state, state.screen, site_screen::next(state.site, context_of(state)));
    case Screen::ServiceManagement:
      break;
  }
  return Effect::none();
}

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
      return keyed("setup", setup_screen::view(state.setup));
    case Screen::SiteAuthorization:
      return keyed("sites", site_screen::view(state.site, context_of(state)));
    case Screen::ServiceManagement:
      return keyed("service", service_screen::view(state.service));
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
  setup_screen::load(state.setup, *read.config);
  site_screen::load(state.site, *read.config);
  return Effect::call([](const Services& services) -> Message {
    return message::StartStatusRead{services.backend->status()};
  });
}

Effect update_frame(Installer& state, const message::Frame& message) {
  return std::visit(Overloaded{
                        [](const message::FocusNext&) { return Effect::focus_next(); },
                        [](const message::FocusPrevious&) { return Effect::focus_previous(); },
                        [&](const message::Back&) { return go_back(state); },
                        [&](const message::Next&) { return go_next(state); },
                        [&](const message::ConfigRead& read) { return config_read(state, read); },
                        [&](const message::StartStatusRead& read) {
                          service_screen::start_status_read(state.service, read.status);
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
      return setup_screen::can_move_on(setup);
    case Screen::SiteAuthorization:
      return site_screen::can_move_on(site);
    case Screen::ServiceManagement:
      return false;
  }
  return false;
}

// Each group goes to its screen whatever screen is shown, so a result that
// arrives after the user moved on is still applied.
Effect Installer::update(Message message) {
  return std::visit(Overloaded{
                        [&](const message::Frame& frame) { return update_frame(*this, frame); },
                        [&](const message::Setup& setup_message) {
                          return apply(
                              *this, Screen::SetupInformation,
                              setup_screen::update(setup, context_of(*this), setup_message));
                        },
                        [&](const message::Site& site_message) {
                          return apply(*this, Screen::SiteAuthorization,
                                       site_screen::update(site, context_of(*this), site_message));
                        },
                        [&](const message::Service& service_message) {
                          return service_screen::update(service, service_message);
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

Element Installer::get_site_element(std::string_view name) const {
  return site_screen::site_element(site, name);
}

}  // namespace nimbrel::installer::ui
