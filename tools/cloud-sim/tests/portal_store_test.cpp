// The customer portal, the release store, the fault switches and the state
// folder, driven by the installer's own clients where it has them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "nimbrel/common/download_binary.hpp"
#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/common/release_store.hpp"
#include "nimbrel/common/zip_entry.hpp"
#include "nimbrel/installer/api_request.hpp"
#include "sim_fixture.hpp"

namespace nimbrel::cloud_sim::test {
namespace {

namespace api = nimbrel::installer::api_request;
using nimbrel::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Store object key for the published service archive; get_releases reads this key as the name
// "quorvane-nimbrel-service" and the version "1.0.0", as the listing test checks.
const std::string kServiceKey = "quorvane-nimbrel-service-1.0.0-windows.zip";
// The 2.0.0 in this key matches the installer_version that options() sets, and the store lists
// this key alongside kServiceKey once the simulator starts.
const std::string kInstallerKey = "quorvane-nimbrel-installer-2.0.0-windows.zip";

// Each test starts the simulator through options(), then talks to it with the installer's clients
// or with raw requests on the fixture's store() and portal() connections.
class PortalStoreTest : public SimulatorTest {
 protected:
  Options options() {
    Options options = base_options();
    options.installer_version = "2.0.0";
    return options;
  }

  // Points the installer's release client at the simulator's store; http_ carries the trust that
  // the last test shows is needed, since default client options fail the request.
  common::ReleaseStoreSettings store_settings() const {
    common::ReleaseStoreSettings settings;
    settings.base_url = addresses().store_url;
    settings.http = http_;
    return settings;
  }

  // Raw text of one ListBucketResult page; status stays 0 when no answer came back, and truncated
  // and next_token stay empty when their elements are missing.
  struct Listing {
    int status = 0;
    std::vector<std::string> keys;
    std::string truncated;
    std::string next_token;
  };

