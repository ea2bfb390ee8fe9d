/*
 * Runs a self-update of the installed program: one deadline bounds every step, the current version
 * is compared with the store's releases, the chosen platform asset is downloaded into a private
 * staging folder, its signature is checked against the release key, and the executable is unpacked
 * and put in place of the running one. update calls these steps in order and returns at the first
 * failure with a ReleaseError whose kind names the stage. Progress goes out through the
 * UpdateReporter as it happens. The staging folder is removed when update returns, so
 * replace_executable copies the new build out of it before then.
 */
#include "nimbrel/common/self_update.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "nimbrel/common/errno_text.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/path_text.hpp"
#include "nimbrel/common/product_folder.hpp"
#include "nimbrel/common/random_name.hpp"
#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/common/semver.hpp"
#include "nimbrel/common/utf8.hpp"

#ifdef _WIN32
#include "nimbrel/common/restricted_access.hpp"
#endif

namespace nimbrel::common {
namespace {

using Kind = ReleaseError::Kind;

// Wraps a kind and its detail into the error value every step here returns.
std::unexpected<ReleaseError> fail(Kind kind, std::string detail) {
  return std::unexpected(ReleaseError{kind, std::move(detail)});
}

// A new folder under `root` that only the installer can write (POSIX: its
// owner; Windows: SYSTEM and the Administrators), living only as long as this
// value.
class TemporaryFolder {
 public:
  // The product folder is prepared first, then up to 16 random names are tried under root; a taken
  // name moves on to the next, and any other error ends the loop.
  static std::expected<TemporaryFolder, std::string> create(
      const std::filesystem::path& product_dir, const std::filesystem::path& root) {
    if (auto prepared = prepare_product_folder(product_dir, root); !prepared) {
      return std::unexpected("cannot create a staging folder in " + path_utf8(root) + ": " +
                             prepared.error());
    }
    std::error_code error;
    // The loop stops at the first error; when all 16 names were taken, error stays empty and the
    // message says so.
    for (int attempt = 0; !error && attempt < 16; ++attempt) {
      std::filesystem::path path = root / ("installer-update-" + random_name_suffix());
#ifdef _WIN32
      // File modes mean nothing here: the folder gets its access list as it is made.
      auto made = create_restricted_folder(path, RestrictedTo::ProductFolder);
      if (made) return TemporaryFolder(std::move(path));
      if (made.error() == ERROR_ALREADY_EXISTS) continue;
      error = std::error_code(static_cast<int>(made.error()), std::system_category());
#else
      // False without an error when the name is taken: try another.
      if (!std::filesystem::create_directory(path, error)) continue;
      // Owned before its permissions are set, so if that fails the new folder is removed as this
      // value goes out of scope, and the error ends the loop.
      TemporaryFolder folder(std::move(path));
      std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
      if (!error) return folder;
#endif
    }
    return std::unexpected("cannot create a staging folder in " + path_utf8(root) + ": " +
                           (error ? error.message() : std::string("every name is taken")));
  }
  // The moved-from value gets an empty path, so its destructor removes nothing.
  TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  ~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Removes the folder and everything downloaded or unpacked in it; failures are ignored.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const {
    return path_;
  }

