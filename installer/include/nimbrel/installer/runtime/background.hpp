// Work that runs beside the window and is never cancelled.
#pragma once

#include <cstddef>
#include <functional>

namespace nimbrel::installer::runtime {

// Runs `work` on a thread of its own and never cancels it: no pool limit can
// hold it back. The window's background tasks run this way.
void run_in_background(std::function<void()> work);

// How many pieces of work given to run_in_background have not finished,
// their closures destroyed included. The program's end asks it: what runs
// after main returns must not pull shared state (TLS among it) away from
// work still using it.
std::size_t background_work_running();

}  // namespace nimbrel::installer::runtime
