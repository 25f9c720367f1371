#include "core/isbn.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

TEST(NormalizeIsbn, Forms) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: not an ISBN
  };
  const Case cases[] = {
      {"978-0-306-40615-7", "9780306406157"},
      {"0-306-40615-2", "9780306406157"},
      {"080442957x", "9780804429573"},
      {"0 8044 2957 X", "9780804429573"},
      {"978\xE2\x80\x90" "0306406157", "9780306406157"},
      {"978\xE2\x80\x93" "0306406157", "9780306406157"},
      {"9790306406157", nullptr},  // wrong check digit for this prefix
      {"0-306-40615-3", nullptr},
      {"97803064061", nullptr},
      {"X306406152", nullptr},
      {"978030640615X", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = normalize_isbn(c.text);
    if (c.normal == nullptr) EXPECT_FALSE(got) << c.text;
    else EXPECT_EQ(got, c.normal) << c.text;
  }
}

}  // namespace
}  // namespace quelp::core
