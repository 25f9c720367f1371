#include "core/applebooks/plan.h"

#include <algorithm>

namespace quelp::core {

ApplebooksPlan plan_applebooks_import(const std::vector<ApplebooksAsset>& assets,
                                      const std::map<std::string, std::uint64_t>& highlight_counts,
                                      const std::set<std::string>& imported_before, const ApplebooksMatcher& match) {
  ApplebooksPlan plan;
  for (const ApplebooksAsset& asset : assets) {
    ++plan.books;
    switch (asset.kind) {
      case ApplebooksKind::Purchase:
        ++plan.purchases;
        continue;
      case ApplebooksKind::Other:
        ++plan.left_out[asset.format];
        continue;
      case ApplebooksKind::Epub:
        break;
    }
    if (imported_before.contains(asset.asset_id)) {
      ++plan.already;
      continue;
    }
    if (auto count = highlight_counts.find(asset.asset_id); count != highlight_counts.end())
      plan.highlights += count->second;
    if (asset.finished)
      ++plan.finished;
    else if (asset.progress > 0)
      ++plan.reading;
    for (const std::string& name : asset.collections)
      if (std::find(plan.collections.begin(), plan.collections.end(), name) == plan.collections.end())
        plan.collections.push_back(name);
    if (std::optional<format::BookId> book = match(asset))
      plan.merging.push_back({asset.asset_id, asset.title.value_or(""), *book});
    else
      ++plan.importable;
  }
  return plan;
}

}  // namespace quelp::core
