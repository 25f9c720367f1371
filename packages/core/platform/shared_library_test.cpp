#include "core/platform/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quelp::core {
namespace {

TEST(SharedLibrary, LoadsALibraryAndTakesItsFunctionsNamingWhatIsMissing) {
  auto library = open_shared_library("libc.so.6");
  ASSERT_TRUE(library) << library.error();
  decltype(&std::strlen) length = nullptr;
  decltype(&std::strlen) none = nullptr;
  std::vector<std::string> missing;
  take_shared_function(*library, "strlen", length, missing);
  take_shared_function(*library, "quelp_no_such_function", none, missing);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(missing_functions_text("libc.so.6", missing), "libc.so.6 lacks quelp_no_such_function");
}

TEST(SharedLibrary, ALibraryThatIsNotThereIsAnErrorNamingIt) {
  auto library = open_shared_library("libquelp-not-installed.so.0");
  ASSERT_FALSE(library);
  EXPECT_TRUE(library.error().starts_with("libquelp-not-installed.so.0 couldn't be loaded: ")) << library.error();
}

}  // namespace
}  // namespace quelp::core
