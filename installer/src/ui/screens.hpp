// Each screen's own content and message handling, one file per screen. The
// frame (installer.cpp) hands each screen its group of messages, whatever
// screen is shown when they arrive, and Next while its screen is shown.
#pragma once

#include "nimbrel/installer/ui/effect.hpp"
#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/message.hpp"

namespace nimbrel::installer::ui {

namespace setup_screen {
Effect update(Installer& state, const message::Setup& message);
// Next while the setup screen is shown: the bind test, the save, the request.
Effect next(Installer& state);
Element view(const Installer& state);
}  // namespace setup_screen

namespace site_screen {
Effect update(Installer& state, const message::Site& message);
// Next while the site screen is shown: the save, then the service screen.
Effect next(Installer& state);
Element view(const Installer& state);
}  // namespace site_screen

namespace service_screen {
Effect update(Installer& state, const message::Service& message);
// The entry step, run right after the screen became ServiceManagement from
// the site screen: queries the service's state and installs the service
// when it is not installed.
Effect enter(Installer& state);
Element view(const Installer& state);
}  // namespace service_screen

}  // namespace nimbrel::installer::ui
