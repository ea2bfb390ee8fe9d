/*
 * Reads ListObjectsV2 queries, picks the page of a sorted key list and writes S3's XML answers
 * with pugixml. read_list_query turns query parameters into a ListQuery or an InvalidArgument
 * error. select_page uses that query to choose indexes into the keys and, when more keys remain, a
 * continuation token. listing_xml and error_xml render the results. A token is the page's last key
 * behind a fixed mark, Base64-encoded, and key_after_token reverses it.
 */
#include "nimbrel/s3_fake/listing.hpp"

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>
#include <span>
#include <sstream>
#include <system_error>

#include "nimbrel/common/release_signature.hpp"

namespace nimbrel::s3_fake {
namespace {

constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";
// Prepended to the key before encoding; a decoded token that lacks it was not made here.
constexpr std::string_view kTokenMark = "\xfb\xff";

// Only the first value of a repeated parameter counts. The view points into `params`, which must
// outlive it.
std::optional<std::string_view> first_value(const QueryParams& params, const std::string& name) {
  auto [first, last] = params.equal_range(name);
  if (first == last) return std::nullopt;
  return std::string_view(first->second);
}

Answer invalid_argument(std::string_view message) {
  return {400, error_xml("InvalidArgument", message, "/")};
}

void add_declaration(pugi::xml_document& document) {
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
}

void add_text(pugi::xml_node parent, const char* name, std::string_view text) {
  // The text is copied into a std::string to get a NUL-terminated value for pugixml.
  parent.append_child(name).text().set(std::string(text).c_str());
}

std::string to_text(const pugi::xml_document& document) {
  std::ostringstream out;
  // format_raw writes no indentation or line breaks.
  document.save(out, "", pugi::format_raw);
  return out.str();
}

}  // namespace

std::expected<ListQuery, Answer> read_list_query(const QueryParams& params) {
  // A missing list-type yields nullopt, which differs from "2", so it is refused like any other
  // value.
  if (first_value(params, "list-type") != "2") {
    return std::unexpected(invalid_argument("Only list-type=2 is served"));
  }
  ListQuery query;
  query.prefix = first_value(params, "prefix").value_or("");
  query.continuation_token = first_value(params, "continuation-token").value_or("");
  query.start_after = first_value(params, "start-after").value_or("");
  if (auto max_keys = first_value(params, "max-keys")) {
    std::size_t value = 0;
    const char* end = max_keys->data() + max_keys->size();
    // from_chars into size_t takes digits only: "-1", "+5", "", "12a" and values too large for
    // size_t all fail here.
    auto [stop, error] = std::from_chars(max_keys->data(), end, value);
    if (error != std::errc{} || stop != end) {
      return std::unexpected(
          invalid_argument("Provided max-keys not an integer or within integer range"));
    }
    // "5000" becomes 1000; "0" stays 0.
    query.max_keys = std::min(value, kMaxKeysLimit);
  }
  return query;
}

std::string continuation_token_after(std::string_view key) {
  const std::string plain = std::string(kTokenMark) + std::string(key);
  return common::encode_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

std::optional<std::string> key_after_token(std::string_view token) {
  auto plain = common::decode_base64(token);
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  if (!text.starts_with(kTokenMark)) return std::nullopt;
  return text.substr(kTokenMark.size());
}

std::expected<PageSelection, Answer> select_page(const std::vector<std::string>& keys,
                                                 const ListQuery& query) {
  std::string after = query.start_after;
  // A continuation token, when sent, overrides start-after.
  if (!query.continuation_token.empty()) {
    auto key = key_after_token(query.continuation_token);
    if (!key)
      return std::unexpected(invalid_argument("The continuation token provided is incorrect"));
    after = std::move(*key);
  }
  PageSelection page;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The comparison is bytewise, which matches the sort in objects_under. `keys` must already be
    // in that order for the page and its token to stay contiguous.
    if (keys[i].starts_with(query.prefix) && keys[i] > after) page.indexes.push_back(i);
  }
  // A page of no keys has no last key to continue after: asked for none, a
  // client gets none and the listing ends.
  page.truncated = query.max_keys > 0 && page.indexes.size() > query.max_keys;
  // With keys a, b, c and max_keys 2, indexes 0 and 1 are kept, truncated is true and the token
  // continues after "b". The next page holds only c.
  page.indexes.resize(std::min(page.indexes.size(), query.max_keys));
  // indexes.back() exists here because truncated requires max_keys > 0.
  if (page.truncated) page.next_token = continuation_token_after(keys[page.indexes.back()]);
  return page;
}

std::string listing_xml(const ListingPage& page) {
  pugi::xml_document document;
  add_declaration(document);
  auto result = document.append_child("ListBucketResult");
  result.append_attribute("xmlns") = std::string(kS3Namespace).c_str();
  add_text(result, "Name", kBucketName);
  add_text(result, "Prefix", page.prefix);
  // The request's token and start-after are echoed only when it sent them.
  if (!page.continuation_token.empty()) {
    add_text(result, "ContinuationToken", page.continuation_token);
  }
  if (!page.start_after.empty()) add_text(result, "StartAfter", page.start_after);
  // KeyCount is the number of objects on this page, not in the bucket.
  add_text(result, "KeyCount", std::to_string(page.objects.size()));
  add_text(result, "MaxKeys", std::to_string(page.max_keys));
  add_text(result, "IsTruncated", page.truncated ? "true" : "false");
  if (page.truncated) add_text(result, "NextContinuationToken", page.next_token);
  for (const ObjectEntry& object : page.objects) {
    auto contents = result.append_child("Contents");
    add_text(contents, "Key", object.key);
    if (!object.last_modified.empty()) add_text(contents, "LastModified", object.last_modified);
    if (!object.etag.empty()) add_text(contents, "ETag", object.etag);
    add_text(contents, "Size", std::to_string(object.size));
    add_text(contents, "StorageClass", "STANDARD");
  }
  return to_text(document);
}

std::string error_xml(std::string_view code, std::string_view message, std::string_view resource) {
  pugi::xml_document document;
  add_declaration(document);
  // Unlike the listing, the error document carries no xmlns attribute.
  auto error = document.append_child("Error");
  add_text(error, "Code", code);
  add_text(error, "Message", message);
  add_text(error, "Resource", resource);
  return to_text(document);
}

Answer no_such_key(std::string_view key) {
  // The Resource is the key with a leading "/".
  return {404, error_xml("NoSuchKey", "The specified key does not exist.", "/" + std::string(key))};
}

}  // namespace nimbrel::s3_fake
