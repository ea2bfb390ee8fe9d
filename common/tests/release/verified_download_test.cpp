// The verifying download against a local store: what it hands out, and what
// it leaves on disk when the store lies, refuses or breaks off.
#include "nimbrel/common/verified_download.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/raw_https_server.hpp"
#include "nimbrel/test/s3_store.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/tls.hpp"
#include "nimbrel/test/zip_files.hpp"

namespace {

using nimbrel::common::FetchFailure;
using nimbrel::common::HttpClient;
using nimbrel::common::HttpRequest;
using nimbrel::common::VerifiedDownload;

// Serves as both the store key and the name passed to verify. A byte-identical copy fetched under
// another name fails verification.
constexpr const char* kArchive = "service-1.0.0-windows.zip";

// The client also trusts the test CA so that TLS to the local stores succeeds. It throws instead
// of asserting because it has to return a client.
HttpClient test_client() {
  auto client = nimbrel::common::get_http_client(
      {.extra_root_pem = nimbrel::test::TestPki::shared().ca_pem()});
  if (!client) throw std::runtime_error(client.error().text);
  return std::move(*client);
}

class VerifiedDownloadTest : public ::testing::Test {
 protected:
  // Each test gets a fresh key and a freshly signed one-entry archive. An ASSERT failing here ends
  // the test before its body runs.
  void SetUp() override {
    auto made = nimbrel::common::generate_signing_key();
    ASSERT_TRUE(made.has_value());
    key = std::move(*made);
    nimbrel::test::write_zip(objects / kArchive, {{"service.exe", "the service"}});
    ASSERT_TRUE(nimbrel::common::sign_archive_file(objects / kArchive, key).has_value());
  }

  // objects is the store's root. staging receives downloads, and each test checks what is left in
  // it at the end.
  nimbrel::test::TempDir objects;
  nimbrel::test::TempDir staging;
  nimbrel::common::SigningKey key;
};

TEST_F(VerifiedDownloadTest, ASignedArchiveIsHandedOutAndPutInPlace) {
  nimbrel::test::S3TestStore store(objects.path());
  HttpClient client = test_client();
  const auto destination = staging / "nimbrel.exe";
  // The older contents show that no step before put_in_place writes to the destination.
  nimbrel::test::write_file(destination, "the earlier service");
  {
    auto download = VerifiedDownload::beside(destination);
    ASSERT_TRUE(download.create("service.exe").has_value());
    std::string received;
    VerifiedDownload::Hooks hooks;
    // Chunks arrive as the body streams in. Joined together, they must match the stored archive
    // byte for byte.
    hooks.on_chunk = [&](std::string_view chunk) { received.append(chunk); };
    auto head =
        download.fetch(client, HttpRequest{.url = store.base_url() + "/" + kArchive}, hooks);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(received, nimbrel::test::read_file(objects / kArchive));
    ASSERT_TRUE(download.verify(kArchive, key.public_key).has_value());
    ASSERT_TRUE(download.unpack("service.exe", 1 << 20).has_value());
    EXPECT_EQ(nimbrel::test::read_file(destination), "the earlier service")
        << "the destination is touched by put_in_place alone";
    ASSERT_TRUE(download.put_in_place().has_value());
  }
  // The download has been destroyed by this point, so the listing also checks that none of its own
  // files remain next to the replaced destination.
  EXPECT_EQ(nimbrel::test::read_file(destination), "the service");
  EXPECT_EQ(nimbrel::test::file_names_in(staging.path()), std::vector<std::string>{"nimbrel.exe"});
}

TEST_F(VerifiedDownloadTest, EveryFailureLeavesNothingOfItsOwnBehind) {
  struct Case {
    std::string what;
    std::function<void(nimbrel::test::S3TestStore&)> prepare;
    std::string key_name;
    // The step that fails: "status" or "verify".
    std::string fails_at;
  };
  // The cases fail at different steps: a genuine archive fetched under a name it was not signed
  // for, an error body sent with status 200 that only verification catches, and a 404 outside the
  // accepted statuses.
  const std::vector<Case> cases = {
      {"an archive signed for another name",
       [&](auto&) { std::filesystem::copy_file(objects / kArchive, objects / "other.zip"); },
       "other.zip", "verify"},
      {"an error page instead of the archive",
       [&](auto& store) {
         store.answer_object_with(kArchive, {200, "<Error/>"});
       },
       kArchive, "verify"},
      {"a status the request does not accept",
       [&](auto& store) {
         store.answer_object_with(kArchive, {404, "<Error/>"});
       },
       kArchive, "status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nimbrel::test::S3TestStore store(objects.path());
    c.prepare(store);
    HttpClient client = test_client();  // gone before its store
    const std::string& key_name = c.key_name;
    {
      // Both paths are inside staging, so the emptiness check after the block covers everything
      // the download created.
      auto download = VerifiedDownload::at(staging / key_name, staging / "service.exe");
      ASSERT_TRUE(download.create("service.exe").has_value());
      HttpRequest request{.url = store.base_url() + "/" + key_name};
      request.accept = nimbrel::common::kSuccessStatuses;
      auto head = download.fetch(client, request, {});
      // An unaccepted status still yields a head rather than an error. The refusal shows in the
      // body that was not written.
      ASSERT_TRUE(head.has_value());
      if (c.fails_at == "status") {
        EXPECT_EQ(head->status, 404);
        EXPECT_EQ(nimbrel::test::read_file(staging / key_name), "")
            << "an unaccepted body is not written";
      } else {
        EXPECT_FALSE(download.verify(key_name, key.public_key).has_value());
      }
    }
    // This runs after the download's scope ends, so in every case it tests cleanup on destruction.
    EXPECT_TRUE(nimbrel::test::file_names_in(staging.path()).empty());
  }
}

TEST_F(VerifiedDownloadTest, AnArchiveCutShortIsAnHttpFailureAndLeavesNothing) {
  const std::string archive = nimbrel::test::read_file(objects / kArchive);
  // Hand-written responses let the connection be cut mid-body. The cut is taken from the whole
  // response, headers included, so less than half of the body arrives: for a 1000-byte archive,
  // only 500 bytes go out in total.
  nimbrel::test::RawReleaseStore store(
      {kArchive}, [&](nimbrel::test::RawExchange& exchange, const std::string&) {
        // Announces the whole archive, sends half of it and closes.
        exchange.send(nimbrel::test::http_answer(archive).substr(0, archive.size() / 2));
      });
  HttpClient client = test_client();
  {
    auto download = VerifiedDownload::beside(staging / "nimbrel.exe");
    ASSERT_TRUE(download.create("service.exe").has_value());
    auto head = download.fetch(client, HttpRequest{.url = store.base_url() + "/" + kArchive}, {});
    ASSERT_FALSE(head.has_value());
    // A short body is reported as an Http failure, not as a head with a truncated file.
    EXPECT_EQ(head.error().kind, FetchFailure::Kind::Http);
  }
  EXPECT_TRUE(nimbrel::test::file_names_in(staging.path()).empty());
}

}  // namespace
