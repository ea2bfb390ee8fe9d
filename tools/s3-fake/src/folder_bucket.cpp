/*
 * Serves a bucket from a folder tree. objects_under walks the folder and sorts the files by key,
 * and list_objects runs a request's query through read_list_query, select_page and listing_xml. It
 * reads size and time only for the files on the page. object_file maps a key back to a file
 * segment by segment, and refuses any key that could lead outside the root.
 */
#include "nimbrel/s3_fake/folder_bucket.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "nimbrel/common/path_text.hpp"

namespace nimbrel::s3_fake {
namespace fs = std::filesystem;

namespace {

// generic_u8string gives "/" separators on every platform; its UTF-8 bytes are copied into a plain
// string.
std::string key_of(const fs::path& relative) {
  const std::u8string key = relative.generic_u8string();
  return std::string(key.begin(), key.end());
}

// A segment that would take the path elsewhere than one step down: "", ".",
// "..", one holding a separator or NUL, or one with a root of its own (on
// Windows "C:name" names a file in drive C's working folder).
bool leaves_its_folder(std::string_view segment) {
  // has_root_path catches segments such as "C:name" on Windows, which splitting on "/" alone lets
  // through.
  return segment.empty() || segment == "." || segment == ".." ||
         segment.find('\\') != std::string_view::npos ||
         segment.find('\0') != std::string_view::npos ||
         common::path_from_utf8(segment).has_root_path();
}

}  // namespace

std::vector<StoredObject> objects_under(const fs::path& root) {
  std::vector<StoredObject> objects;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Folders and other non-files are skipped; they are not objects.
    if (!it->is_regular_file(error)) continue;
    objects.push_back({key_of(it->path().lexically_relative(root)), it->path()});
  }
  // S3 lists keys in the order of their UTF-8 bytes.
  std::ranges::sort(objects, {}, &StoredObject::key);
  return objects;
}

Answer list_objects(const QueryParams& params, const std::vector<StoredObject>& objects,
                    const EtagOf& etag_of) {
  auto query = read_list_query(params);
  // A bad query returns S3's error document unchanged, before any key is examined.
  if (!query) return query.error();
  std::vector<std::string> keys;
  keys.reserve(objects.size());
  for (const StoredObject& object : objects) keys.push_back(object.key);
  auto selection = select_page(keys, *query);
  if (!selection) return selection.error();

  ListingPage page{.prefix = query->prefix,
                   .continuation_token = query->continuation_token,
                   .start_after = query->start_after,
                   .max_keys = query->max_keys,
                   .truncated = selection->truncated,
                   .next_token = selection->next_token,
                   .objects = {}};
  for (std::size_t index : selection->indexes) {
    const StoredObject& object = objects[index];
    std::error_code error;
    // A size that cannot be read is listed as 0 rather than failing the page.
    const auto size = fs::file_size(object.file, error);
    // Without etag_of the ETag is empty, and listing_xml leaves it out.
    page.objects.push_back({.key = object.key,
                            .size = error ? 0 : size,
                            .last_modified = last_modified_text(object.file),
                            .etag = etag_of ? etag_of(object.file) : ""});
  }
  return {200, listing_xml(page)};
}

std::optional<fs::path> object_file(const fs::path& root, std::string_view key) {
  if (key.empty()) return std::nullopt;
  fs::path file = root;
  std::size_t start = 0;
  // The `<=` runs the loop once more after the last "/", so "a/" yields an empty last segment and
  // is refused. "/a" is refused by its empty first segment.
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view segment = key.substr(start, end - start);
    if (leaves_its_folder(segment)) return std::nullopt;
    file /= common::path_from_utf8(segment);
    start = end + 1;
  }
  std::error_code error;
  // A key that names a folder, like "a", is no object.
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  return file;
}

std::string last_modified_text(const fs::path& file) {
  using namespace std::chrono;
  std::error_code error;
  const auto written = fs::last_write_time(file, error);
  // A time that cannot be read lists as the epoch. Fractions are floored to whole seconds, so the
  // text ends in ".000Z".
  const sys_seconds time = error ? sys_seconds{} : floor<seconds>(file_clock::to_sys(written));
  const auto day = floor<days>(time);
  const year_month_day date{day};
  // Seconds since midnight are split into hours, minutes and seconds: 3723 gives 01:02:03.
  const hh_mm_ss clock{time - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.000Z",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace nimbrel::s3_fake
