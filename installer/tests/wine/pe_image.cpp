/*
 * Reads a 64-bit PE file into memory and extracts what the tests check: the header's checksum next
 * to one recomputed from the bytes, the sorted, de-duplicated names of delay-loaded DLLs, and the
 * load configuration's size and dependent load flags. read_pe_image fills Image's section table
 * and data directories from the headers; offset_of then maps RVAs to file offsets through the
 * sections, so later reads go through a range check first. Delay-load descriptors come from the
 * delay import directory when it is set, otherwise from a scan of every section for bytes shaped
 * like one. Headers or directories that do not fit the file give an error string instead of a
 * result.
 */
#include "pe_image.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

namespace nimbrel::test {
namespace {

// Data directory indices: 13 is the delay import table, 10 the load configuration; the section
// flag is the writable bit, and 0x4e is where DependentLoadFlags sits in the 64-bit load
// configuration.
constexpr std::size_t kDelayImportDirectory = 13;
constexpr std::size_t kLoadConfigDirectory = 10;
constexpr std::uint32_t kSectionWritable = 0x80000000;
constexpr std::size_t kDelayDescriptorSize = 32;  // ImgDelayDescr: eight 32-bit fields
constexpr std::size_t kDependentLoadFlagsOffset = 0x4e;

// Taken from a 40-byte section header (offsets 12, 16, 20, 36). raw_size is the size of the data
// in the file, so addresses past it inside the section map to no file offset.
struct Section {
  std::uint32_t rva = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t characteristics = 0;
};

class Image {
 public:
  explicit Image(std::string bytes) : bytes_(std::move(bytes)) {}

  // Checks offset first, then length against what remains, so offset + length never overflows:
  // with 100 bytes, offset 96 and length 8 fail because 8 > 4.
  bool has(std::size_t offset, std::size_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  // The readers check no bounds; callers must go through has or offset_of first.
  std::uint8_t u8(std::size_t offset) const {
    return static_cast<std::uint8_t>(little_endian(offset, 1));
  }
  std::uint32_t u32(std::size_t offset) const { return little_endian(offset, 4); }
  std::uint16_t u16(std::size_t offset) const {
    return static_cast<std::uint16_t>(little_endian(offset, 2));
  }
  // Low 32 bits first, then high, as stored little-endian.
  std::uint64_t u64(std::size_t offset) const {
    return little_endian(offset, 4) | (std::uint64_t{little_endian(offset + 4, 4)} << 32);
  }

  // The file offset of `length` bytes at `rva`, when one section's data
  // holds them all.
  std::optional<std::size_t> offset_of(std::uint32_t rva, std::size_t length = 1) const {
    // The first section holding the whole range wins; the sum is done in 64 bits so rva + length
    // cannot wrap. Example: rva 0x1000, raw size 0x200, raw offset 0x400; rva 0x1010 with length 8
    // gives offset 0x410. The has check rejects raw data that claims to run past the file's end.
    for (const Section& section : sections) {
      if (rva >= section.rva &&
          std::uint64_t{rva} + length <= std::uint64_t{section.rva} + section.raw_size) {
        const std::size_t offset = std::size_t{section.raw_offset} + (rva - section.rva);
        if (has(offset, length)) return offset;
      }
    }
    return std::nullopt;
  }
  // Only the start address has to fall in the section's file data; used for the writable check on
  // a descriptor's module handle.
  const Section* section_of(std::uint32_t rva) const {
    for (const Section& section : sections) {
      if (rva >= section.rva && rva - section.rva < section.raw_size) return &section;
    }
    return nullptr;
  }

  // A DLL's name at `rva`: printable, ending in ".dll", lower-cased.
  std::optional<std::string> dll_name_at(std::uint32_t rva) const {
    const auto offset = offset_of(rva);
    if (!offset) return std::nullopt;
    std::string name;
    // Stops at a NUL, at the file's end or after 65 characters; a 65th character makes the size
    // check below reject the name.
    for (std::size_t at = *offset; at < bytes_.size() && name.size() <= 64; ++at) {
      const unsigned char c = static_cast<unsigned char>(bytes_[at]);
      if (c == 0) break;
      // Spaces and control or non-ASCII bytes reject the whole name rather than end it.
      if (c < 0x21 || c > 0x7e) return std::nullopt;
      name.push_back(static_cast<char>(std::tolower(c)));
    }
    // "kernel32.dll" passes; ".dll" alone and names without that ending do not.
    if (name.size() <= 4 || name.size() > 64 || !name.ends_with(".dll")) return std::nullopt;
    return name;
  }

  std::size_t size() const { return bytes_.size(); }

  std::vector<Section> sections;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> directories;  // rva, size

 private:
  // Byte i is shifted by 8 × i; length is at most 4, so the value fits 32 bits.
  std::uint32_t little_endian(std::size_t offset, std::size_t length) const {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
      value |= std::uint32_t{static_cast<unsigned char>(bytes_[offset + i])} << (8 * i);
    }
    return value;
  }

