/*
 * Answers the release store's S3-style requests from a folder. check_list_query validates the list
 * query into a ListRequest, and list_objects_v2 walks the folder and renders a ListObjectsV2 page.
 * s3_error_xml shapes the error bodies, and object_file maps a key back to a file. Keys are the
 * paths below the folder with '/' separators, listed in sorted order, and a page that stops early
 * carries a continuation token naming its last key, from which the next request resumes.
 */
#include "release_store.hpp"

#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <pugixml.hpp>
#include <span>
#include <sstream>
#include <system_error>
#include <vector>

#include "nimbrel/common/release_signature.hpp"

namespace nimbrel::cloud_sim {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxKeysLimit = 1000;
constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

struct StoredObject {
  std::string key;
  fs::path file;
};

std::vector<StoredObject> stored_objects(const fs::path& root) {
  std::vector<StoredObject> objects;
  std::error_code error;
  // The walk stops at the first error and keeps the objects found so far; directories and other
  // non-regular entries yield no key.
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    // A file at root/v1/app.tar gets the key v1/app.tar.
    objects.push_back({it->path().lexically_relative(root).generic_string(), it->path()});
  }
  // S3 lists keys in the order of their UTF-8 bytes.
  std::sort(objects.begin(), objects.end(),
            [](const StoredObject& a, const StoredObject& b) { return a.key < b.key; });
  return objects;
}

// S3's ETag of a single-part upload: the MD5 of the content, in quotes.
std::string etag_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  char buffer[65536];
  // A short last read fails the stream but leaves gcount set, so the trailing partial chunk is
  // hashed as well.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  EVP_MD_CTX_free(context);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text = "\"";
  for (unsigned int i = 0; i < size; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xf];
  }
  return text + "\"";
}

std::string last_modified_of(const fs::path& file) {
  std::error_code error;
  auto written = fs::last_write_time(file, error);
  std::time_t seconds = 0;
  // When the time cannot be read, seconds stays 0 and the object shows the start of the Unix
  // epoch.
  if (!error) {
    seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(written)));
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

std::string to_xml(const pugi::xml_document& document) {
  std::ostringstream out;
  document.save(out, "", pugi::format_raw);
  return out.str();
}

void add_text(pugi::xml_node parent, const char* name, std::string_view text) {
  // The text is copied into a std::string because a string_view need not end in a null character.
  parent.append_child(name).text().set(std::string(text).c_str());
}

// A token is the last key of its page behind a mark, in Base64: opaque to
// clients as S3's are, and a token this store never gave is told apart.
constexpr std::string_view kTokenMark = "nimbrel-sim-page-after:";

std::string continuation_token_after(const std::string& key) {
  // For a page ending at v1/app.tar, the token encodes the mark followed by v1/app.tar.
  const std::string plain = std::string(kTokenMark) + key;
  return common::encode_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

std::optional<std::string> key_after_token(const std::string& token) {
  auto plain = common::decode_base64(token);
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  // Text that decodes but lacks the mark is rejected as a token this store never issued.
  if (!text.starts_with(kTokenMark)) return std::nullopt;
  return text.substr(kTokenMark.size());
}

}  // namespace

std::string s3_error_xml(std::string_view code, std::string_view message,
                         std::string_view resource) {
  pugi::xml_document document;
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  auto error = document.append_child("Error");
  add_text(error, "Code", code);
  add_text(error, "Message", message);
  add_text(error, "Resource", resource);
  return to_xml(document);
}

