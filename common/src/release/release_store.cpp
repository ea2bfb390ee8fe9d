/*
 * Finds the newest release of a product in an S3 bucket listing and picks its asset for a
 * platform. get_releases pages through version-2 listings for the product's key prefix;
 * fetch_listing_page streams each page's XML under a size limit before parse_listing_page reads
 * it, and ReleaseStoreSettings bounds the pages, keys and bytes. The keys are merged into
 * releases, kept only where the parsed name equals the full release name, then
 * get_latest_release_asset ranks their versions as SemVer and asset_for_platform chooses one file.
 * Failures carry a ReleaseError kind, which display() puts before the detail text.
 */
#include "nimbrel/common/release_store.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/percent_encode.hpp"
#include "nimbrel/common/semver.hpp"

namespace nimbrel::common {
namespace {

// Plain has no prefix, so its detail shows as it stands; the return after the switch covers values
// outside the listed kinds.
std::string_view kind_prefix(ReleaseError::Kind kind) {
  switch (kind) {
    case ReleaseError::Kind::Update:
      return "UpdateError: ";
    case ReleaseError::Kind::Network:
      return "NetworkError: ";
    case ReleaseError::Kind::Release:
      return "ReleaseError: ";
    case ReleaseError::Kind::Io:
      return "IoError: ";
    case ReleaseError::Kind::Zip:
      return "ZipError: ";
    case ReleaseError::Kind::SemVer:
      return "SemVerError: ";
    case ReleaseError::Kind::Signature:
      return "SignatureError: ";
    case ReleaseError::Kind::Http:
      return "HttpError: ";
    case ReleaseError::Kind::Plain:
      return "";
  }
  return "";
}

}  // namespace

std::string ReleaseError::display() const {
  return std::string(kind_prefix(kind)) + detail;
}

std::string listing_url(std::string_view base_url, std::string_view key_prefix,
                        std::string_view continuation_token) {
  // Trailing slashes are dropped so exactly one slash separates the base URL from the query.
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // list-type=2 selects the listing whose pages are continued by a token. The prefix keeps only
  // unreserved characters, so a '/' in it is sent as %2F.
  url += "/?list-type=2&max-keys=" + std::to_string(kReleaseListingMaxKeys) +
         "&prefix=" + percent_encode(key_prefix, "-._~");
  // S3's tokens are Base64 text: "+", "/" and "=" must reach it unchanged.
  if (!continuation_token.empty()) {
    url += "&continuation-token=" + percent_encode(continuation_token, "-._~");
  }
  return url;
}

namespace {

std::expected<ListingPage, ReleaseError> fetch_listing_page(HttpClient& client, std::string url,
                                                            const ReleaseStoreSettings& settings) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers.set("User-Agent", settings.user_agent);
  request.accept = kSuccessStatuses;

  std::string body;
  bool too_large = false;
  // The limit is checked before each append, so the body never grows past max_listing_bytes, and
  // the transfer stops at the first piece that would push it past.
  auto head = client.send_streaming(
      request, [](const HttpResponseHead&) { return StreamControl::Continue; },
      [&](std::string_view chunk) {
        if (body.size() + chunk.size() > settings.max_listing_bytes) {
          too_large = true;
          return StreamControl::Stop;
        }
        body.append(chunk);
        return StreamControl::Continue;
      });
  if (!head) return std::unexpected(ReleaseError{ReleaseError::Kind::Http, head.error().text});
  // The status is checked before the size, so an error status is reported as such even when its
  // body was also too large.
  if (!request.accept.contains(head->status)) {
    return std::unexpected(
        ReleaseError{ReleaseError::Kind::Network,
                     "S3 API request failed with status: " + std::to_string(head->status) +
                         " - for: " + debug_quoted(request.url)});
  }
  if (too_large) {
    return std::unexpected(ReleaseError{
        ReleaseError::Kind::Release,
        "S3 XML response is larger than " + std::to_string(settings.max_listing_bytes) + " bytes"});
  }
  auto page = parse_listing_page(body);
  if (!page) return std::unexpected(ReleaseError{ReleaseError::Kind::Release, page.error()});
  return std::move(*page);
}

}  // namespace

