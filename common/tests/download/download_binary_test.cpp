#include "nimbrel/common/download_binary.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, which the test servers' headers need before it.
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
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
#include "nimbrel/test/s3_store.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/zip_files.hpp"

namespace nimbrel::common {
namespace {

#ifdef _WIN32
std::filesystem::path own_folder() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::filesystem::path(std::wstring(buffer, length)).parent_path();
}

// A program that waits half a minute, beside the test.
const std::filesystem::path kEarlierProgram = own_folder() / "nimbrel_test_sleeper.exe";
// What opening a running executable, or a folder, for writing meets.
const std::string kRunning = "Permission denied";
// The temporary file's name past the longest path: Windows' C runtime says
// there is no such file.
const std::string kNameTooLong = "No such file or directory";
const std::string kFolderInTheWay = "Permission denied";
#else
const std::filesystem::path kEarlierProgram = "/bin/sleep";
const std::string kRunning = "Text file busy";
const std::string kNameTooLong = "File name too long";
const std::string kFolderInTheWay = "Is a directory";
#endif

class DownloadBinary : public ::testing::Test {
 protected:
  DownloadBinary() : store(objects.path()) {
    auto generated = generate_signing_key();
    if (generated) key = *generated;
    settings = fresh_settings();
  }
  ~DownloadBinary() override { stop_earlier(); }

  std::string publish(const std::string& version, const std::vector<test::ZipFileEntry>& entries,
                      bool sign = true, const std::string& suffix = "windows.zip") {
    std::string name = "quorvane-nimbrel-service-" + version + "-" + suffix;
    test::write_zip(objects / name, entries);
    if (sign) {
      EXPECT_TRUE(sign_archive_file(objects / name, key).has_value());
    }
    return name;
  }

  std::filesystem::path destination() const { return settings.data_dir / "nimbrel.exe"; }

  DownloadSettings fresh_settings() const {
    DownloadSettings fresh;
    fresh.data_dir = data.path() / "quorvane" / "data";  // missing: created on demand
    fresh.store.base_url = store.base_url();
    fresh.store.http.extra_root_pem = test::TestPki::shared().ca_pem();
    fresh.public_key_base64 = encode_base64(key.public_key);
    return fresh;
  }

  // An earlier executable at the path, a real program with a mode of its own
  // (on Windows, files have no mode: their access lists are inherited).
  void install_earlier() {
    std::filesystem::remove_all(settings.data_dir);
    std::filesystem::create_directories(settings.data_dir);
    std::filesystem::copy_file(kEarlierProgram, destination());
#ifndef _WIN32
    std::filesystem::permissions(destination(), std::filesystem::perms(0751));
#endif
    earlier = test::read_file(destination());
  }
#ifdef _WIN32
  // Runs the earlier executable, as the installed service does.
  void run_earlier() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring command_line = L"\"" + destination().wstring() + L"\"";
    ASSERT_TRUE(CreateProcessW(destination().c_str(), command_line.data(), nullptr, nullptr, FALSE,
                               0, nullptr, nullptr, &startup, &process));
    CloseHandle(process.hThread);
    running = process.hProcess;
  }
  void stop_earlier() {
    if (running == nullptr) return;
    TerminateProcess(running, 1);
    WaitForSingleObject(running, INFINITE);
    CloseHandle(running);
    running = nullptr;
  }
#else
  // Runs the earlier executable, as the installed service does.
  void run_earlier() {
    const std::string program = destination().string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
    ASSERT_EQ(::posix_spawn(&running, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  void stop_earlier() {
    if (running == 0) return;
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    running = 0;
  }
#endif
  void expect_earlier_untouched(const std::string& what) const {
    EXPECT_TRUE(test::read_file(destination()) == earlier) << what;
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(destination()).permissions(), std::filesystem::perms(0751))
        << what;
#endif
    EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{"nimbrel.exe"})
        << what;
  }

  // A store whose listing names one key, answered by the test's own bytes.
  void serve_from_raw_store(const std::string& key_name,
                            std::function<void(test::RawExchange&)> archive_answer) {
    raw_store = std::make_unique<test::RawReleaseStore>(
        std::vector<std::string>{key_name},
        [archive_answer](test::RawExchange& exchange, const std::string&) {
          archive_answer(exchange);
        });
    settings.store.base_url = raw_store->base_url();
  }

  test::TempDir objects;
  test::TempDir data;
  test::S3TestStore store;
  SigningKey key;
  DownloadSettings settings;
  std::string earlier;
#ifdef _WIN32
  HANDLE running = nullptr;
#else
  pid_t running = 0;
#endif
  std::unique_ptr<test::RawReleaseStore> raw_store;
};

TEST_F(DownloadBinary, PutsTheLatestServiceExecutableInTheDataFolder) {
  publish("1.9.0", {{"service.exe", "service 1.9.0"}});
  const std::string latest =
      publish("1.10.0", {{"service.exe", "service 1.10.0"}, {"README", "r"}});
  test::LogCapture log;

  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, destination());
  EXPECT_EQ(test::read_file(destination()), "service 1.10.0");
  EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{"nimbrel.exe"});

  EXPECT_TRUE(log.contains("Downloading binary from " + store.base_url() + "/" + latest));
  EXPECT_TRUE(
      log.contains("Binary zip successful downloaded to " + test::quoted_path(destination())));
  // The archive request is made with the installer's client and headers; the
  // listing is not.
  auto requests = store.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].header("User-Agent"), "Quorvane Nimbrel");
  EXPECT_EQ(requests[1].path, "/" + latest);
  EXPECT_EQ(requests[1].header("User-Agent"), "Quorvane Nimbrel");
}

