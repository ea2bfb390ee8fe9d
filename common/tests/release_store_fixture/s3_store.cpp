#include "nimbrel/test/s3_store.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/common/release_signature.hpp"

namespace nimbrel::test {
namespace {

std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Keys in S3 order: byte-wise.
std::vector<std::string> keys_under(const std::filesystem::path& dir) {
  std::vector<std::string> keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      keys.push_back(std::filesystem::relative(entry.path(), dir).generic_string());
    }
  }
  std::ranges::sort(keys);
  return keys;
}

// S3's tokens are opaque Base64 text. This one is the last key of the page
// behind two bytes that make it start with "+/", so a client that sends the
// token back unescaped loses its place (a "+" in a query reads as a blank).
constexpr std::string_view kTokenMark = "\xfb\xff";

std::string continuation_token_after(const std::string& key) {
  const std::string plain = std::string(kTokenMark) + key;
  return common::encode_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

std::optional<std::string> key_of_token(const std::string& token) {
  auto plain = common::decode_base64(token);
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  if (!text.starts_with(kTokenMark)) return std::nullopt;
  return text.substr(kTokenMark.size());
}

}  // namespace

std::string StoreRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (common::equals_ignoring_ascii_case(key, name)) return value;
  }
  return "";
}

std::string listing_xml(const std::vector<std::string>& keys, const std::string& prefix,
                        bool truncated, const std::string& next_token) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>quorvane-nimbrel</Name><Prefix>" +
      xml_escape(prefix) + "</Prefix><KeyCount>" + std::to_string(keys.size()) +
      "</KeyCount><MaxKeys>100</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") +
      "</IsTruncated>";
  if (truncated)
    xml += "<NextContinuationToken>" + xml_escape(next_token) + "</NextContinuationToken>";
  for (const std::string& key : keys) {
    xml +=
        "<Contents><Key>" + xml_escape(key) +
        "</Key><LastModified>2025-01-31T10:00:00.000Z</LastModified>"
        "<ETag>&quot;0&quot;</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  return xml + "</ListBucketResult>";
}

S3TestStore::S3TestStore(std::filesystem::path objects_dir)
    : objects_dir_(std::move(objects_dir)), server_([this](httplib::Server& server) {
        server.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
          record(request);
          {
            std::lock_guard lock(mutex_);
            if (listing_answer_) {
              response.status = listing_answer_->status;
              response.set_content(listing_answer_->body, "application/xml");
              return;
            }
          }
          std::string prefix = request.get_param_value("prefix");
          std::size_t max_keys = 1000;
          if (request.has_param("max-keys"))
            max_keys = std::min<std::size_t>(std::stoul(request.get_param_value("max-keys")), 1000);
          std::optional<std::string> after;
          if (request.has_param("continuation-token")) {
            after = key_of_token(request.get_param_value("continuation-token"));
            if (!after) {
              response.status = 400;
              response.set_content(
                  "<Error><Code>InvalidArgument</Code><Message>The continuation token provided "
                  "is incorrect</Message></Error>",
                  "application/xml");
              return;
            }
          }
          std::vector<std::string> selected;
          for (const std::string& key : keys_under(objects_dir_)) {
            if (key.starts_with(prefix) && (!after || key > *after)) selected.push_back(key);
          }
          bool truncated = selected.size() > max_keys;
          if (truncated) selected.resize(max_keys);
          response.set_content(
              listing_xml(selected, prefix, truncated,
                          truncated ? continuation_token_after(selected.back()) : ""),
              "application/xml");
        });
        // Any key, even one holding a line end (which "." would not match).
        server.Get(
            R"(/([\s\S]+))", [this](const httplib::Request& request, httplib::Response& response) {
              record(request);
              std::string key = request.matches[1];
              {
                std::lock_guard lock(mutex_);
                if (auto canned = object_answers_.find(key); canned != object_answers_.end()) {
                  response.status = canned->second.status;
                  response.set_content(canned->second.body, "text/html");
                  return;
                }
              }
              std::filesystem::path file = objects_dir_ / key;
              std::error_code error;
              if (key.find("..") != std::string::npos ||
                  !std::filesystem::is_regular_file(file, error)) {
                response.status = 404;
                response.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
                return;
              }
              auto size = std::filesystem::file_size(file);
              // Streamed from the file, so a large object costs no memory here.
              auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
              response.set_content_provider(
                  size, "application/zip",
                  [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::vector<char> buffer(std::min<std::size_t>(length, 1 << 16));
                    stream->seekg(static_cast<std::streamoff>(offset));
                    stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                    auto got = static_cast<std::size_t>(stream->gcount());
                    return got > 0 && sink.write(buffer.data(), got);
                  });
            });
      }) {}

void S3TestStore::record(const httplib::Request& request) {
  StoreRequest seen;
  seen.path = request.path;
  seen.params.insert(request.params.begin(), request.params.end());
  seen.headers.insert(request.headers.begin(), request.headers.end());
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(seen));
}

void S3TestStore::answer_listings_with(CannedAnswer answer) {
  std::lock_guard lock(mutex_);
  listing_answer_ = std::move(answer);
}

void S3TestStore::answer_object_with(const std::string& key, CannedAnswer answer) {
  std::lock_guard lock(mutex_);
  object_answers_[key] = std::move(answer);
}

void S3TestStore::clear_answers() {
  std::lock_guard lock(mutex_);
  listing_answer_.reset();
  object_answers_.clear();
}

std::vector<StoreRequest> S3TestStore::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

RawReleaseStore::RawReleaseStore(std::vector<std::string> keys, ObjectAnswer object,
                                 ListingAnswer listing)
    : server_(
          [keys, object = std::move(object), listing = std::move(listing)](RawExchange& exchange) {
            const std::string& target = exchange.request().target;
            if (target.starts_with("/?")) {
              const std::string xml = listing_xml(keys);
              if (listing) {
                listing(exchange, xml);
              } else {
                exchange.send(http_answer(xml, "Content-Type: application/xml\r\n"));
              }
              return;
            }
            for (const std::string& key : keys) {
              if (target == "/" + key) return object(exchange, key);
            }
            exchange.send(http_answer("", "", "HTTP/1.1 404 Not Found"));
          }) {}

}  // namespace nimbrel::test
