#include "nimbrel/common/download_binary.hpp"

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "archive_file.hpp"
#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/common/errno_text.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/product_folder.hpp"
#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/common/verified_download.hpp"

namespace nimbrel::common {
namespace {

// The folders above the destination, and a destination that can be replaced
// (not one the installed service is running from).
std::expected<void, std::string> prepare_destination(const std::filesystem::path& product_dir,
                                                     const std::filesystem::path& destination) {
  if (!destination.has_parent_path() || destination.parent_path().empty()) {
    return std::unexpected(std::string("Failed to create parent directory"));
  }
  if (auto prepared = prepare_product_folder(product_dir, destination.parent_path()); !prepared) {
    return std::unexpected("Failed to create parent directory: " + prepared.error());
  }
  if (auto replaceable = check_replaceable(destination); !replaceable) {
    return std::unexpected("Failed to create binary file: " + errno_text(replaceable.error()));
  }
  return {};
}

std::string copy_error(const std::filesystem::path& destination, int error) {
  return "Failed to copy bytes into file " + debug_quoted(destination.string()) + ", error " +
         errno_text(error);
}

// The release key, in the service download's words.
std::expected<Ed25519PublicKey, std::string> release_key(std::string_view base64) {
  auto key = decode_release_key(base64);
  if (key) return *key;
  const bool wrong_length = key.error() == kWrongReleaseKeyLength;
  return std::unexpected(std::string("Failed to verify binary: ") +
                         (wrong_length ? "" : "release signing key: ") + key.error());
}

// The body's size as the head announces it, for the progress shown. Only a
// body sent as it is: a compressed one arrives larger than its length says.
std::optional<std::uint64_t> announced_size(const HttpResponseHead& head) {
  if (auto encoding = head.headers.get("Content-Encoding");
      encoding && !equals_ignoring_ascii_case(*encoding, "identity")) {
    return std::nullopt;
  }
  const std::optional<std::string_view> length = head.headers.get("Content-Length");
  if (!length || length->empty()) return std::nullopt;
  std::uint64_t size = 0;
  const char* end = length->data() + length->size();
  const auto [stop, error] = std::from_chars(length->data(), end, size);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return size;
}

}  // namespace

std::expected<std::filesystem::path, std::string> download_binary(
    std::string_view platform, std::string_view executable_name, const DownloadSettings& settings,
    const DownloadProgressSink& progress) {
  auto client = get_http_client(settings.store.http);
  if (!client) return std::unexpected("Failed to create HTTP client: " + client.error().text);

  auto latest = get_latest_release_asset("service", platform, settings.store);
  if (!latest) return std::unexpected("Failed to get latest release asset: " + latest.error());
  if (!*latest) return std::unexpected(std::string("No release assets found"));
  const StoreAsset& asset = (*latest)->asset;

  log::info(log::targets::kCommon, "Downloading binary from " + asset.download_url);

  const std::filesystem::path destination = settings.data_dir / std::string(executable_name);
  // The archive and the executable unpacked from it stay under temporary
  // names beside the destination until both are verified: the service
  // manager starts whatever lies at the destination. The executable is
  // unpacked while the archive arrives, so that the archive is not read
  // twice more from disk afterwards.
  VerifiedDownload download = VerifiedDownload::beside(destination);
  HttpRequest request;
  request.url = asset.download_url;
  request.max_body_bytes = settings.max_archive_size;
  // The answer's status is not examined: whatever arrives is taken for the
  // archive, and anything else fails at verification or extraction. The
  // destination is prepared once the answer has begun.
  std::optional<std::string> refused;
  DownloadProgress arrived;
  VerifiedDownload::Hooks hooks;
  hooks.on_head = [&](const HttpResponseHead& head) {
    if (auto prepared = prepare_destination(settings.product_dir, destination); !prepared) {
      refused = std::move(prepared.error());
      return StreamControl::Stop;
    }
    if (auto created = download.create("service.exe", settings.max_entry_size); !created) {
      refused = "Failed to create binary file: " + errno_text(created.error());
      return StreamControl::Stop;
    }
    arrived.total = announced_size(head);
    if (progress) progress(arrived);
    return StreamControl::Continue;
  };
  hooks.on_chunk = [&](std::string_view chunk) {
    arrived.received += chunk.size();
    if (progress) progress(arrived);
  };
  auto fetched = download.fetch(*client, request, hooks);
  if (refused) return std::unexpected(std::move(*refused));
  if (!fetched) {
    if (fetched.error().kind == FetchFailure::Kind::Write) {
      return std::unexpected(copy_error(destination, fetched.error().error_number));
    }
    return std::unexpected("Failed to download binary: " + fetched.error().http_text);
  }
  // Named by the path it is downloaded for, as the installation's log has
  // always read; the archive itself lies beside it under a temporary name.
  log::info(log::targets::kCommon,
            "Binary zip successful downloaded to " + debug_quoted(destination.string()));

  // The executable will run as a service: only an archive signed by the
  // release key may be unpacked and put in place. Checked before anything
  // reads the archive as a whole: until then only the streaming unpacker,
  // which writes what it finds to a temporary file and nothing more, has
  // parsed the server's bytes. Signed under the name it was published with,
  // not the name it got here.
  auto key = release_key(settings.public_key_base64);
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto verified = download.verify(asset.name, *key); !verified) {
    // Whatever arrived is taken for the archive (an error page, say): bytes
    // that are no ZIP archive at all fail as the archive reader fails them.
    if (verified.error() == kNotZipArchive) {
      return std::unexpected(std::string("Failed to extract binary: Not a zip archive"));
    }
    return std::unexpected("Failed to verify binary: " + verified.error());
  }
  // No "service.exe" in it: the reader's own text.
  if (auto unpacked = download.unpack("service.exe", settings.max_entry_size); !unpacked) {
    return std::unexpected("Failed to extract binary: " + unpacked.error());
  }
  if (auto moved = download.put_in_place(); !moved) {
    return std::unexpected("Failed to rename binary: " + moved.error().message());
  }
  return destination;
}

}  // namespace nimbrel::common
