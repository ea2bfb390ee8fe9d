// The Windows side of the file steps of the self-update and the service
// download, under Wine: a new build takes the place of a running program and
// is started, and a downloaded archive's unpacked executable takes the place
// of an installed one, never of a running one.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "archive_file.hpp"
#include "executable_swap.hpp"
#include "nimbrel/common/running_executable.hpp"
#include "nimbrel/test/files.hpp"

namespace nimbrel::common {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

fs::path own_path() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, length));
}

// A fresh folder under the system's temporary folder, removed afterwards.
class Folder {
 public:
  Folder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = fs::path(temp) / ("nimbrel-files-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(next_++));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  fs::path operator/(const fs::path& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

// A copy of the sleeper, started from its own path and ended at the close.
class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& path) {
    fs::copy_file(own_path().parent_path() / "nimbrel_test_sleeper.exe", path);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring command_line = L"\"" + path.wstring() + L"\"";
    started_ = CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                              nullptr, nullptr, &startup, &process_) != 0;
  }
  ~RunningProgram() {
    if (!started_) return;
    TerminateProcess(process_.hProcess, 0);
    WaitForSingleObject(process_.hProcess, 10000);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  bool started() const { return started_; }
  bool still_running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }

 private:
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

TEST(RunningExecutable, IsThisTestProgram) {
  const auto path = current_executable();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(fs::equivalent(*path, own_path()));
  EXPECT_EQ(path->filename(), "nimbrel_common_wine_test.exe");
}

TEST(RunningExecutable, ANewBuildTakesThePlaceOfTheRunningProgram) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  RunningProgram running(installer);
  ASSERT_TRUE(running.started());
  const std::string old_build = read_file(installer);
  ASSERT_FALSE(old_build.empty());
  write_file(folder / "unpacked.exe", "the new build");

  const auto replaced = replace_executable(installer, folder / "unpacked.exe");
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_file(installer), "the new build");
  // The running program keeps its file, moved aside.
  EXPECT_EQ(read_file(folder / "installer.exe.old"), old_build);
  EXPECT_TRUE(running.still_running());
}

TEST(RunningExecutable, AnEarlierBuildMovedAsideIsReplacedByTheNextOne) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  write_file(installer, "build 2");
  write_file(folder / "installer.exe.old", "build 1");
  write_file(folder / "unpacked.exe", "build 3");

  const auto replaced = replace_executable(installer, folder / "unpacked.exe");
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_file(installer), "build 3");
  EXPECT_EQ(read_file(folder / "installer.exe.old"), "build 2");
}

TEST(RunningExecutable, AMissingReplacementLeavesTheProgramInPlace) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  RunningProgram running(installer);
  ASSERT_TRUE(running.started());
  const std::string old_build = read_file(installer);

  const auto replaced = replace_executable(installer, folder / "missing.exe");
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find("cannot put the new executable in place"), std::string::npos)
      << replaced.error();
  EXPECT_EQ(read_file(installer), old_build);
  EXPECT_FALSE(fs::exists(folder / "installer.exe.old"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 1);
}

// The build moved aside by the previous update still runs, so the running one
// cannot be moved aside: the copy staged beside it is removed again.
TEST(RunningExecutable, AnAsideNameStillInUseLeavesTheProgramAndNoCopy) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  RunningProgram previous(folder / "installer.exe.old");
  ASSERT_TRUE(previous.started());
  write_file(installer, "build 2");
  write_file(folder / "unpacked.exe", "build 3");

  const auto replaced = replace_executable(installer, folder / "unpacked.exe");
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find("cannot move the running executable aside"), std::string::npos)
      << replaced.error();
  EXPECT_EQ(read_file(installer), "build 2");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 3);
}

