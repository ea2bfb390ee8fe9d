/*
 * Loads and saves the configuration file under a product folder. get_config reads at most one byte
 * past kMaxConfigFileBytes, rejects oversized or non-UTF-8 bytes, then parses through
 * config_json::read. When the bytes were read but are rejected, it copies the file beside itself
 * with keep_unusable_copy and returns nullopt, which the logs describe as using the default
 * config. write_to_config_file prepares the folder, serializes, and hands the bytes to
 * file_access::replace_file, turning each failure into a ConfigFileWriteError of the matching
 * kind.
 */
#include <cstdio>
#include <system_error>

#include "config_json.hpp"
#include "file_access.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/debug_quote.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/path_text.hpp"
#include "nimbrel/common/product_folder.hpp"
#include "nimbrel/common/utf8.hpp"
#include "unusable_copy.hpp"

namespace nimbrel::common {

namespace {

namespace fs = std::filesystem;
using log::targets::kCommon;

// A failure to keep the copy is only logged; the load still returns without it.
void keep_beside_and_report(const fs::path& path) {
  const auto copy = keep_unusable_copy(path, std::chrono::system_clock::now());
  if (copy) {
    log::warn(kCommon, "kept the unusable config file as " + debug_quoted(path_utf8(*copy)));
  } else {
    log::warn(kCommon, "could not keep a copy of the unusable config file: " + copy.error());
  }
}

// Wraps a cause as a WriteFailed error, the kind used here for every write failure except
// serialization.
std::unexpected<ConfigFileWriteError> write_failed(std::string cause) {
  return std::unexpected(
      ConfigFileWriteError{ConfigFileWriteError::Kind::WriteFailed, std::move(cause)});
}

// "20240102T030405Z"
std::string utc_stamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Whole seconds first, then the day they fall in; their difference is the time of day, which
  // hh_mm_ss splits into hours, minutes and seconds.
  const auto second = floor<seconds>(now);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss clock{second - day};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return stamp;
}

}  // namespace

std::expected<fs::path, std::string> keep_unusable_copy(const fs::path& file,
                                                        std::chrono::system_clock::time_point now) {
  // The copy sits in the same folder as the file, named after it plus a marker and the stamp.
  fs::path base = file.filename();
  base += ".unreadable-";
  base += utc_stamp(now);

  // Copies made within the same second share a base name, so tries after the first add a suffix
  // from -2 up to -1000.
  for (int n = 1; n <= 1000; ++n) {
    fs::path name = base;
    if (n > 1) {
      name += "-";
      name += std::to_string(n);
    }
    const fs::path candidate = file.parent_path() / name;
    std::error_code error;
    // Without overwrite the copy refuses an existing name.
    if (fs::copy_file(file, candidate, fs::copy_options::none, error)) return candidate;
    // Any error other than an existing name ends the search with that error's text.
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
  // Reached only for a kind value outside the listed enumerators.
  return cause;
}

std::optional<NimbrelConfig> get_config(const fs::path& product_dir) {
  const fs::path path = get_config_file_path(product_dir);
  log::debug(kCommon, "config dir found to be " + debug_quoted(path_utf8(path)));

  // One byte past the limit tells an oversized file from one that fits.
  const auto bytes = file_access::read_at_most(path, kMaxConfigFileBytes + 1);
  // An unreadable or absent file is not copied; only its error text is logged.
  if (!bytes) {
    log::debug(kCommon, "error reading file contents: " + bytes.error() + ", using default config");
    return std::nullopt;
  }
  // With a limit of L bytes, a file of exactly L bytes reads as L and passes; any longer file
  // reads as L+1 and lands here.
  if (bytes->size() > kMaxConfigFileBytes) {
    log::warn(kCommon,
              "config file does not parse, using default config: the file is larger than " +
                  std::to_string(kMaxConfigFileBytes) + " bytes");
    keep_beside_and_report(path);
    return std::nullopt;
  }
  if (!is_valid_utf8(*bytes)) {
    log::debug(kCommon,
               "error reading file contents: stream did not contain valid UTF-8, using default "
               "config");
    keep_beside_and_report(path);
    return std::nullopt;
  }

  log::debug(kCommon, "parsing file contents");
  auto config = config_json::read(*bytes);
  if (!config) {
    log::warn(kCommon, "config file does not parse, using default config: " + config.error());
    keep_beside_and_report(path);
    return std::nullopt;
  }
  return std::move(*config);
}

std::expected<void, ConfigFileWriteError> write_to_config_file(const NimbrelConfig& config,
                                                               const fs::path& product_dir) {
  const fs::path path = get_config_file_path(product_dir);
  const fs::path folder = path.parent_path();
  // Without a parent folder there is no folder to prepare.
  if (folder.empty()) return write_failed("Config file path has no parent directory");

  // The folder is prepared before serializing, so a serialization failure can follow a folder
  // creation; the file itself is untouched until replace_file.
  if (auto prepared = prepare_product_folder(product_dir, folder); !prepared) {
    return write_failed(std::move(prepared.error()));
  }

  const auto bytes = config_json::write(config);
  if (!bytes) {
    return std::unexpected(
        ConfigFileWriteError{ConfigFileWriteError::Kind::SerializeFailed, bytes.error()});
  }
  if (auto replaced = file_access::replace_file(path, *bytes); !replaced) {
    return write_failed(std::move(replaced.error()));
  }
  return {};
}

}  // namespace nimbrel::common
