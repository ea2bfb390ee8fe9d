#include "nimbrel/common/download_binary.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "archive_file.hpp"
#include "nimbrel/common/errno_text.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/release_signature.hpp"
#include "ordered_chunk_worker.hpp"

namespace nimbrel::common {
namespace {

using Outcome = std::expected<void, std::string>;

// One service archive on its way from the store to the executable's path,
// in named steps: prepare the destination, fetch the archive, verify its
// signature, unpack the executable, put it in place. It owns everything the
// steps touch (the archive file beside the destination, the signature check,
// the streaming unpacker and the thread that writes); the executable's path
// itself is touched only by the last step, and whatever it made goes with it
// when a step fails.
class VerifiedDownload {
 public:
  VerifiedDownload(std::filesystem::path destination, const DownloadSettings& settings)
      : destination_(std::move(destination)), settings_(settings) {}
  VerifiedDownload(const VerifiedDownload&) = delete;
  VerifiedDownload& operator=(const VerifiedDownload&) = delete;
  // The writing thread ends before anything it writes to goes, whatever the
  // order of the members.
  ~VerifiedDownload() {
    if (writer_) writer_.reset();
  }

  // The archive and the executable unpacked from it stay under temporary
  // names beside the destination until both are verified: the service
  // manager starts whatever lies at the destination.
  Outcome prepare() {
    if (!destination_.has_parent_path() || destination_.parent_path().empty()) {
      return std::unexpected(std::string("Failed to create parent directory"));
    }
    std::error_code error;
    std::filesystem::create_directories(destination_.parent_path(), error);
    if (error) return std::unexpected("Failed to create parent directory: " + error.message());
    // A destination that cannot be replaced (the installed service is
    // running from it) fails here, before any byte is received.
    if (auto replaceable = check_replaceable(destination_); !replaceable) {
      return std::unexpected("Failed to create binary file: " + errno_text(replaceable.error()));
    }
    auto created = ArchiveFile::create_beside(destination_);
    if (!created) {
      return std::unexpected("Failed to create binary file: " + errno_text(created.error()));
    }
    file_.emplace(std::move(*created));
    // The archive is checked and unpacked while it arrives, so that it is
    // not read twice more from disk afterwards.
    entry_.emplace("service.exe", file_->unpacked_path(), settings_.max_entry_size);
    // Writing and unpacking cost about as much as receiving over TLS: they
    // run on a second thread so that the two overlap. The hash is taken on
    // the receiving thread instead, while the bytes are in its cache, so
    // that the second thread, which also inflates a compressed executable,
    // is not the slower of the two.
    writer_.emplace([this](std::string_view chunk) { return write(chunk); });
    return {};
  }

  // The answer's status is not examined: whatever arrives is taken for the
  // archive, and anything else fails at verification or extraction. The
  // destination is prepared once the answer has begun.
  Outcome fetch(HttpClient& client, const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.max_body_bytes = settings_.max_archive_size;
    std::optional<std::string> refused;
    auto head = client.send_streaming(
        request,
        [&](const HttpResponseHead&) {
          auto prepared = prepare();
          if (prepared) return StreamControl::Continue;
          refused = std::move(prepared.error());
          return StreamControl::Stop;
        },
        [&](std::string_view chunk) {
          signature_.update(chunk);
          return writer_->push(chunk) ? StreamControl::Continue : StreamControl::Stop;
        });
    // What the writing thread failed on, it reports in write_error_.
    if (writer_) writer_->finish();
    if (refused) return std::unexpected(std::move(*refused));
    const bool finished = file_ && file_->finish_writing();
    const int finish_errno = errno;
    if (write_error_) return std::unexpected(*write_error_);
    if (!head) return std::unexpected("Failed to download binary: " + head.error().text);
    if (!finished) return std::unexpected(copy_error(finish_errno));
    return {};
  }