TEST_F(DownloadBinary, ASecondCallReplacesTheFirstExecutable) {
  publish("1.0.0", {{"service.exe", std::string(50000, 'a')}});
  ASSERT_TRUE(download_binary("windows", "nimbrel.exe", settings).has_value());
  publish("1.1.0", {{"service.exe", "short"}});
  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(test::read_file(destination()), "short");
  EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{"nimbrel.exe"});
}

TEST_F(DownloadBinary, UnpacksEveryShapeOfSignedArchive) {
  // Whether the executable is unpacked while the archive arrives or from the
  // finished file afterwards, the result is the archive's entry.
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) % 251);
  struct Case {
    std::string what;
    std::vector<test::ZipFileEntry> entries;
    std::function<void(const std::filesystem::path&)> reshape;  // before signing
    std::string expected;
  };
  const auto none = [](const std::filesystem::path&) {};
  const std::vector<Case> cases = {
      {"stored", {{"service.exe", large, false}}, none, large},
      {"deflated", {{"service.exe", large}}, none, large},
      {"behind an entry whose length only its trailing descriptor gives",
       {{"first.txt", "x", false}, {"service.exe", "after it"}},
       [](const std::filesystem::path& archive) {
         std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(6);  // flags of the first local header: bit 3
         file.put(8);
       },
       "after it"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(objects.path());
    std::filesystem::create_directories(objects.path());
    const std::string name = "quorvane-nimbrel-service-1.0.0-windows.zip";
    test::write_zip(objects / name, c.entries);
    c.reshape(objects / name);
    ASSERT_TRUE(sign_archive_file(objects / name, key).has_value()) << c.what;

    auto path = download_binary("windows", "nimbrel.exe", settings);
    ASSERT_TRUE(path.has_value()) << c.what << ": " << path.error();
    EXPECT_TRUE(test::read_file(destination()) == c.expected) << c.what;
    EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{"nimbrel.exe"})
        << c.what;
  }
}

TEST_F(DownloadBinary, TrailersAfterTheArchiveChangeNothing) {
  // A store that sends the archive chunked and ends it with trailer lines,
  // among them a redirect: the archive is the body alone, checked and
  // unpacked once, whatever the lines say.
  std::string executable(3 << 20, '\0');
  for (std::size_t i = 0; i < executable.size(); ++i) {
    executable[i] = static_cast<char>((i * 7919) % 253);
  }
  const std::string name = publish("1.0.0", {{"service.exe", executable}});
  const std::string archive = test::read_file(objects / name);
  int archive_requests = 0;
  serve_from_raw_store(name, [&](test::RawExchange& exchange) {
    ++archive_requests;
    exchange.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    exchange.send(test::chunked(archive, 65536,
                                {"HTTP/1.1 302 Found: elsewhere", "Location: /elsewhere",
                                 "Content-Length: 10", "X-Checksum: none"}));
  });

  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_TRUE(test::read_file(destination()) == executable);
  EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{"nimbrel.exe"});
  EXPECT_EQ(raw_store->connections(), 2) << "the listing and the archive, nothing more";
  EXPECT_EQ(archive_requests, 1);
}

