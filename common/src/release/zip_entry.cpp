#include "nimbrel/common/zip_entry.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "little_endian.hpp"
#include "nimbrel/common/errno_text.hpp"
#include "nimbrel/common/path_text.hpp"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace nimbrel::common {
namespace {

struct ArchiveClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// A new file for writing, made with the owner's and the umask's usual mode.
// A name that is taken already, by a file or by a link (even one to nothing),
// fails with EEXIST: nothing is ever written through it. Null on failure,
// with errno set.
std::FILE* create_new_file(const std::filesystem::path& path) {
#ifdef _WIN32
  // The path is UTF-16 there; a narrow name would go through the code page.
  // _O_EXCL is CREATE_NEW, which fails on any existing name, links included.
  const int descriptor =
      ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
  if (descriptor < 0) return nullptr;
  std::FILE* file = ::_wfdopen(descriptor, L"wb");
  if (file == nullptr) ::_close(descriptor);
#else
  const int descriptor =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor < 0) return nullptr;
  std::FILE* file = ::fdopen(descriptor, "wb");
  if (file == nullptr) {
    const int saved = errno;
    ::close(descriptor);
    errno = saved;
  }
#endif
  return file;
}

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string open_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

using Archive = std::unique_ptr<zip_t, ArchiveClose>;

// The ZIP checksum of the bytes so far, continued over `bytes`. libdeflate's
// rather than zlib's: it uses the processor's carry-less multiplication and
// takes a third of the time, which counts on the thread that unpacks a
// download while it arrives.
std::uint32_t crc32_continued(std::uint32_t crc, const void* bytes, std::size_t size) {
  return libdeflate_crc32(crc, bytes, size);
}

std::expected<std::pair<Archive, zip_int64_t>, std::string> open_entry(
    const std::filesystem::path& archive_path, const std::string& name) {
  int open_error = 0;
  Archive archive(zip_open(path_utf8(archive_path).c_str(), ZIP_RDONLY, &open_error));
  if (!archive) return std::unexpected(open_error_text(open_error));
  zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) {
    return std::unexpected("specified file not found in archive: \"" + name + "\"");
  }
  return std::pair{std::move(archive), index};
}

// An entry found, with what the archive's directory says of it.
struct StatedEntry {
  Archive archive;
  zip_int64_t index;
  zip_stat_t stat;
};

std::expected<StatedEntry, std::string> stat_entry(const std::filesystem::path& archive_path,
                                                   const std::string& name) {
  auto found = open_entry(archive_path, name);
  if (!found) return std::unexpected(found.error());
  StatedEntry entry{std::move(found->first), found->second, {}};
  zip_stat_init(&entry.stat);
  if (zip_stat_index(entry.archive.get(), static_cast<zip_uint64_t>(entry.index), 0, &entry.stat) !=
      0) {
    return std::unexpected(std::string(zip_strerror(entry.archive.get())));
  }
  return entry;
}

}  // namespace

std::expected<void, std::string> find_zip_entry(const std::filesystem::path& archive,
                                                std::string_view entry_name) {
  auto found = open_entry(archive, std::string(entry_name));
  if (!found) return std::unexpected(found.error());
  return {};
}

std::expected<void, std::string> extract_zip_entry(const std::filesystem::path& archive_path,
                                                   std::string_view entry_name,
                                                   const std::filesystem::path& destination,
                                                   std::uint64_t max_size) {
  std::string name(entry_name);
  auto found = stat_entry(archive_path, name);
  if (!found) return std::unexpected(found.error());
  auto& [archive, index, stat] = *found;
  auto too_large = [&] {
    return std::unexpected("entry \"" + name + "\" is larger than " + std::to_string(max_size) +
                           " bytes");
  };
  if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > max_size) return too_large();

  std::unique_ptr<zip_file_t, EntryClose> entry(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) return std::unexpected(std::string(zip_strerror(archive.get())));

  std::unique_ptr<std::FILE, FileClose> out(create_new_file(destination));
  if (!out) {
    return std::unexpected("cannot create " + path_utf8(destination) + ": " + errno_text(errno));
  }
  // From here on the file is this call's own: a failure removes it.
  auto fail = [&](std::string text) {
    out.reset();
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    return std::unexpected(std::move(text));
  };

  std::array<char, 1 << 16> buffer;
  std::uint64_t total = 0;
  std::uint32_t crc = 0;
  while (true) {
    zip_int64_t read = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (read < 0) return fail(std::string(zip_file_strerror(entry.get())));
    if (read == 0) break;
    total += static_cast<std::uint64_t>(read);
    // The sizes in the archive's directory are the sender's claim; count too.
    if (total > max_size) return fail(too_large().error());
    crc = crc32_continued(crc, buffer.data(), static_cast<std::size_t>(read));
    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(read), out.get()) !=
        static_cast<std::size_t>(read)) {
      return fail("cannot write " + path_utf8(destination) + ": " + errno_text(errno));
    }
  }
  // libzip hands out an entry whose compressed size is 0 as empty, without
  // checking it against the size and checksum the directory gives: the
  // bytes written must be the ones the directory describes.
  if ((stat.valid & ZIP_STAT_SIZE) != 0 && total != stat.size) {
    return fail(open_error_text(ZIP_ER_INCONS));
  }
  if ((stat.valid & ZIP_STAT_CRC) != 0 && crc != stat.crc) return fail(open_error_text(ZIP_ER_CRC));
  if (std::fclose(out.release()) != 0) {
    return fail("cannot write " + path_utf8(destination) + ": " + errno_text(errno));
  }
  return {};
}

