#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "config_json.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/debug_quote.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/utf8.hpp"
#include "unusable_copy.hpp"

namespace nimbrel::common {

namespace {

namespace fs = std::filesystem;
using log::targets::common;

std::string os_error_text(int error) {
  return std::system_category().message(error);
}

// Reads at most `limit` bytes of the file.
std::expected<std::string, std::string> read_at_most(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    const std::size_t wanted = std::min(sizeof buffer, limit - bytes.size());
    const ssize_t got = ::read(fd, buffer, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

void keep_beside_and_report(const fs::path& path) {
  const auto copy = keep_unusable_copy(path, std::chrono::system_clock::now());
  if (copy) {
    log::warn(common, "kept the unusable config file as " + debug_quoted(copy->native()));
  } else {
    log::warn(common, "could not keep a copy of the unusable config file: " + copy.error());
  }
}

std::unexpected<ConfigFileWriteError> write_failed(std::string cause) {
  return std::unexpected(
      ConfigFileWriteError{ConfigFileWriteError::Kind::WriteFailed, std::move(cause)});
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Replaces the file's content so that a reader sees either the old or the
// new content, never a part: the new bytes go to a temporary file in the same
// folder, reach the disk, and only then take the file's name.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = path.parent_path();

  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = folder / ("." + path.filename().native() + ".tmp-" + std::to_string(::getpid()) +
                          "-" + std::to_string(counter.fetch_add(1)));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
      return std::unexpected(os_error_text(errno));
    }
  }

  // The replacement keeps the access rights the file had.
  struct stat old_state {};
  if (::stat(path.c_str(), &old_state) == 0 && S_ISREG(old_state.st_mode)) {
    static_cast<void>(::fchmod(fd, old_state.st_mode & 07777));
  }

  int error = 0;
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(os_error_text(error));
  }

  // Make the new name itself durable; the content is in place already, so a
  // failure here is not worth reporting.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    static_cast<void>(::fsync(folder_fd));
    ::close(folder_fd);
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> keep_unusable_copy(const fs::path& file,
                                                        std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = file.filename().native() + ".unreadable-" + stamp;

  for (int n = 1; n <= 1000; ++n) {
    const fs::path candidate =
        file.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code error;
    // Without overwrite the copy refuses an existing name.
    if (fs::copy_file(file, candidate, fs::copy_options::none, error)) return candidate;
    if (error != std::errc::file_exists) return std::unexpected(error.message());
  }
  return std::unexpected(std::string("every name for the copy is taken"));
}

std::string ConfigFileWriteError::display() const {
  switch (kind) {
    case Kind::WriteFailed:
      return "Failed to write to config file: " + cause;
    case Kind::SerializeFailed:
      return "Failed to serialize config to json: " + cause;
  }
  return cause;
}

std::optional<NimbrelConfig> get_config(const fs::path& product_dir) {
  const fs::path path = get_config_file_path(product_dir);
  log::debug(common, "config dir found to be " + debug_quoted(path.native()));

  // One byte past the limit tells an oversized file from one that fits.
  const auto bytes = read_at_most(path, kMaxConfigFileBytes + 1);
  if (!bytes) {
    log::debug(common, "error reading file contents: " + bytes.error() + ", using default config");
    return std::nullopt;
  }
  if (bytes->size() > kMaxConfigFileBytes) {
    log::warn(common, "config file does not parse, using default config: the file is larger than " +
                          std::to_string(kMaxConfigFileBytes) + " bytes");
    keep_beside_and_report(path);
    return std::nullopt;
  }
  if (!is_valid_utf8(*bytes)) {
    log::debug(common,
               "error reading file contents: stream did not contain valid UTF-8, using default "
               "config");
    keep_beside_and_report(path);
    return std::nullopt;
  }

  log::debug(common, "parsing file contents");
  auto config = config_json::read(*bytes);
  if (!config) {
    log::warn(common, "config file does not parse, using default config: " + config.error());
    keep_beside_and_report(path);
    return std::nullopt;
  }
  return std::move(*config);
}

std::expected<void, ConfigFileWriteError> write_to_config_file(const NimbrelConfig& config,
                                                               const fs::path& product_dir) {
  const fs::path path = get_config_file_path(product_dir);
  const fs::path folder = path.parent_path();
  if (folder.empty()) return write_failed("Config file path has no parent directory");

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return write_failed(error.message());

  const auto bytes = config_json::write(config);
  if (!bytes) {
    return std::unexpected(
        ConfigFileWriteError{ConfigFileWriteError::Kind::SerializeFailed, bytes.error()});
  }
  if (auto replaced = replace_file(path, *bytes); !replaced) {
    return write_failed(std::move(replaced.error()));
  }
  return {};
}

}  // namespace nimbrel::common
