/*
 * Tests the installer's self-update against local test stores. The fixture publishes signed ZIP
 * archives of small programs that print their version. It then runs update() with settings that
 * point at the store and at a private staging root. Afterwards it checks what program now sits at
 * the executable's path, what the console shows, which requests the store saw, and that the
 * staging root is left empty. The table-driven tests put the store's folder and the executable
 * back between cases, so one case's objects or replaced build never reach the next. The last tests
 * run choose_update, verify_update, ConsoleReporter and render_progress on their own, with fixed
 * inputs and a clock the test moves.
 */
#include "nimbrel/common/self_update.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, which the test servers' headers need before it.
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nimbrel/common/path_text.hpp"
#include "nimbrel/common/release_signature.hpp"
#ifdef _WIN32
#include "nimbrel/test/foreign_owner.hpp"
#else
#include "nimbrel/test/file_size_limit.hpp"
#endif
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/log_capture.hpp"
#include "nimbrel/test/raw_https_server.hpp"
#include "nimbrel/test/run_program.hpp"
#include "nimbrel/test/s3_store.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/zip_files.hpp"

namespace nimbrel::common {
namespace {

#ifdef _WIN32
// The folder of the running test program, where the helper programs it starts lie beside it;
// GetModuleFileNameW with a null module names the current process's own executable, and the
// returned length bounds the text taken from the buffer.
std::filesystem::path own_folder() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::filesystem::path(std::wstring(buffer, length)).parent_path();
}

// A program to stand for the running installer: the probe the builds below
// are made of, so that what replaces it is a program like it.
const std::filesystem::path kInstalledProgram = own_folder() / "nimbrel_test_version_probe.exe";

// An installer build that prints its name and version when run: the probe
// with the line appended for it to print.
std::string installer_build(const std::string& version) {
  // The result starts with the probe's whole file, so it is still an executable, and only its tail
  // differs by version: installer_build("1.2.4") ends in "\n#nimbrel-build:
  // nimbrel-installer-1.2.4\n", and the tests then expect run() to give
  // "nimbrel-installer-1.2.4\n".
  return test::read_file(kInstalledProgram) + "\n#nimbrel-build: nimbrel-installer-" + version +
         "\n";
}
#else
// /bin/true prints nothing, so the installed program's output can never be mistaken for any
// build's line, and an unchanged executable is also caught by comparing its bytes.
const std::filesystem::path kInstalledProgram = "/bin/true";

std::string installer_build(const std::string& version) {
  // A shell script: once the update has put it in place with an executable mode, running it prints
  // e.g. "nimbrel-installer-1.2.4\n", the exact text the tests compare against.
  return "#!/bin/sh\necho nimbrel-installer-" + version + "\n";
}
#endif

// Runs the program and returns what it printed on standard output.
std::string run(const std::filesystem::path& program) {
  const test::ProgramOutcome outcome = test::run_program(program, {});
  // A negative exit code means the program could not be started at all; the fixed marker then
  // fails the comparison with a readable value instead of an empty string.
  return outcome.exit_code < 0 ? "<cannot run>" : outcome.out;
}

std::string key_name(const std::string& version, const std::string& suffix = "windows.zip") {
  // key_name("1.2.4") gives "quorvane-nimbrel-installer-1.2.4-windows.zip", which serves as the
  // store key, the staged file's name and the name the signature is made for, as the "signed for
  // another file name" case shows.
  return "quorvane-nimbrel-installer-" + version + "-" + suffix;
}

// The console without the redrawn progress bar line.
std::vector<std::string> console_lines(const std::string& text) {
  // Redraws of the bar carry no line end until the download finishes, so all of them arrive in one
  // getline line that starts with a carriage return; dropping it leaves only the plain report
  // lines.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("\r[")) continue;
    lines.push_back(line);
  }
  return lines;
}

// Members are built in declaration order. That puts objects before the store that serves its
// folder, and it sets installed before the constructor body copies the program to it. Each test
// thus starts with a fresh key, an empty store folder, an empty staging root and a copy of
// kInstalledProgram at programs/bin/nimbrel-installer.
class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() : store(objects.path()) {
    auto generated = generate_signing_key();
    if (generated) key = *generated;
    settings.store.base_url = store.base_url();
    // The store answers over HTTPS with a certificate from the shared test authority, so that
    // authority's root is added to the ones the update trusts.
    settings.store.http.extra_root_pem = test::TestPki::shared().ca_pem();
    // The key is passed as Base64 text: update decodes it and refuses anything that does not
    // decode to exactly 32 bytes, as AKeyOfTheWrongLengthStopsBeforeAnyRequest checks.
    settings.public_key_base64 = encode_base64(key.public_key);
    settings.executable = installed;
    settings.staging_root = temp_root.path();
    // A real program in place of the running installer.
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(kInstalledProgram, installed);
    // The starting bytes, kept so untouched() can tell whether a refused or skipped update left
    // the executable as it was.
    original = test::read_file(installed);
  }

  // A signed installer archive as the release process makes it.
  void publish(const std::string& version, const std::string& suffix = "windows.zip",
               const SigningKey* signer = nullptr, const std::string& entry = "installer.exe") {
    // A null signer means the fixture's own key. Only suffixes ending in lowercase ".zip" are
    // signed here: "windows.tar.gz" stays unsigned, and "windows.ZIP" is signed by its own case's
    // prepare step.
    auto path = objects / key_name(version, suffix);
    test::write_zip(path, {{entry, installer_build(version)}});
    if (suffix.ends_with(".zip")) {
      ASSERT_TRUE(sign_archive_file(path, signer != nullptr ? *signer : key).has_value());
    }
  }

  // Compares bytes only: the file mode and the folder's other entries are checked separately where
  // a test needs them.
  bool untouched() const { return test::read_file(installed) == original; }
  bool temp_root_empty() const { return std::filesystem::is_empty(temp_root.path()); }
  std::size_t downloads() const {
    std::size_t count = 0;
    // Listing requests go to "/" with their query after it, so only object fetches count: a
    // listing plus one download, with paths "/" and "/quorvane-...zip", gives 1.
    for (const auto& request : store.requests()) count += request.path != "/";
    return count;
  }

  test::TempDir objects;
  test::TempDir programs;
  test::TempDir temp_root;
  test::S3TestStore store;
  SigningKey key;
  std::ostringstream console;
  // The clock never moves, so the drawn time stays 00:00:00 and only the first drawing and the
  // finished one are written; the console text then does not depend on how fast the download runs.
  ConsoleReporter reporter{console, [] { return std::chrono::steady_clock::time_point{}; }};
  // Kept alone in its own bin folder, so a test can count that folder's entries to see that no
  // staged copy or moved-aside build was left beside it.
  const std::filesystem::path installed = programs / "bin" / "nimbrel-installer";
  std::string original;
  UpdateSettings settings;
};

