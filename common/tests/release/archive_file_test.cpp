/*
 * Tests ArchiveFile, which writes a download to a uniquely named temporary file beside the
 * destination executable and offers a second sibling path for the unpacked result. The order is
 * create_beside, then write, finish_writing, placing a file at unpacked_path, and put_in_place,
 * which moves the unpacked file onto the destination. Dropping the object without put_in_place
 * removes both temporary files and leaves the destination untouched. check_replaceable reports as
 * an errno whether the destination could be replaced, without changing it.
 */
#include "archive_file.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::common {
namespace {

#ifndef _WIN32
// Whether any open descriptor of this process refers to the file once at `path`.
bool descriptor_open_for(const std::filesystem::path& path) {
  // Walks /proc/self/fd and compares each descriptor's target by string prefix, so any file under
  // a folder counts when the folder is given. An entry that cannot be read, such as one closed
  // during the walk, is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(path.string())) return true;
  }
  return false;
}
#endif

// What the folder holds besides the destination: the download's own files.
std::vector<std::string> temporary_names(const std::filesystem::path& dir) {
  // Removing the destination's name leaves only the files the download created.
  std::vector<std::string> names = test::file_names_in(dir);
  std::erase(names, "nimbrel.exe");
  return names;
}

// The 1 MiB (1 << 20 bytes) earlier executable is longer than the archive, which shows the
// destination is neither truncated nor written into. With no pieces, bytes_written is 0 and the
// archive file is empty.
TEST(ArchiveFile, HoldsTheBytesWrittenBesideTheDestinationWhichStaysAsItWas) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: no earlier executable
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"no earlier executable", std::nullopt, {"PK", "\x03\x04", "rest"}},
      {"longer earlier executable", std::string(1 << 20, 'o'), {"short archive"}},
      {"nothing arrived", std::string(5000, 'o'), {}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const auto destination = dir / "nimbrel.exe";
    if (c.before) test::write_file(destination, *c.before);
    {
      auto file = ArchiveFile::create_beside(destination);
      ASSERT_TRUE(file.has_value()) << c.what;
      EXPECT_EQ(file->path().parent_path(), dir.path()) << c.what;
      EXPECT_TRUE(file->path().filename().string().starts_with("nimbrel.exe.download-")) << c.what;
      EXPECT_TRUE(file->unpacked_path().filename().string().starts_with("nimbrel.exe.unpacked-"))
          << c.what;
      std::string expected;
      for (const auto& piece : c.pieces) {
        ASSERT_TRUE(file->write(piece)) << c.what;
        expected += piece;
      }
      EXPECT_EQ(file->bytes_written(), expected.size()) << c.what;
      ASSERT_TRUE(file->finish_writing()) << c.what;
      EXPECT_EQ(test::read_file(file->path()), expected) << c.what;
      EXPECT_EQ(std::filesystem::exists(destination), c.before.has_value()) << c.what;
      if (c.before) {
        EXPECT_EQ(test::read_file(destination), *c.before) << c.what;
      }
      // Places an unpacked file so that leaving the scope must remove it too.
      test::write_file(file->unpacked_path(), "unpacked, never put in place");
    }
    // Dropped without put_in_place: both temporary files go, the destination stays.
    EXPECT_TRUE(temporary_names(dir.path()).empty()) << c.what;
    // The earlier executable must keep its contents after the temporaries are deleted.
    if (c.before) {
      EXPECT_EQ(test::read_file(destination), *c.before) << c.what;
    }
  }
}

// Two downloads to the same destination must not share either temporary name.
TEST(ArchiveFile, TwoDownloadsBesideOnePathGetNamesOfTheirOwn) {
  test::TempDir dir;
  auto first = ArchiveFile::create_beside(dir / "nimbrel.exe");
  auto second = ArchiveFile::create_beside(dir / "nimbrel.exe");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->path(), second->path());
  EXPECT_NE(first->unpacked_path(), second->unpacked_path());
}