std::expected<std::vector<StoreRelease>, ReleaseError> get_releases(
    std::string_view product, const ReleaseStoreSettings& settings) {
  auto client = get_http_client(settings.http);
  if (!client) return std::unexpected(ReleaseError{ReleaseError::Kind::Http, client.error().text});

  // The full release name: the prefix of the listing and, later, the exact name each release must
  // carry.
  const std::string name = std::string(kReleaseKeyPrefix) + std::string(product);
  // S3 lists keys in byte order, so the newest releases are often on the
  // last page: every page counts.
  std::vector<std::string> keys;
  std::string token;
  for (std::size_t pages = 0;; ++pages) {
    // Checked before each fetch, so at most max_listing_pages pages are requested: with a limit of
    // 3, pages 0 to 2 are fetched, and if the third is still truncated the listing fails instead
    // of fetching a fourth. A limit of 0 fails before any request.
    if (pages == settings.max_listing_pages) {
      return std::unexpected(
          ReleaseError{ReleaseError::Kind::Release,
                       "S3 listing goes on past " + std::to_string(settings.max_listing_pages) +
                           " pages of " + std::to_string(kReleaseListingMaxKeys) + " keys"});
    }
    auto page = fetch_listing_page(*client, listing_url(settings.base_url, name, token), settings);
    if (!page) return std::unexpected(std::move(page.error()));
    keys.insert(keys.end(), std::make_move_iterator(page->keys.begin()),
                std::make_move_iterator(page->keys.end()));
    // Checked after each page, so an overlong listing stops as soon as its keys pass the limit
    // rather than after every page is gathered.
    if (keys.size() > settings.max_listing_keys) {
      return std::unexpected(ReleaseError{
          ReleaseError::Kind::Release,
          "S3 listing goes on past " + std::to_string(settings.max_listing_keys) + " keys"});
    }
    if (!page->truncated) break;
    // Without a token the next request would start again from the first page, so a truncated page
    // lacking one is reported as a malformed answer.
    if (page->next_continuation_token.empty()) {
      return std::unexpected(ReleaseError{
          ReleaseError::Kind::Release, "S3 listing is truncated but names no continuation token"});
    }
    token = std::move(page->next_continuation_token);
  }

  std::vector<StoreRelease> releases = merge_release_keys(keys, settings.base_url);
  // A prefix listing also returns keys whose release names merely begin with name, such as a
  // longer product's; only releases whose parsed name is exactly name are kept.
  std::erase_if(releases, [&](const StoreRelease& release) { return release.name != name; });
  return releases;
}

const StoreAsset* asset_for_platform(const StoreRelease& release, std::string_view platform) {
  // An asset fits if its name contains the platform text, or if it names both windows and x86_64,
  // whichever platform was asked for.
  auto for_platform = [&](const StoreAsset& asset) {
    return asset.name.find(platform) != std::string::npos ||
           (asset.name.find("windows") != std::string::npos &&
            asset.name.find("x86_64") != std::string::npos);
  };
  // Checksums and notes published beside an archive match the platform too;
  // only the archive can be verified and installed.
  auto archive = std::ranges::find_if(release.assets, [&](const StoreAsset& asset) {
    return for_platform(asset) && ends_with_ignoring_ascii_case(asset.name, ".zip");
  });
  // Assets are tried in the release's order, most recent key first. A fitting .zip, matched
  // case-insensitively, wins over any earlier non-zip match, which is returned only when the
  // release has no fitting archive.
  if (archive != release.assets.end()) return &*archive;
  auto match = std::ranges::find_if(release.assets, for_platform);
  return match == release.assets.end() ? nullptr : &*match;
}

std::expected<std::optional<LatestAsset>, std::string> get_latest_release_asset(
    std::string_view product, std::string_view platform, const ReleaseStoreSettings& settings) {
  auto releases = get_releases(product, settings);
  if (!releases) return std::unexpected("Failed to get releases: " + releases.error().display());

  // Keys only carry plain three-number versions, but a number too large for
  // 64 bits does not parse: such releases cannot be ranked and are skipped.
  const StoreRelease* latest = nullptr;
  std::optional<SemVer> latest_version;
  // Because of >=, ties go to the release seen later in the list.
  for (const StoreRelease& release : *releases) {
    auto version = SemVer::parse(release.version);
    if (!version) continue;
    if (!latest_version || *version >= *latest_version) {
      latest = &release;
      latest_version = std::move(*version);
    }
  }
  // No rankable release, or no asset for the platform, gives an empty optional; only a failed
  // listing is an error.
  if (latest == nullptr) return std::nullopt;
  const StoreAsset* asset = asset_for_platform(*latest, platform);
  if (asset == nullptr) return std::nullopt;
  log::info(log::targets::kCommon, "Latest version found to be " + latest->version);
  return LatestAsset{*asset, latest->version};
}

}  // namespace nimbrel::common