#ifdef _WIN32
// The staging root lies in the product folder: one that someone other than
// an administrator made beforehand gets no staging folder, and the running
// build stays.
TEST_F(SelfUpdate, AStagingRootInAProductFolderOfAnotherOwnerIsRefused) {
  publish("1.2.4");
  const std::filesystem::path product = temp_root / "quorvane-nimbrel";
  std::filesystem::create_directory(product);
  // give_to_another_user returns a reason when it cannot hand the folder over, and the test is
  // skipped with that reason instead of failing.
  if (auto skipped = test::give_to_another_user(product)) GTEST_SKIP() << *skipped;
  settings.product_dir = product;
  settings.staging_root = product / "data";

  auto updated = update("1.2.3", "installer", "windows", reporter, settings);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().display().starts_with(
      "IoError: cannot create a staging folder in " + path_utf8(product / "data") +
      ": the folder \"" + path_utf8(product) + "\" belongs to "))
      << updated.error().display();
  // The ownership check comes before any download: only the listing request reached the store.
  EXPECT_EQ(downloads(), 0u);
  EXPECT_TRUE(untouched());
  EXPECT_TRUE(std::filesystem::is_empty(product));
}
#endif

TEST_F(SelfUpdate, InstallsTheLowestNewerCompatibleBuildAndItRuns) {
  // Against 1.2.3, both 1.2.4 and 1.3.0 keep the major and are newer, but 2.0.0 is not compatible:
  // the lowest compatible build, 1.2.4, must win, and the report says 2 compatible.
  publish("1.2.4");
  publish("1.3.0");
  publish("2.0.0");
  test::LogCapture log;

  auto updated = update("1.2.3", "installer", "windows", reporter, settings);
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_TRUE(*updated);
  EXPECT_EQ(run(installed), "nimbrel-installer-1.2.4\n");
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat(installed.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);  // the replaced program's own mode
#endif
  EXPECT_TRUE(temp_root_empty());
#ifdef _WIN32
  // The replaced build is moved aside under a fresh name, as a running
  // program cannot be removed; the next update removes it.
  const std::vector<std::string> names = test::file_names_in(installed.parent_path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".nimbrel-installer.old-")) << names[0];
  EXPECT_EQ(names[1], "nimbrel-installer");
#else
  // Only the new executable remains: the staged copy beside it was renamed over the old one, not
  // left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(installed.parent_path()), {}), 1);
#endif

  const std::string asset = key_name("1.2.4");
  EXPECT_EQ(
      console_lines(console.str()),
      (std::vector<std::string>{
          "Checking target-arch... windows",
          "Checking current version... v1.2.3",
          "Checking latest released version... v1.2.4 (2 versions compatible)",
          "New release found! v1.2.3 --> v1.2.4",
          "New release is compatible",
          "",
          "installer.exe release status:",
          "  * Current exe: " + test::quoted_path(installed),
          "  * New exe release: \"" + asset + "\"",
          "  * New exe download url: \"" + store.base_url() + "/" + asset + "\"",
          "",
          "The new release will be downloaded/extracted and the existing binary will be replaced.",
          "Downloading...",
          "Verifying downloaded file...",
          "Extracting archive... Done",
          "Replacing binary file... Done",
      }));
  // The full bar comes from download_finished, which is drawn even under the fixture's frozen
  // clock.
  EXPECT_NE(console.str().find("[########################################]"), std::string::npos);
  EXPECT_TRUE(log.contains("Using public key for verification"));

  // The store's requests carry none of the default headers; the download asks
  // for the raw archive.
  auto requests = store.requests();
  // Exactly one listing and one download: the listing fits on one page, and the archive is fetched
  // once and not again for its check.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/" + asset);
  EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
  for (const auto& request : requests) EXPECT_NE(request.header("User-Agent"), "Quorvane Nimbrel");
}

TEST_F(SelfUpdate, TakesAnIncompatibleBuildWhenNoneIsCompatible) {
  // 2.0.0 breaks the major and 1.2.3 is not newer, so 2.0.0 is the only newer build; it is taken,
  // and the report says "available" instead of "compatible".
  publish("2.0.0");
  publish("1.2.3");
  auto updated = update("1.2.3", "installer", "windows", reporter, settings);
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_TRUE(*updated);
  EXPECT_EQ(run(installed), "nimbrel-installer-2.0.0\n");
  auto lines = console_lines(console.str());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "Checking latest released version... v2.0.0 (1 versions available)");
  EXPECT_EQ(lines[3], "New release found! v1.2.3 --> v2.0.0");
  EXPECT_EQ(lines[4], "New release is *NOT* compatible");
}

TEST_F(SelfUpdate, UpToDateDownloadsNothing) {
  // The store is not cleared between cases, so each case lists its own builds and all earlier
  // ones; none of them is newer than 1.2.3, so the expected outcome holds for the sum as well.
  struct Case {
    std::string what;
    std::vector<std::string> versions;
  };
  const std::vector<Case> cases = {
      {"empty store", {}},
      {"only older and equal builds", {"1.2.3", "1.0.0", "0.9.9"}},
      // A number beyond 64 bits cannot be ranked: the release is passed by.
      {"a version too large to parse", {"1.2.18446744073709551616", "18446744073709551616.0.0"}},
  };
  for (const Case& c : cases) {
    for (const auto& version : c.versions) publish(version);
    // Only the console is reset, so the expected text is this case's output alone.
    console.str("");
    auto updated = update("1.2.3", "installer", "windows", reporter, settings);
    ASSERT_TRUE(updated.has_value()) << c.what << ": " << updated.error().display();
    EXPECT_FALSE(*updated) << c.what;
    EXPECT_EQ(downloads(), 0u) << c.what;
    EXPECT_TRUE(untouched()) << c.what;
    // Nothing follows the question: no line of its own says "up to date".
    EXPECT_EQ(console.str(),
              "Checking target-arch... windows\nChecking current version... v1.2.3\n"
              "Checking latest released version... ")
        << c.what;
  }
}

// What lies at a path: a file's bytes, or a folder's entries.
std::string state_of(const std::filesystem::path& path) {
  // A folder is compared by its entry names and a file by its bytes, so the "a folder where the
  // executable was" case can check that the folder and its entry survived.
  if (std::filesystem::is_directory(path)) {
    std::string entries = "folder:";
    for (const std::string& name : test::file_names_in(path)) entries += " " + name;
    return entries;
  }
  return "file: " + test::read_file(path);
}

