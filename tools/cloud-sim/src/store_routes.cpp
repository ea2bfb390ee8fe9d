// The release store: ListObjectsV2 on the bucket's root, objects by key.
#include "files.hpp"
#include "release_store.hpp"
#include "sim_state.hpp"

namespace nimbrel::cloud_sim {
namespace {

constexpr const char* kXml = "application/xml";

std::optional<std::string_view> query_value(const httplib::Request& request, const char* name) {
  if (!request.has_param(name)) return std::nullopt;
  auto found = request.params.find(name);
  return std::string_view(found->second);
}

}  // namespace

void add_store_routes(Simulator::State& state, httplib::Server& server) {
  server.Get("/", [&state](const httplib::Request& request, httplib::Response& response) {
    ListRequest list;
    list.prefix = request.get_param_value("prefix");
    list.continuation_token = request.get_param_value("continuation-token");
    list.start_after = request.get_param_value("start-after");
    if (auto refused = check_list_query(request.get_param_value("list-type"),
                                        query_value(request, "max-keys"), list)) {
      response.status = refused->status;
      response.set_content(refused->xml, kXml);
      return;
    }
    StoreAnswer answer = list_objects_v2(state.store_dir, list, state.current_faults().store_empty);
    response.status = answer.status;
    response.set_content(answer.xml, kXml);
  });

  server.Get(R"(/(.+))", [&state](const httplib::Request& request, httplib::Response& response) {
    const std::string key = request.matches[1];
    std::optional<std::filesystem::path> file;
    if (!state.current_faults().store_empty) file = object_file(state.store_dir, key);
    std::expected<std::string, std::string> content = std::unexpected(std::string("no object"));
    if (file) content = read_file(*file);
    if (!content) {
      response.status = 404;
      response.set_content(
          s3_error_xml("NoSuchKey", "The specified key does not exist.", "/" + key), kXml);
      return;
    }
    const bool zip = key.ends_with(".zip");
    response.status = 200;
    response.set_content(std::move(*content), zip ? "application/zip" : "application/octet-stream");
  });
}

}  // namespace nimbrel::cloud_sim
