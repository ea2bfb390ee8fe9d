// Opening a file or address through the desktop shell of the signed-in user
// (Explorer), so that what it starts runs with the user's own token and
// environment rather than this elevated program's.
#pragma once

#include <expected>
#include <string>

namespace nimbrel::installer::platform {

struct DesktopShellFailure {
  // False when no desktop shell answered (none runs in this session, or it
  // offers no folder view of the desktop); true when it answered and refused.
  bool shell_answered = false;
  // Which step failed and the system's text for it.
  std::string text;
};

// Asks the desktop folder view's own Shell.Application to open `file` with
// the "open" verb, as a double click on the desktop would. `file` is passed
// as the file to open, never as part of a command line. Returns once the
// shell took the request; the program it starts does not belong to this
// process.
std::expected<void, DesktopShellFailure> open_through_desktop_shell(const std::wstring& file);

}  // namespace nimbrel::installer::platform