namespace {

constexpr std::uint32_t kLocalHeaderMagic = 0x04034b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
// A 32-bit size of all ones means the real one is in a 64-bit extra field.
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;
// Small pieces are gathered into writes of this size; larger ones (a
// download's buffers, the inflater's output) go to the file without a copy.
constexpr std::size_t kWriteBufferSize = std::size_t{1} << 16;
constexpr std::size_t kInflateBufferSize = std::size_t{256} << 10;

using detail::le16;
using detail::le32;

enum class Phase : std::uint8_t {
  FixedHeader,   // gathering the 30 fixed bytes of a local header
  NameAndExtra,  // gathering the header's name and extra field
  SkipEntry,     // passing over another entry's data
  CopyStored,    // writing the wanted entry's bytes as they are
  Inflate,       // writing the wanted entry's bytes inflated
  Complete,      // the wanted entry is written; the rest is not looked at
  StoodAside,    // nothing (more) to do: the caller extracts from the file
};

}  // namespace

namespace {

constexpr std::uint32_t kDirectoryRecordMagic = 0x02014b50;
constexpr std::size_t kDirectoryRecordSize = 46;
constexpr std::uint32_t kEndRecordMagic = 0x06054b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::uint32_t kZip64LocatorMagic = 0x07064b50;
constexpr std::size_t kZip64LocatorSize = 20;
// libzip looks for the end record in this many last bytes: the longest
// comment, the record, and the 64-bit locator before it.
constexpr std::size_t kEndSearchSize = 0xFFFF + kEndRecordSize + kZip64LocatorSize;

std::optional<std::vector<std::uint8_t>> read_at(std::ifstream& in, std::uint64_t offset,
                                                 std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    return std::nullopt;
  }
  return bytes;
}

// Where the directory's record number `index` (libzip's index of the entry)
// puts its local header. libzip takes the directory from the end record it
// finds in the archive's last bytes; with exactly one candidate there (and no
// 64-bit locator before it) the directory it read is the one walked here.
std::uint64_t directory_local_header_offset(const std::filesystem::path& archive_path,
                                            zip_uint64_t index, std::string_view entry_name) {
  constexpr std::uint64_t kUnknown = ZipEntryFacts::kUnknownOffset;
  std::ifstream in(archive_path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (!in || size < kEndRecordSize) return kUnknown;
  const std::uint64_t tail_start = size > kEndSearchSize ? size - kEndSearchSize : 0;
  const auto tail = read_at(in, tail_start, static_cast<std::size_t>(size - tail_start));
  if (!tail) return kUnknown;

  std::optional<std::size_t> end_record;
  for (std::size_t at = 0; at + 4 <= tail->size(); ++at) {
    if (le32(tail->data() + at) != kEndRecordMagic) continue;
    if (end_record) return kUnknown;  // libzip would choose between them
    end_record = at;
  }
  if (!end_record || *end_record + kEndRecordSize > tail->size()) return kUnknown;
  const std::uint8_t* end = tail->data() + *end_record;
  if (*end_record >= kZip64LocatorSize && le32(end - kZip64LocatorSize) == kZip64LocatorMagic) {
    return kUnknown;
  }
  const std::uint16_t entries = le16(end + 10);
  std::uint64_t record_offset = le32(end + 16);
  if (record_offset == kZip64Marker || index >= entries) return kUnknown;

  for (zip_uint64_t record = 0;; ++record) {
    const auto fixed = read_at(in, record_offset, kDirectoryRecordSize);
    if (!fixed || le32(fixed->data()) != kDirectoryRecordMagic) return kUnknown;
    const std::uint16_t name_size = le16(fixed->data() + 28);
    if (record == index) {
      const auto name = read_at(in, record_offset + kDirectoryRecordSize, name_size);
      if (!name || std::string_view(reinterpret_cast<const char*>(name->data()), name->size()) !=
                       entry_name) {
        return kUnknown;
      }
      const std::uint32_t local_header = le32(fixed->data() + 42);
      return local_header == kZip64Marker ? kUnknown : local_header;
    }
    record_offset +=
        kDirectoryRecordSize + name_size + le16(fixed->data() + 30) + le16(fixed->data() + 32);
  }
}

}  // namespace

