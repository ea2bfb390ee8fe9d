#include "nimbrel/common/zip_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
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

  auto done = extract_zip_entry(dir / "work/a.zip", "service.exe", dir / "work/service.exe");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(dir / "work/service.exe"), std::string(100000, 'x'));
  EXPECT_EQ(files_under(dir.path()),
            (std::vector<std::string>{"work", "work/a.zip", "work/service.exe"}));
}

// The names in a folder, links as links.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

TEST(ZipEntry, ANameThatIsTakenIsNeverWrittenThrough) {
  // The executable is unpacked under a new name of its own: whatever lies at
  // that name already (a file, a link to a file elsewhere, a link to nothing)
  // makes the unpacking fail and stays exactly as it was.
  test::TempDir dir;
  test::write_zip(dir / "a.zip", {{"service.exe", "unpacked"}});
  test::write_file(dir / "victim", "victim");
  const std::string archive = test::read_file(dir / "a.zip");
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> plant;
    std::function<bool(const std::filesystem::path&)> as_planted;
  };
  const std::vector<Case> cases = {
      {"a file", [](const auto& at) { test::write_file(at, "planted"); },
       [](const auto& at) {
         return !std::filesystem::is_symlink(at) && test::read_file(at) == "planted";
       }},
#ifndef _WIN32
      // Links are POSIX's here: MinGW's library makes none, and Wine keeps
      // no Windows links.
      {"a link to a file",
       [&](const auto& at) { std::filesystem::create_symlink(dir / "victim", at); },
       [&](const auto& at) {
         return std::filesystem::is_symlink(at) &&
                std::filesystem::read_symlink(at) == dir / "victim";
       }},
      {"a link to nothing",
       [&](const auto& at) { std::filesystem::create_symlink(dir / "missing", at); },
       [&](const auto& at) {
         return std::filesystem::is_symlink(at) &&
                std::filesystem::read_symlink(at) == dir / "missing";
       }},
#endif
  };
  for (const Case& c : cases) {
    const auto out = dir / "out.exe";
    c.plant(out);

    auto extracted = extract_zip_entry(dir / "a.zip", "service.exe", out);
    ASSERT_FALSE(extracted.has_value()) << c.what;
    EXPECT_EQ(extracted.error(), "cannot create " + out.string() + ": File exists") << c.what;
    EXPECT_TRUE(c.as_planted(out)) << c.what << ", after extract_zip_entry";

    {
      ZipEntryStream stream("service.exe", out);
      stream.update(archive);
      EXPECT_FALSE(stream.finish().has_value()) << c.what;
    }
    EXPECT_TRUE(c.as_planted(out)) << c.what << ", after the stream";

    EXPECT_EQ(test::read_file(dir / "victim"), "victim") << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "missing")) << c.what;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.zip", "out.exe", "victim"}))
        << c.what;
    std::filesystem::remove(out);
  }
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
