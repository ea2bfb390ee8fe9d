/*
 * Tests ArchiveFile, which opens a file at a path, takes an archive's bytes in pieces and, after
 * finish_writing, can have another file moved onto that path by replace_with. Every test follows
 * that order: open, write, finish_writing, then replace_with. Opening failures compare equal to
 * errno values, while a failed move gives an error comparable with std::errc. descriptor_open_for
 * reads Linux's /proc/self/fd links to see whether this process still holds anything under a
 * folder open.
 */
#include "archive_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::common {
namespace {

// Whether any open descriptor of this process refers to the file once at `path`.
bool descriptor_open_for(const std::filesystem::path& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // Errors are skipped, since a descriptor can close between the listing and this read.
    auto target = std::filesystem::read_symlink(entry.path(), error);
    // A prefix match, so passing a folder catches every file inside it, and also a deleted file,
    // whose link reads as its old path followed by " (deleted)".
    if (!error && target.string().starts_with(path.string())) return true;
  }
  return false;
}

TEST(ArchiveFile, EndsUpHoldingExactlyTheBytesWrittenWhateverWasThereBefore) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: no file yet
    std::vector<std::string> pieces;
  };
  // The 1 MiB case proves opening empties a longer file; "nothing arrived" expects its 5000 bytes
  // gone and an empty file left.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, {"PK", "\x03\x04", "rest"}},
      {"longer earlier executable", std::string(1 << 20, 'o'), {"short archive"}},
      {"shorter earlier executable", "old", {std::string(100000, 'n'), "end"}},
      {"nothing arrived", std::string(5000, 'o'), {}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const auto path = dir / "nimbrel.exe";
    if (c.before) test::write_file(path, *c.before);
    auto file = ArchiveFile::open(path);
    ASSERT_TRUE(file.has_value()) << c.what;
    std::string expected;
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(file->write(piece)) << c.what;
      expected += piece;
    }
    // For "new file" this is 2 + 2 + 4 = 8 bytes.
    EXPECT_EQ(file->bytes_written(), expected.size()) << c.what;
    ASSERT_TRUE(file->finish_writing()) << c.what;
    EXPECT_EQ(test::read_file(path), expected) << c.what;
  }
}

TEST(ArchiveFile, OpeningFailsWhereEmptyingTheFileWould) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  auto folder = ArchiveFile::open(dir / "folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), EISDIR);

  auto no_parent = ArchiveFile::open(dir / "missing" / "nimbrel.exe");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error(), ENOENT);

  // Root ignores file modes, so the refusal could not be observed.
  if (::geteuid() != 0) {  // root writes to read-only files
    test::write_file(dir / "read-only.exe", "installed");
    std::filesystem::permissions(dir / "read-only.exe", std::filesystem::perms::owner_read);
    auto read_only = ArchiveFile::open(dir / "read-only.exe");
    ASSERT_FALSE(read_only.has_value());
    EXPECT_EQ(read_only.error(), EACCES);
    EXPECT_EQ(test::read_file(dir / "read-only.exe"), "installed");
  }
}

TEST(ArchiveFile, TheUnpackedFileTakesTheArchivesPathAndTheArchiveGoes) {
  test::TempDir dir;
  const auto path = dir / "nimbrel.exe";
  // 3 MiB before, 2 MiB written: a file left untruncated would keep a 1 MiB tail.
  test::write_file(path, std::string(3 << 20, 'o'));  // an earlier executable
  auto file = ArchiveFile::open(path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write(std::string(2 << 20, 'a')));
  ASSERT_TRUE(file->finish_writing());
  test::write_file(dir / "service.exe", "the executable");

  auto moved = file->replace_with(dir / "service.exe");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(test::read_file(path), "the executable");
  EXPECT_EQ(test::file_names_in(dir.path()), std::vector<std::string>{"nimbrel.exe"});

  // The archive's space is given back soon after, not kept by a forgotten
  // descriptor. The unpacked file now at the path is open nowhere either.
  bool still_open = true;
  // Up to 500 checks 10 ms apart, about five seconds, since the space need only be given back soon
  // after.
  for (int attempt = 0; attempt < 500 && still_open; ++attempt) {
    still_open = descriptor_open_for(dir.path());
    if (still_open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(still_open);
}

TEST(ArchiveFile, AFailedMoveLeavesBothFilesAsTheyWere) {
  test::TempDir dir;
  const auto path = dir / "nimbrel.exe";
  auto file = ArchiveFile::open(path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write("the archive"));
  ASSERT_TRUE(file->finish_writing());

  // Nothing was ever written at service.exe, so the move finds no source.
  auto moved = file->replace_with(dir / "service.exe");  // never unpacked
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(test::read_file(path), "the archive");
  EXPECT_EQ(test::file_names_in(dir.path()), std::vector<std::string>{"nimbrel.exe"});
}

}  // namespace
}  // namespace nimbrel::common