  // The query goes to the store root exactly as given, so each test controls list-type, max-keys,
  // prefix and continuation-token itself.
  Listing list(const std::string& query) {
    auto answer = store()->Get(("/?" + query).c_str());
    Listing listing;
    if (!answer) return listing;
    listing.status = answer->status;
    pugi::xml_document document;
    // A body that is not XML fails the test here but still leaves the status, so error answers can
    // be checked.
    EXPECT_TRUE(document.load_string(answer->body.c_str())) << answer->body;
    // On an error body this node is empty, and pugixml then yields empty strings and no Contents
    // children.
    auto result = document.child("ListBucketResult");
    listing.truncated = result.child_value("IsTruncated");
    listing.next_token = result.child_value("NextContinuationToken");
    for (auto contents : result.children("Contents"))
      listing.keys.push_back(contents.child_value("Key"));
    return listing;
  }
};

// Client ids are matched regardless of case; a well-formed id the simulator does not know gets
// 404.
TEST_F(PortalStoreTest, PortalListsTheSitesOfKnownClientsOnly) {
  start(options());
  const std::string portal_url = addresses().portal_url;
  std::string upper(kDefaultClientId);
  // The cast to unsigned char keeps std::toupper defined for any byte.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  for (const std::string& client_id : {std::string(kDefaultClientId), upper}) {
    auto sites = api::fetch_sites(client_id, portal_url, http_);
    ASSERT_TRUE(sites.has_value()) << sites.error().display_text();
    EXPECT_EQ(*sites, addresses().sites);
  }
  // Also keeps the equality above from passing on two empty lists.
  ASSERT_EQ(addresses().sites.size(), 3u);
  auto unknown = api::fetch_sites("00000000-0000-4000-8000-000000000000", portal_url, http_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display_text(), "Bad response from server: code 404 Not Found");
}

// The config file sets the clients, their sites and the timing; "@site2" refers to the simulator's
// second site, sites[1], while other entries are taken as host names.
TEST_F(PortalStoreTest, ConfigFileNamesClientsSitesAndTiming) {
  const auto config = state_ / "sim.json";
  std::ofstream(config)
      << R"({"clients": {"11111111-2222-4333-8444-555555555555": ["@site2", "app.example.com"],
                                           "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee": []},
                               "interval": 7, "code_lifetime": 30})";
  Options options = this->options();
  options.config_file = config;
  // Both are cleared so the file's interval 7 and lifetime 30 are the values checked below.
  options.interval_seconds.reset();
  options.code_lifetime.reset();
  // Two site ports, so "@site2" names an existing site.
  options.site_ports = {0, 0};
  start(options);

  EXPECT_THAT(addresses().client_ids, ElementsAre("11111111-2222-4333-8444-555555555555",
                                                  "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
  auto sites =
      api::fetch_sites("11111111-2222-4333-8444-555555555555", addresses().portal_url, http_);
  ASSERT_TRUE(sites.has_value());
  EXPECT_THAT(*sites, ElementsAre(addresses().sites[1], "app.example.com"));
  auto none =
      api::fetch_sites("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", addresses().portal_url, http_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The default client is not in the file, so the portal answers 404 for it.
  EXPECT_TRUE(api::fetch_sites(kDefaultClientId, addresses().portal_url, http_)
                  .error()
                  .text.starts_with("code 404"));

  auto grant = api::start_device_code_authorization(addresses().sites[0], "c", http_);
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->interval, 7u);
  // Posted directly so expires_in can be read from the JSON body.
  auto raw = site(0)->Post("/oauth2/authorize-device",
                           httplib::Params{{"client_id", "c"}, {"scope", "cloud-connect"}});
  ASSERT_TRUE(raw);
  EXPECT_EQ(nlohmann::json::parse(raw->body)["expires_in"], 30);
}

// Simulator::start is called directly so each refusal comes back as an error string; with the
// default three sites, "@site0" and "@site4" both fall outside the numbering, which starts at 1.
TEST_F(PortalStoreTest, StartRefusesBrokenConfigFiles) {
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"clients": {"c": ["@site4"]}})", "\"@site4\" names no site"},
      {R"({"clients": {"c": ["@site0"]}})", "\"@site0\" names no site"},
      {R"({"clients": {"c": "@site1"}})", "must be a list"},
      {R"({"clients": {"c": [1]}})", "must be strings"},
      {R"({"interval": -1})", "\"interval\" must be a whole number"},
      {R"({"code_lifetime": 0})", "\"code_lifetime\" must be a whole number"},
      {R"({"intervall": 1})", "unknown member \"intervall\""},
      {R"([1, 2])", "must be an object"},
      {R"({"clients": )", "not valid JSON"},
  };
  // Each case gets its own file, so one case's content never leaks into the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto config = state_ / ("config-" + std::to_string(i) + ".json");
    std::ofstream(config) << cases[i].content;
    Options options = this->options();
    options.config_file = config;
    auto started = Simulator::start(options);
    ASSERT_FALSE(started.has_value()) << cases[i].content;
    EXPECT_THAT(started.error(), HasSubstr(cases[i].expected)) << cases[i].content;
  }
}

