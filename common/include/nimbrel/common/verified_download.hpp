// One signed release archive on its way from the store, in named steps. The
// object owns every file it makes: the archive, and the file its entry is
// unpacked to, which go with it unless the entry was put in place.
//
//   auto download = VerifiedDownload::beside(destination);  // or ::at(archive, unpacked)
//   download.create();                        // the archive file; errno on failure
//   download.fetch(client, request, hooks);   // every byte written and hashed on the way
//   download.verify(published_name, key);     // the release signature, from the hash
//   download.unpack(entry_name, max_size);    // the entry, to unpacked_path()
//   download.put_in_place();                  // beside(): the entry takes the destination
//
// Writing (and unpacking an entry streamed on the way) runs on a second
// thread, so that it overlaps with receiving; the hash is taken on the
// receiving thread while the bytes are in its cache.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "nimbrel/common/http.hpp"
#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/common/zip_entry.hpp"

namespace nimbrel::common {

// Why fetch() failed: the HTTP client's error, or the archive file's.
struct FetchFailure {
  enum class Kind : std::uint8_t { Http, Write };
  Kind kind;
  std::string http_text;  // Http: the client's text
  int error_number = 0;   // Write: errno
};

class VerifiedDownload {
 public:
  // The archive is written beside `destination` under a temporary name, and
  // its entry unpacked there too; put_in_place() moves the entry onto it.
  static VerifiedDownload beside(std::filesystem::path destination);
  // The archive is written at `archive` and its entry unpacked to `unpacked`
  // (both in a folder the caller owns).
  static VerifiedDownload at(std::filesystem::path archive, std::filesystem::path unpacked);

  VerifiedDownload(VerifiedDownload&&) noexcept;
  VerifiedDownload& operator=(VerifiedDownload&&) = delete;
  // Ends the writing thread before anything it writes to, then removes the
  // files made, but an entry put in place.
  ~VerifiedDownload();

  // Creates the archive file (a new one: a name taken fails at()). When an
  // entry name is given, that entry is unpacked while the archive arrives.
  std::expected<void, int> create(std::optional<std::string> streamed_entry = std::nullopt,
                                  std::uint64_t max_entry_size = kDefaultMaxEntrySize);

  // Called on the receiving thread: the head of an accepted answer (create()
  // may be called from here), and each piece of the body.
  struct Hooks {
    std::function<StreamControl(const HttpResponseHead&)> on_head = [](const HttpResponseHead&) {
      return StreamControl::Continue;
    };
    std::function<void(std::string_view)> on_chunk = [](std::string_view) {};
  };
  // Sends the request and writes the body to the archive file. The head is
  // returned as send_streaming returns it (a status the request does not
  // accept, or a hook that stopped, leaves the body unread).
  std::expected<HttpResponseHead, FetchFailure> fetch(HttpClient& client,
                                                      const HttpRequest& request,
                                                      const Hooks& hooks);

  // Checks the release signature of what arrived, signed for the name the
  // archive was published under. The verifier's text on failure
  // (kNotZipArchive for bytes that are no ZIP archive at all).
  std::expected<void, std::string> verify(std::string_view published_name,
                                          const Ed25519PublicKey& key);

  // Unpacks `entry_name` to unpacked_path(): the entry streamed on the way
  // counts only when it is the one the archive's directory names. The
  // archive reader's text on failure.
  std::expected<void, std::string> unpack(const std::string& entry_name,
                                          std::uint64_t max_entry_size);

  // beside(): moves the unpacked entry onto the destination in one step.
  std::expected<void, std::error_code> put_in_place();

  const std::filesystem::path& archive_path() const;
  const std::filesystem::path& unpacked_path() const;

 private:
  struct State;
  explicit VerifiedDownload(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nimbrel::common
