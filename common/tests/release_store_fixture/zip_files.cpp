#include "nimbrel/test/zip_files.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "nimbrel/common/path_text.hpp"

namespace nimbrel::test {
namespace {

zip_t* create(const std::filesystem::path& archive) {
  int error = 0;
  zip_t* zip =
      zip_open(nimbrel::common::path_utf8(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("write_zip: cannot create " + archive.string());
  return zip;
}

void finish(zip_t* zip) {
  if (zip_close(zip) != 0) {
    std::string text = zip_strerror(zip);
    zip_discard(zip);
    throw std::runtime_error("write_zip: " + text);
  }
}

// Bytes that deflate about as an executable does: short runs of noise and
// short copies of bytes seen shortly before, as many of each, from a fixed
// seed. Real programs compress to 40-47% with zlib and inflate at about the
// same speed; longer runs would inflate much faster than they do.
class ExecutableLikeBytes {
 public:
  void restart() { *this = ExecutableLikeBytes(); }

  std::uint8_t next() {
    if (remaining_ == 0) start_run();
    const auto byte = copying_ ? history_[(position_ - distance_) & (kWindow - 1)]
                               : static_cast<std::uint8_t>(random());
    history_[position_ & (kWindow - 1)] = byte;
    ++position_;
    --remaining_;
    return byte;
  }

 private:
  static constexpr std::uint64_t kWindow = 4096;

  std::uint64_t random() {  // xorshift64
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    return seed_;
  }

  void start_run() {
    const std::uint64_t draw = random();
    copying_ = position_ >= kWindow && (draw & 1) != 0;
    if (copying_) {
      remaining_ = 3 + (draw >> 8) % 24;
      distance_ = remaining_ + (draw >> 16) % (kWindow - remaining_);
    } else {
      remaining_ = 1 + (draw >> 8) % 6;
    }
  }

  std::uint64_t seed_ = 0x9E3779B97F4A7C15ull;
  std::uint8_t history_[kWindow] = {};
  std::uint64_t position_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t distance_ = 0;
  bool copying_ = false;
};

struct PatternState {
  PatternState(std::uint64_t size, LargeEntry kind) : size(size), kind(kind) {}

  std::uint64_t size;
  LargeEntry kind;
  std::uint64_t offset = 0;
  ExecutableLikeBytes mixed;
};

// A libzip source that produces the bytes on demand instead of holding them.
zip_int64_t pattern_source(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto* state = static_cast<PatternState*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      state->offset = 0;
      state->mixed.restart();
      return 0;
    case ZIP_SOURCE_READ: {
      zip_uint64_t n = std::min<zip_uint64_t>(length, state->size - state->offset);
      auto* out = static_cast<unsigned char*>(data);
      if (state->kind == LargeEntry::Stored) {
        for (zip_uint64_t i = 0; i < n; ++i)
          out[i] = static_cast<unsigned char>((state->offset + i) * 131 % 251);
      } else {
        for (zip_uint64_t i = 0; i < n; ++i) out[i] = state->mixed.next();
      }
      state->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = state->size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return 0;
    case ZIP_SOURCE_FREE:
      delete state;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

}  // namespace

void write_zip(const std::filesystem::path& archive, const std::vector<ZipFileEntry>& entries) {
  zip_t* zip = create(archive);
  for (const ZipFileEntry& entry : entries) {
    // libzip keeps the source until zip_close, so it must own a copy. An
    // empty entry gets no buffer: libzip never frees a zero-length one.
    void* copy = nullptr;
    if (!entry.content.empty()) {
      copy = std::malloc(entry.content.size());
      std::memcpy(copy, entry.content.data(), entry.content.size());
    }
    zip_source_t* source = zip_source_buffer(zip, copy, entry.content.size(), copy != nullptr);
    zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (source != nullptr) zip_source_free(source);
      zip_discard(zip);
      throw std::runtime_error("write_zip: cannot add " + entry.name);
    }
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                             entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  finish(zip);
}

void write_large_zip(const std::filesystem::path& archive, const std::string& entry_name,
                     std::uint64_t size, LargeEntry kind) {
  zip_t* zip = create(archive);
  zip_source_t* source = zip_source_function(zip, pattern_source, new PatternState(size, kind));
  zip_int64_t index = source == nullptr ? -1 : zip_file_add(zip, entry_name.c_str(), source, 0);
  if (index < 0) {
    zip_discard(zip);
    throw std::runtime_error("write_large_zip: cannot add " + entry_name);
  }
  // The fastest level: inflating costs about the same whatever the level,
  // and a large archive is made in a fraction of the time.
  if (kind == LargeEntry::Deflated) {
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  } else {
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  finish(zip);
}

}  // namespace nimbrel::test