TEST_F(SelfUpdate, RefusedArchivesLeaveTheExecutableUntouched) {
  // A second, valid key, used to sign an archive the trusted key must not accept.
  auto other = generate_signing_key();
  ASSERT_TRUE(other.has_value());
  struct Case {
    std::string what;
    std::function<void()> prepare;
    // The whole error; or, with `error_end`, its beginning.
    std::string error;
    // When given, the error must start with `error` and end with this, for messages whose middle
    // varies, such as the staging folder's random name or a count of bytes.
    std::string error_end = {};
#ifdef _WIN32
    // Windows has no file size limit of a process: the cases that need one
    // run on Linux only.
    std::uintmax_t file_size_limit = 0;
#else
    rlim_t file_size_limit = RLIM_INFINITY;  // for the update alone
#endif
    std::string console_end = {};  // when given, the console's last text
  };
  // Replaced whenever a case calls serve_raw, and reset before each case so a previous case's raw
  // store never answers.
  std::unique_ptr<test::RawReleaseStore> raw;
  // A store listing `key` whose archive answer is the test's own bytes.
  const auto serve_raw = [&](const std::string& key,
                             std::function<void(test::RawExchange&)> answer) {
    raw = std::make_unique<test::RawReleaseStore>(
        std::vector<std::string>{key},
        [answer](test::RawExchange& exchange, const std::string&) { answer(exchange); });
    settings.store.base_url = raw->base_url();
  };
  // The staging folder's name continues with a random part, so errors about files inside it are
  // matched by this start and by their end.
  const std::string staged = (temp_root / "installer-update-").string();
  // The key is 33 + 230 + 10 = 273 characters long, more than the 255 that common file systems
  // allow in one name, so the download cannot create its staged file.
  const std::string too_long_name = key_name("1.2.4", std::string(230, 'w') + "indows.zip");
  // The 250-character name still fits as a name, but the copy staged beside it does not: "." +
  // name + ".new-" is already 256 characters before its unique part.
  const std::string long_executable = std::string(250, 'i');
  // Incompressible, so the archive is as large as its entry.
  std::string large_build = installer_build("1.2.4");
  // Each added byte is the top byte of i times an odd constant, so the bytes show no run or repeat
  // that compression could shrink; the loop stops at 64 << 10 = 65536 bytes, four times the 16 KiB
  // limit its case sets.
  for (std::uint32_t i = 0; large_build.size() < (64 << 10); ++i) {
    large_build += static_cast<char>((i * 2654435761u) >> 24);
  }
  const std::string no_match =
      "SignatureError: the archive's signature does not verify against the trusted key";
  // What the file system says, by platform.
#ifdef _WIN32
  constexpr std::uintmax_t kNoLimit = 0;
  const std::string kSeparator = "\\";
  // Past the longest path, Windows' C runtime finds no such file.
  const std::string kNameTooLong = "No such file or directory";
  // The copy beside a running program is made by the system's calls.
  const std::string kNoRoomBeside =
      "IoError: cannot put the new executable in place: cannot create ";
  // Taken from the system at run time, so the expected text is in whatever language the system
  // reports its errors.
  const std::string kNoRoomBesideText = std::system_category().message(ERROR_FILE_NOT_FOUND);
  const std::string kFolderInTheWay = std::system_category().message(ERROR_ACCESS_DENIED);
#else
  constexpr rlim_t kNoLimit = RLIM_INFINITY;
  const std::string kSeparator = "/";
  const std::string kNameTooLong = "File name too long";
  const std::string kNoRoomBeside = "IoError: cannot create ";
  const std::string kNoRoomBesideText = "File name too long";
  const std::string kFolderInTheWay = "Is a directory";
#endif
  const std::vector<Case> cases = {
      {"tampered archive",
       [&] {
         publish("1.2.4");
         std::fstream file(objects / key_name("1.2.4"),
                           std::ios::in | std::ios::out | std::ios::binary);
         // One byte of the signed file is overwritten after signing, so the signature no longer
         // matches the bytes.
         file.seekp(40);
         file.put('!');
       },
       no_match},
      {"signed by another key", [&] { publish("1.2.4", "windows.zip", &*other); }, no_match},
      {"signed for another file name",
       [&] {
         publish("1.2.9");
         // A genuine signature made for 1.2.9's name fails under 1.2.4's name, because the asset's
         // name is part of what is signed.
         std::filesystem::rename(objects / key_name("1.2.9"), objects / key_name("1.2.4"));
       },
       no_match},
      {"not signed",
       [&] {
         test::write_zip(objects / key_name("1.2.4"),
                         {{"installer.exe", installer_build("1.2.4")}});
       },
       "SignatureError: the archive carries no release signature"},
      {"not a ZIP asset", [&] { publish("1.2.4", "windows.tar.gz"); },
       "No signature verification implemented for gz files"},
      {"a signed ZIP archive whose name ends in capitals",
       [&] {
         // publish signs only names ending in lowercase ".zip", so this archive is signed here; it
         // is still refused, because only the lowercase ending is verified.
         publish("1.2.4", "windows.ZIP");
         ASSERT_TRUE(sign_archive_file(objects / key_name("1.2.4", "windows.ZIP"), key));
       },
       "No signature verification implemented for ZIP files"},
      {"no installer.exe inside", [&] { publish("1.2.4", "windows.zip", nullptr, "other.exe"); },
       "ZipError: specified file not found in archive: \"installer.exe\"", "", kNoLimit,
       "Extracting archive... "},
      {"no asset for the target", [&] { publish("1.2.4", "linux.zip"); },
       "ReleaseError: No asset found for target: `windows`"},
      {"download answers 404",
       [&] {
         publish("1.2.4");
         store.answer_object_with(key_name("1.2.4"), {404, "<Error/>"});
       },
       "NetworkError: Download request failed with status: 404"},
      {"archive larger than allowed",
       [&] {
         publish("1.2.4");
         // 100 bytes is less than any archive built here, so the download stops once its body
         // grows past the limit.
         settings.max_archive_size = 100;
       },
       "HttpError: the answer's body is larger than the 100 bytes allowed"},
      {"archive cut short",
       [&] {
         publish("1.2.4");
         const std::string archive = test::read_file(objects / key_name("1.2.4"));
         // The HTTP answer announces the full length, but the connection closes halfway through
         // the body; the error reports how many bytes were still due.
         serve_raw(key_name("1.2.4"), [archive](test::RawExchange& exchange) {
           // Announces the whole archive, sends half of it and closes.
           exchange.send(test::http_answer(archive).substr(0, archive.size() / 2));
         });
       },
       "HttpError: ", " bytes remaining to read"},
      {"the staging folder cannot be made",
       [&] {
         publish("1.2.4");
         test::write_file(programs / "plain-file", "x");
         // A path under a plain file can never become a folder, so the staging folder fails before
         // any download.
         settings.staging_root = programs / "plain-file" / "staging";
       },
       "IoError: cannot create a staging folder in " +
           (programs / "plain-file" / "staging").string() + ": Not a directory"},
      {"an asset name with a backslash",
       [&] {
         // A name with a backslash could name a path, not a file: it is refused before any
         // download, and the error shows it quoted with the backslash escaped.
         serve_raw(key_name("1.2.4", "windows\\setup.zip"), [](test::RawExchange& exchange) {
           exchange.send(test::http_answer("never fetched"));
         });
       },
       "ReleaseError: Unusable asset name: \"" + key_name("1.2.4", "windows\\\\setup.zip") + "\""},
      {"an asset name too long for the file system",
       [&] {
         serve_raw(too_long_name, [](test::RawExchange& exchange) {
           exchange.send(test::http_answer("never stored"));
         });
       },
       "IoError: cannot create " + staged, kSeparator + too_long_name + ": " + kNameTooLong},
#ifndef _WIN32
      {"the archive's writes fail once it reaches the size limit",
       [&] {
         // Signed here, not by publish, because the entry is written with the third flag, unlike
         // publish's archives; at 16 << 10 = 16384 bytes the limit stops the 64 KiB archive
         // partway through writing.
         test::write_zip(objects / key_name("1.2.4"), {{"installer.exe", large_build, false}});
         ASSERT_TRUE(sign_archive_file(objects / key_name("1.2.4"), key).has_value());
       },
       "IoError: cannot write " + staged, "/" + key_name("1.2.4") + ": File too large", 16 << 10},
      {"the archive's last bytes fail when its file is closed",
       [&] {
         // Smaller than the file's buffer: nothing is written before the close.
         publish("1.2.4");
       },
       "IoError: cannot write " + staged, "/" + key_name("1.2.4") + ": File too large", 100},
#endif
      {"the executable's name leaves no room for the copy staged beside it",
       [&] {
         publish("1.2.4");
         // The executable gets the 250-character name, so only the copy staged beside it, not the
         // executable itself, overflows the limit on names.
         const auto renamed = installed.parent_path() / long_executable;
         std::filesystem::rename(installed, renamed);
         settings.executable = renamed;
       },
       kNoRoomBeside + (installed.parent_path() / ("." + long_executable)).string() + ".new-",
       ": " + kNoRoomBesideText},
      {"a folder where the executable was",
       [&] {
         publish("1.2.4");
         // A folder with an entry stands at the executable's path, so the final replacement fails
         // and the folder must survive as it was.
         std::filesystem::remove(installed);
         std::filesystem::create_directories(installed / "inside");
       },
       "IoError: cannot replace " + installed.string() + ": " + kFolderInTheWay, "", kNoLimit,
       "Replacing binary file... "},
  };
  for (const Case& c : cases) {
    // Everything a case can change is put back before the next one: the store's objects, the
    // executable's folder, the store's forced answers, the raw store, and each setting that some
    // prepare step alters.
    std::filesystem::remove_all(objects.path());
    std::filesystem::create_directories(objects.path());
    std::filesystem::remove_all(installed.parent_path());
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(kInstalledProgram, installed);
    store.clear_answers();
    raw.reset();
    settings.store.base_url = store.base_url();
    settings.staging_root = temp_root.path();
    settings.executable = installed;
    settings.max_archive_size = kMaxArchiveBytes;
    console.str("");
    c.prepare();
    // Taken after prepare, since prepare may rename the executable or put a folder in its place.
    const std::string before = state_of(*settings.executable);
    auto updated = [&] {
#ifndef _WIN32
      // The limit lives only inside this lambda, so the next case's prepare, which writes
      // archives, runs without it.
      std::optional<test::FileSizeLimit> limit;
      if (c.file_size_limit != RLIM_INFINITY) limit.emplace(c.file_size_limit);
#endif
      return update("1.2.3", "installer", "windows", reporter, settings);
    }();
    ASSERT_FALSE(updated.has_value()) << c.what;
    if (c.error_end.empty()) {
      EXPECT_EQ(updated.error().display(), c.error) << c.what;
    } else {
      EXPECT_TRUE(updated.error().display().starts_with(c.error) &&
                  updated.error().display().ends_with(c.error_end))
          << c.what << ": " << updated.error().display();
    }
    if (!c.console_end.empty()) {
      EXPECT_TRUE(console.str().ends_with(c.console_end))
          << c.what << ": no line end of its own after the failure";
    }
    // Whatever lay at the executable's path is as it was, and nothing was
    // left beside it or in the staging root.
    EXPECT_EQ(state_of(*settings.executable), before) << c.what;
    // Nothing but the executable's own name stays in its folder: no staged copy or moved-aside
    // build.
    EXPECT_EQ(test::file_names_in(installed.parent_path()),
              std::vector<std::string>{settings.executable->filename().string()})
        << c.what;
    EXPECT_TRUE(temp_root_empty()) << c.what;
  }
}

