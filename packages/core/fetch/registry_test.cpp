#include "core/fetch/registry.h"

#include "core/fetch/openlibrary.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

TEST(ProviderRegistry, TakesTheSettingsNamesExactlyAndInOrder) {
  LibrarySettings defaults;
  auto asked = configured_providers(defaults);
  ASSERT_EQ(asked.size(), 1u);  // the others of the defaults aren't in this build yet
  EXPECT_EQ(asked[0]->name(), "openlibrary");

  LibrarySettings settings;
  settings.fetch = Fetch{};
  settings.fetch->providers = {"OpenLibrary", "openlibrary ", "openlibrary", "nowhere", "openlibrary"};
  auto twice = configured_providers(settings);
  EXPECT_EQ(twice.size(), 2u);
  settings.fetch->providers.clear();
  EXPECT_TRUE(configured_providers(settings).empty());
}

TEST(ProviderRegistry, StandInsKeepTheRegistrysNamesAndOrder) {
  const auto stand_ins = providers_at("http://127.0.0.1:8080");
  const auto all = all_providers();
  ASSERT_EQ(stand_ins.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(stand_ins[i]->name(), all[i]->name());
  const auto* openlibrary = dynamic_cast<const OpenLibraryProvider*>(stand_ins[0].get());
  ASSERT_NE(openlibrary, nullptr);
  EXPECT_EQ(openlibrary->bases().api, "http://127.0.0.1:8080/openlibrary");
  EXPECT_EQ(openlibrary->bases().covers, "http://127.0.0.1:8080/openlibrary-covers");
}

}  // namespace
}  // namespace quelp::core