// Listing follows S3 ListObjectsV2: results are filtered by prefix and sorted by key, so an empty
// prefix lists the installer key first, because "i" sorts before "s".
TEST_F(PortalStoreTest, StoreListsItsObjectsAsListObjectsV2) {
  start(options());
  EXPECT_THAT(addresses().store_keys, ElementsAre(kServiceKey, kInstallerKey));

  struct Case {
    std::string query;
    std::vector<std::string> keys;
    std::string truncated;
    std::string next_token;
  };
  const std::vector<Case> cases = {
      {"list-type=2&max-keys=100&prefix=quorvane-nimbrel-service", {kServiceKey}, "false", ""},
      {"list-type=2&max-keys=100&prefix=quorvane-nimbrel-installer", {kInstallerKey}, "false", ""},
      {"list-type=2&max-keys=100&prefix=", {kInstallerKey, kServiceKey}, "false", ""},
      {"list-type=2&max-keys=100&prefix=quorvane-nimbrel-other", {}, "false", ""},
  };
  for (const auto& c : cases) {
    Listing listing = list(c.query);
    EXPECT_EQ(listing.status, 200) << c.query;
    EXPECT_EQ(listing.keys, c.keys) << c.query;
    EXPECT_EQ(listing.truncated, c.truncated) << c.query;
    EXPECT_EQ(listing.next_token, c.next_token) << c.query;
  }
  // A request without list-type=2, or with a max-keys value that is not a number, gets 400.
  EXPECT_EQ(list("max-keys=100&prefix=").status, 400);
  EXPECT_EQ(list("list-type=2&max-keys=many").status, 400);

  // Pages continue with the opaque token of the page before, as S3's do.
  Listing first = list("list-type=2&max-keys=1&prefix=quorvane-nimbrel-");
  EXPECT_EQ(first.keys, std::vector<std::string>{kInstallerKey});
  EXPECT_EQ(first.truncated, "true");
  ASSERT_FALSE(first.next_token.empty());
  // The token does not contain the last key in plain text.
  EXPECT_EQ(first.next_token.find(kInstallerKey), std::string::npos);
  Listing second = list("list-type=2&max-keys=1&prefix=quorvane-nimbrel-&continuation-token=" +
                        httplib::detail::encode_query_param(first.next_token));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.keys, std::vector<std::string>{kServiceKey});
  EXPECT_EQ(second.truncated, "false");
  EXPECT_EQ(second.next_token, "");
  // A bare key passed as a token is refused, so only the store's own tokens continue a listing.
  EXPECT_EQ(list("list-type=2&prefix=&continuation-token=" + kInstallerKey).status, 400);

  // The installer's release client reads the same listing.
  auto releases = common::get_releases("service", store_settings());
  ASSERT_TRUE(releases.has_value()) << releases.error().display();
  ASSERT_EQ(releases->size(), 1u);
  EXPECT_EQ((*releases)[0].name, "quorvane-nimbrel-service");
  EXPECT_EQ((*releases)[0].version, "1.0.0");
  ASSERT_EQ((*releases)[0].assets.size(), 1u);
  EXPECT_EQ((*releases)[0].assets[0].download_url, addresses().store_url + "/" + kServiceKey);
}

// The old keys are written straight into the running store's folder; "…-0.9.0-…" sorts before
// "…-1.0.0-…", so the 1.0.0 archive comes after all of them in the listing, and the client only
// finds it by following the continuation tokens.
TEST_F(PortalStoreTest, InstallerClientReadsEveryPageOfALongStore) {
  start(options());
  // 150 older service keys list before the published 1.0.0 archive.
  const auto store_dir = state_ / "state" / "store";
  for (int i = 0; i < 150; ++i) {
    write_file(
        store_dir / ("quorvane-nimbrel-service-0.9.0-windows-" + std::to_string(1000 + i) + ".zip"),
        "old");
  }
  auto latest = common::get_latest_release_asset("service", "windows", store_settings());
  ASSERT_TRUE(latest.has_value()) << latest.error();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->version, "1.0.0");
  EXPECT_EQ((*latest)->asset.name, kServiceKey);
}

// download_binary lists the store, checks the signature with the printed public key and unpacks
// nimbrel.exe; the result must match the demo service binary byte for byte.
TEST_F(PortalStoreTest, ServiceArchiveInstallsTheDemoServiceWithAValidSignature) {
  start(options());
  common::DownloadSettings settings;
  settings.data_dir = state_ / "data";
  settings.store = store_settings();
  settings.public_key_base64 = addresses().release_public_key;
  auto executable = common::download_binary("windows", "nimbrel.exe", settings);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  EXPECT_EQ(read_file(*executable), read_file(default_demo_service_path()));
}

