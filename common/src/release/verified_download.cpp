/*
 * Downloads a release archive to a file while checking its signature and, optionally, unpacking
 * one entry as the bytes arrive. The caller picks a location with beside() or at(), then calls
 * create(), fetch(), verify(), unpack() and put_in_place(). Each received chunk updates the
 * signature check on the receiving thread and is pushed to an OrderedChunkWorker, whose thread
 * writes it to the file and feeds the ZipEntryStream. The state sits behind a unique_ptr, so the
 * writer lambda's reference to it stays valid when the object moves.
 */
#include "nimbrel/common/verified_download.hpp"

#include <cerrno>
#include <utility>

#include "archive_file.hpp"
#include "ordered_chunk_worker.hpp"

namespace nimbrel::common {

struct VerifiedDownload::State {
  // Where the archive goes: beside a destination, or at a given path.
  std::filesystem::path destination;
  std::filesystem::path archive;
  std::filesystem::path unpacked;

  std::optional<ArchiveFile> file;
  std::optional<ZipEntryStream> entry;
  ArchiveSignatureCheck signature;
  int write_errno = 0;  // set on the writing thread, read after it ended
  std::optional<OrderedChunkWorker> writer;

  // On the writing thread.
  bool write(std::string_view chunk) {
    // errno is read here on the writing thread, right after the failed write, before anything can
    // change it.
    if (!file->write(chunk)) {
      write_errno = errno;
      return false;
    }
    if (entry) entry->update(chunk);
    return true;
  }
};

VerifiedDownload::VerifiedDownload(std::unique_ptr<State> state) : state_(std::move(state)) {}
VerifiedDownload::VerifiedDownload(VerifiedDownload&&) noexcept = default;

// Stops the writing thread before the file and the entry stream it uses are destroyed. A
// moved-from object has a null state_.
VerifiedDownload::~VerifiedDownload() {
  if (state_) state_->writer.reset();
}

VerifiedDownload VerifiedDownload::beside(std::filesystem::path destination) {
  auto state = std::make_unique<State>();
  state->destination = std::move(destination);
  return VerifiedDownload(std::move(state));
}

VerifiedDownload VerifiedDownload::at(std::filesystem::path archive,
                                      std::filesystem::path unpacked) {
  auto state = std::make_unique<State>();
  state->archive = std::move(archive);
  state->unpacked = std::move(unpacked);
  return VerifiedDownload(std::move(state));
}

std::expected<void, int> VerifiedDownload::create(std::optional<std::string> streamed_entry,
                                                  std::uint64_t max_entry_size) {
  State& s = *state_;
  // An empty destination means at() chose the paths. Afterwards the paths are taken from the file,
  // so the accessors report where things actually went.
  auto created = s.destination.empty() ? ArchiveFile::create_at(s.archive, s.unpacked)
                                       : ArchiveFile::create_beside(s.destination);
  if (!created) return std::unexpected(created.error());
  s.file.emplace(std::move(*created));
  s.archive = s.file->path();
  s.unpacked = s.file->unpacked_path();
  if (streamed_entry) s.entry.emplace(std::move(*streamed_entry), s.unpacked, max_entry_size);
  s.writer.emplace([&s](std::string_view chunk) { return s.write(chunk); });
  return {};
}

std::expected<HttpResponseHead, FetchFailure> VerifiedDownload::fetch(HttpClient& client,
                                                                      const HttpRequest& request,
                                                                      const Hooks& hooks) {
  State& s = *state_;
  auto head = client.send_streaming(request, hooks.on_head, [&](std::string_view chunk) {
    if (!s.writer) return StreamControl::Stop;  // nothing to write to: create() was not called
    s.signature.update(chunk);
    if (!s.writer->push(chunk)) return StreamControl::Stop;
    hooks.on_chunk(chunk);
    return StreamControl::Continue;
  });
  // The writer is finished before the file, and errno is saved at once so later calls cannot
  // overwrite it.
  if (s.writer) s.writer->finish();
  const bool finished = s.file && s.file->finish_writing();
  const int finish_errno = errno;
  // A write failure is reported ahead of an HTTP error, and a failed finish comes last.
  if (s.write_errno != 0)
    return std::unexpected(FetchFailure{FetchFailure::Kind::Write, {}, s.write_errno});
  if (!head) return std::unexpected(FetchFailure{FetchFailure::Kind::Http, head.error().text});
  if (s.file && !finished) {
    return std::unexpected(FetchFailure{FetchFailure::Kind::Write, {}, finish_errno});
  }
  return std::move(*head);
}

// Covers exactly the chunks fetch() passed on before the stream stopped.
std::expected<void, std::string> VerifiedDownload::verify(std::string_view published_name,
                                                          const Ed25519PublicKey& key) {
  return state_->signature.finish(published_name, key);
}

// The streamed copy is kept only when all its facts equal what the archive's directory says:
// method, checksum, sizes, encryption and local header offset. Otherwise it is discarded first,
// which removes its file, because extraction creates the destination only under a name that is not
// taken.
std::expected<void, std::string> VerifiedDownload::unpack(const std::string& entry_name,
                                                          std::uint64_t max_entry_size) {
  State& s = *state_;
  if (s.entry) {
    auto listed = zip_entry_facts(s.archive, entry_name);
    if (!listed) return std::unexpected(listed.error());
    if (auto streamed = s.entry->finish(); streamed && *streamed == *listed) {
      s.entry->keep();
      return {};
    }
    s.entry->discard();
  }
  return extract_zip_entry(s.archive, entry_name, s.unpacked, max_entry_size);
}

std::expected<void, std::error_code> VerifiedDownload::put_in_place() {
  return state_->file->put_in_place();
}

const std::filesystem::path& VerifiedDownload::archive_path() const {
  return state_->archive;
}

const std::filesystem::path& VerifiedDownload::unpacked_path() const {
  return state_->unpacked;
}

}  // namespace nimbrel::common