TEST_F(SelfUpdate, FindsTheInstallersOwnArchiveInTheStore) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string installed_version;
  };
  const std::vector<Case> cases = {
      {"a checksum published beside the archive",
       [&] {
         publish("1.2.4");
         test::write_file(objects / (key_name("1.2.4") + ".sha256"), std::string(64, 'a') + "\n");
       },
       "1.2.4"},
      {"another product's signed archive in a folder under the installer's prefix",
       [&] {
         publish("1.3.0");
         // The key starts with the installer's prefix, but its file-name part names another
         // product: 1.3.0 must still win even though this object also looks like 1.2.4.
         const auto foreign = objects / "quorvane-nimbrel-installer-old" /
                              "quorvane-nimbrel-service-1.2.4-windows.zip";
         std::filesystem::create_directories(foreign.parent_path());
         test::write_zip(foreign, {{"installer.exe", "#!/bin/sh\necho service\n"}});
         ASSERT_TRUE(sign_archive_file(foreign, key).has_value());
       },
       "1.3.0"},
      {"the newer build listed after 150 older keys",
       [&] {
         // With max-keys=100, as in the listing URL, these 150 keys and the 1.2.4 archive after
         // them take two pages, so the newer build is only found on the second page.
         for (int i = 0; i < 150; ++i) {
           test::write_file(objects / key_name("1.0.0", "windows-" + std::to_string(1000 + i)),
                            "old");
         }
         publish("1.2.4");
       },
       "1.2.4"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(objects.path());
    std::filesystem::create_directories(objects.path());
    // Overwrites, because the previous case has already replaced the executable with its build.
    std::filesystem::copy_file(kInstalledProgram, installed,
                               std::filesystem::copy_options::overwrite_existing);
    c.prepare();
    auto updated = update("1.2.3", "installer", "windows", reporter, settings);
    ASSERT_TRUE(updated.has_value()) << c.what << ": " << updated.error().display();
    EXPECT_TRUE(*updated) << c.what;
    EXPECT_EQ(run(installed), "nimbrel-installer-" + c.installed_version + "\n") << c.what;
  }
}

