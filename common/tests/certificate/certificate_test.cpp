/*
 * Tests create_self_signed_certificate, which writes cert.pem and key.pem into a folder and
 * returns an expected-like result whose error is a message string. Most tests run it in a fresh
 * TempDir, read the files back as text to check the PEM line layout, then parse them with OpenSSL
 * to check the certificate's fields and that the key matches. The remaining tests damage the
 * folder between two calls and check three things: the exact error text, that the earlier pair
 * survives, and that no extra files remain. Windows helpers read the key file's access list, and
 * POSIX helpers check its mode or run the call under a file size limit.
 */
#include "nimbrel/common/certificate.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
// Before OpenSSL's headers, which undo the macros of wincrypt.h (X509_NAME
// and others) that would otherwise hide OpenSSL's names.
#include <windows.h>
#endif
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "nimbrel/test/files.hpp"
#ifdef _WIN32
#include "nimbrel/test/foreign_owner.hpp"
#endif
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::common {
namespace {

// Owns the parsed pair through OpenSSL's free functions as deleters; either pointer is null when
// its file did not parse, which the tests assert before use.
struct Pem {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// Both texts are declared before the BIOs, so they outlive the memory buffers that point into them
// until the return statement has parsed.
Pem parse(const std::filesystem::path& dir) {
  std::string cert_text = test::read_file(dir / "cert.pem");
  std::string key_text = test::read_file(dir / "key.pem");
  std::shared_ptr<BIO> cert_bio(
      BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())), BIO_free);
  std::shared_ptr<BIO> key_bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())),
                               BIO_free);
  return Pem{std::shared_ptr<X509>(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                   X509_free),
             std::shared_ptr<EVP_PKEY>(
                 PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free)};
}

// Every line ends in CRLF, Base64 lines hold 64 characters (the last fewer).
void expect_pem_layout(const std::string& text, const std::string& label) {
  // A failed ASSERT here returns from this helper only, not from the calling test.
  ASSERT_TRUE(text.starts_with("-----BEGIN " + label + "-----\r\n")) << text;
  ASSERT_TRUE(text.ends_with("-----END " + label + "-----\r\n")) << text;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits at each CRLF; because the text is asserted to end in one, start lands exactly on size()
  // and the loop stops.
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // The first '\n' must sit right after the first "\r\n"'s '\r': for "-----BEGIN X-----\r\n" both
  // finds give 17.
  EXPECT_EQ(text.find('\n', 0) - 1, text.find("\r\n"));
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find('\r'), std::string::npos);
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << label << " line " << i;
    } else {
      EXPECT_LE(lines[i].size(), 64u);
      EXPECT_GT(lines[i].size(), 0u);
    }
  }
  // A bare LF never matches "\r\n", so the split above would fold it into a line; counting them
  // here catches that.
  std::size_t bare_lf = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++bare_lf;
  }
  EXPECT_EQ(bare_lf, 0u) << label;
}

// Checks the certificate's properties: self-issued and self-signed, the expected common name, no
// subjectAltName, not a CA, an ECDSA-SHA256 signature with a P-256 key, and a fixed validity
// window.
TEST(Certificate, WritesAMatchingSelfSignedPair) {
  test::TempDir dir;
  const auto certs = dir / "data" / "certs";  // missing folders are created
  ASSERT_TRUE(create_self_signed_certificate(certs).has_value());

  expect_pem_layout(test::read_file(certs / "cert.pem"), "CERTIFICATE");
  expect_pem_layout(test::read_file(certs / "key.pem"), "PRIVATE KEY");

  Pem pem = parse(certs);
  ASSERT_TRUE(pem.cert);
  ASSERT_TRUE(pem.key);
  X509* cert = pem.cert.get();
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  // Zeroed so a missing common name compares as an empty string instead of reading garbage.
  char common_name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common_name,
                            sizeof common_name);
  EXPECT_STREQ(common_name, kCertificateCommonName);
  // A null result means the certificate carries no subjectAltName extension.
  EXPECT_EQ(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr), nullptr);
  // X509_check_ca returns 0 for a certificate that is not a CA.
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_check_private_key(cert, pem.key.get()), 1);
  EXPECT_EQ(X509_verify(cert, pem.key.get()), 1);  // signed by its own key
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_TRUE(EVP_PKEY_is_a(pem.key.get(), "EC"));
  char curve[64] = {};
  EVP_PKEY_get_group_name(pem.key.get(), curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");

  // The expected validity dates are fixed strings, so ASN1_TIME_compare must return 0 for both
  // ends.
  ASN1_TIME* expected_start = ASN1_TIME_new();
  ASN1_TIME* expected_end = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(expected_start, "19750101000000Z");
  ASN1_TIME_set_string_X509(expected_end, "40960101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), expected_start), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), expected_end), 0);
  ASN1_TIME_free(expected_start);
  ASN1_TIME_free(expected_end);
}

// A second call into the same folder must overwrite both files with a new key, and the new
// certificate must still match it.
TEST(Certificate, EveryCallMakesANewKeyAndReplacesBothFiles) {
  test::TempDir dir;
  ASSERT_TRUE(create_self_signed_certificate(dir.path()).has_value());
  std::string first_key = test::read_file(dir / "key.pem");
  std::string first_cert = test::read_file(dir / "cert.pem");
  ASSERT_TRUE(create_self_signed_certificate(dir.path()).has_value());
  EXPECT_NE(test::read_file(dir / "key.pem"), first_key);
  EXPECT_NE(test::read_file(dir / "cert.pem"), first_cert);
  Pem pem = parse(dir.path());
  EXPECT_EQ(X509_check_private_key(pem.cert.get(), pem.key.get()), 1);
}

#ifdef _WIN32
// Releases the security descriptor returned by GetNamedSecurityInfoW, which must be freed with
// LocalFree.
struct LocalMemoryFree {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The principals the file's access list lets in, as SID strings ("S-1-5-18").
// Windows returns the list the file was created with; Wine keeps none and
// makes one up from the file's Unix mode, which the list given at creation
// set: a file others may read shows Everyone (S-1-1-0) there.
std::vector<std::string> principals_let_in(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  // The returned dacl points into the descriptor, so the descriptor is kept alive by owned until
  // the loop is done.
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {"<unreadable>"};
  }
  std::unique_ptr<void, LocalMemoryFree> owned(descriptor);
  // A null access list grants everyone access, which is reported as such rather than as an empty
  // list.
  if (dacl == nullptr) return {"<no list: everyone>"};
  std::vector<std::string> principals;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    // Only allow entries are collected; deny and other entry types are skipped.
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    char* text = nullptr;
    if (!ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) continue;
    principals.emplace_back(text);
    LocalFree(text);
  }
  // Sorted so the result can be compared with a fixed list whatever the entry order.
  std::ranges::sort(principals);
  return principals;
}

