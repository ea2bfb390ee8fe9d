// The release store's object listing: one XML page's keys and continuation,
// the address of the next page (the token goes into it), which keys name
// releases, and how they are grouped. The key reader is checked against the
// key pattern itself, run by a backtracking regular-expression engine on the
// key's file name (the text the archive's signature binds).
#include <algorithm>
#include <optional>
#include <regex>
#include <vector>

#include "check.hpp"
#include "nimbrel/common/release_listing.hpp"
#include "nimbrel/common/release_store.hpp"

namespace {

namespace common = nimbrel::common;
using nimbrel::fuzz::require;

constexpr std::string_view kBase = "https://store.example/bucket";

// A C0 control character, DEL, or a Unicode line break (NEL, U+2028, U+2029).
bool not_one_line(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') return true;
  }
  return text.find("\xc2\x85") != std::string_view::npos ||
         text.find("\xe2\x80\xa8") != std::string_view::npos ||
         text.find("\xe2\x80\xa9") != std::string_view::npos;
}

// The text after a key's last "/": what the archive's signature binds.
std::string signed_file_name(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// "(?i)(?P<name>.+)-[v]{0,1}(?P<version>\d+\.\d+\.\d+)-.+" as ECMAScript,
// run on the signed file name of a key that is one line of plain text; the
// case rule only matters for the "v".
std::optional<common::ReleaseKey> by_pattern(const std::string& key) {
  if (not_one_line(key)) return std::nullopt;
  static const std::regex pattern(R"((.+)-[vV]?(\d+\.\d+\.\d+)-.+)");
  const std::string file_name = signed_file_name(key);
  std::smatch match;
  if (!std::regex_search(file_name, match, pattern)) return std::nullopt;
  return common::ReleaseKey{match[1].str(), match[2].str()};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes text that holds only unreserved characters, `also` and
// escapes; nothing when it holds anything else.
std::optional<std::string> decoded(std::string_view text, std::string_view also) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' ||
                      also.find(c) != std::string_view::npos;
    if (safe) {
      out += c;
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The key an object address names, or nothing when it is not one of ours.
std::optional<std::string> key_of(std::string_view url) {
  const std::string prefix = std::string(kBase) + "/";
  if (!url.starts_with(prefix)) return std::nullopt;
  return decoded(url.substr(prefix.size()), "/");
}

// The next page's address carries the token as one query value and nothing
// else of it.
void check_next_page_url(const std::string& token) {
  const std::string url = common::listing_url(kBase, "quorvane-nimbrel-service", token);
  const std::string query_start = std::string(kBase) + "/?";
  require(url.starts_with(query_start), "the next page is asked of the store");
  std::string_view query = std::string_view(url).substr(query_start.size());
  std::vector<std::pair<std::string, std::string>> parameters;
  while (!query.empty()) {
    const std::string_view parameter = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), parameter.size() + 1));
    const std::size_t equals = parameter.find('=');
    require(equals != std::string_view::npos, "each query parameter has a value");
    const auto value = decoded(parameter.substr(equals + 1), "");
    require(value.has_value(), "query values are escaped");
    parameters.emplace_back(std::string(parameter.substr(0, equals)), *value);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"list-type", "2"},
      {"max-keys", "100"},
      {"prefix", "quorvane-nimbrel-service"},
      {"continuation-token", token}};
  require(parameters == expected, "the token is one query value");
}

void check_key(const std::string& key) {
  const auto parsed = common::parse_release_key(key);
  // Long keys would take the engine too long.
  if (key.size() <= 256) {
    require(parsed == by_pattern(key), "a key reads as the key pattern reads it");
  }
  if (!parsed) return;
  require(!not_one_line(key), "a release key is one line of plain text");
  // A release is what its signed file name says, whatever the folders say.
  const std::string file_name = signed_file_name(key);
  require(common::key_file_name(key) == file_name, "the asset's name is the signed file name");
  require(!parsed->name.empty() && file_name.starts_with(parsed->name + "-"),
          "a release name starts the signed file name");
  const std::string_view rest = std::string_view(file_name).substr(parsed->name.size() + 1);
  require(rest.starts_with(parsed->version + "-") ||
              rest.starts_with("v" + parsed->version + "-") ||
              rest.starts_with("V" + parsed->version + "-"),
          "a release's version follows its name in the signed file name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto page = common::parse_listing_page(nimbrel::fuzz::as_text(data, size));
  if (!page) {
    require(page.error().starts_with("Failed when parsing S3 XML response at position "),
            "a refused listing names the position");
    return 0;
  }
  if (!page->next_continuation_token.empty()) check_next_page_url(page->next_continuation_token);
  const std::vector<std::string>& keys = page->keys;
  std::size_t release_keys = 0;
  for (const std::string& key : keys) {
    check_key(key);
    if (common::parse_release_key(key)) ++release_keys;
  }

  const auto releases = common::merge_release_keys(keys, kBase);
  std::size_t assets = 0;
  for (std::size_t i = 0; i < releases.size(); ++i) {
    const auto& release = releases[i];
    require(!release.assets.empty(), "a release has an asset");
    for (std::size_t j = 0; j < i; ++j) {
      require(releases[j].name != release.name || releases[j].version != release.version,
              "one release per name and version");
    }
    for (const auto& asset : release.assets) {
      ++assets;
      const auto key = key_of(asset.download_url);
      require(key.has_value(), "an asset's address is the store's address and a safe path");
      require(common::parse_release_key(*key) == common::ReleaseKey{release.name, release.version},
              "an asset's address names a key of its release");
      require(key->ends_with(asset.name) && asset.name.find('/') == std::string::npos,
              "an asset's name is its key's last part");
    }
  }
  require(assets == release_keys, "every release key becomes exactly one asset");
  return 0;
}
