// The wizard's three screens, in the order the user walks through them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrel::installer::ui {

enum class Screen : std::uint8_t { SetupInformation, SiteAuthorization, ServiceManagement };

// The following screen; nothing after the last one.
std::optional<Screen> next(Screen screen);
// The preceding screen; nothing before the first one.
std::optional<Screen> previous(Screen screen);
// The screen's own part of the window title.
std::string_view title_text(Screen screen);

}  // namespace nimbrel::installer::ui
