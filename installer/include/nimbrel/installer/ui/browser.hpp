// Opening an address in the system's default web browser.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace nimbrel::installer::ui {

inline constexpr const char* kBrowserOpener = "xdg-open";

// Whether the address is an http or https address (scheme in any case, with
// something after it) without control characters: what a browser opens.
bool is_web_address(std::string_view address);

// Starts `opener` (looked up on PATH) with the address as its one argument,
// never through a shell, and returns the child's process id. Anything but a
// web address is refused before any program starts. Otherwise the error is
// the operating system's description of why the program could not start.
std::expected<pid_t, std::string> spawn_browser(const std::string& address,
                                                const char* opener = kBrowserOpener);

// Opens the address with the desktop's opener without waiting for it: the
// child is reaped in the background so the window never blocks on a
// browser that stays open.
std::expected<void, std::string> open_in_default_browser(const std::string& address);

}  // namespace nimbrel::installer::ui
