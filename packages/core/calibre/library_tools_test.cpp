// A Calibre library made afresh by Calibre's own tools, read as Calibre
// lists it; skipped where Calibre isn't installed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/calibre/test_calibre.h"

namespace quelp::core {
namespace {

TEST(CalibreFixture, ALibraryCalibreMakesNowReadsAsItListsIt) {
  if (::system("command -v calibredb >/dev/null 2>&1 && command -v calibre-debug >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "calibredb isn't installed";
  testing::TempDir dir;
  const std::string script = std::string(QUELP_SOURCE_DIR) + "/tools/make-calibre-fixtures";
  const std::string log = dir / "made.log";
  const std::string command = "'" + script + "' '" + dir.path() + "/made' >'" + log + "' 2>&1";
  ASSERT_EQ(::system(command.c_str()), 0) << command << "\n" << testing::read_file(log);
  testing::expect_calibre_library_as_listed(dir / "made/library", dir / "made/listing.json");
}

}  // namespace
}  // namespace quelp::core
