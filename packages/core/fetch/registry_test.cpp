#include "core/fetch/registry.h"

#include "core/fetch/applebooks.h"
#include "core/fetch/inventaire.h"
#include "core/fetch/openlibrary.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

TEST(ProviderRegistry, TakesTheSettingsNamesExactlyAndInOrder) {
  LibrarySettings defaults;
  auto asked = configured_providers(defaults);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]->name(), "openlibrary");
  EXPECT_EQ(asked[1]->name(), "inventaire");
  EXPECT_EQ(asked[2]->name(), "applebooks");

  LibrarySettings settings;
  settings.fetch = Fetch{};
  settings.fetch->providers = {"OpenLibrary", "openlibrary ", "applebooks", "openlibrary", "nowhere", "openlibrary"};
  auto twice = configured_providers(settings);
  ASSERT_EQ(twice.size(), 3u);
  EXPECT_EQ(twice[0]->name(), "applebooks");
  EXPECT_EQ(twice[1]->name(), "openlibrary");
  EXPECT_EQ(twice[2]->name(), "openlibrary");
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
  const auto* inventaire = dynamic_cast<const InventaireProvider*>(stand_ins[1].get());
  ASSERT_NE(inventaire, nullptr);
  EXPECT_EQ(inventaire->base(), "http://127.0.0.1:8080/inventaire");
  const auto* applebooks = dynamic_cast<const AppleBooksProvider*>(stand_ins[2].get());
  ASSERT_NE(applebooks, nullptr);
  EXPECT_EQ(applebooks->base(), "http://127.0.0.1:8080/applebooks");
}

}  // namespace
}  // namespace quelp::core
