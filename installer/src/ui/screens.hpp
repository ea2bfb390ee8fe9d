// Each screen's own content and message handling, one file per screen. The
// frame (installer.cpp) routes to these: a screen's update gets the messages
// its screen handles, and Next while its screen is shown.
#pragma once

#include "nimbrel/installer/ui/command.hpp"
#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/message.hpp"

namespace nimbrel::installer::ui {

// Setup information: the six input messages, SitesFetched, and Next there.
Command update_setup(Installer& state, const Message& message);
Element view_setup(const Installer& state);

// Site authorization: the device code, token and registration results,
// AuthorizeSite, RevokeSite, OpenBrowser, and Next there.
Command update_site(Installer& state, const Message& message);
Element view_site(const Installer& state);

// Service management: ServiceInstalled and the five service buttons.
Command update_service(Installer& state, const Message& message);
Element view_service(const Installer& state);

// The service screen's entry step, run by the site screen's Next right after
// the screen became ServiceManagement: queries the service's state and starts
// the installation when the service is not installed.
Command enter_service_screen(Installer& state);

}  // namespace nimbrel::installer::ui
