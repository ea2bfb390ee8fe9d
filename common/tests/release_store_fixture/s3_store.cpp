/*
 * Serves a folder over HTTPS to tests as an S3 bucket. GET "/" answers ListObjectsV2 from the
 * folder, and GET "/<key>" streams the file for that key. Every request is recorded before it is
 * answered, and canned answers set by a test take the place of the folder's answers until
 * clear_answers. The mutex guards the records and canned answers, since handlers run on the
 * server's threads. RawReleaseStore instead routes raw exchanges by request target to a listing of
 * fixed keys or to a test's object callback.
 */
#include "nimbrel/test/s3_store.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>

#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/s3_fake/folder_bucket.hpp"
#include "nimbrel/s3_fake/listing.hpp"

namespace nimbrel::test {

// The first header in multimap order whose name matches ignoring ASCII case wins; an absent header
// and an empty one both give "".
std::string StoreRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (common::equals_ignoring_ascii_case(key, name)) return value;
  }
  return "";
}

std::string listing_xml(const std::vector<std::string>& keys, const std::string& prefix,
                        bool truncated, const std::string& next_token) {
  // max_keys is fixed at 100 whatever the number of keys; each object gets the same size,
  // timestamp and ETag.
  s3_fake::ListingPage page{.prefix = prefix,
                            .continuation_token = {},
                            .start_after = {},
                            .max_keys = 100,
                            .truncated = truncated,
                            .next_token = next_token,
                            .objects = {}};
  for (const std::string& key : keys) {
    page.objects.push_back(
        {.key = key, .size = 1, .last_modified = "2025-01-31T10:00:00.000Z", .etag = "\"0\""});
  }
  return s3_fake::listing_xml(page);
}

S3TestStore::S3TestStore(std::filesystem::path objects_dir)
    : objects_dir_(std::move(objects_dir)), server_([this](httplib::Server& server) {
        server.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
          // Recorded before any answer, so requests that receive canned answers are recorded too.
          record(request);
          {
            std::lock_guard lock(mutex_);
            if (listing_answer_) {
              response.status = listing_answer_->status;
              response.set_content(listing_answer_->body, "application/xml");
              return;
            }
          }
          const s3_fake::Answer answer =
              s3_fake::list_objects(request.params, s3_fake::objects_under(objects_dir_));
          response.status = answer.status;
          response.set_content(answer.xml, "application/xml");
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
                  // A canned body is sent as text/html, whatever it holds.
                  response.set_content(canned->second.body, "text/html");
                  return;
                }
              }
              const auto file = s3_fake::object_file(objects_dir_, key);
              std::error_code error;
              // Uses the error_code overload, so a failed stat leads to a NoSuchKey answer rather
              // than an exception.
              const auto size = file ? std::filesystem::file_size(*file, error) : 0;
              if (!file || error) {
                const s3_fake::Answer missing = s3_fake::no_such_key(key);
                response.status = missing.status;
                response.set_content(missing.xml, "application/xml");
                return;
              }
              // Streamed from the file, so a large object costs no memory here.
              auto stream = std::make_shared<std::ifstream>(*file, std::ios::binary);
              response.set_content_provider(
                  size, "application/zip",
                  [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // At most 64 KiB per call; the provider is called again at later offsets, and
                    // it seeks each time.
                    std::vector<char> buffer(std::min<std::size_t>(length, 1 << 16));
                    stream->seekg(static_cast<std::streamoff>(offset));
                    stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                    auto got = static_cast<std::size_t>(stream->gcount());
                    // If the file holds fewer bytes than the stated size, reading zero bytes
                    // returns false and ends the response.
                    return got > 0 && sink.write(buffer.data(), got);
                  });
            });
      }) {}

// The copy is built outside the lock, and only the push holds it.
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
  // A second answer for the same key replaces the first.
  object_answers_[key] = std::move(answer);
}

void S3TestStore::clear_answers() {
  std::lock_guard lock(mutex_);
  listing_answer_.reset();
  object_answers_.clear();
}

// Returns a copy, so callers never hold references into state that handlers keep changing.
std::vector<StoreRequest> S3TestStore::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

RawReleaseStore::RawReleaseStore(std::vector<std::string> keys, ObjectAnswer object,
                                 ListingAnswer listing)
    : server_(
          [keys, object = std::move(object), listing = std::move(listing)](RawExchange& exchange) {
            const std::string& target = exchange.request().target;
            // Any target that starts with "/?" counts as a listing request, whatever its
            // parameters.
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
            // Any other target gets a 404 with an empty body.
            exchange.send(http_answer("", "", "HTTP/1.1 404 Not Found"));
          }) {}

}  // namespace nimbrel::test
