#include "core/applebooks/plan.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

ApplebooksAsset asset(std::string id, ApplebooksKind kind, std::string format = "") {
  ApplebooksAsset made;
  made.asset_id = std::move(id);
  made.title = "Title of " + made.asset_id;
  made.kind = kind;
  made.format = std::move(format);
  return made;
}

TEST(ApplebooksPlan, CountsEveryBookOnceByWhatAnImportWouldDoWithIt) {
  const format::BookId here = format::new_id<format::BookId>();
  ApplebooksAsset finished = asset("F", ApplebooksKind::Epub);
  finished.finished = true;
  finished.progress = 0.5;
  finished.collections = {"Favourites", "Want to Read"};
  ApplebooksAsset reading = asset("R", ApplebooksKind::Epub);
  reading.progress = 0.25;
  reading.collections = {"Want to Read", "Later"};
  ApplebooksAsset merged = asset("M", ApplebooksKind::Epub);
  merged.title.reset();
  ApplebooksAsset before = asset("B", ApplebooksKind::Epub);
  before.finished = true;
  before.collections = {"Not counted"};
  const std::vector<ApplebooksAsset> assets = {finished,
                                               reading,
                                               merged,
                                               before,
                                               asset("U", ApplebooksKind::Epub),
                                               asset("P1", ApplebooksKind::Other, "PDF"),
                                               asset("P2", ApplebooksKind::Other, "PDF"),
                                               asset("X", ApplebooksKind::Other, ""),
                                               asset("S", ApplebooksKind::Purchase)};
  const std::map<std::string, std::uint64_t> highlights = {{"F", 3}, {"B", 5}, {"M", 1}, {"P1", 7}};
  std::vector<std::string> asked;
  ApplebooksPlan plan = plan_applebooks_import(assets, highlights, {"B", "S"},
                                               [&](const ApplebooksAsset& a) -> std::optional<format::BookId> {
                                                 asked.push_back(a.asset_id);
                                                 if (a.asset_id == "M") return here;
                                                 return std::nullopt;
                                               });
  ApplebooksPlan expected;
  expected.books = 9;
  expected.importable = 3;
  expected.merging = {{"M", "", here}};
  expected.already = 1;
  expected.finished = 1;
  expected.reading = 1;
  expected.highlights = 4;
  expected.collections = {"Favourites", "Want to Read", "Later"};
  expected.left_out = {{"", 1}, {"PDF", 2}};
  expected.purchases = 1;
  EXPECT_EQ(plan, expected);
  // Only EPUBs not imported before are matched against the library.
  EXPECT_EQ(asked, (std::vector<std::string>{"F", "R", "M", "U"}));
}

}  // namespace
}  // namespace quelp::core