// A missing destination passes because it will be created later, and an existing writable file
// passes with its contents unchanged. A folder fails with EISDIR on POSIX and EACCES on Windows, a
// read-only file fails with EACCES, and create_beside in a missing folder fails with ENOENT.
TEST(ArchiveFile, ADestinationThatCannotBeWrittenIsFoundWithoutChangingIt) {
  test::TempDir dir;
  EXPECT_TRUE(check_replaceable(dir / "missing.exe").has_value()) << "created later";
  test::write_file(dir / "installed.exe", "installed");
  EXPECT_TRUE(check_replaceable(dir / "installed.exe").has_value());
  EXPECT_EQ(test::read_file(dir / "installed.exe"), "installed");

  std::filesystem::create_directories(dir / "folder");
  auto folder = check_replaceable(dir / "folder");
  ASSERT_FALSE(folder.has_value());
#ifdef _WIN32
  EXPECT_EQ(folder.error(), EACCES);  // the C runtime's errno for a folder
  // Wine opens files as its Unix user, and root writes read-only files.
  test::write_file(dir / "probe", "");
  std::filesystem::permissions(dir / "probe", std::filesystem::perms::owner_read);
  // Makes the probe read-only and tries to open it for writing. If that succeeds, the read-only
  // case below cannot fail, so it is skipped.
  const bool writes_read_only_files = static_cast<bool>(std::ofstream(dir / "probe"));
  std::filesystem::permissions(dir / "probe", std::filesystem::perms::owner_all);
  std::filesystem::remove(dir / "probe");
#else
  EXPECT_EQ(folder.error(), EISDIR);
  // Effective user id 0 is root, which can write read-only files.
  const bool writes_read_only_files = ::geteuid() == 0;  // root does
#endif

  // Runs only where a read-only file actually refuses writes.
  if (!writes_read_only_files) {
    std::filesystem::permissions(dir / "installed.exe", std::filesystem::perms::owner_read);
    auto read_only = check_replaceable(dir / "installed.exe");
    ASSERT_FALSE(read_only.has_value());
    EXPECT_EQ(read_only.error(), EACCES);
  }

  auto no_folder = ArchiveFile::create_beside(dir / "missing" / "nimbrel.exe");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), ENOENT);
}

TEST(ArchiveFile, TheUnpackedFileTakesThePathAndTheTemporaryFilesGo) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
  };
  const std::vector<Case> cases = {
      {"over an earlier executable", std::string(3 << 20, 'o')},
      {"first installation", std::nullopt},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const auto destination = dir / "nimbrel.exe";
    if (c.before) test::write_file(destination, *c.before);
    {
      auto file = ArchiveFile::create_beside(destination);
      ASSERT_TRUE(file.has_value()) << c.what;
      // A 2 MiB archive, with a 3 MiB earlier executable in the first case, so the space released
      // afterwards is large enough to matter.
      ASSERT_TRUE(file->write(std::string(2 << 20, 'a'))) << c.what;
      ASSERT_TRUE(file->finish_writing()) << c.what;
      test::write_file(file->unpacked_path(), "the executable");
      // The error is a std::error_code, so its message() is printed on failure.
      auto moved = file->put_in_place();
      ASSERT_TRUE(moved.has_value()) << c.what << ": " << moved.error().message();
      EXPECT_EQ(test::read_file(destination), "the executable") << c.what;
    }
    EXPECT_EQ(test::file_names_in(dir.path()), std::vector<std::string>{"nimbrel.exe"}) << c.what;
    EXPECT_EQ(test::read_file(destination), "the executable") << c.what;

#ifndef _WIN32
    // The space of the archive and of the replaced executable is given back
    // soon after, not kept by a forgotten descriptor (read from /proc; on
    // Windows an open file would keep the test's folder from being removed).
    bool still_open = true;
    // Waits up to 500 × 10 ms, that is 5 s, for every descriptor under the folder to close, since
    // closing may finish only after put_in_place returns.
    for (int attempt = 0; attempt < 500 && still_open; ++attempt) {
      still_open = descriptor_open_for(dir.path());
      if (still_open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(still_open) << c.what;
#endif
  }
}

TEST(ArchiveFile, AFailedMoveLeavesTheDestinationAsItWas) {
  test::TempDir dir;
  const auto destination = dir / "nimbrel.exe";
  test::write_file(destination, "installed");
  {
    auto file = ArchiveFile::create_beside(destination);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("the archive"));
    ASSERT_TRUE(file->finish_writing());
    // put_in_place with no unpacked file fails with no_such_file_or_directory and leaves the
    // installed file as it was. Leaving the scope still removes the archive.
    auto moved = file->put_in_place();  // never unpacked
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(test::read_file(destination), "installed");
  }
  EXPECT_EQ(test::file_names_in(dir.path()), std::vector<std::string>{"nimbrel.exe"});
}

}  // namespace
}  // namespace nimbrel::common