std::expected<ZipEntryFacts, std::string> zip_entry_facts(const std::filesystem::path& archive_path,
                                                          std::string_view entry_name) {
  auto found = stat_entry(archive_path, std::string(entry_name));
  if (!found) return std::unexpected(found.error());
  const zip_stat_t& stat = found->stat;
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
  if ((stat.valid & kNeeded) != kNeeded) {
    return std::unexpected("entry \"" + std::string(entry_name) + "\" has no sizes or checksum");
  }
  const std::uint16_t encryption =
      (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 ? stat.encryption_method : ZIP_EM_NONE;
  return ZipEntryFacts{stat.comp_method,
                       stat.crc,
                       stat.size,
                       stat.comp_size,
                       encryption,
                       directory_local_header_offset(
                           archive_path, static_cast<zip_uint64_t>(found->index), entry_name)};
}

struct ZipEntryStream::State {
  std::string entry_name;
  std::filesystem::path destination;
  std::uint64_t max_size;

  Phase phase = Phase::FixedHeader;
  std::uint64_t consumed = 0;        // bytes of the archive taken so far
  std::vector<std::uint8_t> header;  // the local header being gathered
  std::uint64_t header_offset = 0;   // where it starts in the archive
  std::uint64_t entry_offset = 0;    // where the wanted entry's header starts
  std::size_t header_size = kLocalHeaderSize;
  std::uint16_t method = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t data_left = 0;  // of the entry being skipped or copied

  std::FILE* out = nullptr;
  std::vector<char> out_buffer;
  bool created = false;  // the destination is ours to remove
  bool kept = false;
  std::uint32_t crc = 0;
  std::uint64_t written = 0;

  z_stream inflater{};
  bool inflating = false;
  std::vector<std::uint8_t> inflated;

  ~State() {
    close_inflater();
    if (!kept) remove_output();
  }

  void close_inflater() {
    if (inflating) inflateEnd(&inflater);
    inflating = false;
  }

  void remove_output() {
    if (out != nullptr) std::fclose(out);
    out = nullptr;
    if (created) {
      std::error_code ignored;
      std::filesystem::remove(destination, ignored);
    }
    created = false;
  }

  void stand_aside() {
    close_inflater();
    remove_output();
    phase = Phase::StoodAside;
  }

  bool open_output() {
    // A name that is taken makes the stream stand aside, leaving it alone.
    out = create_new_file(destination);
    if (out == nullptr) return false;
    created = true;
    out_buffer.resize(kWriteBufferSize);
    std::setvbuf(out, out_buffer.data(), _IOFBF, out_buffer.size());
    return true;
  }

  bool write(const std::uint8_t* data, std::size_t size) {
    written += size;
    if (written > max_size) return false;
    crc = crc32_continued(crc, data, size);
    return std::fwrite(data, 1, size, out) == size;
  }

  // The header is whole: decide what its entry's data means to us.
  void on_header() {
    const std::uint8_t* fixed = header.data();
    const std::uint16_t flags = le16(fixed + 6);
    method = le16(fixed + 8);
    const std::uint32_t compressed = le32(fixed + 18);
    const std::uint32_t size = le32(fixed + 22);
    const std::string_view name(reinterpret_cast<const char*>(fixed + kLocalHeaderSize),
                                le16(fixed + 26));
    // Without these the entry's length is unknown here (it follows the data
    // or lies in a field this reader does not follow).
    if ((flags & kFlagDataDescriptor) != 0 || compressed == kZip64Marker || size == kZip64Marker) {
      return stand_aside();
    }
    const bool wanted = name == entry_name;
    if (wanted) entry_offset = header_offset;
    compressed_size = compressed;
    data_left = compressed;
    header.clear();
    header_size = kLocalHeaderSize;
    if (!wanted) {
      phase = data_left == 0 ? Phase::FixedHeader : Phase::SkipEntry;
      return;
    }
    if ((flags & kFlagEncrypted) != 0 || size > max_size) return stand_aside();
    if (method == kMethodStored && size == compressed) {
      if (!open_output()) return stand_aside();
      phase = data_left == 0 ? Phase::Complete : Phase::CopyStored;
    } else if (method == kMethodDeflated) {
      // Raw deflate data, as ZIP entries hold it.
      if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK) return stand_aside();
      inflating = true;
      inflated.resize(kInflateBufferSize);
      if (!open_output()) return stand_aside();
      phase = Phase::Inflate;
    } else {
      stand_aside();
    }
  }

  // Returns the bytes of `bytes` it used.
  std::size_t step(std::span<const std::uint8_t> bytes) {
    switch (phase) {
      case Phase::FixedHeader:
      case Phase::NameAndExtra: {
        if (header.empty()) header_offset = consumed;
        const std::size_t used = std::min(bytes.size(), header_size - header.size());
        header.insert(header.end(), bytes.begin(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(used));
        if (header.size() < header_size) return used;
        if (phase == Phase::FixedHeader) {
          // Past the last entry (central directory) without meeting ours.
          if (le32(header.data()) != kLocalHeaderMagic) {
            stand_aside();
            return used;
          }
          header_size = kLocalHeaderSize + le16(header.data() + 26) + le16(header.data() + 28);
          phase = Phase::NameAndExtra;
          if (header.size() < header_size) return used;
        }
        on_header();
        return used;
      }
      case Phase::SkipEntry: {
        const auto used =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), data_left));
        data_left -= used;
        if (data_left == 0) phase = Phase::FixedHeader;
        return used;
      }
      case Phase::CopyStored: {
        const auto used =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), data_left));
        if (!write(bytes.data(), used)) {
          stand_aside();
          return used;
        }
        data_left -= used;
        if (data_left == 0) phase = Phase::Complete;
        return used;
      }
      case Phase::Inflate:
        return inflate_some(bytes);
      case Phase::Complete:
      case Phase::StoodAside:
        return bytes.size();
    }
    return bytes.size();
  }

  std::size_t inflate_some(std::span<const std::uint8_t> bytes) {
    const auto offered = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), data_left));
    inflater.next_in = const_cast<Bytef*>(bytes.data());
    inflater.avail_in = static_cast<uInt>(offered);
    while (true) {
      inflater.next_out = inflated.data();
      inflater.avail_out = static_cast<uInt>(inflated.size());
      const int result = inflate(&inflater, Z_NO_FLUSH);
      const std::size_t produced = inflated.size() - inflater.avail_out;
      if ((result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) ||
          !write(inflated.data(), produced)) {
        stand_aside();
        return bytes.size();
      }
      if (result == Z_STREAM_END) {
        const std::size_t used = offered - inflater.avail_in;
        data_left -= used;
        // The deflate data must end where the header said the entry ends.
        if (data_left != 0) {
          stand_aside();
          return bytes.size();
        }
        close_inflater();
        phase = Phase::Complete;
        return used;
      }
      // A full output buffer may hide more output; otherwise inflate stopped
      // for want of input.
      if (inflater.avail_out == 0) continue;
      if (inflater.avail_in != 0) {
        stand_aside();
        return bytes.size();
      }
      break;
    }
    data_left -= offered;
    // The header's length ran out before the deflate data ended.
    if (data_left == 0) stand_aside();
    return offered;
  }
};