// Wine's ntdll exports wine_get_version, while Windows' ntdll does not.
bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

constexpr const char* kEveryone = "S-1-1-0";

// On Windows the list must be exactly SYSTEM and Administrators in sorted order; under Wine, which
// derives the list from the Unix mode, it is enough that Everyone is absent.
void expect_only_system_and_administrators(const std::filesystem::path& key) {
  const std::vector<std::string> principals = principals_let_in(key);
  if (under_wine()) {
    EXPECT_FALSE(std::ranges::find(principals, kEveryone) != principals.end())
        << testing::PrintToString(principals);
  } else {
    EXPECT_EQ(principals, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
  }
}
#endif

TEST(Certificate, KeyIsOnlyReadableByItsOwner) {
  test::TempDir dir;
  // Also a key file left readable by an earlier version is restricted.
  std::ofstream(dir / "key.pem") << "old";
  // perms::all makes the stale key readable and writable by everyone (0777), so the later check
  // proves the call tightened it.
  std::filesystem::permissions(dir / "key.pem", std::filesystem::perms::all);
#ifdef _WIN32
  // Confirms the stale file really lets Everyone in, otherwise the check after the call would pass
  // without proving anything.
  if (under_wine()) {
    // The check below can fail: an ordinary file lets everyone in.
    const std::vector<std::string> earlier = principals_let_in(dir / "key.pem");
    ASSERT_NE(std::ranges::find(earlier, kEveryone), earlier.end())
        << testing::PrintToString(earlier);
  }
  ASSERT_TRUE(create_self_signed_certificate(dir.path()).has_value());
  expect_only_system_and_administrators(dir / "key.pem");
#else
  ASSERT_TRUE(create_self_signed_certificate(dir.path()).has_value());
  struct stat info {};
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &info), 0);
  // Masking with 0777 drops the file type bits; 0600 means only the owner may read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