  std::string bytes_;
};

// The PE format's checksum: the file's 16-bit words summed with the carries
// folded back in, the header's checksum field counted as zero, plus the
// file's length.
std::uint32_t pe_checksum(const Image& image, std::size_t checksum_offset) {
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at < image.size(); at += 2) {
    // The checksum field is two 16-bit words, at checksum_offset and checksum_offset + 2; both are
    // skipped so the header's own value does not feed the sum.
    if (at == checksum_offset || at == checksum_offset + 2) continue;
    // A trailing odd byte is added on its own; folding after every addition keeps the sum within
    // 17 bits.
    sum += at + 1 < image.size() ? image.u16(at) : image.u8(at);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint32_t>(sum + image.size());
}

// A delay import descriptor as MinGW's delay-load libraries and MSVC's
// linker write it (RVA-based, attribute 1), at `offset`: its DLL's name when
// every field points where such a descriptor's fields point.
std::optional<std::string> delay_descriptor_at(const Image& image, std::size_t offset) {
  // The first field is the attributes, which must be 1; then the name, module handle, address
  // table, name table, bound table and unload table RVAs follow at 4-byte steps, and the last
  // field, at offset 28, is not checked.
  if (!image.has(offset, kDelayDescriptorSize) || image.u32(offset) != 1) return std::nullopt;
  const std::uint32_t name = image.u32(offset + 4);
  const std::uint32_t module_handle = image.u32(offset + 8);
  const std::uint32_t address_table = image.u32(offset + 12);
  const std::uint32_t name_table = image.u32(offset + 16);
  const std::uint32_t bound_table = image.u32(offset + 20);
  const std::uint32_t unload_table = image.u32(offset + 24);
  // The slot the module handle is stored in must lie in a writable section.
  const Section* handle_section = image.section_of(module_handle);
  if (handle_section == nullptr || (handle_section->characteristics & kSectionWritable) == 0) {
    return std::nullopt;
  }
  // The address and name tables must each map at least one 8-byte entry, and the first name entry
  // must be nonzero, so a descriptor with no imports is refused.
  if (!image.offset_of(address_table, 8)) return std::nullopt;
  const auto first_name = image.offset_of(name_table, 8);
  if (!first_name || image.u64(*first_name) == 0) return std::nullopt;
  // These two tables are optional: zero means absent, any other value must map.
  for (const std::uint32_t optional_table : {bound_table, unload_table}) {
    if (optional_table != 0 && !image.offset_of(optional_table, 8)) return std::nullopt;
  }
  return image.dll_name_at(name);
}

}  // namespace

std::expected<PeImage, std::string> read_pe_image(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  Image image{std::string(std::istreambuf_iterator<char>(in), {})};

  // The 32-bit value at 0x3c gives where the PE signature lies.
  if (!image.has(0x3c, 4)) return std::unexpected("too short for a PE image");
  const std::size_t pe = image.u32(0x3c);
  // 24 bytes cover the signature "PE\0\0" and the COFF file header that follows it.
  if (!image.has(pe, 24) || image.u32(pe) != 0x00004550) return std::unexpected("no PE signature");
  const std::size_t optional = pe + 24;
  const std::size_t optional_size = image.u16(pe + 20);
  // 112 bytes reach the directory count at optional + 108; magic 0x20b marks a PE32+ optional
  // header.
  if (!image.has(optional, optional_size) || optional_size < 112 || image.u16(optional) != 0x20b) {
    return std::unexpected("not a PE32+ image");
  }
  const std::uint32_t directory_count = image.u32(optional + 108);
  // Bounded by the header's size as well as its count: a 240-byte optional header yields at most
  // (240 − 112) / 8 = 16 directories, whatever count it claims.
  for (std::uint32_t i = 0; i < directory_count && 112 + 8 * (i + 1) <= optional_size; ++i) {
    image.directories.emplace_back(image.u32(optional + 112 + 8 * i),
                                   image.u32(optional + 116 + 8 * i));
  }
  const std::size_t section_count = image.u16(pe + 6);
  const std::size_t table = optional + optional_size;
  // The section table starts right after the optional header; the count is 16-bit, so 40 × count
  // cannot overflow.
  if (!image.has(table, 40 * section_count)) return std::unexpected("section table cut short");
  for (std::size_t i = 0; i < section_count; ++i) {
    const std::size_t header = table + 40 * i;
    image.sections.push_back({.rva = image.u32(header + 12),
                              .raw_size = image.u32(header + 16),
                              .raw_offset = image.u32(header + 20),
                              .characteristics = image.u32(header + 36)});
  }
  // An index past the directories read gives {0, 0}, which reads as an absent directory.
  auto directory = [&image](std::size_t index) {
    return index < image.directories.size() ? image.directories[index]
                                            : std::pair<std::uint32_t, std::uint32_t>{0, 0};
  };

  PeImage result;
  result.header_checksum = image.u32(optional + 64);
  result.file_checksum = pe_checksum(image, optional + 64);
  std::set<std::string> delay_loaded;
  if (const auto [rva, size] = directory(kDelayImportDirectory); rva != 0) {
    // A linker that fills the directory: its descriptors end with a zeroed one.
    const auto start = image.offset_of(rva, kDelayDescriptorSize);
    if (!start) return std::unexpected("delay import directory outside the image");
    // Ends at a descriptor whose name field is zero or at the file's end; any descriptor in
    // between that fails the shape check fails the whole read.
    for (std::size_t at = *start; image.has(at, kDelayDescriptorSize) && image.u32(at + 4) != 0;
         at += kDelayDescriptorSize) {
      const auto name = delay_descriptor_at(image, at);
      if (!name) return std::unexpected("a delay import descriptor that names no DLL");
      delay_loaded.insert(*name);
    }
  } else {
    // GNU ld leaves the directory empty; the descriptors lie wherever the
    // delay-load libraries' objects put them, 4-byte aligned.
    for (const Section& section : image.sections) {
      const std::size_t end =
          std::min<std::size_t>(std::size_t{section.raw_offset} + section.raw_size, image.size());
      // Scan hits that fail the shape check are skipped, not errors; end is clamped to the file so
      // raw sizes that claim too much stop at its end.
      for (std::size_t at = section.raw_offset; at + kDelayDescriptorSize <= end; at += 4) {
        if (auto name = delay_descriptor_at(image, at)) delay_loaded.insert(*std::move(name));
      }
    }
  }
  // The set gives the names sorted and once each, however often the scan found them.
  result.delay_loaded_dlls.assign(delay_loaded.begin(), delay_loaded.end());

  if (const auto [rva, size] = directory(kLoadConfigDirectory); rva != 0) {
    const auto start = image.offset_of(rva, 4);
    if (!start) return std::unexpected("load configuration outside the image");
    // The structure's first field is its own size, kept apart from the size the directory entry
    // claims.
    LoadConfig config{.directory_size = size, .size = image.u32(*start)};
    // The flags are read only when that size covers bytes 0x4e and 0x4f, that is at least 0x50;
    // otherwise dependent_load_flags keeps its default.
    if (config.size >= kDependentLoadFlagsOffset + 2) {
      const auto flags = image.offset_of(rva + kDependentLoadFlagsOffset, 2);
      if (!flags) return std::unexpected("load configuration cut short");
      config.dependent_load_flags = image.u16(*flags);
    }
    result.load_config = config;
  }
  // load_config is assigned only when the load configuration directory is set.
  return result;
}

}  // namespace nimbrel::test