TEST_F(PortalStoreTest, InstallerArchiveIsSignedWithThePrintedKeyAndHoldsInstallerExe) {
  start(options());
  // The archive is fetched raw and saved under its store key as the file name, which the
  // verification below relies on.
  auto answer = store()->Get(("/" + kInstallerKey).c_str());
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  const auto archive = state_ / kInstallerKey;
  std::ofstream(archive, std::ios::binary) << answer->body;

  // The printed key is base64 and decodes to the 32 bytes of an Ed25519 public key.
  auto key_bytes = common::decode_base64(addresses().release_public_key);
  ASSERT_TRUE(key_bytes.has_value());
  ASSERT_EQ(key_bytes->size(), 32u);
  common::Ed25519PublicKey key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  EXPECT_TRUE(common::verify_archive_file(archive, key).has_value());
  // A store key that is not the archive's file name does not verify.
  EXPECT_FALSE(
      common::verify_archive_file(archive, "quorvane-nimbrel-installer-9.9.9-windows.zip", key)
          .has_value());

  const auto extracted = state_ / "installer.exe";
  // The installer archive holds the demo service binary under the name installer.exe.
  auto entry = common::extract_zip_entry(archive, "installer.exe", extracted);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(read_file(extracted), read_file(default_demo_service_path()));
}

// Every path that points outside the store folder gets the same S3-style NoSuchKey answer as a key
// that does not exist, whether it uses a plain "..", a percent-encoded one, a detour through a
// subfolder or a doubled slash.
TEST_F(PortalStoreTest, StoreServesOnlyObjectsInsideItsFolder) {
  start(options());
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/" + kServiceKey, 200},       {"/quorvane-nimbrel-service-9.9.9-windows.zip", 404},
      {"/../ca/ca-key.pem", 404},     {"/%2E%2E/ca/ca-key.pem", 404},
      {"/..%2Frelease-key.pem", 404}, {"/x/../../release-key.pem", 404},
      {"//" + kServiceKey, 404},
  };
  for (const auto& c : cases) {
    auto answer = store()->Get(c.path.c_str());
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.path;
    if (c.status == 404) {
      EXPECT_THAT(answer->body, HasSubstr("<Code>NoSuchKey</Code>")) << c.path;
    }
  }
}

// Three switches each break one party and are set at start or through /sim/faults on the portal.
TEST_F(PortalStoreTest, FaultSwitchesBreakAndRestoreEachParty) {
  Options options = this->options();
  options.faults.store_empty = true;
  start(options);
  // An empty store still answers the listing, so the client succeeds but finds no release, and a
  // direct object GET returns 404.
  auto empty = common::get_latest_release_asset("service", "windows", store_settings());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(store()->Get(("/" + kServiceKey).c_str())->status, 404);

  auto switch_faults = [&](const std::string& body) {
    auto answer = portal()->Post("/sim/faults", body, "application/json");
    return answer ? answer->status : -1;
  };
  EXPECT_EQ(switch_faults(
                R"({"store_empty": false, "portal_error": true, "registration_no_data": [2, 3]})"),
            200);
  // The field order here is portal_error, store_empty, registration_no_data, so {true, false, {2,
  // 3}} means the portal fails and the store is back.
  EXPECT_EQ(simulator_->faults(), (Faults{true, false, {2, 3}}));
  auto failing = api::fetch_sites(kDefaultClientId, addresses().portal_url, http_);
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().display_text(),
            "Bad response from server: code 500 Internal Server Error");
  // The store works again even while the portal fails, so each switch acts on one party only.
  auto latest = common::get_latest_release_asset("service", "windows", store_settings());
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->version, "1.0.0");

  // Members left out keep their value; bad bodies change nothing.
  EXPECT_EQ(switch_faults(R"({"portal_error": false})"), 200);
  // Out-of-range numbers, a value that is not a boolean, an unknown switch and text that is not
  // JSON all get 400.
  for (const char* bad : {R"({"registration_no_data": [4]})", R"({"registration_no_data": [0]})",
                          R"({"portal_error": 1})", R"({"store_gone": true})", "no json"}) {
    EXPECT_EQ(switch_faults(bad), 400) << bad;
  }
  EXPECT_EQ(simulator_->faults(), (Faults{false, false, {2, 3}}));
  // Reading the switches returns the current state as JSON; parsing both sides makes the
  // comparison ignore member order.
  auto current = portal()->Get("/sim/faults");
  ASSERT_TRUE(current);
  EXPECT_EQ(nlohmann::json::parse(current->body),
            nlohmann::json::parse(
                R"({"portal_error":false,"store_empty":false,"registration_no_data":[2,3]})"));
  EXPECT_TRUE(api::fetch_sites(kDefaultClientId, addresses().portal_url, http_).has_value());
}

