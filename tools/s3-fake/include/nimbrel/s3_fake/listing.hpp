// S3's ListObjectsV2 as a stand-in bucket answers it: the query read as S3
// reads it, the page a query asks for, the opaque continuation token and the
// XML documents. Free of files and of any server, so that canned answers (a
// test's hand-made page) and a folder's listing come out of the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::s3_fake {

inline constexpr std::string_view kBucketName = "quorvane-nimbrel";
// S3 never sends more keys in one answer, whatever max-keys asks for.
inline constexpr std::size_t kMaxKeysLimit = 1000;

// A status and the XML document that goes with it.
struct Answer {
  int status = 200;
  std::string xml;
};

struct ListQuery {
  std::string prefix;
  std::size_t max_keys = kMaxKeysLimit;
  std::string continuation_token;  // NextContinuationToken of the page before; "" for the first
  std::string start_after;
};

// A request's query parameters, decoded (httplib::Params is one).
using QueryParams = std::multimap<std::string, std::string>;

// Reads a listing request's query as S3 does: list-type must be 2 and
// max-keys a number (capped at 1000). Anything else is an S3 error document.
std::expected<ListQuery, Answer> read_list_query(const QueryParams& params);

// S3's tokens are opaque Base64 text. This one is the last key of its page
// behind two bytes that make it start with "+/", so that a client that sends
// it back unescaped (a "+" in a query reads as a blank) loses its place and
// gets a 400 instead of a page.
std::string continuation_token_after(std::string_view key);
// The key a token continues after; nothing for a token this bucket never gave.
std::optional<std::string> key_after_token(std::string_view token);

// Which of `keys` (in key order) the query's page holds: those under its
// prefix after its token's key (or its start-after), max_keys at most.
struct PageSelection {
  std::vector<std::size_t> indexes;  // into `keys`, in order
  bool truncated = false;
  std::string next_token;  // when truncated
};
std::expected<PageSelection, Answer> select_page(const std::vector<std::string>& keys,
                                                 const ListQuery& query);

struct ObjectEntry {
  std::string key;
  std::uint64_t size = 0;
  std::string last_modified;  // "2025-01-31T10:00:00.000Z"; left out when empty
  std::string etag;           // with its quotes, as S3 sends it; left out when empty
};

// One answer of a listing, as it goes into the XML document.
struct ListingPage {
  std::string prefix;
  std::string continuation_token;  // the request's, repeated when it sent one
  std::string start_after;         // likewise
  std::size_t max_keys = kMaxKeysLimit;
  bool truncated = false;
  std::string next_token;  // written whenever the page is truncated, even when empty
  std::vector<ObjectEntry> objects;
};

// The ListBucketResult document of a page, in S3's namespace.
std::string listing_xml(const ListingPage& page);

// S3's error document.
std::string error_xml(std::string_view code, std::string_view message, std::string_view resource);

// The 404 of a key that names no object.
Answer no_such_key(std::string_view key);

}  // namespace nimbrel::s3_fake
