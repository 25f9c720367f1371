#include "cli/commands/check.h"

#include <gtest/gtest.h>

namespace quelp::cli {
namespace {

using K = core::LibraryIssueKind;

core::LibraryIssue issue(K kind, std::string path, std::vector<std::string> details = {}) {
  core::LibraryIssue out;
  out.kind = kind;
  out.path = std::move(path);
  out.details = std::move(details);
  return out;
}

TEST(Check, EachIssueKindHasItsMessage) {
  core::LibraryIssue line = issue(K::UnreadableLine, "A/B/.quelp/dev.jsonl");
  line.line = 7;
  const std::pair<core::LibraryIssue, IssueReport> cases[] = {
      {line, {"unreadableLine", "A/B/.quelp/dev.jsonl",
              "Line 7 of A/B/.quelp/dev.jsonl couldn't be read. It may still be syncing."}},
      {issue(K::DuplicateFolder, "A", {"A", "B"}),
       {"duplicateFolder", "A", "The same book is in A and B. Remove one of the folders."}},
      {issue(K::DuplicateFolder, "A", {"A", "B", "C"}),
       {"duplicateFolder", "A", "The same book is in A and B and C. Remove one of the folders."}},
      {issue(K::DuplicateFolder, "A"), {"duplicateFolder", std::nullopt, "The same book is in . Remove one of the folders."}},
      {issue(K::UntrackedFile, "Top.epub"), {"untrackedFile", "Top.epub", "Top.epub is in the library folder but wasn't added."}},
      {issue(K::Unreadable, "A/B/Book.md", {"I/O error"}),
       {"unreadable", "A/B/Book.md",
        "A/B/Book.md couldn't be read, so it was skipped. It may still be syncing. (I/O error)"}},
      {issue(K::InvalidConfig, ".quelp/quelp.json", {"skill", "fetch"}),
       {"invalidConfig", std::nullopt,
        "Some settings in quelp.json weren't valid and were reset to their defaults: skill, fetch."}},
      {issue(K::ReadOnly, ".quelp/quelp.json", {"3"}),
       {"readOnly", std::nullopt,
        "This library was made by a newer version of Quelp (format 3). Update to make changes."}},
      {issue(K::InvalidBookFile, "A/B/Book.md", {"Line 2 isn't valid.", "Fix it."}),
       {"invalidBookFile", "A/B/Book.md", "A/B/Book.md is left as it is until it's fixed. Line 2 isn't valid. Fix it."}},
      {issue(K::MissingTransform, "A/B/Ebook/B.epub", {"epub3"}),
       {"missingTransform", "A/B/Ebook/B.epub",
        "A/B/Ebook/B.epub is waiting for \u201c" "epub3\u201d, which a device that has it will apply."}},
      {issue(K::NotTransformed, "A/B/Ebook/B.epub", {std::string(kFixedLayout)}),
       {"notTransformed", "A/B/Ebook/B.epub", "A/B/Ebook/B.epub wasn't upgraded to EPUB 3: it's a fixed-layout book."}},
      {issue(K::NotTransformed, "B.epub", {std::string(kAlreadyEpub3)}),
       {"notTransformed", "B.epub", "B.epub is already EPUB 3."}},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(issue_report(given), expected) << expected.message;
}

TEST(Check, AClockMoreThanTenMinutesBehindTheEvents) {
  core::LibraryModel library = core::empty_library_model("/nowhere", format::parse_device_id("this-dev").value());
  const core::TimeMs now = 1'800'000'000'000;
  library.clock = [now] { return now; };
  library.others_timestamp = now + 9 * 60'000;
  EXPECT_TRUE(check_reports(library).empty());
  library.last_timestamp = now + 11 * 60'000;
  std::vector<IssueReport> reports = check_reports(library);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "clockBehind");
  EXPECT_EQ(reports[0].path, std::nullopt);
  EXPECT_EQ(reports[0].message, "This machine's clock seems to be behind. Check the date and time settings.");
}

}  // namespace
}  // namespace quelp::cli
