// The Windows side of the file steps of the self-update and the service
// download, under Wine: a new build takes the place of a running program and
// is started, and a downloaded archive's unpacked executable takes the place
// of an installed one, never of a running one.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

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

// The names beside the program that start with `prefix`.
std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : test::file_names_in(folder)) {
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// What an unelevated process of the user could do to the program's path.
struct Interference {
  bool replaced;  // a program of its own renamed over it
  bool deleted;
  bool written;
};

Interference interfere_with(const fs::path& path, const fs::path& own_program) {
  Interference done{};
  done.replaced = MoveFileExW(own_program.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  done.deleted = DeleteFileW(path.c_str()) != 0;
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  done.written = writer != INVALID_HANDLE_VALUE;
  if (done.written) CloseHandle(writer);
  return done;
}

TEST(RunningExecutable, ANewBuildTakesThePlaceOfTheRunningProgramAndIsHeld) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  RunningProgram running(installer);
  ASSERT_TRUE(running.started());
  const std::string old_build = read_file(installer);
  ASSERT_FALSE(old_build.empty());
  write_file(folder / "unpacked.exe", "the new build");
  write_file(folder / "rival.exe", "a program of the user's");

  {
    auto replaced = replace_executable(installer, folder / "unpacked.exe");
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(replaced->path(), installer);
    // Until the value goes, nothing can take the new build's place, and it
    // opens as the system opens a program it starts.
    const Interference done = interfere_with(installer, folder / "rival.exe");
    EXPECT_FALSE(done.replaced);
    EXPECT_FALSE(done.deleted);
    EXPECT_FALSE(done.written);
    HANDLE as_started =
        CreateFileW(installer.c_str(), GENERIC_READ | GENERIC_EXECUTE,
                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(as_started, INVALID_HANDLE_VALUE);
    if (as_started != INVALID_HANDLE_VALUE) CloseHandle(as_started);
  }
  EXPECT_EQ(read_file(installer), "the new build");
  // The running program keeps its file, moved aside under a fresh name.
  const auto aside = names_starting(folder.path(), ".installer.exe.old-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(folder / aside[0]), old_build);
  EXPECT_TRUE(running.still_running());
  EXPECT_EQ(test::file_names_in(folder.path()),
            (std::vector<std::string>{aside[0], "installer.exe", "rival.exe", "unpacked.exe"}));
  // Once let go, the path is an ordinary file again.
  EXPECT_TRUE(interfere_with(installer, folder / "rival.exe").replaced);
}

// What earlier updates or anyone else left under the names of moved-aside
// builds never stops an update. Files of those names go; folders, links and
// what a link points to stay, and so does a build that still runs.
TEST(RunningExecutable, WhatLiesUnderTheAsideNamesNeverStopsTheUpdate) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  fs::create_directories(folder / "installer.exe.old");
  write_file(folder / "installer.exe.old" / "kept.txt", "kept");
  fs::create_directories(folder / ".installer.exe.old-7-0");
  write_file(folder / ".installer.exe.old-1-0", "build 1");
  RunningProgram previous(folder / ".installer.exe.old-2-0");
  ASSERT_TRUE(previous.started());
  write_file(folder / "precious.txt", "precious");
  const bool linked = CreateSymbolicLinkW((folder / ".installer.exe.old-3-0").c_str(),
                                          (folder / "precious.txt").c_str(), 0) != 0;
  write_file(installer, "build 2");
  write_file(folder / "unpacked.exe", "build 3");

  {
    const auto replaced = replace_executable(installer, folder / "unpacked.exe");
    ASSERT_TRUE(replaced) << replaced.error();
  }
  EXPECT_EQ(read_file(installer), "build 3");
  EXPECT_EQ(read_file(folder / "installer.exe.old" / "kept.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(folder / ".installer.exe.old-7-0"));
  EXPECT_FALSE(fs::exists(folder / ".installer.exe.old-1-0"));
  EXPECT_TRUE(fs::exists(folder / ".installer.exe.old-2-0"));
  EXPECT_TRUE(previous.still_running());
  EXPECT_EQ(read_file(folder / "precious.txt"), "precious");
  EXPECT_TRUE(linked || !fs::exists(folder / ".installer.exe.old-3-0"));
  // The folder, the running build and the one just moved aside (the link
  // may go or stay: Windows shows it as a link, Wine as the file it names).
  std::vector<std::string> aside = names_starting(folder.path(), ".installer.exe.old-");
  std::erase(aside, ".installer.exe.old-3-0");
  ASSERT_EQ(aside.size(), 3u);
  std::vector<std::string> with_build_2;
  for (const auto& name : aside) {
    if (read_file(folder / name) == "build 2") with_build_2.push_back(name);
  }
  EXPECT_EQ(with_build_2.size(), 1u);

  // A file left at the former aside name, and the build just moved aside.
  fs::remove_all(folder / "installer.exe.old");
  write_file(folder / "installer.exe.old", "build 0");
  write_file(folder / "unpacked.exe", "build 4");
  {
    const auto replaced = replace_executable(installer, folder / "unpacked.exe");
    ASSERT_TRUE(replaced) << replaced.error();
  }
  EXPECT_EQ(read_file(installer), "build 4");
  EXPECT_FALSE(fs::exists(folder / "installer.exe.old"));
  for (const auto& name : names_starting(folder.path(), ".installer.exe.old-")) {
    EXPECT_NE(read_file(folder / name), "build 2") << name;
  }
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
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 1);
}

// A staged copy someone else still has open for writing (as a virus scanner
// may hold a new executable) cannot be held: nothing is moved.
TEST(RunningExecutable, AStagedCopyOthersCanWriteIsNeverPutInPlace) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  RunningProgram running(installer);
  ASSERT_TRUE(running.started());
  const std::string old_build = read_file(installer);
  write_file(folder / "unpacked.exe", "the new build");

  const auto staged = stage_beside(installer, folder / "unpacked.exe");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->path.parent_path(), folder.path());
  HANDLE writer = CreateFileW(staged->path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  const auto held = hold_staged(*staged);
  CloseHandle(writer);
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().find("cannot hold"), std::string::npos) << held.error();
  EXPECT_EQ(read_file(installer), old_build);
  EXPECT_FALSE(fs::exists(staged->path));
}

// Between the copy's writing and its hold the name is free for anyone to
// take; what is held is checked by its bytes.
TEST(RunningExecutable, AStagedCopySwappedBeforeItsHoldIsRefusedAndRemoved) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  write_file(installer, "installed");
  write_file(folder / "unpacked.exe", "the new build");
  const auto staged = stage_beside(installer, folder / "unpacked.exe");
  ASSERT_TRUE(staged) << staged.error();
  write_file(folder / "rival.exe", "the new builT");
  ASSERT_TRUE(
      MoveFileExW((folder / "rival.exe").c_str(), staged->path.c_str(), MOVEFILE_REPLACE_EXISTING));

  const auto held = hold_staged(*staged);
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().find("changed after it was written"), std::string::npos) << held.error();
  EXPECT_FALSE(fs::exists(staged->path));
  EXPECT_EQ(test::file_names_in(folder.path()),
            (std::vector<std::string>{"installer.exe", "unpacked.exe"}));
}

