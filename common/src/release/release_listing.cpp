#include "nimbrel/common/release_listing.hpp"

#include <algorithm>
#include <pugixml.hpp>
#include <unordered_map>

#include "nimbrel/common/log.hpp"
#include "nimbrel/common/percent_encode.hpp"

namespace nimbrel::common {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the run of digits at `pos`.
std::size_t digit_run(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - pos;
}

// Matches "-[vV]?D+.D+.D+-." at `pos`; gives the version's extent.
std::optional<std::pair<std::size_t, std::size_t>> version_group_at(std::string_view text,
                                                                    std::size_t pos) {
  if (pos >= text.size() || text[pos] != '-') return std::nullopt;
  std::size_t cursor = pos + 1;
  if (cursor < text.size() && (text[cursor] == 'v' || text[cursor] == 'V')) ++cursor;
  std::size_t start = cursor;
  for (int field = 0; field < 3; ++field) {
    std::size_t digits = digit_run(text, cursor);
    if (digits == 0) return std::nullopt;
    cursor += digits;
    char expected = field < 2 ? '.' : '-';
    if (cursor >= text.size() || text[cursor] != expected) return std::nullopt;
    ++cursor;
  }
  if (cursor >= text.size()) return std::nullopt;  // at least one more character
  return std::pair{start, cursor - 1 - start};
}

// The file name of a key, the text the archive's signature binds: a
// backtracking matcher of "(.+)-v?(\d+\.\d+\.\d+)-.+" takes the rightmost
// version group that leaves the name at least one character (the name is
// greedy).
std::optional<ReleaseKey> parse_file_name(std::string_view file_name) {
  for (std::size_t name_end = file_name.size(); name_end-- > 1;) {
    auto version = version_group_at(file_name, name_end);
    if (!version) continue;
    return ReleaseKey{std::string(file_name.substr(0, name_end)),
                      std::string(file_name.substr(version->first, version->second))};
  }
  return std::nullopt;
}

std::string_view local_name(const char* qualified) {
  std::string_view name(qualified);
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

std::string_view key_file_name(std::string_view key) {
  std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool holds_control_or_line_break(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // NEL (U+0085), and the line and paragraph separators U+2028, U+2029.
    if (byte == 0xc2 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x85) {
      return true;
    }
    if (byte == 0xe2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(key[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(key[i + 2]) == 0xa9)) {
      return true;
    }
  }
  return false;
}

std::optional<ReleaseKey> parse_release_key(std::string_view key) {
  // A key that is not one line could show one release to a reader of its
  // first line and hold another's file: such keys are no release keys.
  if (holds_control_or_line_break(key)) return std::nullopt;
  return parse_file_name(key_file_name(key));
}

std::expected<ListingPage, std::string> parse_listing_page(std::string_view xml) {
  pugi::xml_document document;
  // Default options: no DOCTYPE processing and no custom entities, so nothing
  // in the answer can pull in files or expand into more text.
  pugi::xml_parse_result result =
      document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  auto failure = [](std::ptrdiff_t offset, std::string_view cause) {
    return std::unexpected("Failed when parsing S3 XML response at position " +
                           std::to_string(offset) + ": " + std::string(cause));
  };
  if (!result) return failure(result.offset, result.description());
  pugi::xml_node root = document.document_element();
  if (!root || local_name(root.name()) != "ListBucketResult") {
    return failure(0, "expected a ListBucketResult element");
  }
  ListingPage page;
  for (pugi::xml_node child : root.children()) {
    const std::string_view name = local_name(child.name());
    if (name == "IsTruncated") {
      page.truncated = std::string_view(child.child_value()) == "true";
    } else if (name == "NextContinuationToken") {
      page.next_continuation_token = child.child_value();
    } else if (name == "Contents") {
      for (pugi::xml_node field : child.children()) {
        if (local_name(field.name()) == "Key") {
          page.keys.emplace_back(field.child_value());
          break;
        }
      }
    }
  }
  return page;
}

std::expected<std::vector<std::string>, std::string> parse_listing_keys(std::string_view xml) {
  auto page = parse_listing_page(xml);
  if (!page) return std::unexpected(std::move(page.error()));
  return std::move(page->keys);
}

std::string object_url(std::string_view base_url, std::string_view key) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The key's folders stay folders of the address.
  return url + '/' + percent_encode(key, "-._~/");
}

std::vector<StoreRelease> merge_release_keys(const std::vector<std::string>& keys,
                                             std::string_view base_url) {
  std::vector<StoreRelease> releases;
  // Name and version, joined by a byte no release key holds, to the
  // release's place in the list: one lookup per key, so a long listing costs
  // time in proportion to its keys.
  std::unordered_map<std::string, std::size_t> release_of;
  for (const std::string& key : keys) {
    auto parsed = parse_release_key(key);
    if (!parsed) {
      log::debug(log::targets::kCommon,
                 holds_control_or_line_break(key)
                     ? "Skipping an object key that holds a control character or line break"
                     : "Skipping an object key that names no release",
                 {{"key", key}});
      continue;
    }
    StoreAsset asset{std::string(key_file_name(key)), object_url(base_url, key)};
    std::string identity = parsed->name + '\0' + parsed->version;
    auto [place, added] = release_of.try_emplace(std::move(identity), releases.size());
    if (added) {
      releases.push_back(StoreRelease{std::move(parsed->name), std::move(parsed->version), {}});
    }
    releases[place->second].assets.push_back(std::move(asset));
  }
  // Gathered in listing order; a release lists its most recent key first.
  for (StoreRelease& release : releases) std::ranges::reverse(release.assets);
  return releases;
}

}  // namespace nimbrel::common