// Once the running program has left its path only renames remain; when the
// staged copy cannot be renamed (here held open without delete sharing, as a
// virus scanner may hold a new executable), the old one goes back.
TEST(RunningExecutable, TheOldBuildGoesBackWhenTheNewOneCannotTakeItsPlace) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  RunningProgram running(installer);
  ASSERT_TRUE(running.started());
  const std::string old_build = read_file(installer);
  write_file(folder / "unpacked.exe", "the new build");

  const auto staged = stage_beside(installer, folder / "unpacked.exe");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->parent_path(), folder.path());
  EXPECT_EQ(read_file(*staged), "the new build");
  HANDLE holder = CreateFileW(staged->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  const auto swapped = swap_into_place(installer, *staged, folder / "installer.exe.old");
  CloseHandle(holder);
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().find("cannot put the new executable in place"), std::string::npos)
      << swapped.error();
  EXPECT_EQ(read_file(installer), old_build);
  EXPECT_FALSE(fs::exists(folder / "installer.exe.old"));
  EXPECT_TRUE(running.still_running());
}

TEST(RunningExecutable, AStagedCopyNeverWritesThroughAnExistingName) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  write_file(installer, "installed");
  write_file(folder / "unpacked.exe", "new");
  const auto first = stage_beside(installer, folder / "unpacked.exe");
  const auto second = stage_beside(installer, folder / "unpacked.exe");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_file(*first), "new");
  EXPECT_EQ(read_file(*second), "new");
  EXPECT_EQ(read_file(installer), "installed");
}

// The restart after an update: the new build runs from the installer's path
// with no arguments and writes nowhere the old one's output went.
TEST(RunningExecutable, TheNewBuildIsStartedWithoutArgumentsOrOutput) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  fs::copy_file(own_path().parent_path() / "nimbrel_test_restart_probe.exe", installer);

  const auto started = start_detached(installer);
  ASSERT_TRUE(started) << started.error();
  const fs::path report = folder / "report.txt";
  // The name can appear a moment before the file can be read: the probe's
  // rename may still hold it open.
  std::string text;
  for (int waited_ms = 0; waited_ms < 20000; waited_ms += 10) {
    if (fs::exists(report) && !(text = read_file(report)).empty()) break;
    Sleep(10);
  }
  EXPECT_EQ(text, "arguments=0\nstdout=device\nstderr=device\n");
}

TEST(RunningExecutable, AProgramThatCannotBeStartedIsReported) {
  Folder folder;
  const auto started = start_detached(folder / "missing.exe");
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
}

TEST(ArchiveFile, TheUnpackedExecutableTakesThePlaceOfTheInstalledOne) {
  Folder folder;
  const fs::path destination = folder / "nimbrel.exe";
  write_file(destination, std::string(4096, 'o'));
  {
    auto file = ArchiveFile::create_beside(destination);
    ASSERT_TRUE(file) << "errno " << file.error();
    ASSERT_TRUE(file->write("PK archive "));
    ASSERT_TRUE(file->write("bytes"));
    ASSERT_TRUE(file->finish_writing());
    EXPECT_EQ(read_file(file->path()), "PK archive bytes");
    EXPECT_EQ(read_file(destination), std::string(4096, 'o'));
    write_file(file->unpacked_path(), "the service");
    const auto placed = file->put_in_place();
    ASSERT_TRUE(placed) << placed.error().message();
  }
  EXPECT_EQ(read_file(destination), "the service");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 1);
}

TEST(ArchiveFile, ARunningExecutableIsFoundBeforeAnythingIsWritten) {
  Folder folder;
  const fs::path destination = folder / "nimbrel.exe";
  RunningProgram running(destination);
  ASSERT_TRUE(running.started());
  const std::string installed = read_file(destination);

  const auto replaceable = check_replaceable(destination);
  ASSERT_FALSE(replaceable);
  EXPECT_EQ(replaceable.error(), EACCES);
  EXPECT_EQ(read_file(destination), installed);
  EXPECT_TRUE(check_replaceable(folder / "missing.exe"));
}

TEST(ArchiveFile, FailuresLeaveTheInstalledFileAndNoTemporaryOne) {
  Folder folder;
  fs::create_directories(folder / "a folder");
  EXPECT_FALSE(check_replaceable(folder / "a folder"));

  const fs::path destination = folder / "nimbrel.exe";
  write_file(destination, "installed");
  {
    auto file = ArchiveFile::create_beside(destination);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("PK archive"));
    ASSERT_TRUE(file->finish_writing());
    EXPECT_FALSE(file->put_in_place());  // nothing was unpacked
  }
  EXPECT_EQ(read_file(destination), "installed");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 2);  // and "a folder"
}

}  // namespace
}  // namespace nimbrel::common
