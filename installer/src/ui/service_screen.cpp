// Service management screen: its content and its messages.
#include "screens.hpp"

namespace nimbrel::installer::ui {

Command update_service(Installer& /*state*/, const Message& /*message*/) {
  return Command::none();
}

Element view_service(const Installer& /*state*/) {
  return Column{};
}

}  // namespace nimbrel::installer::ui
