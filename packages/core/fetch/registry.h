// The metadata providers there are, and the ones a library's settings ask.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/fetch/provider.h"
#include "core/library/disk/settings.h"

namespace quelp::core {

// Every provider of this build, in its order, at the public services.
std::span<const Provider* const> all_providers();

// Every provider of this build, in the same order, asking the services
// under one address instead (a stand-in's): `{base}/openlibrary`,
// `{base}/openlibrary-covers`, `{base}/inventaire` and `{base}/applebooks`;
// covers found there may also come from under `base`.
std::vector<std::unique_ptr<const Provider>> providers_at(std::string_view base);

// The providers named in the settings' fetch section (its defaults when it
// has none), in their order, repeats kept, taken from `registry` by their
// exact name; an unknown name is skipped.
std::vector<const Provider*> configured_providers(const LibrarySettings& settings,
                                                  std::span<const Provider* const> registry = all_providers());

}  // namespace quelp::core
