// The library's covers cache, `.quelp/cache/covers`: one file per edition
// that has a cover, named by the edition's identifier and, as a rule, an
// image extension. Listing it tells the refresh which covers are already
// cached without opening any of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/id.h"

namespace quelp::core {

// `{root}/.quelp/cache/covers`.
std::string cover_cache_folder(std::string_view root);

struct CachedCover {
  format::EditionId edition;
  std::string path;  // the folder joined with the file's name
  friend bool operator==(const CachedCover &, const CachedCover &) = default;
};

// The cached covers of one listing of the folder, in listing order. An entry
// counts when its name less its last extension reads as an EditionId and it
// is a non-empty regular file (links are not followed). Duplicates stay;
// anything else, a folder that cannot be listed included, is left out
// silently.
std::vector<CachedCover> list_cover_cache(const std::string &folder);

}  // namespace quelp::core
