// Site authorization screen: its content and its messages.
#include "screens.hpp"

namespace nimbrel::installer::ui {

Command update_site(Installer& /*state*/, const Message& /*message*/) {
  return Command::none();
}

Element view_site(const Installer& /*state*/) {
  return Column{};
}

}  // namespace nimbrel::installer::ui
