// Reading the release store's object listing: which keys are releases, and
// how keys of one release are grouped. No network here.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::common {

// One downloadable file of a release.
struct StoreAsset {
  std::string name;          // the key after its last "/" (key_file_name)
  std::string download_url;  // the store's base address and the object key

  friend bool operator==(const StoreAsset&, const StoreAsset&) = default;
};

// Keys with the same name and version, in listing order of the first one.
struct StoreRelease {
  std::string name;
  std::string version;             // three dot-separated numbers, without a "v"
  std::vector<StoreAsset> assets;  // the most recently listed key first

  friend bool operator==(const StoreRelease&, const StoreRelease&) = default;
};

struct ReleaseKey {
  std::string name;
  std::string version;

  friend bool operator==(const ReleaseKey&, const ReleaseKey&) = default;
};

// The part of a key after its last "/" (the whole key when it has none): the
// asset's name, which the archive's signature binds.
std::string_view key_file_name(std::string_view key);

// True when the key holds a C0 control character, DEL, or a Unicode line
// break (NEL, U+2028, U+2029): it is not one line of plain text.
bool holds_control_or_line_break(std::string_view key);

// Splits the file-name part of "folders/name-[v]1.2.3-rest" into name and
// version, so that a release is always what its signed file name says; the
// folders play no part. Keys that are not release keys, and keys that are
// not one line of plain text, give nothing. With several "-version-" groups
// the last one that leaves a non-empty rest is the version.
std::optional<ReleaseKey> parse_release_key(std::string_view key);

// One answer of S3 ListObjectsV2: its keys, and where the listing goes on.
struct ListingPage {
  std::vector<std::string> keys;  // the Key of every Contents element, in order
  bool truncated = false;         // IsTruncated: more keys follow
  std::string next_continuation_token;

  friend bool operator==(const ListingPage&, const ListingPage&) = default;
};

// Reads one ListObjectsV2 answer. The error text is "Failed when parsing S3
// XML response at position N: cause".
std::expected<ListingPage, std::string> parse_listing_page(std::string_view xml);

// The keys of one ListObjectsV2 answer, in order (parse_listing_page's keys).
std::expected<std::vector<std::string>, std::string> parse_listing_keys(std::string_view xml);

// The address of an object: base address, "/", and the key with every byte
// outside the URL-safe set (and "/") percent-encoded, so that a key holding
// "?", "#", "%" or blanks still names its own object.
std::string object_url(std::string_view base_url, std::string_view key);

// Groups listed keys into releases (see StoreRelease); keys that are not
// release keys are skipped, each with a DEBUG line. The list keeps listing order and is not sorted.
std::vector<StoreRelease> merge_release_keys(const std::vector<std::string>& keys,
                                             std::string_view base_url);

}  // namespace nimbrel::common
