/*
 * Tests ZipEntryStream, which is fed an archive's bytes through update in pieces, returns from
 * finish the facts of one named root entry or nothing, and writes that entry to a path that
 * remains only after keep. Each test builds an archive with test::write_zip, slices it into pieces
 * of several sizes, and checks the facts against zip_entry_facts, which reads the whole file from
 * disk. The cases cover stored, deflated, empty and crowded entries, archives the stream must give
 * up on, local copies that disagree with the central directory, and which files are left behind
 * afterward.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/common/zip_entry.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/zip_files.hpp"

namespace nimbrel::common {
namespace {

// Content that deflate shrinks only partly and that spans several of the
// stream's output buffers once inflated.
std::string mixed_content(std::size_t size) {
  // Alternating 64-byte blocks: bytes 0-63 are the top byte of a linear congruential state, bytes
  // 64-127 are 'a', and so on, so only half the content compresses well.
  std::string text(size, '\0');
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    text[i] = (i / 64) % 2 == 0 ? static_cast<char>(state >> 24) : 'a';
  }
  return text;
}

// Slices are taken one after another, and substr clamps the last one: a 10-byte archive in pieces
// of 4 goes in as 4, 4 and 2 bytes. An empty archive reaches finish with no update at all.
std::optional<ZipEntryFacts> stream_in_pieces(const std::string& archive, std::size_t piece,
                                              ZipEntryStream& stream) {
  for (std::size_t at = 0; at < archive.size(); at += piece) {
    stream.update(std::string_view(archive).substr(at, piece));
  }
  return stream.finish();
}

class ZipEntryStreaming : public ::testing::Test {
 protected:
  // The archive goes to disk as well as being returned, so zip_entry_facts and extract_zip_entry
  // read exactly the bytes the stream is fed.
  std::string archive_of(const std::vector<test::ZipFileEntry>& entries) {
    test::write_zip(dir / "a.zip", entries);
    return test::read_file(dir / "a.zip");
  }

  test::TempDir dir;
  // Declared after dir, so it is built from a directory that already exists.
  const std::filesystem::path out = dir / "service.exe";
};

TEST_F(ZipEntryStreaming, WritesTheEntryTheCentralDirectoryDescribes) {
  struct Case {
    std::string what;
    std::vector<test::ZipFileEntry> entries;
    std::string content;
  };
  // 3 MiB of content, enough to fill the stream's output buffer several times over once inflated.
  const std::string big = mixed_content(3 << 20);
  const std::vector<Case> cases = {
      {"stored, alone", {{"service.exe", "stored bytes", false}}, "stored bytes"},
      {"deflated, larger than the output buffer", {{"service.exe", big}}, big},
      {"empty", {{"service.exe", "", false}}, ""},
      {"after neighbours of similar names",
       {{"sub/service.exe", "nested", false},
        {"SERVICE.EXE", mixed_content(5000)},
        {"service.exe.bak", "x"},
        {"service.exe", "the one"},
        {"after.txt", "y"}},
       "the one"},
  };
  for (const Case& c : cases) {
    const std::string archive = archive_of(c.entries);
    // The reference facts, read from the central directory of the whole file.
    auto listed = zip_entry_facts(dir / "a.zip", "service.exe");
    ASSERT_TRUE(listed.has_value()) << c.what << ": " << listed.error();
    // A piece of 1 byte splits every header field across update calls, while the whole archive
    // makes a single call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, archive.size()}) {
      // The previous pass kept its file, and a name that is already taken makes the stream fail.
      std::filesystem::remove(out);
      {
        // keep is called inside this scope so the file survives the stream's destruction; it is
        // read only after the stream is gone.
        ZipEntryStream stream("service.exe", out);
        auto facts = stream_in_pieces(archive, piece, stream);
        ASSERT_TRUE(facts.has_value()) << c.what << ", pieces of " << piece;
        EXPECT_EQ(*facts, *listed) << c.what << ", pieces of " << piece;
        stream.keep();
      }
      // Compared with == rather than EXPECT_EQ, so a failure does not print megabytes of content.
      EXPECT_TRUE(test::read_file(out) == c.content) << c.what << ", pieces of " << piece;
    }
  }
}

TEST_F(ZipEntryStreaming, StandsAsideWhereItCannotFollowAndLeavesNoFile) {
  struct Case {
    std::string what;
    std::function<std::string()> archive;
    // Cases that lower the limit set it one byte below the entry's size.
    std::uint64_t max_size = kDefaultMaxEntrySize;
  };
  // Works on a copy and ORs flag bits into a single byte.
  auto with_byte = [](std::string bytes, std::size_t at, char bits) {
    bytes[at] = static_cast<char>(bytes[at] | bits);
    return bytes;
  };
  const std::vector<Case> cases = {
      {"no root entry of that name",
       [&] {
         return archive_of({{"sub/service.exe", "x"}, {"Service.exe", "y"}});
       }},
      {"an error page", [] { return std::string("<html>503 Service Unavailable</html>"); }},
      {"cut off in the entry's data",
       [&] {
         std::string whole = archive_of({{"service.exe", mixed_content(100000), false}});
         // The entry makes up nearly the whole archive, so cutting it in half lands inside the
         // stored data.
         return whole.substr(0, whole.size() / 2);
       }},
      {"cut off in a deflated entry",
       [&] {
         std::string whole = archive_of({{"service.exe", mixed_content(100000)}});
         return whole.substr(0, whole.size() / 2);
       }},
      {"stored entry over the size limit",
       [&] {
         return archive_of({{"service.exe", std::string(100, 'x'), false}});
       },
       99},
      {"deflated entry over the size limit",
       [&] {
         // Deflated, this 1 MiB of 'x' shrinks to far less than the limit, so only the inflated
         // size can trip it.
         return archive_of({{"service.exe", std::string(1 << 20, 'x')}});
       },
       (1 << 20) - 1},
      // Flag bit 3 of the first local header (offset 6): sizes follow the data.
      {"entry with a trailing data descriptor",
       [&] {
         return with_byte(archive_of({{"service.exe", "x", false}}), 6, 8);
       }},
      {"entry of unknown length before it",
       [&] {
         // The bit is set on first.txt, so the entry whose length is unknown comes before the
         // wanted one.
         return with_byte(archive_of({{"first.txt", "x", false}, {"service.exe", "y", false}}), 6,
                          8);
       }},
      // Flag bit 0: encrypted.
      {"encrypted entry",
       [&] {
         return with_byte(archive_of({{"service.exe", "x"}}), 6, 1);
       }},
  };
  for (const Case& c : cases) {
    const std::string archive = c.archive();
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      ZipEntryStream stream("service.exe", out, c.max_size);
      EXPECT_FALSE(stream_in_pieces(archive, piece, stream).has_value())
          << c.what << ", pieces of " << piece;
      EXPECT_FALSE(std::filesystem::exists(out)) << c.what << ", pieces of " << piece;
    }
  }
}

// Little-endian: the bytes 01 02 00 00 give 0x0201, which is 513.
std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

void set_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The stream takes the first local copy of the entry as its local header
// describes it; the archive's directory decides which copy counts and how it
// is read. When they differ, the facts must tell.
TEST_F(ZipEntryStreaming, ALocalCopyOtherThanTheDirectorysDoesNotMatch) {
  // Two contents of one size and one CRC-32.
  const std::string genuine = "genuine content!";
  // Sixteen bytes, the same length as genuine.
  const std::string forged("forged text!\x43\x7c\x2d\x11", 16);
  struct Case {
    std::string what;
    std::function<std::string(std::string)> change;
    std::optional<std::string> extracted;  // what the whole-file reader gives
  };
  const std::vector<Case> cases = {
      {"local data changed after the directory was written",
       [](std::string archive) {
         archive[archive.find("genuine")] = 'G';
         return archive;
       },
       std::nullopt},
      // Found by fuzzing: the stream kept an entry the directory did not lead to.
      {"directory pointing past the end",
       [](std::string archive) {
         // Offset 42 of a central directory record holds its local header's offset; 0x40000 lies
         // past the end of this small archive.
         set_le32(archive, archive.find("PK\x01\x02") + 42, 0x40000);
         return archive;
       },
       std::nullopt},
      {"an earlier copy of the same name, size and checksum",
       [&](std::string archive) {
         // The local header's name and extra-field lengths, then its data.
         const std::uint32_t lengths = le32_at(archive, 26);
         // The fixed 30-byte local header plus the name and extra-field lengths; for "service.exe"
         // with no extra field, that is 30 + 11 + 0 = 41.
         const std::size_t data = 30 + (lengths & 0xFFFF) + (lengths >> 16);
         // A complete local copy holding the forged bytes is put in front. Everything after it
         // moves by earlier.size(), so the directory's local offset and the end record's directory
         // offset (at offset 16) are moved by the same amount.
         const std::string earlier = archive.substr(0, data) + forged;
         const std::size_t directory = archive.find("PK\x01\x02");
         const std::size_t end = archive.find("PK\x05\x06");
         set_le32(archive, directory + 42, le32_at(archive, directory + 42) + earlier.size());
         set_le32(archive, end + 16, le32_at(archive, end + 16) + earlier.size());
         return earlier + archive;
       },
       genuine},
      // Found by fuzzing: general-purpose flag bit 0 (offset 8 of the record).
      {"encrypted in the directory, not in the local header",
       [](std::string archive) {
         // Offset 8 of a central directory record is the general-purpose flag.
         archive[archive.find("PK\x01\x02") + 8] |= 1;
         return archive;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Stored, so "genuine" appears verbatim in the local data and can be found by find.
    const std::string archive = c.change(archive_of({{"service.exe", genuine, false}}));
    test::write_file(dir / "a.zip", archive);
    auto listed = zip_entry_facts(dir / "a.zip", "service.exe");
    ASSERT_TRUE(listed.has_value()) << c.what << ": " << listed.error();

    ZipEntryStream stream("service.exe", out);
    auto facts = stream_in_pieces(archive, 7, stream);
    ASSERT_TRUE(facts.has_value()) << c.what;
    EXPECT_EQ(facts->size, listed->size) << c.what;
    // The sizes agree, yet the facts as a whole differ, so a caller comparing them with the
    // directory's facts can reject the copy.
    EXPECT_NE(*facts, *listed) << c.what;
    // discard removes the file the stream wrote.
    stream.discard();
    EXPECT_FALSE(std::filesystem::exists(out)) << c.what;

    // The whole-file reader follows the directory, which shows what each case should yield when
    // read that way.
    auto extracted = extract_zip_entry(dir / "a.zip", "service.exe", out);
    EXPECT_EQ(extracted.has_value(), c.extracted.has_value()) << c.what;
    EXPECT_EQ(std::filesystem::exists(out), c.extracted.has_value()) << c.what;
    if (extracted && c.extracted) {
      EXPECT_EQ(test::read_file(out), *c.extracted) << c.what;
    }
    std::filesystem::remove(out);
  }
}

// Without keep, the destructor removes the written file.
TEST_F(ZipEntryStreaming, TheFileStaysOnlyWhenKept) {
  const std::string archive = archive_of({{"service.exe", "content"}});
  for (bool keep : {false, true}) {
    {
      ZipEntryStream stream("service.exe", out);
      ASSERT_TRUE(stream_in_pieces(archive, 100, stream).has_value());
      if (keep) stream.keep();
    }
    EXPECT_EQ(std::filesystem::exists(out), keep);
  }

  // A file of that name the stream never opened is not its to remove.
  test::write_file(out, "earlier");
  {
    ZipEntryStream stream("service.exe", out);
    // The archive has no service.exe, so finish fails; the file already at out must stay
    // untouched.
    stream.update(archive_of({{"other.exe", "x"}}));
    EXPECT_FALSE(stream.finish().has_value());
  }
  EXPECT_EQ(test::read_file(out), "earlier");
}

}  // namespace
}  // namespace nimbrel::common