 private:
  explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The console lines that name the chosen release.
void report_choice(UpdateReporter& reporter, std::string_view current_version,
                   const UpdateChoice& choice) {
  const std::string& version = choice.release.version;
  // For instance, with 3 compatible candidates and version 1.4.0 this says "v1.4.0 (3 versions
  // compatible)".
  reporter.say("v" + version + " (" + std::to_string(choice.candidates) +
               (choice.compatible ? " versions compatible)\n" : " versions available)\n"));
  reporter.say("New release found! v" + std::string(current_version) + " --> v" + version + "\n");
  reporter.say(std::string("New release is ") + (choice.compatible ? "" : "*NOT* ") +
               "compatible\n");
}

// The console lines before anything is downloaded.
void report_plan(UpdateReporter& reporter, std::string_view bin_name,
                 const std::filesystem::path& executable, const StoreAsset& asset) {
  reporter.say("\n" + std::string(bin_name) + " release status:\n");
  reporter.say("  * Current exe: " + debug_quoted(path_utf8(executable)) + "\n");
  reporter.say("  * New exe release: " + debug_quoted(asset.name) + "\n");
  reporter.say("  * New exe download url: " + debug_quoted(asset.download_url) + "\n");
  reporter.say(
      "\nThe new release will be downloaded/extracted and the existing binary will be "
      "replaced.\n");
}

// Yields nullopt when the header is missing, empty, has trailing text such as "12abc", or
// overflows 64 bits; the reporter then gets no expected size.
std::optional<std::uint64_t> content_length(const HttpResponseHead& head) {
  auto length = head.headers.get("Content-Length");
  if (!length) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
  if (error != std::errc() || end != length->data() + length->size()) return std::nullopt;
  return value;
}

// "60 s", or "1500 ms" when it is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds duration) {
  // For example 60000 ms gives "60 s", 1500 ms gives "1500 ms", and 0 gives "0 s".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

// Any decoding failure is returned as a Plain error, but only a wrong key length is also logged.
std::expected<Ed25519PublicKey, ReleaseError> trusted_release_key(std::string_view base64) {
  auto key = decode_release_key(base64);
  if (!key) {
    if (key.error() == kWrongReleaseKeyLength) log::error(log::targets::kCommon, key.error());
    return fail(Kind::Plain, std::move(key.error()));
  }
  log::info(log::targets::kCommon, "Using public key for verification");
  return *key;
}

// Keeps only releases whose version parses and is newer than current, sorted ascending with ties
// in listing order. If any are compatible, the lowest compatible one is chosen and counted;
// otherwise the lowest newer one is chosen, marked incompatible, with all newer counted. With
// current 1.2.0 and releases 2.0.0, 1.3.0, 1.4.0, if is_compatible_upgrade accepts only 1.3.0 and
// 1.4.0, the choice is 1.3.0 with 2 candidates.
std::optional<UpdateChoice> choose_update(const SemVer& current,
                                          const std::vector<StoreRelease>& releases) {
  struct Candidate {
    SemVer version;
    // Points into releases, so it stays valid only while that vector lives.
    const StoreRelease* release;
  };
  std::vector<Candidate> newer;
  for (const StoreRelease& release : releases) {
    auto version = SemVer::parse(release.version);
    if (version && *version > current) newer.push_back({std::move(*version), &release});
  }
  if (newer.empty()) return std::nullopt;
  std::ranges::stable_sort(
      newer, [](const Candidate& a, const Candidate& b) { return a.version < b.version; });

  auto compatible = [&](const Candidate& c) { return is_compatible_upgrade(current, c.version); };
  const auto compatible_count = static_cast<std::size_t>(std::ranges::count_if(newer, compatible));
  if (compatible_count == 0) {
    return UpdateChoice{*newer.front().release, false, newer.size()};
  }
  return UpdateChoice{*std::ranges::find_if(newer, compatible)->release, true, compatible_count};
}

// The HTTP client is obtained before the archive file is created, and the body is capped at
// max_archive_size; a transport failure is reported as Http, a local write failure as Io with its
// errno.
std::expected<void, ReleaseError> fetch_update(VerifiedDownload& download, const std::string& url,
                                               const UpdateSettings& settings,
                                               UpdateReporter& reporter) {
  auto client = get_http_client(settings.store.http);
  if (!client) return fail(Kind::Http, client.error().text);

  if (auto created = download.create(); !created) {
    return fail(Kind::Io, "cannot create " + path_utf8(download.archive_path()) + ": " +
                              errno_text(created.error()));
  }

  HttpRequest request;
  request.url = url;
  request.max_body_bytes = settings.max_archive_size;
  request.headers.set("Accept", "application/octet-stream");
  request.headers.set("User-Agent", settings.user_agent);
  request.accept = kSuccessStatuses;

  // Counts bytes across chunks, so chunks of 4096 and 100 bytes report 4096 and then 4196.
  std::uint64_t received = 0;
  VerifiedDownload::Hooks hooks;
  hooks.on_head = [&](const HttpResponseHead& answer) {
    reporter.download_started(content_length(answer));
    return StreamControl::Continue;
  };
  hooks.on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    reporter.download_progress(received);
  };
  auto head = download.fetch(*client, request, hooks);
  if (!head) {
    if (head.error().kind == FetchFailure::Kind::Http)
      return fail(Kind::Http, head.error().http_text);
    return fail(Kind::Io, "cannot write " + path_utf8(download.archive_path()) + ": " +
                              errno_text(head.error().error_number));
  }
  // The status is checked against the accepted set only after fetch returns, so a rejected status
  // still ends as a Network error here.
  if (!request.accept.contains(head->status)) {
    return fail(Kind::Network,
                "Download request failed with status: " + std::to_string(head->status));
  }
  // Sent only after a successful, accepted download.
  reporter.download_finished();
  return {};
}

namespace {

// Only ZIP archives, by a name ending in ".zip" as it is written, carry a
// release signature.
std::expected<void, ReleaseError> check_archive_name(std::string_view name) {
  // The name is checked before any signature work, so a non-ZIP or non-UTF-8 name fails as Plain.
  if (!is_valid_utf8(name)) {
    return fail(Kind::Plain, "Cannot verify signature of a file with a non-UTF-8 name");
  }
  // "X.ZIP" is no ".zip" archive.
  if (!name.ends_with(".zip")) {
    // For "a.tar.gz" the message names "gz"; a name without an extension names nothing.
    std::string kind = std::filesystem::path(name).extension().string();
    if (!kind.empty()) kind.erase(0, 1);
    return fail(Kind::Plain, "No signature verification implemented for " + kind + " files");
  }
  return {};
}

}  // namespace

// Checks an archive already on disk, where the next overload checks the one held by a
// VerifiedDownload.
std::expected<void, ReleaseError> verify_update(const std::filesystem::path& archive,
                                                std::string_view name,
                                                const Ed25519PublicKey& key) {
  if (auto named = check_archive_name(name); !named) return named;
  if (auto verified = verify_archive_file(archive, name, key); !verified) {
    return fail(Kind::Signature, verified.error());
  }
  return {};
}

std::expected<void, ReleaseError> verify_update(VerifiedDownload& download, std::string_view name,
                                                const Ed25519PublicKey& key) {
  if (auto named = check_archive_name(name); !named) return named;
  if (auto verified = download.verify(name, key); !verified) {
    return fail(Kind::Signature, verified.error());
  }
  return {};
}

std::expected<std::optional<PlacedExecutable>, ReleaseError> update(
    std::string_view current_version, std::string_view product, std::string_view target,
    UpdateReporter& reporter, const UpdateSettings& caller_settings) {
  // Every request of the update ends by one deadline, whatever the store
  // does; the work between them (grouping the listing, checking and
  // unpacking the archive) is held to it before each step.
  UpdateSettings settings = caller_settings;
  // A reference into the local copy, so the bound set here reaches every HTTP request made with
  // these settings.
  std::optional<std::chrono::steady_clock::time_point>& deadline =
      settings.store.http.timeouts.deadline;
  const auto bound = settings.clock() + settings.time_limit;
  // The earlier of the caller's deadline and now plus time_limit; with a 60 s limit and a caller
  // deadline 30 s away, 30 s is used.
  deadline = deadline ? std::min(*deadline, bound) : bound;
  const auto time_is_up = [&]() -> std::optional<ReleaseError> {
    if (settings.clock() < *deadline) return std::nullopt;
    return ReleaseError{Kind::Update, "the update did not end within its time limit of " +
                                          duration_text(settings.time_limit)};
  };

  std::string bin_name(product);
  // The suffix is added on every platform: "tool" becomes "tool.exe" and "tool.exe" stays as is.
  if (!bin_name.ends_with(".exe")) bin_name += ".exe";

  auto key = trusted_release_key(settings.public_key_base64);
  if (!key) return std::unexpected(key.error());

  std::filesystem::path executable;
  // An executable given in the settings is used instead of the running one.
  if (settings.executable) {
    executable = *settings.executable;
  } else {
    auto running = current_executable();
    if (!running) return fail(Kind::Io, "cannot find the running executable: " + running.error());
    executable = *running;
  }

  reporter.say("Checking target-arch... " + std::string(target) + "\n");
  reporter.say("Checking current version... v" + std::string(current_version) + "\n");
  auto current = SemVer::parse(current_version);
  if (!current) return fail(Kind::SemVer, current.error());

  reporter.say("Checking latest released version... ");
  auto releases = get_releases(product, settings.store);
  if (!releases) return std::unexpected(releases.error());
  auto choice = choose_update(*current, *releases);
  // No newer release means nothing is downloaded and no folder is made; the empty optional tells
  // the caller so.
  if (!choice) return std::nullopt;
  if (auto late = time_is_up()) return std::unexpected(*late);
  report_choice(reporter, current_version, *choice);

  const StoreAsset* asset = asset_for_platform(choice->release, target);
  if (asset == nullptr) {
    return fail(Kind::Release, "No asset found for target: `" + std::string(target) + "`");
  }
  report_plan(reporter, bin_name, executable, *asset);

  // Made only once an asset exists for this target.
  auto folder = TemporaryFolder::create(settings.product_dir, settings.staging_root);
  if (!folder) return fail(Kind::Io, folder.error());
  // The asset name is the key's last segment, so it holds no "/"; it still
  // must not name the folder itself or its parent.
  if (asset->name == "." || asset->name == ".." || asset->name.find('\\') != std::string::npos) {
    return fail(Kind::Release, "Unusable asset name: " + debug_quoted(asset->name));
  }
  // The archive keeps the asset's name; the executable is unpacked beside it.
  VerifiedDownload download =
      VerifiedDownload::at(folder->path() / asset->name, folder->path() / bin_name);

  reporter.say("Downloading...\n");
  if (auto fetched = fetch_update(download, asset->download_url, settings, reporter); !fetched) {
    return std::unexpected(fetched.error());
  }
  if (auto late = time_is_up()) return std::unexpected(*late);

  reporter.say("Verifying downloaded file...\n");
  if (auto verified = verify_update(download, asset->name, *key); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto late = time_is_up()) return std::unexpected(*late);

  reporter.say("Extracting archive... ");
  // Only the entry named bin_name is taken, each entry held to max_entry_size.
  if (auto done = download.unpack(bin_name, settings.max_entry_size); !done) {
    return fail(Kind::Zip, done.error());
  }
  reporter.say("Done\n");
  if (auto late = time_is_up()) return std::unexpected(*late);

  reporter.say("Replacing binary file... ");
  // The unpacked file is copied beside the executable before the staging folder goes away at
  // return.
  auto replaced = replace_executable(executable, download.unpacked_path());
  if (!replaced) return fail(Kind::Io, replaced.error());
  reporter.say("Done\n");
  // On success the caller gets the placed build, which start_detached can launch after checking
  // it.
  return std::optional<PlacedExecutable>(std::move(*replaced));
}

}  // namespace nimbrel::common