// Once the running program has left its path only the held copy's rename
// remains; when it fails (here the handle is a pipe's, which no file can be
// renamed through), the old one goes back.
TEST(RunningExecutable, TheOldBuildGoesBackWhenTheNewOneCannotTakeItsPlace) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  RunningProgram running(installer);
  ASSERT_TRUE(running.started());
  const std::string old_build = read_file(installer);
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));

  const auto swapped = swap_into_place(installer, reader);
  CloseHandle(reader);
  CloseHandle(writer);
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().find("cannot put the new executable in place"), std::string::npos)
      << swapped.error();
  EXPECT_EQ(read_file(installer), old_build);
  EXPECT_TRUE(names_starting(folder.path(), ".installer.exe.old-").empty());
  EXPECT_TRUE(running.still_running());
}

TEST(RunningExecutable, AStagedCopyNeverWritesThroughAnExistingNameAndIsDigested) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  write_file(installer, "installed");
  write_file(folder / "unpacked.exe", "new");
  const auto first = stage_beside(installer, folder / "unpacked.exe");
  const auto second = stage_beside(installer, folder / "unpacked.exe");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  EXPECT_TRUE(first->path.filename().string().starts_with(".installer.exe.new-"));
  EXPECT_EQ(read_file(first->path), "new");
  EXPECT_EQ(read_file(second->path), "new");
  EXPECT_EQ(read_file(installer), "installed");
  // SHA-256 of "new".
  const Sha256Digest expected = {0x11, 0x50, 0x7a, 0x0e, 0x2f, 0x5e, 0x69, 0xd5, 0xdf, 0xa4, 0x0a,
                                 0x62, 0xa1, 0xbd, 0x7b, 0x6e, 0xe5, 0x7e, 0x6b, 0xcd, 0x85, 0xc6,
                                 0x7c, 0x9b, 0x84, 0x31, 0xb3, 0x6f, 0xff, 0x21, 0xc4, 0x37};
  EXPECT_EQ(first->digest, expected);
  EXPECT_EQ(second->digest, expected);
}

std::string await_report(const fs::path& report) {
  // The name can appear a moment before the file can be read: the probe's
  // rename may still hold it open.
  std::string text;
  for (int waited_ms = 0; waited_ms < 20000; waited_ms += 10) {
    if (fs::exists(report) && !(text = read_file(report)).empty()) break;
    Sleep(10);
  }
  return text;
}

// The restart after an update: the new build runs from the installer's path
// with no arguments and writes nowhere the old one's output went.
TEST(RunningExecutable, TheNewBuildIsStartedWithoutArgumentsOrOutput) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  write_file(installer, "the running build");
  fs::copy_file(own_path().parent_path() / "nimbrel_test_restart_probe.exe",
                folder / "unpacked.exe");
  auto placed = replace_executable(installer, folder / "unpacked.exe");
  ASSERT_TRUE(placed) << placed.error();

  const auto started = start_detached(std::move(*placed));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(await_report(folder / "report.txt"), "arguments=0\nstdout=device\nstderr=device\n");
}

// What the hold cannot stop (a change through a mapping made before it) is
// still caught by the digest read just before the start.
TEST(RunningExecutable, AHeldBuildWhoseBytesDifferIsNotStarted) {
  Folder folder;
  const fs::path installer = folder / "installer.exe";
  fs::copy_file(own_path().parent_path() / "nimbrel_test_restart_probe.exe", installer);
  HANDLE held = CreateFileW(installer.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto digest = digest_of(held);
  ASSERT_TRUE(digest) << digest.error();
  Sha256Digest other = *digest;
  other[0] ^= 1;

  const auto started = start_detached(PlacedExecutable(installer, held, other));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("is not the verified build"), std::string::npos)
      << started.error();
  // And the same file with its own digest does start.
  held = CreateFileW(installer.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto restarted = start_detached(PlacedExecutable(installer, held, *digest));
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_FALSE(await_report(folder / "report.txt").empty());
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
