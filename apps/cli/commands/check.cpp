#include "cli/commands/check.h"

#include <algorithm>

#include "cli/commands/frame.h"
#include "core/library/changes/edition_work.h"
#include "format/json.h"

namespace quelp::cli {

namespace {

constexpr core::TimeMs kClockSlack = 600'000;  // ten minutes

std::string first_detail(const core::LibraryIssue& issue) {
  return issue.details.empty() ? std::string() : issue.details.front();
}

}  // namespace

IssueReport issue_report(const core::LibraryIssue& issue) {
  using K = core::LibraryIssueKind;
  const std::string& path = issue.path;
  switch (issue.kind) {
    case K::UnreadableLine:
      return {"unreadableLine", path,
              "Line " + std::to_string(issue.line.value_or(0)) + " of " + path +
                  " couldn't be read. It may still be syncing."};
    case K::DuplicateFolder: {
      std::optional<std::string> at;
      if (!issue.details.empty()) at = path;
      return {"duplicateFolder", at,
              "The same book is in " + join_texts(issue.details, " and ") + ". Remove one of the folders."};
    }
    case K::UnresolvedConflict:
      return {"unresolvedConflict", path, path + " is a sync conflict copy that couldn't be resolved automatically."};
    case K::UntrackedFile:
      return {"untrackedFile", path, path + " is in the library folder but wasn't added."};
    case K::Unreadable:
      return {"unreadable", path,
              path + " couldn't be read, so it was skipped. It may still be syncing. (" + first_detail(issue) + ")"};
    case K::InvalidConfig:
      return {"invalidConfig", std::nullopt,
              "Some settings in quelp.json weren't valid and were reset to their defaults: " +
                  join_texts(issue.details, ", ") + "."};
    case K::ReadOnly:
      return {"readOnly", std::nullopt,
              "This library was made by a newer version of Quelp (format " + first_detail(issue) +
                  "). Update to make changes."};
    case K::InvalidBookFile:
      return {"invalidBookFile", path, path + " is left as it is until it's fixed. " + join_texts(issue.details, " ")};
    case K::InvalidEditionFile:
      return {"invalidEditionFile", path,
              path + " is left as it is, and none of its changes are saved, until it's fixed. " +
                  join_texts(issue.details, " ")};
    case K::MissingAppFolder:
      return {"missingAppFolder", path,
              path + " has no .quelp folder, so its progress and annotations aren't here. It may still be syncing. "
                     "If not, check that your sync settings include hidden folders."};
    case K::Missing:
      return {"missing", path,
              path + " is no longer in the library folder. If you deleted it, delete it from the library with quelp "
                     "delete --missing. If it was left out of a sync, or is on a drive that isn't connected, nothing "
                     "changes until it's back."};
    case K::MissingTransform:
      return {"missingTransform", path,
              path + " is waiting for \u201c" + first_detail(issue) + "\u201d, which a device that has it will apply."};
    case K::NotTransformed:
      return {"notTransformed", path, core::not_transformed_message(path, first_detail(issue))};
  }
  return {"unreadable", path, path + " couldn't be read, so it was skipped. It may still be syncing."};
}

std::vector<IssueReport> check_reports(const core::LibraryModel& library) {
  std::vector<IssueReport> reports;
  reports.reserve(library.issues.size() + 1);
  for (const core::LibraryIssue& issue : library.issues) reports.push_back(issue_report(issue));
  const core::TimeMs now = library.clock ? library.clock() : 0;
  const core::TimeMs latest = std::max(library.last_timestamp, library.others_timestamp);
  if (latest > now && latest - now > kClockSlack)
    reports.push_back({"clockBehind", std::nullopt,
                       "This machine's clock seems to be behind. Check the date and time settings."});
  return reports;
}

int run_check_command(const core::LibraryModel& library, OutputMode mode) {
  std::vector<IssueReport> reports = check_reports(library);
  if (reports.empty()) {
    print_empty_list(mode, "Nothing needs attention.");
    return 0;
  }
  if (mode == OutputMode::Json) {
    std::string out;
    format::JsonWriter json(out, output_json_options());
    json.begin_array();
    for (const IssueReport& report : reports) {
      json.begin_object().key("kind").string(report.kind);
      if (report.path) json.key("path").string(*report.path);
      json.key("message").string(report.message).end_object();
    }
    json.end_array();
    print_json_text(out);
    return 1;
  }
  std::vector<Row> rows;
  rows.reserve(reports.size());
  for (IssueReport& report : reports) rows.push_back({std::move(report.message)});
  print_rows(mode, {"Issue"}, rows);
  return 1;
}

}  // namespace quelp::cli
