// The release store: an S3 bucket listed with ListObjectsV2.
//
//   auto releases = nimbrel::common::get_releases("service");
//   auto latest = nimbrel::common::get_latest_release_asset("service", "windows");
//   if (!latest) show(latest.error());          // "Failed to get releases: …"
//   else if (!*latest) show("none");            // no release, or none for the platform
//   else use((*latest)->asset.download_url, (*latest)->version);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/debug_quote.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/common/release_listing.hpp"

namespace nimbrel::common {

// Object keys of one product start with this and the product word.
inline constexpr std::string_view kReleaseKeyPrefix = "quorvane-nimbrel-";
inline constexpr std::size_t kReleaseListingMaxKeys = 100;
// A store beyond 100 pages of 100 keys is refused: answers that never stop
// saying "truncated" must not keep the installer listing for ever.
inline constexpr std::size_t kReleaseListingMaxPages = 100;
// Keys read in all, across pages, before the listing is refused: a store
// that ignores max-keys can put some 20,000 short keys in one page.
inline constexpr std::size_t kReleaseListingMaxKeysInAll = 10'000;

// An error of the release-store client and of the self-update; its display
// form is the kind's prefix followed by the detail.
struct ReleaseError {
  enum class Kind : std::uint8_t {
    Update,     // "UpdateError: "
    Network,    // "NetworkError: "
    Release,    // "ReleaseError: "
    Io,         // "IoError: "
    Zip,        // "ZipError: "
    SemVer,     // "SemVerError: "
    Signature,  // "SignatureError: "
    Http,       // "HttpError: " (the HTTP layer itself failed)
    Plain,      // no prefix
  };
  Kind kind;
  std::string detail;

  std::string display() const;
  friend bool operator==(const ReleaseError&, const ReleaseError&) = default;
};

struct ReleaseStoreSettings {
  // The bucket's address, without a trailing "/".
  std::string base_url = std::string(build::kReleaseStoreUrl);
  // TLS settings of the listing (tests trust their own CA here).
  HttpClientOptions http;
  // One page of 100 keys is a few tens of kilobytes (S3 keys are at most
  // 1 KiB); larger pages are refused.
  std::size_t max_listing_bytes = std::size_t{1} << 20;
  // Pages read before the listing fails as too long.
  std::size_t max_listing_pages = kReleaseListingMaxPages;
  // Keys read, across all pages, before the listing fails as too long.
  std::size_t max_listing_keys = kReleaseListingMaxKeysInAll;
  // Sent instead of the installer's default User-Agent: the store's requests
  // carry none of the default headers.
  std::string user_agent = "nimbrel-release-store/" + std::string(build::kInstallerVersion);
};

// The address of the ListObjectsV2 request for a key prefix; with a token,
// the request for the page that follows the one that named it.
std::string listing_url(std::string_view base_url, std::string_view key_prefix,
                        std::string_view continuation_token = {});

// Lists the releases of a product, in listing order: every page of the keys
// under "quorvane-nimbrel-" + product (100 keys per request), and of those only
// the releases named exactly "quorvane-nimbrel-" + product, so that another
// product's key in a folder that shares the prefix is never taken for one.
// More than max_listing_pages pages, or more than max_listing_keys keys in
// all, fail the listing.
std::expected<std::vector<StoreRelease>, ReleaseError> get_releases(
    std::string_view product, const ReleaseStoreSettings& settings = {});

// An asset of the latest release, and that release's version.
struct LatestAsset {
  StoreAsset asset;
  std::string version;
};

// The release with the highest version (the last listed among equals), and
// in it the first asset whose name holds the platform (or both "windows" and
// "x86_64"). Empty when there is none. Errors: "Failed to get releases: " + cause.
std::expected<std::optional<LatestAsset>, std::string> get_latest_release_asset(
    std::string_view product, std::string_view platform, const ReleaseStoreSettings& settings = {});

// Among the assets of a release whose name holds the platform (or both
// "windows" and "x86_64"), the first ZIP archive, else the first of them; the
// assets list the most recently listed key first.
const StoreAsset* asset_for_platform(const StoreRelease& release, std::string_view platform);

}  // namespace nimbrel::common
