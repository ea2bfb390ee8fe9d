// The release store: ListObjectsV2 on the bucket's root, objects by key.
#include "files.hpp"
#include "nimbrel/s3_fake/folder_bucket.hpp"
#include "nimbrel/s3_fake/listing.hpp"
#include "object_etag.hpp"
#include "sim_state.hpp"

namespace nimbrel::cloud_sim {
namespace {

constexpr const char* kXml = "application/xml";

}  // namespace

void add_store_routes(Simulator::State& state, httplib::Server& server) {
  // Lists the bucket root in ListObjectsV2 form. request.params carry the listing query, and
  // object_etag gives each object its ETag.
  server.Get("/", [&state](const httplib::Request& request, httplib::Response& response) {
    // The empty-store fault answers as a bucket with no objects would.
    std::vector<s3_fake::StoredObject> objects;
    if (!state.current_faults().store_empty) objects = s3_fake::objects_under(state.store_dir);
    const s3_fake::Answer answer = s3_fake::list_objects(request.params, objects, object_etag);
    response.status = answer.status;
    response.set_content(answer.xml, kXml);
  });

  // Any non-empty path is taken as an object key; matches[1] is everything after the leading
  // slash.
  server.Get(R"(/(.+))", [&state](const httplib::Request& request, httplib::Response& response) {
    const std::string key = request.matches[1];
    std::optional<std::filesystem::path> file;
    if (!state.current_faults().store_empty) file = s3_fake::object_file(state.store_dir, key);
    // Starts as an error, so a store_empty fault, an unknown key and an unreadable file all answer
    // NoSuchKey.
    std::expected<std::string, std::string> content = std::unexpected(std::string("no object"));
    if (file) content = read_file(*file);
    if (!content) {
      const s3_fake::Answer missing = s3_fake::no_such_key(key);
      response.status = missing.status;
      response.set_content(missing.xml, kXml);
      return;
    }
    // Only the content type depends on the key; the bytes are sent unchanged.
    const bool zip = key.ends_with(".zip");
    response.status = 200;
    response.set_content(std::move(*content), zip ? "application/zip" : "application/octet-stream");
  });
}

}  // namespace nimbrel::cloud_sim
