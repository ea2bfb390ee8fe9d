// What only the test build of the program does differently: its product
// folder comes from the environment, and it can report or close the first
// frame. The shipped program reads no environment for its folders.
#pragma once

#include <filesystem>

#ifdef _WIN32
#include "nimbrel/installer/runtime/win32_window.hpp"
#else
#include "nimbrel/installer/runtime/window.hpp"
#endif
#include "services.hpp"

namespace nimbrel::installer {

std::filesystem::path product_folder();
// The product folder, the release store and its signing key of the
// self-update and of the service download.
BackendSettings backend_settings();
void attach_test_hooks(runtime::Window& window);

}  // namespace nimbrel::installer