TEST_F(DownloadBinary, KeysWithOddCharactersAreFetched) {
  publish("2.0.0", {{"service.exe", "odd"}}, true, "windows #1 100%.zip");
  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(test::read_file(destination()), "odd");
}

#ifndef _WIN32
// The planted key holds a line end, which no Windows file name can: the test
// store keeps its objects as files.
TEST_F(DownloadBinary, ASignedOldBuildUnderANewerKeyIsNeverInstalled) {
  // The genuine, signed 1.0.0 archive under a key whose first line names
  // 9.9.9: the signature binds only the file-name part, which says 1.0.0.
  install_earlier();
  const std::string old_build = publish("1.0.0", {{"service.exe", "service 1.0.0"}});
  const auto planted = objects / "quorvane-nimbrel-service-9.9.9-windows\n" / old_build;
  std::filesystem::create_directories(planted.parent_path());
  std::filesystem::rename(objects / old_build, planted);
  const auto fetched_planted_object = [&] {
    for (const auto& request : store.requests()) {
      if (request.path.find("1.0.0") != std::string::npos) return true;
    }
    return false;
  };

  auto alone = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error(), "No release assets found");
  expect_earlier_untouched("the planted key alone");

  publish("2.0.0", {{"service.exe", "service 2.0.0"}});
  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(test::read_file(destination()), "service 2.0.0");
  EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{"nimbrel.exe"});
  EXPECT_FALSE(fetched_planted_object());
}
#endif

