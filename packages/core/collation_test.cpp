#include "core/collation.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "format/unicode.h"

namespace quelp::core {
namespace {

TEST(CollatorCache, OneCollatorPerLocaleText) {
  auto first = collator_for_locale("sv_SE");
  EXPECT_EQ(first, collator_for_locale("sv_SE"));
  auto hyphen = collator_for_locale("sv-SE");
  EXPECT_NE(first, hyphen);
  EXPECT_EQ(format::collation_key(*first, "\u00C5sa"), format::collation_key(*hyphen, "\u00C5sa"));
}

TEST(CollatorCache, ThreadsAskingAtOnceShareOneCollator) {
  std::vector<std::shared_ptr<const format::Collator>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] { got[i] = collator_for_locale("da_DK"); });
  for (std::thread& t : threads) t.join();
  for (const auto& collator : got) EXPECT_EQ(collator, got[0]);
}

TEST(CollationLocale, FromTheEnvironmentValues) {
  using O = std::optional<std::string_view>;
  struct Case {
    O lc_all, lc_collate, lang;
    std::string expected;
  } cases[] = {
      {"sv_SE.UTF-8", "de_DE", "fr_FR", "sv_SE"},
      {"", "de_DE.UTF-8@euro", "fr_FR", "de_DE"},
      {{}, {}, "fr_FR@euro", "fr_FR"},
      {"C.UTF-8", "de_DE", {}, "en"},
      {"POSIX", {}, {}, "en"},
      {".UTF-8", {}, {}, "en"},
      {"\xFF\xFE", "nb_NO", {}, "nb_NO"},  // not UTF-8: the next one counts
      {{}, {}, {}, "en"},
  };
  for (const Case& c : cases) EXPECT_EQ(collation_locale(c.lc_all, c.lc_collate, c.lang), c.expected);
}

}  // namespace
}  // namespace quelp::core
