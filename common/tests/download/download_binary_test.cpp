#include "nimbrel/common/download_binary.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/log_capture.hpp"
#include "nimbrel/test/raw_https_server.hpp"
#include "nimbrel/test/s3_store.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/zip_files.hpp"

namespace nimbrel::common {
namespace {

class DownloadBinary : public ::testing::Test {
 protected:
  DownloadBinary() : store(objects.path()) {
    auto generated = generate_signing_key();
    if (generated) key = *generated;
    settings.data_dir = data.path() / "quorvane" / "data";  // missing: created on demand
    settings.store.base_url = store.base_url();
    settings.store.http.extra_root_pem = test::TestPki::shared().ca_pem();
    settings.public_key_base64 = encode_base64(key.public_key);
  }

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

  test::TempDir objects;
  test::TempDir data;
  test::S3TestStore store;
  SigningKey key;
  DownloadSettings settings;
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
      log.contains("Binary zip successful downloaded to \"" + destination().string() + "\""));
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

TEST_F(DownloadBinary, AnEntryUnlikeItsDirectoryRecordIsNotPutInPlace) {
  // Signed, but the entry's local bytes no longer match the checksum the
  // archive's directory gives: what was unpacked on the way is dropped, and
  // unpacking from the file refuses it.
  const std::string name = "quorvane-nimbrel-service-1.0.0-windows.zip";
  test::write_zip(objects / name, {{"service.exe", "genuine content", false}});
  std::string bytes = test::read_file(objects / name);
  bytes[bytes.find("genuine")] = 'G';
  std::ofstream(objects / name, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_TRUE(sign_archive_file(objects / name, key).has_value());

  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), "Failed to extract binary: CRC error");
  EXPECT_EQ(test::read_file(destination()), test::read_file(objects / name));
  EXPECT_FALSE(std::filesystem::exists(settings.data_dir / "service.exe"));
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
  test::RawHttpsServer raw([&](test::RawExchange& exchange) {
    const std::string& target = exchange.request().target;
    if (target.starts_with("/?list-type=2")) {
      const std::string listing = test::listing_xml({name});
      exchange.send("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
                    std::to_string(listing.size()) + "\r\nConnection: close\r\n\r\n" + listing);
    } else if (target == "/" + name) {
      exchange.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      exchange.send(test::chunked(archive, 65536,
                                  {"HTTP/1.1 302 Found: elsewhere", "Location: /elsewhere",
                                   "Content-Length: 10", "X-Checksum: none"}));
    } else {
      exchange.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  });
  settings.store.base_url = raw.base_url();

  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_TRUE(test::read_file(destination()) == executable);
  EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{"nimbrel.exe"});
  EXPECT_EQ(raw.connections(), 2) << "the listing and the archive, nothing more";
}

TEST_F(DownloadBinary, KeysWithOddCharactersAreFetched) {
  publish("2.0.0", {{"service.exe", "odd"}}, true, "windows #1 100%.zip");
  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(test::read_file(destination()), "odd");
}

TEST_F(DownloadBinary, AFailureAfterAnEarlierInstallLeavesNoneOfTheOldExecutable) {
  // The earlier executable is overwritten rather than emptied first: what a
  // failed call leaves must still be the new bytes alone, as if it had been.
  const std::string earlier(300000, 'e');
  publish("1.0.0", {{"service.exe", earlier, false}});
  ASSERT_TRUE(download_binary("windows", "nimbrel.exe", settings).has_value());
  ASSERT_EQ(test::read_file(destination()), earlier);

  const std::string error_page = "<html><body>503 Service Unavailable</body></html>";
  store.answer_object_with(publish("1.1.0", {{"service.exe", "x"}}), {503, error_page});
  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), "Failed to extract binary: Not a zip archive");
  EXPECT_EQ(test::read_file(destination()), error_page);
  EXPECT_EQ(test::file_names_in(settings.data_dir), std::vector<std::string>{"nimbrel.exe"});
}