#ifndef _WIN32
// The planted key holds a line end, which no Windows file name can: the test
// store keeps its objects as files.
TEST_F(SelfUpdate, ASignedOldBuildUnderANewerKeyIsNeverInstalled) {
  // Anyone who can add an object to the store can put the genuine, signed
  // archive of an old build under a key whose first line names a newer
  // version. The signature binds only the key's file-name part, so that part
  // alone says which release an object is.
  const auto plant_old_build = [&](const std::string& claimed) {
    publish("1.0.0");
    // The full key is a folder whose name ends in a line end, followed by the genuine 1.0.0 file
    // name. Only the file-name part, 1.0.0, may decide the version, which here is older than
    // 1.2.3.
    const auto planted = objects / (key_name(claimed, "windows") + "\n") / key_name("1.0.0");
    std::filesystem::create_directories(planted.parent_path());
    std::filesystem::rename(objects / key_name("1.0.0"), planted);
  };
  struct Case {
    std::string what;
    std::string claimed;
    std::string genuine;  // none: only the planted key is newer
  };
  const std::vector<Case> cases = {
      {"claims 9.9.9 beside a genuine 10.0.0", "9.9.9", "10.0.0"},
      {"claims a compatible 1.2.4 beside a genuine 1.2.5", "1.2.4", "1.2.5"},
      {"claims 9.9.9 alone", "9.9.9", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(objects.path());
    std::filesystem::create_directories(objects.path());
    std::filesystem::copy_file(kInstalledProgram, installed,
                               std::filesystem::copy_options::overwrite_existing);
    // Counted first, so the check below looks only at this case's requests and ignores those of
    // earlier cases.
    const std::size_t requests_before = store.requests().size();
    plant_old_build(c.claimed);
    if (!c.genuine.empty()) publish(c.genuine);

    auto updated = update("1.2.3", "installer", "windows", reporter, settings);
    ASSERT_TRUE(updated.has_value()) << c.what << ": " << updated.error().display();
    if (c.genuine.empty()) {
      EXPECT_FALSE(*updated) << c.what;
      EXPECT_TRUE(untouched()) << c.what;
    } else {
      EXPECT_TRUE(*updated) << c.what;
      EXPECT_EQ(run(installed), "nimbrel-installer-" + c.genuine + "\n") << c.what;
    }
    auto requests = store.requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      // The planted archive is never even downloaded, since its true version never ranks as newer.
      EXPECT_EQ(requests[i].path.find("1.0.0"), std::string::npos)
          << c.what << ": the planted object was fetched";
    }
    EXPECT_TRUE(temp_root_empty()) << c.what;
  }
}
#endif

// Sets an environment variable for as long as it lives.
class ScopedEnv {
 public:
  // A value that was set before is kept, so the destructor can restore it; an unset variable is
  // removed again at the end.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    set(name, value);
  }
  ~ScopedEnv() {
    if (previous_) {
      set(name_, *previous_);
    } else {
#ifdef _WIN32
      _putenv_s(name_, "");  // an empty value removes the variable
#else
      ::unsetenv(name_);
#endif
    }
  }
  // Not copyable: two copies would each restore the variable, and the later one would undo the
  // earlier.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
  }

  // Holds the caller's pointer, not a copy: here it is only ever given kTemporaryFolderVariable, a
  // constant that outlives every object.
  const char* name_;
  std::optional<std::string> previous_;
};

// The variable that names the system's temporary folder.
#ifdef _WIN32
constexpr const char* kTemporaryFolderVariable = "TMP";  // GetTempPathW reads it first
#else
constexpr const char* kTemporaryFolderVariable = "TMPDIR";
#endif

#ifdef _WIN32
// A process of the user's own, unelevated, that keeps renaming a program of
// its own over the installer's path (nimbrel_test_path_rival) until it goes.
class PathRival {
 public:
  // Each argument is quoted, so paths with spaces arrive whole; CreateProcessW needs a writable
  // command buffer, which command.data() provides.
  PathRival(const std::filesystem::path& target, const std::filesystem::path& program,
            std::filesystem::path stop)
      : stop_(std::move(stop)) {
    std::wstring command = L"\"" + (own_folder() / "nimbrel_test_path_rival.exe").wstring() +
                           L"\" \"" + target.wstring() + L"\" \"" + program.wstring() + L"\" \"" +
                           stop_.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process_) != 0;
  }
  ~PathRival() {
    if (!started_) return;
    // The stop file asks the rival to end; if it has not ended within 30 s it is killed, so the
    // test never hangs on it.
    test::write_file(stop_, "");
    if (WaitForSingleObject(process_.hProcess, 30000) != WAIT_OBJECT_0) {
      TerminateProcess(process_.hProcess, 1);
    }
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  PathRival(const PathRival&) = delete;
  PathRival& operator=(const PathRival&) = delete;

  bool started() const { return started_; }
  // The rival's exit code once it ended; STILL_ACTIVE while it runs.
  DWORD exit_code() const {
    DWORD code = 0;
    // The result is not checked: when the call fails, `code` keeps its starting 0.
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }
  // True once its program has taken the path at least once.
  bool await_first_rename() const {
    // The rival creates the stop path plus ".ready" once it has renamed its program over the path;
    // the loop checks every 10 ms, up to 2000 times, so for about 20 s.
    std::filesystem::path ready = stop_;
    ready += ".ready";
    for (int attempt = 0; attempt < 2000 && started_; ++attempt) {
      if (std::filesystem::exists(ready)) return true;
      Sleep(10);
    }
    return false;
  }

 private:
  std::filesystem::path stop_;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

// The line a started build appends to its report, once it is whole.
std::string await_line(const std::filesystem::path& report) {
  std::string text;
  // Checks every 10 ms, up to 2000 times: a report without a final line end is still being
  // written, so it is read again.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    text = test::read_file(report);
    if (text.ends_with("\n")) return text.substr(0, text.size() - 1);
    Sleep(10);
  }
  return "<nothing started>";
}

