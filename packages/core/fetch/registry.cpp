#include "core/fetch/registry.h"

#include "core/fetch/applebooks.h"
#include "core/fetch/inventaire.h"
#include "core/fetch/openlibrary.h"

namespace quelp::core {

std::span<const Provider* const> all_providers() {
  static const OpenLibraryProvider openlibrary;
  static const InventaireProvider inventaire;
  static const AppleBooksProvider applebooks;
  static const Provider* const registry[] = {&openlibrary, &inventaire, &applebooks};
  return registry;
}

std::vector<std::unique_ptr<const Provider>> providers_at(std::string_view base) {
  const std::string b(base);
  std::vector<std::unique_ptr<const Provider>> out;
  out.push_back(std::make_unique<const OpenLibraryProvider>(OpenLibraryBases{b + "/openlibrary", b + "/openlibrary-covers"}));
  out.push_back(std::make_unique<const InventaireProvider>(b + "/inventaire"));
  out.push_back(std::make_unique<const AppleBooksProvider>(b + "/applebooks", b));
  return out;
}

std::vector<const Provider*> configured_providers(const LibrarySettings& settings,
                                                  std::span<const Provider* const> registry) {
  const std::vector<std::string> names = settings.fetch ? settings.fetch->providers : default_fetch_settings();
  std::vector<const Provider*> out;
  for (const std::string& name : names)
    for (const Provider* provider : registry)
      if (provider->name() == name) {
        out.push_back(provider);
        break;
      }
  return out;
}

}  // namespace quelp::core
