// What only the test build of the program does differently: its product
// folder comes from the environment, and it can report or close the first
// frame. The shipped program reads no environment for its folders.
#pragma once

#include <filesystem>

#include "nimbrel/installer/ui/runtime.hpp"

namespace nimbrel::installer {

std::filesystem::path product_folder();
void attach_test_hooks(ui::Window& window);

}  // namespace nimbrel::installer
