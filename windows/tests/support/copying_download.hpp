// A download for back-end tests: instead of fetching the service, copies a
// test program into the data folder under the name the back-end asks for.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "nimbrel/windows/installer.hpp"

namespace nimbrel::windows::testing {

inline decltype(SharedOperations::download_binary) copying_download(
    std::filesystem::path program, std::filesystem::path data_folder) {
  return [program = std::move(program), data_folder = std::move(data_folder)](
             std::string_view, std::string_view file_name, const common::DownloadProgressSink&)
             -> std::expected<std::filesystem::path, std::string> {
    namespace fs = std::filesystem;
    const fs::path target = data_folder / fs::path(std::string(file_name));
    std::error_code failed;
    fs::create_directories(data_folder, failed);
    if (!failed) fs::copy_file(program, target, fs::copy_options::overwrite_existing, failed);
    if (failed) return std::unexpected("Failed to create binary file: " + failed.message());
    return target;
  };
}

}  // namespace nimbrel::windows::testing
