// The release signature check. Whatever archive it accepts must be exactly
// the archive the signing would make of it, so that no byte of a signed
// archive can change and still pass; an archive signed here must pass, and
// must fail once any byte is changed, cut or added. The check of a download
// (bytes in pieces) must answer as the check of the whole archive.
//
// The archive is listed under an object key whose folders someone with write
// access to the store chooses (line breaks and control characters included):
// it must pass only as the release its signed file name says.
//
// Input: an archive; the changes to make to it after signing, and the
// folders of its key, are taken from the input's end.
#include "nimbrel/common/release_signature.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>

#include "check.hpp"
#include "nimbrel/common/release_listing.hpp"

namespace {

namespace common = nimbrel::common;
using nimbrel::fuzz::require;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kName = "quorvane-nimbrel-service-1.4.0-windows.zip";

// A fixed key, so that a saved input reproduces the same run.
const common::SigningKey& signing_key() {
  static const common::SigningKey key = [] {
    std::array<std::uint8_t, 32> secret{};
    for (std::size_t i = 0; i < secret.size(); ++i)
      secret[i] = static_cast<std::uint8_t>(7 * i + 1);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()),
        &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    require(pkey && bio &&
                PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) == 1,
            "the fuzz key can be made");
    char* pem = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &pem);
    auto loaded = common::load_signing_key(std::string_view(pem, static_cast<std::size_t>(length)));
    require(loaded.has_value(), "the fuzz key loads");
    return *loaded;
  }();
  return key;
}

std::expected<void, std::string> check_in_pieces(std::span<const std::uint8_t> archive,
                                                 std::string_view name, std::size_t piece) {
  common::ArchiveSignatureCheck check;
  for (std::size_t at = 0; at < archive.size(); at += piece) {
    check.update(archive.subspan(at, std::min(piece, archive.size() - at)));
  }
  return check.finish(name, signing_key().public_key);
}

// Both checks, which must agree; true when the archive is accepted.
bool accepted(std::span<const std::uint8_t> archive, std::string_view name, std::size_t piece) {
  const auto whole = common::verify_archive_bytes(archive, name, signing_key().public_key);
  const auto pieces = check_in_pieces(archive, name, piece);
  require(whole.has_value() == pieces.has_value() && (whole || whole.error() == pieces.error()),
          "the check of a download answers as the check of the whole archive");
  return whole.has_value();
}

// An accepted archive is its own signing: nothing in it can differ from what
// the key's holder signed.
void require_only_signed_form(std::span<const std::uint8_t> archive, std::string_view name) {
  const auto resigned = common::sign_archive_bytes(archive, name, signing_key());
  require(resigned.has_value() && std::ranges::equal(*resigned, archive),
          "an accepted archive is exactly what the signing makes of it");
}

// One change to a signed archive, read from the input.
struct Change {
  std::uint8_t kind;
  std::uint16_t at;
  std::uint8_t value;
};

void apply(const Change& change, Bytes& archive) {
  const std::size_t at = change.at % (archive.size() + 1);
  switch (change.kind) {
    case 0:  // one byte changed
      if (at < archive.size()) archive[at] ^= change.value;
      break;
    case 1:  // cut
      archive.resize(at);
      break;
    case 2:  // one byte more, inside or at the end
      archive.insert(archive.begin() + static_cast<std::ptrdiff_t>(at), change.value);
      break;
    case 3:  // one byte less
      if (at < archive.size()) archive.erase(archive.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    default: {  // a character of the signature's text, or of the record before it
      static constexpr std::string_view kText =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
      const std::size_t from_end = 1 + change.at % 160;
      if (from_end <= archive.size()) {
        archive[archive.size() - from_end] =
            static_cast<std::uint8_t>(kText[change.value % kText.size()]);
      }
      break;
    }
  }
}

// The release a key names, read from its file name: the text the signature
// binds. A signed archive fetched under that key passes only as the release
// it was signed for.
void check_listed_under(const std::string& key, const Bytes& signed_archive, std::size_t piece) {
  const auto release = common::parse_release_key(key);
  if (!release) return;
  for (const char c : key) {
    require(static_cast<unsigned char>(c) >= 0x20 && c != '\x7f',
            "a release key holds no control character");
  }
  const std::string_view asset = common::key_file_name(key);
  require(asset.find('/') == std::string_view::npos && asset.starts_with(release->name + "-") &&
              asset.find(release->version + "-") != std::string_view::npos,
          "a release's name and version come from the signed file name");
  if (accepted(signed_archive, asset, piece)) {
    require(asset == kName && *release == common::ReleaseKey{"quorvane-nimbrel-service", "1.4.0"},
            "a signed archive passes only as the release its signed name says");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::size_t piece = provider.ConsumeIntegralInRange<std::size_t>(1, 300);
  std::vector<Change> changes(provider.ConsumeIntegralInRange<std::size_t>(0, 6));
  for (auto& change : changes) {
    change = {provider.ConsumeIntegralInRange<std::uint8_t>(0, 4),
              provider.ConsumeIntegral<std::uint16_t>(), provider.ConsumeIntegral<std::uint8_t>()};
  }
  // The key's folders, read as single bytes from the end: any text, ended by
  // the name the archive was signed for.
  std::string key(provider.ConsumeIntegralInRange<std::size_t>(0, 48), '\0');
  for (char& c : key) c = static_cast<char>(provider.ConsumeIntegral<std::uint8_t>());
  key += kName;
  const Bytes archive = provider.ConsumeRemainingBytes<std::uint8_t>();

  if (accepted(archive, kName, piece)) require_only_signed_form(archive, kName);

  const auto signed_archive = common::sign_archive_bytes(archive, kName, signing_key());
  if (!signed_archive) return 0;
  require(accepted(*signed_archive, kName, piece), "a signed archive is accepted");
  require(!accepted(*signed_archive, "quorvane-nimbrel-installer-1.4.0-windows.zip", piece),
          "a signed archive is refused under another name");
  check_listed_under(key, *signed_archive, piece);

  // Each change alone, then all of them together.
  Bytes all_changed = *signed_archive;
  for (const Change& change : changes) {
    Bytes changed = *signed_archive;
    apply(change, changed);
    apply(change, all_changed);
    if (changed != *signed_archive) {
      require(!accepted(changed, kName, piece), "a changed signed archive is refused");
    }
  }
  if (all_changed != *signed_archive) {
    require(!accepted(all_changed, kName, piece), "a changed signed archive is refused");
  }
  return 0;
}
