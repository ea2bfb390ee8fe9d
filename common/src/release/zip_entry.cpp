#include "nimbrel/common/zip_entry.hpp"

#include <zip.h>

#include <array>
#include <fstream>
#include <memory>
#include <utility>

namespace nimbrel::common {
namespace {

struct ArchiveClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string open_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

using Archive = std::unique_ptr<zip_t, ArchiveClose>;

std::expected<std::pair<Archive, zip_int64_t>, std::string> open_entry(
    const std::filesystem::path& archive_path, const std::string& name) {
  int open_error = 0;
  Archive archive(zip_open(archive_path.string().c_str(), ZIP_RDONLY, &open_error));
  if (!archive) return std::unexpected(open_error_text(open_error));
  zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) {
    return std::unexpected("specified file not found in archive: \"" + name + "\"");
  }
  return std::pair{std::move(archive), index};
}

}  // namespace

std::expected<void, std::string> find_zip_entry(const std::filesystem::path& archive,
                                                std::string_view entry_name) {
  auto found = open_entry(archive, std::string(entry_name));
  if (!found) return std::unexpected(found.error());
  return {};
}

std::expected<void, std::string> extract_zip_entry(const std::filesystem::path& archive_path,
                                                   std::string_view entry_name,
                                                   const std::filesystem::path& destination,
                                                   std::uint64_t max_size) {
  std::string name(entry_name);
  auto found = open_entry(archive_path, name);
  if (!found) return std::unexpected(found.error());
  auto& [archive, index] = *found;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    return std::unexpected(std::string(zip_strerror(archive.get())));
  }
  auto too_large = [&] {
    return std::unexpected("entry \"" + name + "\" is larger than " + std::to_string(max_size) +
                           " bytes");
  };
  if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > max_size) return too_large();

  std::unique_ptr<zip_file_t, EntryClose> entry(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) return std::unexpected(std::string(zip_strerror(archive.get())));

  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) {
    return std::unexpected("cannot create " + destination.string() + ": " +
                           std::generic_category().message(errno));
  }
  auto fail = [&](std::string text) {
    out.close();
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    return std::unexpected(std::move(text));
  };

  std::array<char, 1 << 16> buffer;
  std::uint64_t total = 0;
  while (true) {
    zip_int64_t read = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (read < 0) return fail(std::string(zip_file_strerror(entry.get())));
    if (read == 0) break;
    total += static_cast<std::uint64_t>(read);
    // The sizes in the archive's directory are the sender's claim; count too.
    if (total > max_size) return fail(too_large().error());
    if (!out.write(buffer.data(), read)) {
      return fail("cannot write " + destination.string() + ": " +
                  std::generic_category().message(errno));
    }
  }
  out.close();
  if (!out) return fail("cannot write " + destination.string());
  return {};
}

}  // namespace nimbrel::common
