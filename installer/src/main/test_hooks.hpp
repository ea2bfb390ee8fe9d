// What only the test build of the program does differently: its product
// folder comes from the environment, and it can report or close the first
// frame. The shipped program reads no environment for its folders.
#pragma once

#include <filesystem>

#include "nimbrel/installer/runtime/window.hpp"
#include "services.hpp"

namespace nimbrel::installer {

std::filesystem::path product_folder();
// The product folder, the release store and its signing key of the
// self-update and of the service download.
BackendSettings backend_settings();
void attach_test_hooks(runtime::Window& window);

}  // namespace nimbrel::installer
