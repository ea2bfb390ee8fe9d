// A release store for tests and benchmarks: an HTTPS server on 127.0.0.1 that
// answers S3 ListObjectsV2 requests and serves objects from a folder (the key
// of a file is its path relative to the folder, with "/" separators). Long
// listings come in pages as S3 sends them: `max-keys` keys per answer (1000 at
// most), `IsTruncated`, and an opaque Base64 `NextContinuationToken` (holding
// "+" and "/") that the next request sends back as `continuation-token`.
//
//   nimbrel::test::S3TestStore store(dir.path());
//   settings.base_url = store.base_url();
//   settings.http.extra_root_pem = nimbrel::test::TestPki::shared().ca_pem();
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/test/raw_https_server.hpp"
#include "nimbrel/test/tls.hpp"

namespace nimbrel::test {

struct StoreRequest {
  std::string path;  // decoded
  std::multimap<std::string, std::string> params;
  std::multimap<std::string, std::string> headers;  // names as sent

  std::string header(const std::string& name) const;  // "" when absent
};

struct CannedAnswer {
  int status = 200;
  std::string body;
};

class S3TestStore {
 public:
  explicit S3TestStore(std::filesystem::path objects_dir);

  std::string base_url() const { return server_.base_url(); }

  // Every listing gets this answer instead of the folder's.
  void answer_listings_with(CannedAnswer answer);
  // The object of this key gets this answer instead of the file.
  void answer_object_with(const std::string& key, CannedAnswer answer);

  // Back to answering from the folder.
  void clear_answers();

  std::vector<StoreRequest> requests() const;

 private:
  void record(const httplib::Request& request);

  std::filesystem::path objects_dir_;
  mutable std::mutex mutex_;
  std::optional<CannedAnswer> listing_answer_;
  std::map<std::string, CannedAnswer> object_answers_;
  std::vector<StoreRequest> requests_;
  HttpsServer server_;  // last: stops before the state above goes
};

// A release store that answers with raw bytes a test writes, for answers
// the S3 test store does not give: cut short, trickled, chunked with
// trailers. Its listing names the given keys; a request for one of them
// goes to `object`, any other object is not found.
class RawReleaseStore {
 public:
  using ListingAnswer = std::function<void(RawExchange&, const std::string& listing_xml)>;
  using ObjectAnswer = std::function<void(RawExchange&, const std::string& key)>;

  // By default the listing is sent whole.
  RawReleaseStore(std::vector<std::string> keys, ObjectAnswer object, ListingAnswer listing = {});

  std::string base_url() const { return server_.base_url(); }
  int connections() const { return server_.connections(); }

 private:
  RawHttpsServer server_;
};

// A ListObjectsV2 answer naming these keys, in this order; a truncated one
// names the token of the page that follows.
std::string listing_xml(const std::vector<std::string>& keys, const std::string& prefix = "",
                        bool truncated = false, const std::string& next_token = "");

}  // namespace nimbrel::test