// The restart runs the build the update verified, every time, while another
// process keeps renaming its own program over the installer's path: the
// placed build is held from before it takes the path until it has started.
TEST_F(SelfUpdate, TheRestartStartsTheSignedBuildWhileAnotherProgramIsRenamedOverIt) {
  // The signed build and the rival build both append a line to the report file named by
  // NIMBREL_TEST_BUILD_REPORT, so the line tells which of them actually started.
  const std::string signed_build = test::read_file(own_folder() / "nimbrel_test_signed_build.exe");
  ASSERT_FALSE(signed_build.empty());
  const auto archive = objects / key_name("1.2.4");
  test::write_zip(archive, {{"installer.exe", signed_build}});
  ASSERT_TRUE(sign_archive_file(archive, key).has_value());
  const std::filesystem::path rival_build = programs / "rival.exe";
  std::filesystem::copy_file(own_folder() / "nimbrel_test_rival_build.exe", rival_build);

  constexpr int kRounds = 10;
  std::vector<std::string> started;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = std::to_string(round);
    const std::filesystem::path report = programs / ("report-" + name);
    // Wide: the folder's name is one no narrow code page holds.
    ASSERT_TRUE(SetEnvironmentVariableW(L"NIMBREL_TEST_BUILD_REPORT", report.c_str()));
    // A new rival and a new report in each round, so a line left over from an earlier round cannot
    // be counted again.
    PathRival rival(installed, rival_build, programs / ("stop-" + name));
    ASSERT_TRUE(rival.started());
    ASSERT_TRUE(rival.await_first_rename())
        << "round " << round << ", the rival's exit code " << rival.exit_code();

    auto updated = update("1.2.3", "installer", "windows", reporter, settings);
    ASSERT_TRUE(updated.has_value()) << "round " << round << ": " << updated.error().display();
    ASSERT_TRUE(*updated) << "round " << round;
    // Starts the placed build that the update returned; the report then shows whether the verified
    // build ran or the rival's program took its place.
    const auto restarted = start_detached(std::move(**updated));
    ASSERT_TRUE(restarted) << "round " << round << ": " << restarted.error();
    started.push_back(await_line(report));
  }
  SetEnvironmentVariableW(L"NIMBREL_TEST_BUILD_REPORT", nullptr);
  // All 10 rounds must have started the signed build, not the rival's program at any point.
  EXPECT_EQ(started, std::vector<std::string>(kRounds, "signed"));
}
#endif

TEST_F(SelfUpdate, AMissingSystemTemporaryFolderIsNoFailure) {
  // The system's temporary folder plays no part: one that does not exist
  // neither fails the update nor throws.
  publish("1.2.4");
  // Begins as a success with no update, only so that the result can be assigned inside the block
  // where the variable is changed.
  std::expected<std::optional<PlacedExecutable>, ReleaseError> updated = std::nullopt;
  {
    // The variable names a folder that does not exist, and it is restored when the block ends,
    // before the checks run.
    ScopedEnv tmpdir(kTemporaryFolderVariable, (temp_root / "missing").string());
    updated = update("1.2.3", "installer", "windows", reporter, settings);
  }
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_TRUE(*updated);
  EXPECT_EQ(run(installed), "nimbrel-installer-1.2.4\n");
}

TEST_F(SelfUpdate, TheArchiveIsStagedWhereOnlyTheInstallerWrites) {
  // A user's temporary folder would let the archive be swapped between its
  // check and its use: the update is staged in a fresh folder, for its owner
  // alone, under the staging root, and nowhere else.
  EXPECT_EQ(UpdateSettings{}.staging_root, get_data_dir()) << "by default, the product's folder";
  test::TempDir user_tmp;
  ScopedEnv tmpdir(kTemporaryFolderVariable, user_tmp.path().string());
  publish("1.2.4");
  const std::string name = key_name("1.2.4");
  std::vector<std::string> staged;
  std::filesystem::perms staged_mode{};
  bool user_tmp_empty = false;
  // While the download is being answered, the staging root must hold exactly one folder, and its
  // mode and the user's temporary folder are recorded at that moment.
  test::RawReleaseStore raw({name}, [&](test::RawExchange& exchange, const std::string&) {
    // Seen while the archive is on its way.
    staged = test::file_names_in(temp_root.path());
    if (staged.size() == 1) {
      staged_mode = std::filesystem::status(temp_root / staged[0]).permissions();
    }
    user_tmp_empty = std::filesystem::is_empty(user_tmp.path());
    exchange.send(test::http_answer(test::read_file(objects / name)));
  });
  // The update fetches its archive from this raw store, so that its answer function sees the
  // staging root partway through.
  settings.store.base_url = raw.base_url();

  auto updated = update("1.2.3", "installer", "windows", reporter, settings);
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staged[0].starts_with("installer-update-")) << staged[0];
#ifndef _WIN32
  // On Windows the folder's access list stands for this: it is checked in
  // the owner-only files' tests.
  EXPECT_EQ(staged_mode, std::filesystem::perms::owner_all);
#endif
  EXPECT_TRUE(user_tmp_empty);
  EXPECT_TRUE(temp_root_empty()) << "the staging folder goes afterwards";
}

TEST_F(SelfUpdate, AStoreThatNeverFinishesEndsTheUpdateWithinItsTimeLimit) {
  auto endless = [](test::RawExchange& exchange) {
    // Bytes keep arriving every 50 ms, so the answer never stalls and never ends; only the
    // update's overall time limit can stop it.
    test::send_chunks_forever(exchange, std::chrono::milliseconds(50));
  };
  publish("1.2.4");
  const std::string name = key_name("1.2.4");
  auto whole_archive = [&](test::RawExchange& exchange, const std::string&) {
    exchange.send(test::http_answer(test::read_file(objects / name)));
  };
  struct Case {
    const char* what;
    test::RawReleaseStore::ObjectAnswer object;
    test::RawReleaseStore::ListingAnswer listing;
  };
  // In the first case the listing never ends; in the second the listing is answered normally and
  // the archive never ends.
  const std::vector<Case> cases = {
      {"the listing never ends", whole_archive,
       [&](test::RawExchange& exchange, const std::string&) { endless(exchange); }},
      {"the archive never ends",
       [&](test::RawExchange& exchange, const std::string&) { endless(exchange); },
       {}},
  };
  // 1.5 s leaves room for the listing and the start of the download, while each case still ends
  // quickly.
  settings.time_limit = std::chrono::milliseconds(1500);
  for (const Case& c : cases) {
    test::RawReleaseStore raw({name}, c.object, c.listing);
    settings.store.base_url = raw.base_url();
    auto updated = update("1.2.3", "installer", "windows", reporter, settings);
    ASSERT_FALSE(updated.has_value()) << c.what;
    EXPECT_TRUE(updated.error().display().starts_with("HttpError: Timeout was reached: "))
        << c.what << ": " << updated.error().display();
    EXPECT_TRUE(untouched()) << c.what;
    EXPECT_TRUE(temp_root_empty()) << c.what;
  }
}

