// The window both start-up peers show: the least a Windows program with a
// window does, a top-level window of the installer's size with one static
// text, one input and one button on the system's controls.
#pragma once

namespace startup_peer {

// Shows the window, writes "first-frame" on standard output once it has
// painted, then closes it; the exit code.
int run_window();

}  // namespace startup_peer
