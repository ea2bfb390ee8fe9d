#include "nimbrel/installer/ui/screen.hpp"

namespace nimbrel::installer::ui {

std::optional<Screen> next(Screen screen) {
  switch (screen) {
    case Screen::SetupInformation:
      return Screen::SiteAuthorization;
    case Screen::SiteAuthorization:
      return Screen::ServiceManagement;
    case Screen::ServiceManagement:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Screen> previous(Screen screen) {
  switch (screen) {
    case Screen::SetupInformation:
      return std::nullopt;
    case Screen::SiteAuthorization:
      return Screen::SetupInformation;
    case Screen::ServiceManagement:
      return Screen::SiteAuthorization;
  }
  return std::nullopt;
}

std::string_view title_text(Screen screen) {
  switch (screen) {
    case Screen::SetupInformation:
      return "Enter Setup Information";
    case Screen::SiteAuthorization:
      return "Authorization to sites that need internal access";
    case Screen::ServiceManagement:
      return "Nimbrel Service Status";
  }
  return "";
}

}  // namespace nimbrel::installer::ui
