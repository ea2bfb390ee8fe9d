// Whole-file reads and writes of the state folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace nimbrel::cloud_sim {

std::expected<std::string, std::string> read_file(const std::filesystem::path& file);

// Writes through a temporary file and a rename, so a reader (a script waiting
// for addresses.json, a peer loading a PEM file) never sees half a file.
// `private_file` keeps the content away from other users.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       const std::string& content,
                                                       bool private_file);

}  // namespace nimbrel::cloud_sim
