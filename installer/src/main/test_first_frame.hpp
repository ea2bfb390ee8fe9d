// The test build's watch for the window's first frame, on the platform's
// toolkit (test_build_hooks.cpp says what it is for).
#pragma once

#include "test_hooks.hpp"

namespace nimbrel::installer {

// True once the test build's busy work had its first answer (or when it
// has none to wait for).
bool busy_work_answered();

// Writes "first-frame" on standard output when a part of `window` has
// painted once; with `close`, then closes the window once the busy work
// has had an answer, giving up after about ten seconds.
void watch_first_frame(runtime::Window& window, bool close);

}  // namespace nimbrel::installer