TEST_F(DownloadBinary, FailuresLeaveWhatTheFailedStepLeft) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string error;
    std::optional<std::string> destination_content;  // nothing: no destination file
  };
  const std::string error_page = "<html><body>503 Service Unavailable</body></html>";
  std::string without_entry_archive;
  const std::vector<Case> cases = {
      {"no release", [] {}, "No release assets found", std::nullopt},
      {"no release for the platform",
       [&] {
         publish("1.0.0", {{"service.exe", "x"}}, true, "linux.zip");
       },
       "No release assets found", std::nullopt},
      {"error page instead of the archive",
       [&] {
         store.answer_object_with(publish("1.0.0", {{"service.exe", "x"}}), {503, error_page});
       },
       "Failed to extract binary: Not a zip archive", error_page},
      {"archive without service.exe",
       [&] {
         publish("1.0.0", {{"bin/service.exe", "x"}, {"other.exe", "y"}});
         without_entry_archive =
             test::read_file(objects / "quorvane-nimbrel-service-1.0.0-windows.zip");
       },
       "Failed to extract binary: specified file not found in archive: \"service.exe\"", ""},
      {"unsigned archive",
       [&] {
         publish("1.0.0", {{"service.exe", "x"}}, false);
       },
       "Failed to verify binary: the archive carries no release signature", std::nullopt},
      {"tampered archive",
       [&] {
         publish("1.0.0", {{"service.exe", "genuine"}}, true);
         std::fstream file(objects / "quorvane-nimbrel-service-1.0.0-windows.zip",
                           std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(40);
         file.put('!');
       },
       "Failed to verify binary: the archive's signature does not verify against the trusted key",
       std::nullopt},
      {"listing refused",
       [&] {
         store.answer_listings_with({500, "<Error/>"});
       },
       "Failed to get latest release asset: Failed to get releases: NetworkError: S3 API request "
       "failed with status: 500 - for: \"" +
           store.base_url() + "/?list-type=2&max-keys=100&prefix=quorvane-nimbrel-service\"",
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(objects.path());
    std::filesystem::create_directories(objects.path());
    std::filesystem::remove_all(data.path() / "quorvane");
    store.clear_answers();
    c.prepare();
    test::LogCapture log;
    auto path = download_binary("windows", "nimbrel.exe", settings);
    ASSERT_FALSE(path.has_value()) << c.what;
    EXPECT_EQ(path.error(), c.error) << c.what;
    if (!c.destination_content) {
      EXPECT_FALSE(std::filesystem::exists(destination())) << c.what;
    } else {
      // The archive (or page) stays where it was written.
      std::string expected =
          c.destination_content->empty() ? without_entry_archive : *c.destination_content;
      EXPECT_EQ(test::read_file(destination()), expected) << c.what;
      EXPECT_TRUE(log.contains("Binary zip successful downloaded to")) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(settings.data_dir / "service.exe")) << c.what;
  }
}

TEST_F(DownloadBinary, AnUnwritableDestinationFailsAfterTheRequest) {
  publish("1.0.0", {{"service.exe", "x"}});
  std::filesystem::create_directories(destination());  // a folder where the file should go
  auto path = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), "Failed to create binary file: Is a directory");
  EXPECT_EQ(store.requests().back().path, "/quorvane-nimbrel-service-1.0.0-windows.zip");

  std::ofstream(data / "plain-file") << "x";
  settings.data_dir = data / "plain-file" / "data";
  auto blocked = download_binary("windows", "nimbrel.exe", settings);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("Failed to create parent directory: "))
      << blocked.error();
}

TEST_F(DownloadBinary, AFileThatCannotGrowStopsTheDownloadMidway) {
  // The archive is written on another thread than the one receiving it: its
  // failure must still stop the download, with the same text, and leave the
  // bytes written so far and no unpacked executable.
  const std::string name = publish("1.0.0", {{"service.exe", std::string(6 << 20, 's'), false}});
  const std::string archive = test::read_file(objects / name);
  constexpr rlim_t file_limit = 3 << 19;  // 1.5 MiB: more than one buffer, less than the archive
  // An earlier executable longer than what arrives: none of it may stay.
  std::filesystem::create_directories(settings.data_dir);
  std::ofstream(destination(), std::ios::binary) << std::string(2 << 20, 'e');

  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  auto original_handler = std::signal(SIGXFSZ, SIG_IGN);  // a failed write instead of the signal
  rlimit limited = original;
  limited.rlim_cur = file_limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto path = download_binary("windows", "nimbrel.exe", settings);
  setrlimit(RLIMIT_FSIZE, &original);
  std::signal(SIGXFSZ, original_handler);

  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), "Failed to copy bytes into file \"" + destination().string() +
                              "\", error File too large");
  const std::string written = test::read_file(destination());
  EXPECT_LE(written.size(), file_limit);
  EXPECT_TRUE(archive.starts_with(written));
  EXPECT_FALSE(std::filesystem::exists(settings.data_dir / "service.exe"));
}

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
