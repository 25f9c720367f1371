#include "core/fetch/registry.h"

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

}  // namespace
}  // namespace quelp::core
