// Each screen's own content and message handling, one file per screen.
//
// A screen's update changes only that screen's fields. What it needs of the
// others it reads from the `Context`; what it wants of the frame it hands
// back in its `Step`: the effects to perform and, when it moves on, what the
// next screen needs on entry. The frame (installer.cpp) alone applies that
// step, knowing which screen comes next (screen.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "configuration.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/installer_base.hpp"
#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/message.hpp"

namespace nimbrel::installer::ui {

// What a screen may read of the others; the frame builds it for every
// message and view, and nothing is written through it.
struct Context {
  // The client id, name and addresses the site screen registers with, and
  // how the last save went (it shows its own refusal of Next).
  const SetupFields& setup;
  // The authorized sites, which the setup screen's save writes too.
  const std::vector<common::AllowedSites>& allowed_sites;
  // The service's last known state: the setup screen's Next skips the bind
  // test while the connector runs, holding the port itself.
  std::optional<common::ConnectorServiceState> service_status;
};

// What a screen's update hands back to the frame.
template <typename NextEntry>
struct Step {
  Effect effect = Effect::none();
  // Set when the screen moves on: what the next screen needs on entry.
  std::optional<NextEntry> next;
  // Set when the screen saved the configuration, or refused to: the setup
  // screen shows how the last save went, whichever screen made it.
  std::optional<SaveOutcome> saved;
};

namespace site_screen {
// Entering from the setup screen: the site list just fetched. It replaces the
// one shown; every other site entry stays.
struct Entry {
  std::vector<std::string> sites;
};
}  // namespace site_screen

namespace service_screen {
// Entering from the site screen needs nothing: the entry step reads the
// service's state itself.
struct Entry {};
}  // namespace service_screen

namespace setup_screen {
using Step = ui::Step<site_screen::Entry>;
// Whether Next may act: the Next button and Enter in an input follow it.
bool can_move_on(const SetupFields& setup);
// The inputs as the saved configuration fills them at start.
void load(SetupFields& setup, const common::NimbrelConfig& config);
// How the last save of the configuration went, whichever screen made it.
void record_save(SetupFields& setup, const SaveOutcome& saved);
Step update(SetupFields& setup, const Context& context, const message::Setup& message);
// Next while the setup screen is shown: the bind test, the save, the request.
Step next(SetupFields& setup, const Context& context);
Element view(const SetupFields& setup);
}  // namespace setup_screen

namespace site_screen {
using Step = ui::Step<service_screen::Entry>;
bool can_move_on(const SiteFields& sites);
// The sites the saved configuration allows at start.
void load(SiteFields& sites, const common::NimbrelConfig& config);
void enter(SiteFields& sites, Entry entry);
Step update(SiteFields& sites, const Context& context, const message::Site& message);
// Next while the site screen is shown: the save, then the service screen.
Step next(const SiteFields& sites, const Context& context);
Element view(const SiteFields& sites, const Context& context);
// One site's part of the screen.
Element site_element(const SiteFields& sites, std::string_view site);
}  // namespace site_screen

namespace service_screen {
// The state read at start; a failed query leaves it unknown.
void start_status_read(ServiceFields& service, const message::StatusResult& status);
// The entry step: queries the service's state, and installs the service when
// it is not installed.
Effect enter(Entry entry);
Effect update(ServiceFields& service, const message::Service& message);
Element view(const ServiceFields& service);
}  // namespace service_screen

}  // namespace nimbrel::installer::ui
