#include "nimbrel/common/zip_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/zip_files.hpp"

namespace nimbrel::common {
namespace {

std::vector<std::string> files_under(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    files.push_back(std::filesystem::relative(entry.path(), dir).generic_string());
  }
  std::ranges::sort(files);
  return files;
}

TEST(ZipEntry, ExtractsOnlyTheNamedRootEntry) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "work");
  // Hostile neighbours: names that would escape the folder if used as paths.
  test::write_zip(dir / "work/a.zip", {{"../escaped.exe", "evil"},
                                       {"/tmp/absolute.exe", "evil"},
                                       {"sub/service.exe", "nested"},
                                       {"service.exe", std::string(100000, 'x')},
                                       {"SERVICE.EXE", "other case"}});
  std::ofstream(dir / "work/service.exe") << "old content that is longer than nothing";

  auto done = extract_zip_entry(dir / "work/a.zip", "service.exe", dir / "work/service.exe");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(dir / "work/service.exe"), std::string(100000, 'x'));
  EXPECT_EQ(files_under(dir.path()),
            (std::vector<std::string>{"work", "work/a.zip", "work/service.exe"}));
}

TEST(ZipEntry, FailuresSayWhy) {
  test::TempDir dir;
  test::write_zip(dir / "nested.zip", {{"sub/service.exe", "x"}, {"../service.exe", "x"}});
  std::ofstream(dir / "page.html") << "<html>503 Service Unavailable</html>";
  std::ofstream(dir / "empty.zip");

  struct Case {
    std::string archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nested.zip", "specified file not found in archive: \"service.exe\""},
      {"page.html", "Not a zip archive"},
      {"empty.zip", "Not a zip archive"},
      {"missing.zip", "No such file"},
  };
  for (const Case& c : cases) {
    auto done = extract_zip_entry(dir / c.archive, "service.exe", dir / "out.exe");
    ASSERT_FALSE(done.has_value()) << c.archive;
    EXPECT_EQ(done.error(), c.error) << c.archive;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.exe")) << c.archive;
    auto found = find_zip_entry(dir / c.archive, "service.exe");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), c.error);
  }
}

TEST(ZipEntry, RefusesEntriesLargerThanTheLimit) {
  test::TempDir dir;
  // 8 MiB of zeros compress to a few kilobytes: a small bomb.
  test::write_zip(dir / "bomb.zip", {{"service.exe", std::string(8 << 20, '\0')}});
  ASSERT_LT(std::filesystem::file_size(dir / "bomb.zip"), 64u << 10);

  auto refused = extract_zip_entry(dir / "bomb.zip", "service.exe", dir / "service.exe", 1 << 20);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "entry \"service.exe\" is larger than 1048576 bytes");
  EXPECT_FALSE(std::filesystem::exists(dir / "service.exe"));

  auto exact = extract_zip_entry(dir / "bomb.zip", "service.exe", dir / "service.exe", 8 << 20);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(std::filesystem::file_size(dir / "service.exe"), 8u << 20);
}

// The central directory's claims about an entry against the data it points
// to. Patches are written into the entry's directory record: offset 16 holds
// the checksum, 20 the compressed size, 24 the size.
TEST(ZipEntry, DirectoryClaimsTheDataDoesNotMeetAreRefused) {
  struct Patch {
    std::size_t offset;
    std::uint32_t value;
  };
  struct Case {
    std::string name;
    std::vector<Patch> patches;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The stored data stays 4096 bytes.
      {"size understated", {{24, 16}}, "Zip archive inconsistent"},
      // libzip reads an entry of compressed size 0 as empty, whatever its size
      // and checksum say (found by fuzzing).
      {"compressed size 0, size kept", {{20, 0}}, "Zip archive inconsistent"},
      {"compressed size and size 0, checksum kept", {{20, 0}, {24, 0}}, "CRC error"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::write_zip(dir / "lying.zip", {{"service.exe", std::string(4096, 'a'), false}});
    std::string bytes = test::read_file(dir / "lying.zip");
    const auto central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    for (const Patch& patch : c.patches) {
      for (std::size_t i = 0; i < 4; ++i) {
        bytes[central + patch.offset + i] = static_cast<char>(patch.value >> (8 * i));
      }
    }
    test::write_file(dir / "lying.zip", bytes);

    auto done = extract_zip_entry(dir / "lying.zip", "service.exe", dir / "service.exe");
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "service.exe")) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::common