ZipEntryStream::ZipEntryStream(std::string entry_name, std::filesystem::path destination,
                               std::uint64_t max_size)
    : state_(std::make_unique<State>()) {
  state_->entry_name = std::move(entry_name);
  state_->destination = std::move(destination);
  state_->max_size = max_size;
  state_->header.reserve(kLocalHeaderSize);
}
ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&&) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

void ZipEntryStream::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && state_->phase != Phase::Complete && state_->phase != Phase::StoodAside) {
    const std::size_t used = state_->step(bytes);
    state_->consumed += used;
    bytes = bytes.subspan(used);
  }
}

std::optional<ZipEntryFacts> ZipEntryStream::finish() {
  State& state = *state_;
  if (state.phase != Phase::Complete) {
    state.stand_aside();
    return std::nullopt;
  }
  const bool closed = std::fclose(state.out) == 0;
  state.out = nullptr;
  if (!closed) {
    state.stand_aside();
    return std::nullopt;
  }
  state.phase = Phase::StoodAside;  // takes no more bytes
  return ZipEntryFacts{state.method,          state.crc,   state.written,
                       state.compressed_size, ZIP_EM_NONE, state.entry_offset};
}

void ZipEntryStream::discard() {
  state_->stand_aside();
}

void ZipEntryStream::keep() {
  state_->kept = true;
}

}  // namespace nimbrel::common
