#include "nimbrel/common/self_update.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/path_text.hpp"
#include "nimbrel/common/random_name.hpp"
#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/common/semver.hpp"
#include "nimbrel/common/utf8.hpp"

namespace nimbrel::common {
namespace {

using Kind = ReleaseError::Kind;

std::unexpected<ReleaseError> fail(Kind kind, std::string detail) {
  return std::unexpected(ReleaseError{kind, std::move(detail)});
}

std::string os_error_text(int code) {
  return std::generic_category().message(code);
}

// A new folder under `root`, for the owner alone, that lives only as long as
// this value.
class TemporaryFolder {
 public:
  static std::expected<TemporaryFolder, std::string> create(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::create_directories(root, error);
    for (int attempt = 0; !error && attempt < 16; ++attempt) {
      std::filesystem::path path = root / ("installer-update-" + random_name_suffix());
      // False without an error when the name is taken: try another.
      if (!std::filesystem::create_directory(path, error)) continue;
      TemporaryFolder folder(std::move(path));
      std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
      if (!error) return folder;
    }
    return std::unexpected("cannot create a staging folder in " + path_utf8(root) + ": " +
                           (error ? error.message() : std::string("every name is taken")));
  }
  TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  ~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Downloads `url` into `destination`, drawing the progress bar.
std::expected<void, ReleaseError> download_asset(const std::string& url,
                                                 const std::filesystem::path& destination,
                                                 std::string_view current_version,
                                                 const UpdateSettings& settings) {
  auto client = get_http_client(settings.store.http);
  if (!client) return fail(Kind::Http, client.error().text);

  std::ofstream file(destination, std::ios::binary | std::ios::trunc);
  if (!file)
    return fail(Kind::Io, "cannot create " + path_utf8(destination) + ": " + os_error_text(errno));

  HttpRequest request;
  request.url = url;
  request.max_body_bytes = settings.max_archive_size;
  request.headers.set("Accept", "application/octet-stream");
  request.headers.set("User-Agent", "nimbrel-self-update/" + std::string(current_version));

  std::ostream& console = *settings.console;
  const auto started = settings.clock();
  auto last_drawn = started;
  int status = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::optional<ReleaseError> write_error;
  auto draw = [&](auto now) {
    console << '\r' << render_progress(now - started, received, total) << std::flush;
    last_drawn = now;
  };

  auto head = client->send_streaming(
      request,
      [&](const HttpResponseHead& answer) {
        status = answer.status;
        if (status < 200 || status > 299) return StreamControl::Stop;
        if (auto length = answer.headers.get("Content-Length")) {
          std::uint64_t value = 0;
          auto [end, error] =
              std::from_chars(length->data(), length->data() + length->size(), value);
          if (error == std::errc() && end == length->data() + length->size()) total = value;
        }
        draw(settings.clock());
        return StreamControl::Continue;
      },
      [&](std::string_view chunk) {
        if (!file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
          write_error = ReleaseError{
              Kind::Io, "cannot write " + path_utf8(destination) + ": " + os_error_text(errno)};
          return StreamControl::Stop;
        }
        received += chunk.size();
        auto now = settings.clock();
        if (now - last_drawn >= std::chrono::milliseconds(100)) draw(now);
        return StreamControl::Continue;
      });
  if (!head) return fail(Kind::Http, head.error().text);
  if (status < 200 || status > 299) {
    return fail(Kind::Network, "Download request failed with status: " + std::to_string(status));
  }
  if (write_error) return std::unexpected(*write_error);
  file.close();
  if (!file) {
    return fail(Kind::Io, "cannot write " + path_utf8(destination) + ": " + os_error_text(errno));
  }
  draw(settings.clock());
  console << '\n';
  return {};
}

std::string two_digits(long long value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

std::string human_bytes(std::uint64_t bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %s", value, units[unit]);
  return text;
}

}  // namespace

std::string render_progress(std::chrono::steady_clock::duration elapsed, std::uint64_t received,
                            std::optional<std::uint64_t> total) {
  constexpr std::size_t width = 40;
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  std::string line = "[" + two_digits(seconds / 3600) + ":" + two_digits(seconds / 60 % 60) + ":" +
                     two_digits(seconds % 60) + "] [";
  std::size_t filled = 0;
  if (total && *total > 0) {
    filled = static_cast<std::size_t>(std::min<std::uint64_t>(received, *total) * width / *total);
  } else if (total) {
    filled = width;  // an empty body is complete at once
  }
  line +=
      std::string(filled, '#') + std::string(width - filled, '-') + "] " + human_bytes(received);
  if (!total) return line;
  line += "/" + human_bytes(*total);
  auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (received >= *total) return line + " (0s)";
  if (received == 0 || elapsed_ms <= 0) return line;
  double left_ms = static_cast<double>(*total - received) * static_cast<double>(elapsed_ms) /
                   static_cast<double>(received);
  return line + " (" + std::to_string(static_cast<long long>(left_ms / 1000.0 + 0.5)) + "s)";
}

std::expected<bool, ReleaseError> update(std::string_view current_version, std::string_view product,
                                         std::string_view target,
                                         const UpdateSettings& caller_settings) {
  // Every request of the update ends by one deadline, whatever the store does.
  UpdateSettings settings = caller_settings;
  std::optional<std::chrono::steady_clock::time_point>& deadline =
      settings.store.http.timeouts.deadline;
  const auto bound = std::chrono::steady_clock::now() + settings.time_limit;
  deadline = deadline ? std::min(*deadline, bound) : bound;

  std::ostream& console = *settings.console;
  std::string bin_name(product);
  if (!bin_name.ends_with(".exe")) bin_name += ".exe";

  auto key_bytes = decode_base64(settings.public_key_base64);
  if (!key_bytes) {
    return fail(Kind::Plain, "Failed to decode the release signing key: " + key_bytes.error());
  }
  if (key_bytes->size() != 32) {
    log::error(log::targets::common, "Public key has to be exactly 32 bytes");
    return fail(Kind::Plain, "Public key has to be exactly 32 bytes");
  }
  log::info(log::targets::common, "Using public key for verification");
  Ed25519PublicKey trusted_key{};
  std::ranges::copy(*key_bytes, trusted_key.begin());

  std::filesystem::path executable;
  if (settings.executable) {
    executable = *settings.executable;
  } else {
    auto running = current_executable();
    if (!running) return fail(Kind::Io, "cannot find the running executable: " + running.error());
    executable = *running;
  }

  console << "Checking target-arch... " << target << '\n';
  console << "Checking current version... v" << current_version << '\n';
  auto current = SemVer::parse(current_version);
  if (!current) return fail(Kind::SemVer, current.error());

  console << "Checking latest released version... " << std::flush;
  auto releases = get_releases(product, settings.store);
  if (!releases) {
    console << '\n';
    return std::unexpected(releases.error());
  }

  struct Candidate {
    SemVer version;
    const StoreRelease* release;
  };
  std::vector<Candidate> newer;
  for (const StoreRelease& release : *releases) {
    auto version = SemVer::parse(release.version);
    if (version && *version > *current) newer.push_back({std::move(*version), &release});
  }
  std::ranges::stable_sort(
      newer, [](const Candidate& a, const Candidate& b) { return a.version < b.version; });
  if (newer.empty()) {
    console << "v" << current_version << " (up to date)\n";
    return false;
  }

  auto compatible = [&](const Candidate& c) { return is_compatible_upgrade(*current, c.version); };
  auto compatible_count = std::ranges::count_if(newer, compatible);
  auto first_compatible = std::ranges::find_if(newer, compatible);
  const Candidate& chosen = first_compatible != newer.end() ? *first_compatible : newer.front();
  if (compatible_count > 0) {
    console << "v" << chosen.release->version << " (" << compatible_count
            << " versions compatible)\n";
  } else {
    console << "v" << chosen.release->version << " (" << newer.size() << " versions available)\n";
  }
  console << "New release found! v" << current_version << " --> v" << chosen.release->version
          << '\n';
  console << "New release is " << (compatible(chosen) ? "" : "*NOT* ") << "compatible\n";

  const StoreAsset* asset = asset_for_platform(*chosen.release, target);
  if (asset == nullptr) {
    return fail(Kind::Release, "No asset found for target: `" + std::string(target) + "`");
  }

  console << '\n' << bin_name << " release status:\n";
  console << "  * Current exe: " << debug_quoted(path_utf8(executable)) << '\n';
  console << "  * New exe release: " << debug_quoted(asset->name) << '\n';
  console << "  * New exe download url: " << debug_quoted(asset->download_url) << '\n';
  console << "\nThe new release will be downloaded/extracted and the existing binary will be "
             "replaced.\n";

  auto folder = TemporaryFolder::create(settings.staging_root);
  if (!folder) return fail(Kind::Io, folder.error());
  // The asset name is the key's last segment, so it holds no "/"; it still
  // must not name the folder itself or its parent.
  if (asset->name == "." || asset->name == ".." || asset->name.find('\\') != std::string::npos) {
    return fail(Kind::Release, "Unusable asset name: " + debug_quoted(asset->name));
  }
  std::filesystem::path archive = folder->path() / asset->name;

  console << "Downloading...\n";
  auto downloaded = download_asset(asset->download_url, archive, current_version, settings);
  if (!downloaded) return std::unexpected(downloaded.error());

  console << "Verifying downloaded file...\n";
  if (!is_valid_utf8(asset->name)) {
    return fail(Kind::Plain, "Cannot verify signature of a file with a non-UTF-8 name");
  }
  if (!ends_with_ignoring_ascii_case(asset->name, ".zip")) {
    std::string kind = std::filesystem::path(asset->name).extension().string();
    if (!kind.empty()) kind.erase(0, 1);
    return fail(Kind::Plain, "No signature verification implemented for " + kind + " files");
  }
  if (auto verified = verify_archive_file(archive, trusted_key); !verified) {
    return fail(Kind::Signature, verified.error());
  }

  console << "Extracting archive... " << std::flush;
  std::filesystem::path extracted = folder->path() / bin_name;
  if (auto done = extract_zip_entry(archive, bin_name, extracted, settings.max_entry_size); !done) {
    console << '\n';
    return fail(Kind::Zip, done.error());
  }
  console << "Done\n";

  console << "Replacing binary file... " << std::flush;
  if (auto replaced = replace_executable(executable, extracted); !replaced) {
    console << '\n';
    return fail(Kind::Io, replaced.error());
  }
  console << "Done\n";
  return true;
}

}  // namespace nimbrel::common
