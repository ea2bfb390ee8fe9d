// Setup information screen: its content and its messages.
#include "screens.hpp"

namespace nimbrel::installer::ui {

Command update_setup(Installer& /*state*/, const Message& /*message*/) {
  return Command::none();
}

Element view_setup(const Installer& /*state*/) {
  return Column{};
}

}  // namespace nimbrel::installer::ui
