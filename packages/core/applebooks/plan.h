// What an import from Apple Books would do, counted over its books before
// anything is changed: the plan that a dry run prints and that decides
// whether this machine must be registered first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/applebooks/library.h"
#include "format/id.h"

namespace quelp::core {

// An EPUB that looks like exactly one book already in the library.
struct ApplebooksMerge {
  std::string asset_id;
  std::string title;  // empty when Apple Books has none
  format::BookId book;
  friend bool operator==(const ApplebooksMerge&, const ApplebooksMerge&) = default;
};

struct ApplebooksPlan {
  std::uint64_t books = 0;
  std::uint64_t importable = 0;
  std::vector<ApplebooksMerge> merging;
  std::uint64_t already = 0;
  std::uint64_t finished = 0;
  std::uint64_t reading = 0;
  std::uint64_t highlights = 0;
  std::vector<std::string> collections;              // each once, in the order first met
  std::map<std::string, std::uint64_t> left_out;     // books per other format
  std::uint64_t purchases = 0;
  friend bool operator==(const ApplebooksPlan&, const ApplebooksPlan&) = default;
};

// The one library book an asset's title and author match, if exactly one.
using ApplebooksMatcher = std::function<std::optional<format::BookId>(const ApplebooksAsset&)>;

// Every asset counts in books. An EPUB whose ID was imported before counts
// as already; any other EPUB brings its highlights, counts as finished, or
// else as reading when its progress is above 0, brings its collections, and
// is merging when `match` names a book, else importable. A purchase counts
// in purchases, another format under its extension in left out.
ApplebooksPlan plan_applebooks_import(const std::vector<ApplebooksAsset>& assets,
                                      const std::map<std::string, std::uint64_t>& highlight_counts,
                                      const std::set<std::string>& imported_before, const ApplebooksMatcher& match);

}  // namespace quelp::core
