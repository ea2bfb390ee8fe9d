#include "nimbrel/installer/ui/screen.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace nimbrel::installer::ui {
namespace {

// The one place that knows the order of the wizard.
constexpr std::array kOrder = {Screen::SetupInformation, Screen::SiteAuthorization,
                               Screen::ServiceManagement};

// The screen `offset` places away in the walk; nothing past either end.
std::optional<Screen> step(Screen screen, std::ptrdiff_t offset) {
  const auto* at = std::ranges::find(kOrder, screen);
  if (at == kOrder.end()) return std::nullopt;
  const std::ptrdiff_t target = (at - kOrder.begin()) + offset;
  if (target < 0 || target >= std::ssize(kOrder)) return std::nullopt;
  return kOrder[static_cast<std::size_t>(target)];
}

}  // namespace

std::optional<Screen> next(Screen screen) {
  return step(screen, 1);
}

std::optional<Screen> previous(Screen screen) {
  return step(screen, -1);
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