TEST_F(DownloadBinary, EveryFailureLeavesTheEarlierExecutableAsItWas) {
  // The service manager starts whatever lies at the executable's path: no
  // failed download may change it, nor leave anything of its own beside it.
  const std::string error_page = "<html><body>503 Service Unavailable</body></html>";
  const std::string key_name = "quorvane-nimbrel-service-1.0.0-windows.zip";
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string error;
    bool error_is_prefix = false;
    std::string executable = "nimbrel.exe";
  };
  // The store announces the whole archive, sends the first bytes of its
  // answer (head and body) and closes the connection.
  const auto cut_after =
      [&](std::function<std::size_t(const std::string& answer, const std::string& archive)>
              length) {
        return [&, length] {
          publish("1.0.0", {{"service.exe", std::string(200000, 'c'), false}});
          serve_from_raw_store(key_name, [&, length](test::RawExchange& exchange) {
            const std::string archive = test::read_file(objects / key_name);
            const std::string answer = test::http_answer(archive);
            exchange.send(answer.substr(0, length(answer, archive)));
          });
        };
      };
  const std::vector<Case> cases = {
      {"listing refused",
       [&] {
         store.answer_listings_with({500, "<Error/>"});
       },
       "Failed to get latest release asset: Failed to get releases: NetworkError: S3 API request "
       "failed with status: 500 - for: \"" +
           store.base_url() + "/?list-type=2&max-keys=100&prefix=quorvane-nimbrel-service\""},
      {"no release", [] {}, "No release assets found"},
      {"no release for the platform",
       [&] {
         publish("1.0.0", {{"service.exe", "x"}}, true, "linux.zip");
       },
       "No release assets found"},
      {"the installed service runs from the path",
       [&] {
         publish("1.0.0", {{"service.exe", "x"}});
         run_earlier();
       },
       "Failed to create binary file: " + kRunning},
      {"archive cut short",
       [&] {
         publish("1.0.0", {{"service.exe", std::string(200000, 'c'), false}});
         serve_from_raw_store(key_name, [&](test::RawExchange& exchange) {
           const std::string archive = test::read_file(objects / key_name);
           // Announces the whole archive, sends half of it and closes.
           exchange.send(test::http_answer(archive).substr(0, archive.size() / 2));
         });
       },
       "Failed to download binary: ", true},
      {"connection cut inside the answer's head",
       cut_after([](const std::string&, const std::string&) { return std::size_t{20}; }),
       "Failed to download binary: ", true},
      {"connection cut after the head, before the archive's first byte",
       cut_after([](const std::string& answer, const std::string& archive) {
         return answer.size() - archive.size();
       }),
       "Failed to download binary: ", true},
      {"connection cut one byte before the archive's end",
       cut_after([](const std::string& answer, const std::string&) { return answer.size() - 1; }),
       "Failed to download binary: ", true},
      {"the temporary file beside the executable cannot be made",
       [&] {
         publish("1.0.0", {{"service.exe", "x"}});
       },
       // The executable's name fits the file system; with the temporary
       // suffix it no longer does.
       "Failed to create binary file: " + kNameTooLong, false, std::string(240, 'n') + ".exe"},
      {"archive in large bursts between silences longer than the low-speed window",
       [&] {
         publish("1.0.0", {{"service.exe", std::string(300000, 'b'), false}});
         serve_from_raw_store(key_name, [&](test::RawExchange& exchange) {
           const std::string answer = test::http_answer(test::read_file(objects / key_name));
           const std::size_t third = answer.size() / 3;
           exchange.send(answer.substr(0, third));
           if (exchange.pause(std::chrono::milliseconds(1500))) {
             exchange.send(answer.substr(third, third));
           }
           if (exchange.pause(std::chrono::milliseconds(1500))) {
             exchange.send(answer.substr(2 * third));
           }
         });
         settings.store.http.timeouts.low_speed_window = std::chrono::milliseconds(500);
         settings.store.http.timeouts.low_speed_bytes = 1000;
       },
       "Failed to download binary: Timeout was reached: below the low-speed limit: fewer than "
       "500 bytes arrived in 500 milliseconds"},
      {"archive larger than allowed",
       [&] {
         publish("1.0.0", {{"service.exe", std::string(5000, 'l'), false}});
         settings.max_archive_size = 1000;
       },
       "Failed to download binary: the answer's body is larger than the 1000 bytes allowed"},
      {"error page instead of the archive",
       [&] {
         store.answer_object_with(publish("1.0.0", {{"service.exe", "x"}}), {503, error_page});
       },
       "Failed to extract binary: Not a zip archive"},
      {"archive without service.exe",
       [&] {
         publish("1.0.0", {{"bin/service.exe", "x"}, {"other.exe", "y"}});
       },
       "Failed to extract binary: specified file not found in archive: \"service.exe\""},
      {"entry unlike its directory record",
       [&] {
         // Signed, but the entry's local bytes no longer match the checksum
         // the archive's directory gives: what was unpacked on the way is
         // dropped, and unpacking from the file refuses it.
         test::write_zip(objects / key_name, {{"service.exe", "genuine content", false}});
         std::string bytes = test::read_file(objects / key_name);
         bytes[bytes.find("genuine")] = 'G';
         test::write_file(objects / key_name, bytes);
         ASSERT_TRUE(sign_archive_file(objects / key_name, key).has_value());
       },
       "Failed to extract binary: CRC error"},
      {"entry encrypted by its directory record, not by its local header",
       [&] {
         // What was unpacked on the way is not what the archive's directory
         // describes, and unpacking from the file needs a password.
         test::write_zip(objects / key_name, {{"service.exe", "genuine content", false}});
         std::string bytes = test::read_file(objects / key_name);
         bytes[bytes.find("PK\x01\x02") + 8] |= 1;  // general-purpose flag bit 0
         test::write_file(objects / key_name, bytes);
         ASSERT_TRUE(sign_archive_file(objects / key_name, key).has_value());
       },
       "Failed to extract binary: No password provided"},
      {"unsigned archive",
       [&] {
         publish("1.0.0", {{"service.exe", "x"}}, false);
       },
       "Failed to verify binary: the archive carries no release signature"},
      // Unverified bytes are read only by the streaming unpacker: the
      // whole-file reader would have said "specified file not found".
      {"unsigned archive without service.exe",
       [&] {
         publish("1.0.0", {{"other.exe", "x"}}, false);
       },
       "Failed to verify binary: the archive carries no release signature"},
      {"archive signed by another key, its directory unreadable",
       [&] {
         auto other = generate_signing_key();
         ASSERT_TRUE(other.has_value());
         test::write_zip(objects / key_name, {{"service.exe", "x"}});
         std::string bytes = test::read_file(objects / key_name);
         bytes[bytes.find("PK\x01\x02")] = 'Q';  // the directory's first record
         test::write_file(objects / key_name, bytes);
         ASSERT_TRUE(sign_archive_file(objects / key_name, *other).has_value());
       },
       "Failed to verify binary: the archive's signature does not verify against the trusted "
       "key"},
      {"tampered archive",
       [&] {
         publish("1.0.0", {{"service.exe", "genuine"}}, true);
         std::fstream file(objects / key_name, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(40);
         file.put('!');
       },
       "Failed to verify binary: the archive's signature does not verify against the trusted "
       "key"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(objects.path());
    std::filesystem::create_directories(objects.path());
    store.clear_answers();
    raw_store.reset();
    settings = fresh_settings();
    install_earlier();
    c.prepare();
    auto path = download_binary("windows", c.executable, settings);
    stop_earlier();
    ASSERT_FALSE(path.has_value()) << c.what;
    if (c.error_is_prefix) {
      EXPECT_TRUE(path.error().starts_with(c.error)) << c.what << ": " << path.error();
    } else {
      EXPECT_EQ(path.error(), c.error) << c.what;
    }
    expect_earlier_untouched(c.what);
  }
}

// The download keeps a rate floor, not a deadline: an archive that arrives
// slowly but steadily, over many windows of the low-speed limit, is installed.
TEST_F(DownloadBinary, ASlowButSteadyArchiveArrives) {
  const std::string key_name = publish("1.0.0", {{"service.exe", std::string(5000, 's'), false}});
  serve_from_raw_store(key_name, [&](test::RawExchange& exchange) {
    exchange.trickle(test::http_answer(test::read_file(objects / key_name)), 60,
                     std::chrono::milliseconds(20));
  });
  settings.store.http.timeouts.low_speed_window = std::chrono::seconds(1);
  settings.store.http.timeouts.low_speed_bytes = 300;

  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(test::read_file(destination()), std::string(5000, 's'));
  EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{"nimbrel.exe"});
}

