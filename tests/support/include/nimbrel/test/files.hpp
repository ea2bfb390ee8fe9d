// Whole-file reads and writes and folder listings for tests' assertions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's content with `bytes`, creating it when missing.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A path as the program's log and console quote it: in double quotes, with
// Windows' separators escaped.
std::string quoted_path(const std::filesystem::path& path);

// The names of the entries of a folder, sorted.
std::vector<std::string> file_names_in(const std::filesystem::path& dir);

}  // namespace nimbrel::test
