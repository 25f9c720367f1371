// `check`: what in the library needs the user's attention, from the problems
// that reading it found and this machine's clock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "core/library/changes/edition_work.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// The reasons a not-transformed issue gives, as its first detail.
inline constexpr std::string_view kAlreadyEpub3 = core::not_transformed_already_epub3;
inline constexpr std::string_view kNoTableOfContents = core::not_transformed_no_table_of_contents;
inline constexpr std::string_view kFixedLayout = core::not_transformed_fixed_layout;

// One problem as `check` reports it.
struct IssueReport {
  std::string kind;  // unreadableLine, duplicateFolder, …, clockBehind
  std::optional<std::string> path;  // relative to the library folder
  std::string message;
  friend bool operator==(const IssueReport&, const IssueReport&) = default;
};

IssueReport issue_report(const core::LibraryIssue& issue);

// The library's issues in their order, then clockBehind when the latest event
// time the library holds is more than ten minutes after its clock.
std::vector<IssueReport> check_reports(const core::LibraryModel& library);

// Prints the reports; the exit status: 1 when there is one, else 0.
int run_check_command(const core::LibraryModel& library, OutputMode mode);

}  // namespace quelp::cli