// The progress heard while the archive arrives in pieces: first nothing
// received, with the size the store announced (none when it sent the
// archive chunked, or cut it short of what it announced); then ever more.
TEST_F(DownloadBinary, ReportsTheBytesAsTheyArrive) {
  std::string executable(200000, '\0');
  for (std::size_t i = 0; i < executable.size(); ++i) {
    executable[i] = static_cast<char>((i * 7919) % 251);
  }
  const std::string name = publish("1.0.0", {{"service.exe", executable, false}});
  const std::string archive = test::read_file(objects / name);
  struct Case {
    const char* situation;
    std::string answer;
    std::optional<std::uint64_t> total;
    bool completes;
  };
  const std::string cut =
      test::http_answer(archive).substr(0, test::http_answer(archive).size() - archive.size() / 2);
  const std::vector<Case> cases = {
      {"with its length", test::http_answer(archive), archive.size(), true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           test::chunked(archive, 16384),
       std::nullopt, true},
      {"cut half-way", cut, archive.size(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    settings = fresh_settings();
    std::filesystem::remove_all(settings.data_dir);
    serve_from_raw_store(name, [&](test::RawExchange& exchange) {
      exchange.trickle(c.answer, 8192, std::chrono::milliseconds(1));
    });
    std::vector<DownloadProgress> heard;
    auto path =
        download_binary("windows", "nimbrel.exe", settings,
                        [&](const DownloadProgress& progress) { heard.push_back(progress); });

    EXPECT_EQ(path.has_value(), c.completes);
    ASSERT_GE(heard.size(), 3u) << "the start and several pieces";
    EXPECT_EQ(heard.front(), (DownloadProgress{.received = 0, .total = c.total}));
    for (std::size_t i = 1; i < heard.size(); ++i) {
      EXPECT_GT(heard[i].received, heard[i - 1].received) << i;
      EXPECT_EQ(heard[i].total, c.total) << i;
    }
    if (c.completes) {
      EXPECT_EQ(heard.back().received, archive.size());
      EXPECT_TRUE(test::read_file(destination()) == executable);
    } else {
      EXPECT_LT(heard.back().received, archive.size());
      EXPECT_FALSE(std::filesystem::exists(destination()));
      EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{});
    }
  }
}

#ifndef _WIN32
// A process's file size limit, which Windows does not have.
TEST_F(DownloadBinary, AFileThatCannotGrowStopsTheDownloadMidway) {
  // The archive is written on another thread than the one receiving it: its
  // failure must still stop the download, with the same text, and leave the
  // earlier executable and nothing else.
  publish("1.0.0", {{"service.exe", std::string(6 << 20, 's'), false}});
  constexpr rlim_t kFileLimit = 3 << 19;  // 1.5 MiB: more than one buffer, less than the archive
  install_earlier();

  auto path = [&] {
    test::FileSizeLimit limit(kFileLimit);
    return download_binary("windows", "nimbrel.exe", settings);
  }();

  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), "Failed to copy bytes into file \"" + destination().string() +
                              "\", error File too large");
  expect_earlier_untouched("file size limit");
}
#endif