TEST_F(SelfUpdate, TheTimeLimitCoversTheWorkBetweenRequests) {
  // Grouping a long listing, checking and unpacking a large archive take
  // time of their own: the clock jumps past the limit once a request has
  // been answered, as if that work had taken it all.
  publish("1.2.4");
  struct Case {
    std::string what;
    std::size_t requests;  // answered before the jump, and all that are made
  };
  const std::vector<Case> cases = {{"after the listing", 1}, {"after the download", 2}};
  settings.time_limit = std::chrono::seconds(60);
  for (const Case& c : cases) {
    const std::size_t before = store.requests().size();
    // Once c.requests answers have arrived since this case began, the clock jumps two minutes
    // ahead, past the 60 s limit. With 1, the update stops after the listing, so no download is
    // made. The case is copied because the clock is kept in settings.
    settings.clock = [&, c] {
      const auto now = std::chrono::steady_clock::now();
      return store.requests().size() - before >= c.requests ? now + std::chrono::minutes(2) : now;
    };
    console.str("");
    auto updated = update("1.2.3", "installer", "windows", reporter, settings);
    ASSERT_FALSE(updated.has_value()) << c.what;
    EXPECT_EQ(updated.error().display(),
              "UpdateError: the update did not end within its time limit of 60 s")
        << c.what;
    // The number of requests shows the update stopped right after the jump and did not make
    // another one.
    EXPECT_EQ(store.requests().size() - before, c.requests) << c.what;
    EXPECT_EQ(console.str().find("Replacing binary file"), std::string::npos) << c.what;
    EXPECT_TRUE(untouched()) << c.what;
    EXPECT_TRUE(temp_root_empty()) << c.what;
  }
}

TEST_F(SelfUpdate, AKeyOfTheWrongLengthStopsBeforeAnyRequest) {
  publish("1.2.4");
  // Lengths 0, 16 and 33 bytes, one short of 32 and one over, all give the same error and log it
  // as an Error from nimbrel_common.
  for (const std::string& key_text :
       {std::string(""), encode_base64(std::vector<std::uint8_t>(16, 7)),
        encode_base64(std::vector<std::uint8_t>(33, 7))}) {
    test::LogCapture log;
    settings.public_key_base64 = key_text;
    auto updated = update("1.2.3", "installer", "windows", reporter, settings);
    ASSERT_FALSE(updated.has_value()) << key_text;
    EXPECT_EQ(updated.error().display(), "Public key has to be exactly 32 bytes");
    auto events = log.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().level, log::Level::Error);
    EXPECT_EQ(events.back().target, "nimbrel_common");
    EXPECT_EQ(events.back().message, "Public key has to be exactly 32 bytes");
  }
  settings.public_key_base64 = "not base64!";
  auto undecodable = update("1.2.3", "installer", "windows", reporter, settings);
  ASSERT_FALSE(undecodable.has_value());
  // Text that is not Base64 fails in the decoder itself, before its length is checked.
  EXPECT_EQ(undecodable.error().display(), "Invalid Base64 text") << "the decoder's own failure";
  // None of the key checks made a request, so the key is checked before the listing.
  EXPECT_TRUE(store.requests().empty());
  EXPECT_TRUE(untouched());
}

TEST_F(SelfUpdate, ListingErrorsAndBadVersionsAreReported) {
  // Listings alone get the 503; the URL in the error shows the listing's page size and the
  // installer's prefix.
  store.answer_listings_with({503, "busy"});
  auto unavailable = update("1.2.3", "installer", "windows", reporter, settings);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().display(),
            "NetworkError: S3 API request failed with status: 503 - for: \"" + store.base_url() +
                "/?list-type=2&max-keys=100&prefix=quorvane-nimbrel-installer\"");
  EXPECT_TRUE(console.str().ends_with("Checking latest released version... "))
      << "no line end of its own after a failed listing";

  // "1.2" lacks a patch number, and the other overflows 64 bits; both fail as SemVer errors, not
  // as the listing's error.
  for (const char* running : {"1.2", "1.2.18446744073709551616"}) {
    auto bad_version = update(running, "installer", "windows", reporter, settings);
    ASSERT_FALSE(bad_version.has_value()) << running;
    EXPECT_EQ(bad_version.error().kind, ReleaseError::Kind::SemVer) << running;
  }
  EXPECT_TRUE(untouched());
}

