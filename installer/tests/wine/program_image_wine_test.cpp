// The built programs read back from their files: which DLLs they load late
// and the search their load configuration asks for. The static imports are
// the imports test's (system_imports.sh, objdump); these are what objdump
// cannot show.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nimbrel/test/temp_dir.hpp"
#include "pe_image.hpp"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

// "a,b,c" as given by the build.
std::vector<std::string> names_of(const std::string& list, const std::string& suffix) {
  std::vector<std::string> names;
  std::istringstream in(list);
  for (std::string name; std::getline(in, name, ',');) names.push_back(name + suffix);
  return names;
}

const std::vector<std::string>& delay_list() {
  static const auto kList = names_of(NIMBREL_DELAY_LOADED_DLLS, ".dll");
  return kList;
}

fs::path beside_this_test(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, length)).parent_path() / name;
}

struct Program {
  const char* label;
  const wchar_t* file;
};
// The shipped program and its test build: the same code, linked alike.
const Program kPrograms[] = {{"shipped", NIMBREL_PROGRAM_FILE},
                             {"test build", NIMBREL_TEST_BUILD_FILE}};

TEST(ProgramImage, DelayLoadsOnlyTheDllsOfTheDelayList) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.label);
    const auto image = read_pe_image(program.file);
    ASSERT_TRUE(image) << image.error();
    // bcrypt.dll (libcurl, OpenSSL) is always among them: an empty set would
    // mean the descriptors were not found, not that none are there.
    EXPECT_NE(std::ranges::find(image->delay_loaded_dlls, "bcrypt.dll"),
              image->delay_loaded_dlls.end());
    for (const std::string& dll : image->delay_loaded_dlls) {
      EXPECT_NE(std::ranges::find(delay_list(), dll), delay_list().end())
          << dll << " is delay-loaded but not on NIMBREL_DELAY_LOADED_DLLS "
          << "(cmake/NimbrelWindowsDlls.cmake), so the planted-DLL test does not try it";
    }
  }
}

TEST(ProgramImage, LoadConfigurationSearchesTheSystemFolderOnly) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.label);
    const auto image = read_pe_image(program.file);
    ASSERT_TRUE(image) << image.error();
    ASSERT_TRUE(image->load_config) << "the image's load configuration directory is empty";
    EXPECT_EQ(image->load_config->dependent_load_flags, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Windows takes the structure as the directory entry sizes it.
    EXPECT_EQ(image->load_config->directory_size, image->load_config->size);
    // The build wrote the directory after the linker summed the file.
    EXPECT_EQ(image->header_checksum, image->file_checksum);
  }
}

// The reader against a program of known shape (pe_image_fixture.cpp):
// bcrypt.dll delay-loaded as the programs do it, no load configuration.
TEST(PeImageReader, FindsDelayImportsTheLinkerLeftOutOfTheDirectory) {
  const auto image = read_pe_image(beside_this_test(L"nimbrel_pe_image_fixture.exe"));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->delay_loaded_dlls, std::vector<std::string>{"bcrypt.dll"});
  EXPECT_FALSE(image->load_config);
}

TEST(PeImageReader, RefusesFilesThatAreNoPeImage) {
  const TempDir folder;
  const fs::path not_an_image = folder / L"not-an-image.exe";
  for (const std::string& contents : {std::string(), std::string("MZ"), std::string(4096, 'x')}) {
    {
      std::ofstream out(not_an_image, std::ios::binary | std::ios::trunc);
      out << contents;
    }
    EXPECT_FALSE(read_pe_image(not_an_image)) << contents.size() << " bytes";
  }
}

}  // namespace
}  // namespace nimbrel::test