TEST_F(DownloadBinary, AFolderPutInTheWayIsNotReplaced) {
  // Something takes the executable's path while the archive arrives: the
  // final rename fails and leaves it, and no temporary file, behind.
  const std::string name = publish("1.0.0", {{"service.exe", "x"}});
  serve_from_raw_store(name, [&](test::RawExchange& exchange) {
    const std::string archive = test::read_file(objects / name);
    const std::string answer = test::http_answer(archive);
    const std::size_t head_and_some = answer.size() - archive.size() + 10;
    exchange.send(answer.substr(0, head_and_some));
    // Once the download has begun (its archive file exists), the folder appears.
    auto begun = [&] {
      std::error_code missing;
      return !std::filesystem::is_empty(settings.data_dir, missing) && !missing;
    };
    for (int waited = 0; waited < 1000 && !begun(); ++waited) {
      exchange.pause(std::chrono::milliseconds(10));
    }
    std::filesystem::create_directories(destination() / "inside");
    exchange.send(answer.substr(head_and_some));
  });
  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().starts_with("Failed to rename binary: ")) << path.error();
  EXPECT_TRUE(std::filesystem::is_directory(destination() / "inside"));
  EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{"nimbrel.exe"});
}

TEST_F(DownloadBinary, AnUnwritableDestinationFailsAfterTheRequest) {
  publish("1.0.0", {{"service.exe", "x"}});
  std::filesystem::create_directories(destination());  // a folder where the file should go
  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), "Failed to create binary file: " + kFolderInTheWay);
  EXPECT_EQ(store.requests().back().path, "/quorvane-nimbrel-service-1.0.0-windows.zip");
  EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{"nimbrel.exe"});

  std::ofstream(data / "plain-file") << "x";
  settings.data_dir = data / "plain-file" / "data";
  auto blocked = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("Failed to create parent directory: "))
      << blocked.error();
}

#ifdef _WIN32
// The data folder lies in the product folder: one that someone other than an
// administrator made beforehand gets no executable, nor anything else.
TEST_F(DownloadBinary, AProductFolderOfAnotherOwnerGetsNothing) {
  publish("1.0.0", {{"service.exe", "x"}});
  const std::filesystem::path product = data / "quorvane-nimbrel";
  std::filesystem::create_directory(product);
  if (auto skipped = test::give_to_another_user(product)) GTEST_SKIP() << *skipped;
  settings.product_dir = product;
  settings.data_dir = product / "data";

  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().starts_with("Failed to create parent directory: the folder \"" +
                                       path_utf8(product) + "\" belongs to "))
      << path.error();
  EXPECT_TRUE(std::filesystem::is_empty(product));
}
#endif

TEST_F(DownloadBinary, AnUntrustedStoreOrWrongKeyIsRefused) {
  publish("1.0.0", {{"service.exe", "x"}});
  settings.public_key_base64 = encode_base64(std::vector<std::uint8_t>(16, 1));
  auto wrong_key = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error(), "Failed to verify binary: Public key has to be exactly 32 bytes");
  EXPECT_FALSE(std::filesystem::exists(destination()));

  settings.store.http.extra_root_pem.clear();
  auto untrusted = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with(
      "Failed to get latest release asset: Failed to get releases: HttpError: "))
      << untrusted.error();
}

}  // namespace
}  // namespace nimbrel::common