std::optional<StoreAnswer> check_list_query(std::string_view list_type,
                                            std::optional<std::string_view> max_keys,
                                            ListRequest& request) {
  // Any list-type other than exactly 2 is refused with status 400.
  if (list_type != "2") {
    return StoreAnswer{400, s3_error_xml("InvalidArgument", "Only list-type=2 is served", "/")};
  }
  if (max_keys.has_value()) {
    std::size_t value = 0;
    // from_chars into an unsigned value rejects empty text, a minus sign and values that overflow,
    // and the end check rejects trailing characters such as 10x.
    auto [end, error] =
        std::from_chars(max_keys->data(), max_keys->data() + max_keys->size(), value);
    if (error != std::errc{} || end != max_keys->data() + max_keys->size()) {
      return StoreAnswer{400, s3_error_xml("InvalidArgument",
                                           "Provided max-keys not an integer or "
                                           "within integer range",
                                           "/")};
    }
    // Larger values are clamped, so max-keys=5000 lists at most 1000; without max-keys the request
    // keeps its own value.
    request.max_keys = std::min(value, kMaxKeysLimit);
  }
  // No answer means the query is acceptable and the request has been filled in.
  return std::nullopt;
}

StoreAnswer list_objects_v2(const fs::path& root, const ListRequest& request, bool hide_objects) {
  std::string after = request.start_after;
  // A continuation token takes precedence over start-after as the point to resume after.
  if (!request.continuation_token.empty()) {
    auto key = key_after_token(request.continuation_token);
    if (!key) {
      return {400,
              s3_error_xml("InvalidArgument", "The continuation token provided is incorrect", "/")};
    }
    after = std::move(*key);
  }
  std::vector<StoredObject> matching;
  // With hide_objects the store answers 200 with an empty listing instead of an error.
  if (!hide_objects) {
    for (auto& object : stored_objects(root)) {
      // The comparison is strictly greater, so the key a token names is not listed twice.
      if (object.key.starts_with(request.prefix) && object.key > after) {
        matching.push_back(std::move(object));
      }
    }
  }
  // With max_keys 2 and three matches, two are kept, IsTruncated is true and the token names the
  // second key.
  const bool truncated = matching.size() > request.max_keys;
  if (truncated) matching.resize(request.max_keys);

  pugi::xml_document document;
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  auto result = document.append_child("ListBucketResult");
  result.append_attribute("xmlns") = std::string(kS3Namespace).c_str();
  add_text(result, "Name", kBucketName);
  add_text(result, "Prefix", request.prefix);
  // ContinuationToken and StartAfter are echoed only when the request carried them.
  if (!request.continuation_token.empty()) {
    add_text(result, "ContinuationToken", request.continuation_token);
  }
  if (!request.start_after.empty()) add_text(result, "StartAfter", request.start_after);
  // KeyCount counts the keys on this page, not all matches.
  add_text(result, "KeyCount", std::to_string(matching.size()));
  add_text(result, "MaxKeys", std::to_string(request.max_keys));
  add_text(result, "IsTruncated", truncated ? "true" : "false");
  if (truncated) {
    add_text(result, "NextContinuationToken", continuation_token_after(matching.back().key));
  }
  for (const auto& object : matching) {
    auto contents = result.append_child("Contents");
    std::error_code error;
    add_text(contents, "Key", object.key);
    add_text(contents, "LastModified", last_modified_of(object.file));
    add_text(contents, "ETag", etag_of(object.file));
    add_text(contents, "Size", std::to_string(fs::file_size(object.file, error)));
    add_text(contents, "StorageClass", "STANDARD");
  }
  return {200, to_xml(document)};
}

std::optional<fs::path> object_file(const fs::path& root, std::string_view key) {
  if (key.empty()) return std::nullopt;
  fs::path file = root;
  std::size_t start = 0;
  // Using <= lets the segment after the last slash be processed; start moves past key.size() only
  // after that segment.
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view segment = key.substr(start, end - start);
    // Empty segments reject keys with leading, trailing or doubled slashes. A ".." segment would
    // climb out of root, and "." would alias a folder. Backslash and NUL are refused as well.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    file /= std::string(segment);
    start = end + 1;
  }
  std::error_code error;
  // Directories and missing paths give no file, so a key that names a folder finds nothing.
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  return file;
}

}  // namespace nimbrel::cloud_sim