// Keeping the state folder across starts keeps the authority, the release key and the archives,
// and rewrites addresses.json for the new run.
TEST_F(PortalStoreTest, SecondStartReusesAuthorityKeysAndArchives) {
  start(options());
  const Addresses first = addresses();
  const std::string first_ca = read_file(first.ca_file);
  const std::string first_archive = read_file(options().state_dir / "store" / kServiceKey);
  const auto addresses_file = options().state_dir / "addresses.json";
  EXPECT_EQ(nlohmann::json::parse(read_file(addresses_file))["portal"], first.portal_url);
  // The first simulator is stopped and destroyed before the second starts on the same state
  // folder.
  simulator_->stop();
  simulator_.reset();

  start(options());
  EXPECT_EQ(addresses().ca_file, first.ca_file);
  EXPECT_EQ(read_file(addresses().ca_file), first_ca);
  EXPECT_EQ(addresses().release_public_key, first.release_public_key);
  EXPECT_EQ(read_file(options().state_dir / "store" / kServiceKey), first_archive);

  // A client that kept the first run's CA still trusts the new server certificate.
  common::HttpClientOptions first_trust;
  // Trusting only the CA read in the first run is enough, because the second run's server
  // certificate chains to the same authority.
  first_trust.extra_root_pem = first_ca;
  auto sites = api::fetch_sites(kDefaultClientId, addresses().portal_url, first_trust);
  ASSERT_TRUE(sites.has_value()) << sites.error().display_text();

  const auto written = nlohmann::json::parse(read_file(addresses_file));
  EXPECT_EQ(written["portal"], addresses().portal_url);
  EXPECT_EQ(written["store"], addresses().store_url);
  EXPECT_EQ(written["sites"], addresses().sites);
  EXPECT_EQ(written["verification_pages"], addresses().verification_pages);
  EXPECT_EQ(written["ca_file"], addresses().ca_file.string());
  EXPECT_EQ(written["release_public_key"], addresses().release_public_key);
  EXPECT_EQ(written["client_ids"], addresses().client_ids);
}

// Objects already in the store are served as they are; one the installer
// would refuse (an older signature format, another key) is named at start.
TEST_F(PortalStoreTest, StartNamesKeptArchivesTheInstallerWouldRefuse) {
  start(options());
  EXPECT_THAT(addresses().refused_store_objects, IsEmpty());
  simulator_->stop();
  simulator_.reset();

  const auto service_archive = options().state_dir / "store" / kServiceKey;
  std::string archive = read_file(service_archive);
  // Flipping one bit in the middle of the archive breaks its signature but leaves the file in
  // place.
  archive[archive.size() / 2] ^= 0x01;
  write_file(service_archive, archive);

  start(options());
  // Each refused object is reported as its key followed by ": " and a reason.
  ASSERT_EQ(addresses().refused_store_objects.size(), 1u);
  EXPECT_TRUE(addresses().refused_store_objects[0].starts_with(std::string(kServiceKey) + ": "))
      << addresses().refused_store_objects[0];
  EXPECT_EQ(read_file(service_archive), archive) << "kept as it is";
  // The refusal is reported at start but not written to addresses.json.
  EXPECT_EQ(nlohmann::json::parse(read_file(options().state_dir / "addresses.json"))
                .count("refused_store_objects"),
            0u);
}

TEST_F(PortalStoreTest, ServersAreNotTrustedWithoutTheAuthority) {
  start(options());
  // Default client options carry no extra root, so TLS verification fails and the error is
  // reported as a failed request rather than a bad response.
  auto sites =
      api::fetch_sites(kDefaultClientId, addresses().portal_url, common::HttpClientOptions{});
  ASSERT_FALSE(sites.has_value());
  EXPECT_EQ(sites.error().kind, api::ApiRequestError::Kind::Request);
}

}  // namespace
}  // namespace nimbrel::cloud_sim::test
