/*
 * Small file helpers for tests: whole-file reads and writes in binary mode, sorted folder
 * listings, and a path quoted for text.
 */
#include "nimbrel/test/files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace nimbrel::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string, since the stream gives no characters.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> file_names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes listings comparable whatever order the directory iterator returns.
  std::ranges::sort(names);
  return names;
}

std::string quoted_path(const std::filesystem::path& path) {
  std::string text;
  // Each backslash is doubled so a Windows path keeps its separators inside the quotes: C:\a
  // becomes "C:\\a".
  for (char c : path.string()) {
    if (c == '\\') text += '\\';
    text += c;
  }
  return "\"" + text + "\"";
}

}  // namespace nimbrel::test