#ifdef NIMBREL_RELEASE_SIGN_TOOL
// The signing tool is one of the development tools, built on Linux only.
TEST_F(SelfUpdate, ArchivesSignedByTheSigningToolAreAccepted) {
  test::TempDir keys;
  const auto private_key = keys / "release.pem";
  const std::string tool = NIMBREL_RELEASE_SIGN_TOOL;
  // With --generate-key the tool writes the private key to the file and prints the public key as
  // one line; fgets reads up to 127 characters of it.
  std::FILE* pipe = ::popen((tool + " --generate-key '" + private_key.string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 128> line{};
  ASSERT_NE(std::fgets(line.data(), line.size(), pipe), nullptr);
  ASSERT_EQ(::pclose(pipe), 0);
  std::string public_key(line.data());
  public_key.pop_back();  // line end
  // 44 characters is the Base64 length of 32 bytes: ceil(32 / 3) * 4 = 44.
  EXPECT_EQ(public_key.size(), 44u);
  struct stat info {};
  ASSERT_EQ(::stat(private_key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto archive = objects / key_name("1.3.0");
  test::write_zip(archive, {{"installer.exe", installer_build("1.3.0")}});
  std::string command =
      tool + " '" + archive.string() + "' '" + private_key.string() + "' >/dev/null";
  // The tool signs the archive in place with the private key, and the update must accept it with
  // the printed public key.
  ASSERT_EQ(std::system(command.c_str()), 0);

  settings.public_key_base64 = public_key;
  auto updated = update("1.2.3", "installer", "windows", reporter, settings);
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_EQ(run(installed), "nimbrel-installer-1.3.0\n");
}
#endif

// candidates counts the compatible newer builds when there is one, otherwise all newer builds. For
// example, "3.0.0" and "2.0.0" against 1.2.3 give 2.0.0, not compatible, with 2 candidates.
TEST(ChooseUpdate, TheLowestNewerCompatibleElseTheLowestNewer) {
  struct Case {
    std::string what;
    std::string current;
    std::vector<std::string> listed;  // versions, in listing order
    std::optional<std::string> chosen;
    bool compatible = false;
    std::size_t candidates = 0;
  };
  const std::vector<Case> cases = {
      {"the lowest compatible one", "1.2.3", {"2.0.0", "1.3.0", "1.2.4"}, "1.2.4", true, 2},
      {"none compatible: the lowest newer one", "1.2.3", {"3.0.0", "2.0.0"}, "2.0.0", false, 2},
      {"a higher minor of the same major", "1.2.3", {"1.10.0", "1.9.0"}, "1.9.0", true, 2},
      {"major 0: only a higher patch of the same minor",
       "0.2.3",
       {"0.3.0", "0.2.4"},
       "0.2.4",
       true,
       1},
      {"major 0: another minor is not compatible", "0.2.3", {"0.3.0"}, "0.3.0", false, 1},
      {"a pre-release is never compatible", "1.2.3", {"1.2.4-rc.1"}, "1.2.4-rc.1", false, 1},
      {"versions that do not parse are passed by",
       "1.2.3",
       {"1.2.18446744073709551616", "1.2.5"},
       "1.2.5",
       true,
       1},
      {"nothing newer", "1.2.3", {"1.2.3", "1.0.0", "0.9.9"}, std::nullopt},
      {"nothing listed", "1.2.3", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<StoreRelease> releases;
    for (const std::string& version : c.listed) {
      // The releases differ only in their version; the prefix is the installer's own.
      releases.push_back({"quorvane-nimbrel-installer", version, {}});
    }
    // Every current version in the table parses, so value() cannot fail here.
    auto choice = choose_update(SemVer::parse(c.current).value(), releases);
    ASSERT_EQ(choice.has_value(), c.chosen.has_value()) << c.what;
    if (!choice) continue;
    EXPECT_EQ(choice->release.version, *c.chosen) << c.what;
    EXPECT_EQ(choice->compatible, c.compatible) << c.what;
    EXPECT_EQ(choice->candidates, c.candidates) << c.what;
  }
}

TEST(VerifyUpdate, OnlyASignedArchiveNamedDotZipPasses) {
  auto key = generate_signing_key();
  ASSERT_TRUE(key.has_value());
  test::TempDir folder;
  struct Case {
    std::string what;
    std::string name;            // the asset's name, and the signing context
    std::string file_name = {};  // where it lies, when not under its name
    bool tamper = false;
    std::string error = {};  // empty: it passes
  };
  const std::vector<Case> cases = {
      {"signed", "a-1.2.4-windows.zip"},
      {"the name ends in capitals", "b-1.2.4-windows.ZIP", "", false,
       "No signature verification implemented for ZIP files"},
      {"another kind of archive", "c-1.2.4-windows.tar.gz", "", false,
       "No signature verification implemented for gz files"},
      {"a name that is not UTF-8", "d-1.2.4-\xff.zip", "d-1.2.4-x.zip", false,
       "Cannot verify signature of a file with a non-UTF-8 name"},
      {"a changed byte", "e-1.2.4-windows.zip", "", true,
       "SignatureError: the archive's signature does not verify against the trusted key"},
  };
  for (const Case& c : cases) {
    // A name with a byte that is not UTF-8 cannot be used as a file name on every system, so that
    // archive is written under a plain name while the invalid name is still passed to
    // verify_update.
    const auto archive = folder / (c.file_name.empty() ? c.name : c.file_name);
    test::write_zip(archive, {{"installer.exe", "build"}});
    // Every case is signed, so each error comes from the name, the kind of archive or the changed
    // byte, and never from a missing signature.
    ASSERT_TRUE(sign_archive_file(archive, *key)) << c.what;
    if (c.tamper) {
      std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(40);
      file.put('!');
    }
    auto verified = verify_update(archive, c.name, key->public_key);
    if (c.error.empty()) {
      EXPECT_TRUE(verified.has_value()) << c.what << ": " << verified.error().display();
    } else {
      ASSERT_FALSE(verified.has_value()) << c.what;
      EXPECT_EQ(verified.error().display(), c.error) << c.what;
    }
  }
}

TEST(ConsoleReporter, WritesTheTextAndRedrawsTheBarAtMostEveryTenthOfASecond) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point now{};
  std::ostringstream out;
  ConsoleReporter console(out, [&] { return now; });
  const std::string empty(40, '-');

  console.say("Downloading...\n");
  // The first drawing is made at once, with 0 of the 1000 bytes and an empty bar.
  console.download_started(1000);
  now += 50ms;
  console.download_progress(100);  // too soon after the first drawing
  now += 100ms;
  // 150 ms after the last drawing, so it is drawn: 500 of 1000 bytes fill 20 of 40 cells, and at
  // that rate little time is left, shown as 0s.
  console.download_progress(500);
  now += 20ms;
  console.download_progress(1000);  // too soon again
  // The finish comes 2.0 s after the start, so it is drawn as [00:00:02] with a full bar and a
  // line end.
  now += 1830ms;
  console.download_finished();  // drawn complete, whenever it comes
  // A second download starts its own clock.
  now += 3s;
  // Without a total the line shows only the bytes received, with no bar fill and no time left.
  console.download_started(std::nullopt);
  now += 10ms;
  console.download_progress(10);
  now += 1s;
  // Drawn 1.01 s after this download's own start, with the 10 bytes whose progress call was too
  // soon to be drawn.
  console.download_finished();
  console.say("Extracting archive... ");
  console.say("Done\n");

  EXPECT_EQ(out.str(),
            "Downloading...\n"
            "\r[00:00:00] [" +
                empty +
                "] 0 B/1000 B"
                "\r[00:00:00] [" +
                std::string(20, '#') + std::string(20, '-') +
                "] 500 B/1000 B (0s)"
                "\r[00:00:02] [" +
                std::string(40, '#') +
                "] 1000 B/1000 B (0s)\n"
                "\r[00:00:00] [" +
                empty +
                "] 0 B"
                "\r[00:00:01] [" +
                empty +
                "] 10 B\n"
                "Extracting archive... Done\n");
}

TEST(ProgressBar, ShowsElapsedBarBytesAndTimeLeft) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::string line;
  };
  const std::string empty(40, '-');
  // Byte counts below 1024 stay in B, larger ones use KiB or MiB with two decimals. For 512 KiB of
  // 1 MiB in 2 s, the bar is half full and the other half takes 2s more. 3723 s shows as 01:02:03,
  // and a total of 0 draws a full bar.
  const std::vector<Case> cases = {
      {0s, 0, 1 << 20, "[00:00:00] [" + empty + "] 0 B/1.00 MiB"},
      {2s, 512 << 10, 1 << 20,
       "[00:00:02] [" + std::string(20, '#') + std::string(20, '-') + "] 512.00 KiB/1.00 MiB (2s)"},
      {3723s, 10 << 20, 10 << 20,
       "[01:02:03] [" + std::string(40, '#') + "] 10.00 MiB/10.00 MiB (0s)"},
      {5s, 1000, std::nullopt, "[00:00:05] [" + empty + "] 1000 B"},
      {1s, 0, 0, "[00:00:01] [" + std::string(40, '#') + "] 0 B/0 B (0s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_progress(c.elapsed, c.received, c.total), c.line);
}

}  // namespace
}  // namespace nimbrel::common
