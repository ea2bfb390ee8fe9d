// The two ZIP readers: the stream that unpacks the service executable while
// the archive downloads, and the whole-file reader it falls back to. When the
// stream's facts match the archive's directory, the download keeps what the
// stream wrote, so then the whole-file reader must give the same bytes; and
// the stream must write the same whatever pieces the archive arrives in.
//
// Input: the archive. The sizes of the pieces it is fed in are derived from it.
#include "nimbrel/common/zip_entry.hpp"

#include <zlib.h>

#include "check.hpp"
#include "scratch_dir.hpp"

namespace {

namespace common = nimbrel::common;
using nimbrel::fuzz::require;

// Small, so that an archive that inflates to much takes little time.
constexpr std::uint64_t kMaxEntrySize = std::uint64_t{1} << 20;
constexpr std::string_view kEntry = "service.exe";

struct Streamed {
  std::optional<common::ZipEntryFacts> facts;
  std::string bytes;
};

// Feeds the archive in pieces of 1 to 64 bytes after the first `first`
// bytes, the way a download's chunks arrive.
Streamed stream(std::span<const std::uint8_t> archive, std::size_t first, std::uint32_t seed,
                const std::filesystem::path& destination) {
  Streamed result;
  {
    common::ZipEntryStream stream(std::string(kEntry), destination, kMaxEntrySize);
    std::size_t at = std::min(first, archive.size());
    stream.update(archive.first(at));
    while (at < archive.size()) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t piece = std::min<std::size_t>(1 + (seed >> 16) % 64, archive.size() - at);
      stream.update(archive.subspan(at, piece));
      at += piece;
    }
    result.facts = stream.finish();
    if (!result.facts) {
      require(!std::filesystem::exists(destination), "a stream that stood aside leaves no file");
      return result;
    }
    result.bytes = nimbrel::fuzz::read_file(destination);
    require(result.bytes.size() == result.facts->size, "the stream's size is what it wrote");
    const auto crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(result.bytes.data()), result.bytes.size()));
    require(crc == result.facts->crc, "the stream's checksum is that of what it wrote");
  }
  require(!std::filesystem::exists(destination), "a stream not kept leaves no file");
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = nimbrel::fuzz::scratch_dir();
  const auto archive_path = dir / "archive.zip";
  const auto streamed_path = dir / "streamed";
  const auto extracted_path = dir / "extracted";
  nimbrel::fuzz::write_file(archive_path, nimbrel::fuzz::as_text(data, size));
  const std::span<const std::uint8_t> archive(data, size);

  const std::uint32_t seed = size == 0 ? 0 : data[size - 1] * 131u + data[0];
  const Streamed whole = stream(archive, size, 0, streamed_path);
  const Streamed pieces = stream(archive, 0, seed, streamed_path);
  require(whole.facts == pieces.facts && whole.bytes == pieces.bytes,
          "the stream's result does not depend on the pieces");

  const auto listed = common::zip_entry_facts(archive_path, kEntry);
  const auto extracted =
      common::extract_zip_entry(archive_path, kEntry, extracted_path, kMaxEntrySize);
  std::string extracted_bytes;
  if (extracted) {
    extracted_bytes = nimbrel::fuzz::read_file(extracted_path);
    require(extracted_bytes.size() <= kMaxEntrySize, "the whole-file reader keeps to the limit");
    if (listed) {
      require(extracted_bytes.size() == listed->size, "the extracted size is the listed one");
    }
  } else {
    require(!std::filesystem::exists(extracted_path), "a failed extraction leaves no file");
  }
  std::error_code ignored;
  std::filesystem::remove(extracted_path, ignored);

  if (pieces.facts && listed && *pieces.facts == *listed) {
    if (!extracted) {
      nimbrel::fuzz::property_failed(
          "what the download keeps, the whole-file reader also reads; it says: " +
          extracted.error());
    }
    require(extracted_bytes == pieces.bytes, "both readers give the same entry");
  }
  return 0;
}
