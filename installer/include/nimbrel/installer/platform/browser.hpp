// Opening an address in the system's default web browser.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace nimbrel::installer::platform {

// Whether the address is an http or https address (scheme in any case, with
// something after it) without control characters: what a browser opens.
bool is_web_address(std::string_view address);

// Opens the address in the default browser without waiting for it, so the
// window never blocks on a browser that stays open. Anything but a web
// address is refused before anything starts; otherwise the error is the
// operating system's description of the failure.
std::expected<void, std::string> open_in_default_browser(const std::string& address);

#ifndef _WIN32
// The desktop's opener on POSIX systems.
inline constexpr const char* kBrowserOpener = "xdg-open";

// Starts `opener` (looked up on PATH) with the address as its one argument,
// never through a shell, and returns the child's process id. Refuses what
// is_web_address refuses.
std::expected<pid_t, std::string> spawn_browser(const std::string& address,
                                                const char* opener = kBrowserOpener);
#endif

}  // namespace nimbrel::installer::platform
