// The root set compiled into the program is the build's bundle, byte for
// byte (and the build's extra CA after it), whatever form the generated
// source gives it.
#include "built_in_roots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "nimbrel/test/files.hpp"

namespace {

TEST(BuiltInRoots, AreTheBundleFileByteForByte) {
  std::string expected = nimbrel::test::read_file(NIMBREL_TEST_CA_BUNDLE);
  ASSERT_FALSE(expected.empty()) << "cannot read " << NIMBREL_TEST_CA_BUNDLE;
  const std::string extra_file = NIMBREL_TEST_EXTRA_CA_FILE;
  if (!extra_file.empty()) expected += "\n" + nimbrel::test::read_file(extra_file);

  const std::string_view compiled = nimbrel::common::detail::built_in_root_pem();
  ASSERT_EQ(compiled.size(), expected.size());
  // Compared whole rather than with EXPECT_EQ, which would print 200 KB.
  EXPECT_TRUE(compiled == expected)
      << "first difference at byte "
      << std::mismatch(compiled.begin(), compiled.end(), expected.begin()).first - compiled.begin();
}

}  // namespace
