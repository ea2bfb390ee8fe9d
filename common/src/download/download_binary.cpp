#include "nimbrel/common/download_binary.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "archive_file.hpp"
#include "nimbrel/common/errno_text.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/release_signature.hpp"
#include "ordered_chunk_worker.hpp"

namespace nimbrel::common {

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
  // The archive and the executable unpacked from it stay under temporary
  // names beside the destination until both are verified: the service
  // manager starts whatever lies at the destination.
  std::optional<ArchiveFile> file;
  std::optional<std::string> step_error;
  // The archive is checked and unpacked while it arrives, so that it is not
  // read twice more from disk afterwards.
  ArchiveSignatureCheck signature;
  std::optional<ZipEntryStream> entry_stream;
  std::optional<std::string> write_error;
  // Writing and unpacking cost about as much as receiving over TLS: they run
  // on a second thread so that the two overlap. The hash is taken on the
  // receiving thread instead, while the bytes are in its cache, so that the
  // second thread, which also inflates a compressed executable, is not the
  // slower of the two. Declared after everything the worker touches, so that
  // it is joined before any of it goes.
  OrderedChunkWorker worker([&](std::string_view chunk) {
    if (!file->write(chunk)) {
      write_error = "Failed to copy bytes into file " + debug_quoted(destination.string()) +
                    ", error " + errno_text(errno);
      return false;
    }
    entry_stream->update(chunk);
    return true;
  });

  HttpRequest request;
  request.url = asset.download_url;
  request.max_body_bytes = settings.max_archive_size;
  // The answer's status is not examined: whatever arrives is taken for the
  // archive, and anything else fails at extraction.
  auto head = client->send_streaming(
      request,
      [&](const HttpResponseHead&) {
        if (!destination.has_parent_path() || destination.parent_path().empty()) {
          step_error = "Failed to create parent directory";
          return StreamControl::Stop;
        }
        std::error_code error;
        std::filesystem::create_directories(destination.parent_path(), error);
        if (error) {
          step_error = "Failed to create parent directory: " + error.message();
          return StreamControl::Stop;
        }
        // A destination that cannot be replaced (the installed service is
        // running from it) fails here, before any byte is received.
        if (auto replaceable = check_replaceable(destination); !replaceable) {
          step_error = "Failed to create binary file: " + errno_text(replaceable.error());
          return StreamControl::Stop;
        }
        auto created = ArchiveFile::create_beside(destination);
        if (!created) {
          step_error = "Failed to create binary file: " + errno_text(created.error());
          return StreamControl::Stop;
        }
        file.emplace(std::move(*created));
        entry_stream.emplace("service.exe", file->unpacked_path(), settings.max_entry_size);
        return StreamControl::Continue;
      },
      [&](std::string_view chunk) {
        signature.update(chunk);
        return worker.push(chunk) ? StreamControl::Continue : StreamControl::Stop;
      });
  worker.finish();
  if (step_error) return std::unexpected(*step_error);
  const bool written = file && file->finish_writing();
  const int finish_errno = errno;
  if (write_error) return std::unexpected(*write_error);
  if (!head) return std::unexpected("Failed to download binary: " + head.error().text);
  if (!written) {
    return std::unexpected("Failed to copy bytes into file " + debug_quoted(destination.string()) +
                           ", error " + errno_text(finish_errno));
  }
  // Named by the path it is downloaded for, as the installation's log has
  // always read; the archive itself lies beside it under a temporary name.
  log::info(log::targets::kCommon,
            "Binary zip successful downloaded to " + debug_quoted(destination.string()));

  // The executable will run as a service: only an archive signed by the
  // release key may be unpacked and put in place. Checked before anything
  // reads the archive as a whole: until then only the streaming unpacker,
  // which writes what it finds to a temporary file and nothing more, has
  // parsed the server's bytes.
  auto key = decode_base64(settings.public_key_base64);
  if (!key) return std::unexpected("Failed to verify binary: release signing key: " + key.error());
  if (key->size() != Ed25519PublicKey{}.size()) {
    return std::unexpected(
        std::string("Failed to verify binary: Public key has to be exactly 32 bytes"));
  }
  Ed25519PublicKey trusted_key{};
  std::copy(key->begin(), key->end(), trusted_key.begin());
  // Signed under the name it was published with, not the name it got here.
  if (auto verified = signature.finish(asset.name, trusted_key); !verified) {
    // Whatever arrived is taken for the archive (an error page, say): bytes
    // that are no ZIP archive at all fail as the archive reader fails them.
    if (verified.error() == kNotZipArchive) {
      return std::unexpected(std::string("Failed to extract binary: Not a zip archive"));
    }
    return std::unexpected("Failed to verify binary: " + verified.error());
  }

  // No "service.exe" in it: the reader's own text.
  auto listed = zip_entry_facts(file->path(), "service.exe");
  if (!listed) return std::unexpected("Failed to extract binary: " + listed.error());

  // The entry unpacked on the way counts only when it is the one the
  // archive's directory names; otherwise unpack it from the file now.
  if (auto streamed = entry_stream->finish(); streamed && *streamed == *listed) {
    entry_stream->keep();
  } else {
    entry_stream->discard();
    if (auto done = extract_zip_entry(file->path(), "service.exe", file->unpacked_path(),
                                      settings.max_entry_size);
        !done) {
      return std::unexpected("Failed to extract binary: " + done.error());
    }
  }

  if (auto moved = file->put_in_place(); !moved) {
    return std::unexpected("Failed to rename binary: " + moved.error().message());
  }
  return destination;
}

}  // namespace nimbrel::common