#ifndef _WIN32
// Runs the call in a child process whose files may grow to `limit` bytes at
// most, so a write fails half-way as on a full disk.
std::string create_with_file_size_limit(const std::filesystem::path& dir, rlim_t limit) {
  // The child reports either "<success>" or the error text through the pipe, since its result
  // cannot be returned across fork.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "<no pipe>";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    // Soft and hard limits are equal, so the child cannot raise the soft limit again.
    rlimit small{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = create_self_signed_certificate(dir);
    std::string text = result ? "<success>" : result.error();
    // _exit skips atexit handlers and stdio flushing, so the child leaves the parent's test state
    // alone.
    ssize_t ignored = ::write(pipe_fds[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[256];
  // Reads until end of file or an error; any partial message is kept.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}
#endif

// What replacing a file by a folder meets.
#ifdef _WIN32
const std::string kFolderInTheWay = std::system_category().message(ERROR_ACCESS_DENIED);
#else
// The strerror text for EISDIR, which the call's error message is expected to end with.
const std::string kFolderInTheWay = "Is a directory";
#endif

TEST(Certificate, AFailureLeavesTheEarlierPairAsItWas) {
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> sabotage;
    std::string error;
    bool earlier_cert_left;  // the other file was the one sabotaged
    bool earlier_key_left;
  };
  // In the second case the key has already been replaced when cert.pem fails, yet the earlier key
  // must be back, still restricted.
  const std::vector<Case> cases = {
      {"key.pem cannot be replaced",
       [](const std::filesystem::path& dir) {
         std::filesystem::remove(dir / "key.pem");
         // The folder is given content, so it is not empty when the call tries to replace key.pem.
         std::filesystem::create_directories(dir / "key.pem" / "inside");
       },
       "Failed to create key.pem file: " + kFolderInTheWay, true, false},
      {"cert.pem cannot be replaced after the key was",
       [](const std::filesystem::path& dir) {
         std::filesystem::remove(dir / "cert.pem");
         std::filesystem::create_directories(dir / "cert.pem" / "inside");
       },
       "Failed to create cert.pem file: " + kFolderInTheWay, false, true},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    ASSERT_TRUE(create_self_signed_certificate(dir.path()).has_value());
    const std::string earlier_cert = test::read_file(dir / "cert.pem");
    const std::string earlier_key = test::read_file(dir / "key.pem");
    c.sabotage(dir.path());

    auto result = create_self_signed_certificate(dir.path());
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    if (c.earlier_cert_left) {
      EXPECT_EQ(test::read_file(dir / "cert.pem"), earlier_cert) << c.what;
    }
    if (c.earlier_key_left) {
      EXPECT_EQ(test::read_file(dir / "key.pem"), earlier_key) << c.what;
#ifdef _WIN32
      expect_only_system_and_administrators(dir / "key.pem");
#else
      struct stat info {};
      ASSERT_EQ(::stat((dir / "key.pem").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u) << c.what;
#endif
    }
    // Exactly two names means every staged file from the failed call was removed.
    EXPECT_EQ(test::file_names_in(dir.path()), (std::vector<std::string>{"cert.pem", "key.pem"}))
        << c.what << ": a staged file was left behind";
  }

#ifndef _WIN32
  // A write that fails half-way, as on a full disk: a process's file size
  // limit, which Windows does not have.
  test::TempDir dir;
  ASSERT_TRUE(create_self_signed_certificate(dir.path()).has_value());
  const std::string earlier_cert = test::read_file(dir / "cert.pem");
  const std::string earlier_key = test::read_file(dir / "key.pem");
  // A 100-byte limit makes the write fail part-way, and the error must name cert.pem with EFBIG's
  // text.
  EXPECT_EQ(create_with_file_size_limit(dir.path(), 100),
            "Failed to write cert.pem file: File too large");
  EXPECT_EQ(test::read_file(dir / "cert.pem"), earlier_cert);
  EXPECT_EQ(test::read_file(dir / "key.pem"), earlier_key);
  EXPECT_EQ(test::file_names_in(dir.path()), (std::vector<std::string>{"cert.pem", "key.pem"}));
#endif
}

TEST(Certificate, FileFailuresNameTheFileAndCause) {
  test::TempDir dir;
  // A folder in place of key.pem: neither file is written.
  std::filesystem::create_directories(dir / "key.pem");
  auto result = create_self_signed_certificate(dir.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to create key.pem file: " + kFolderInTheWay);
  // When key.pem cannot be created, cert.pem must not be written either.
  EXPECT_FALSE(std::filesystem::exists(dir / "cert.pem"));

  // A folder in place of cert.pem: the key moved in first is taken out again.
  test::TempDir other;
  std::filesystem::create_directories(other / "cert.pem");
  auto cert_result = create_self_signed_certificate(other.path());
  ASSERT_FALSE(cert_result.has_value());
  EXPECT_EQ(cert_result.error(), "Failed to create cert.pem file: " + kFolderInTheWay);
  EXPECT_FALSE(std::filesystem::exists(other / "key.pem"));
  // Only the blocking cert.pem folder remains.
  EXPECT_EQ(test::file_names_in(other.path()), std::vector<std::string>{"cert.pem"});

  std::ofstream(other / "plain-file") << "x";
  // The parent of the certificate folder is a regular file, so creating the folder must fail.
  auto folder_result = create_self_signed_certificate(other / "plain-file" / "certs");
  ASSERT_FALSE(folder_result.has_value());
  EXPECT_TRUE(folder_result.error().starts_with("Failed to create certificate directory: "))
      << folder_result.error();
}

#ifdef _WIN32
// The certificate folder lies in the product folder: one that someone other
// than an administrator made beforehand gets neither key nor folder.
TEST(Certificate, RefusesAProductFolderOfAnotherOwner) {
  test::TempDir root;
  const std::filesystem::path product = root / "quorvane-nimbrel";
  std::filesystem::create_directory(product);
  // Skips when the folder cannot be handed to another user on this machine.
  if (auto skipped = test::give_to_another_user(product)) GTEST_SKIP() << *skipped;
  // The second argument names the product folder whose ownership is checked before anything is
  // created in it.
  auto result = create_self_signed_certificate(product / "data" / "certs", product);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to create certificate directory: the folder "))
      << result.error();
  EXPECT_NE(result.error().find(", not to SYSTEM or the Administrators group"), std::string::npos)
      << result.error();
  // Neither the certs folder nor any file may be created inside the refused folder.
  EXPECT_TRUE(std::filesystem::is_empty(product));
}
#endif

}  // namespace
}  // namespace nimbrel::common