  // The executable will run as a service: only an archive signed by the
  // release key may be unpacked and put in place. Checked before anything
  // reads the archive as a whole: until then only the streaming unpacker,
  // which writes what it finds to a temporary file and nothing more, has
  // parsed the server's bytes. Signed under the name it was published
  // with, not the name it got here.
  Outcome verify(std::string_view published_name) {
    auto key = decode_release_key(settings_.public_key_base64);
    if (!key) {
      const bool wrong_length = key.error() == kWrongReleaseKeyLength;
      return std::unexpected(std::string("Failed to verify binary: ") +
                             (wrong_length ? "" : "release signing key: ") + key.error());
    }
    if (auto verified = signature_.finish(published_name, *key); !verified) {
      // Whatever arrived is taken for the archive (an error page, say):
      // bytes that are no ZIP archive at all fail as the archive reader
      // fails them.
      if (verified.error() == kNotZipArchive) {
        return std::unexpected(std::string("Failed to extract binary: Not a zip archive"));
      }
      return std::unexpected("Failed to verify binary: " + verified.error());
    }
    return {};
  }

  // The entry unpacked on the way counts only when it is the one the
  // archive's directory names; otherwise it is unpacked from the file now.
  Outcome unpack() {
    // No "service.exe" in it: the reader's own text.
    auto listed = zip_entry_facts(file_->path(), "service.exe");
    if (!listed) return std::unexpected("Failed to extract binary: " + listed.error());
    if (auto streamed = entry_->finish(); streamed && *streamed == *listed) {
      entry_->keep();
      return {};
    }
    entry_->discard();
    if (auto done = extract_zip_entry(file_->path(), "service.exe", file_->unpacked_path(),
                                      settings_.max_entry_size);
        !done) {
      return std::unexpected("Failed to extract binary: " + done.error());
    }
    return {};
  }

  Outcome put_in_place() {
    if (auto moved = file_->put_in_place(); !moved) {
      return std::unexpected("Failed to rename binary: " + moved.error().message());
    }
    return {};
  }

 private:
  // On the writing thread.
  bool write(std::string_view chunk) {
    if (!file_->write(chunk)) {
      write_error_ = copy_error(errno);
      return false;
    }
    entry_->update(chunk);
    return true;
  }

  std::string copy_error(int error) const {
    return "Failed to copy bytes into file " + debug_quoted(destination_.string()) + ", error " +
           errno_text(error);
  }

  std::filesystem::path destination_;
  const DownloadSettings& settings_;
  std::optional<ArchiveFile> file_;
  std::optional<ZipEntryStream> entry_;
  ArchiveSignatureCheck signature_;
  std::optional<std::string> write_error_;  // set on the writing thread, read after it ended
  std::optional<OrderedChunkWorker> writer_;
};

}  // namespace

std::expected<std::filesystem::path, std::string> download_binary(
    std::string_view platform, std::string_view executable_name, const DownloadSettings& settings) {
  auto client = get_http_client(settings.store.http);
  if (!client) return std::unexpected("Failed to create HTTP client: " + client.error().text);

  auto latest = get_latest_release_asset("service", platform, settings.store);
  if (!latest) return std::unexpected("Failed to get latest release asset: " + latest.error());
  if (!*latest) return std::unexpected(std::string("No release assets found"));
  const StoreAsset& asset = (*latest)->asset;

  log::info(log::targets::kCommon, "Downloading binary from " + asset.download_url);

  const std::filesystem::path destination = settings.data_dir / std::string(executable_name);
  VerifiedDownload download(destination, settings);
  if (auto fetched = download.fetch(*client, asset.download_url); !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  // Named by the path it is downloaded for, as the installation's log has
  // always read; the archive itself lies beside it under a temporary name.
  log::info(log::targets::kCommon,
            "Binary zip successful downloaded to " + debug_quoted(destination.string()));
  if (auto verified = download.verify(asset.name); !verified)
    return std::unexpected(verified.error());
  if (auto unpacked = download.unpack(); !unpacked) return std::unexpected(unpacked.error());
  if (auto placed = download.put_in_place(); !placed) return std::unexpected(placed.error());
  return destination;
}

}  // namespace nimbrel::common
