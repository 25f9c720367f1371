#include "cli/commands/editions.h"

#include <unistd.h>

#include <vector>

#include "cli/commands/frame.h"
#include "cli/device.h"
#include "cli/report_records.h"
#include "core/library/index/covers.h"
#include "core/library/open/edition_folders.h"
#include "core/library/model/lookup.h"
#include "core/library/changes/transform_requests.h"
#include "format/result.h"

namespace quelp::cli {

namespace {

// The transforms there are, by name.
const std::vector<std::string> &transform_names() {
  static const std::vector<std::string> names{std::string(core::epub3_transform_name)};
  return names;
}

void print_transform_list(OutputMode mode) {
  if (mode == OutputMode::Json) {
    format::JsonArray names;
    for (const std::string &name : transform_names()) names.emplace_back(name);
    print_json(format::JsonValue(std::move(names)));
    return;
  }
  std::vector<Row> rows;
  for (const std::string &name : transform_names()) rows.push_back({name});
  print_rows(mode, {"Transform"}, rows);
}

format::JsonValue optional_text_value(const std::optional<std::string> &text) {
  return text ? format::JsonValue(*text) : format::JsonValue();
}

ChangeReport edition_report(format::BookId book, std::string title, format::EditionId edition, bool dry_run) {
  ChangeReport report;
  report.id = format::display_id(book);
  report.title = std::move(title);
  report.edition = format::display_id(edition);
  report.dry_run = dry_run;
  return report;
}

}  // namespace

std::string metadata_into_title(format::Metadata &&metadata) { return std::move(metadata.title); }

std::expected<int, CliError> run_primary_command(core::LibraryModel &library, const PrimaryArgs &args,
                                                 OutputMode mode) {
  const format::BookId id = TRY(resolve_book_argument(library, args.book));
  const format::EditionId edition = TRY(find_edition_of_book(library, id, args.edition));
  auto book = core::book_by_id(library, id);
  if (!book) return std::unexpected(cli_error_from_format_error(std::move(book).error()));
  const std::optional<format::EditionId> current = core::primary_edition(**book);
  const std::optional<std::string> new_folder = core::edition_folder_name(library, id, edition);

  std::vector<FieldChange> changes;
  if (current != edition) {
    const std::optional<std::string> old_folder =
        current ? core::edition_folder_name(library, id, *current) : std::nullopt;
    changes.push_back(field_change_from_values("primaryEdition", optional_text_value(old_folder),
                                               optional_text_value(new_folder)));
    if (!args.dry_run) {
      TRY(register_this_device(library));
      if (auto recorded = core::set_primary_edition(library, id, edition); !recorded)
        return std::unexpected(cli_error_from_format_error(std::move(recorded).error()));
      write_pending_changes(library, id, edition);
    }
  }
  ChangeReport report = edition_report(id, book_title(library, id), edition, args.dry_run);
  report.changed = !changes.empty();
  report.changes = std::move(changes);
  print_change_report(report, mode,
                      in_typographic_quotes(new_folder.value_or("")) + " is the primary edition of " +
                          in_typographic_quotes(report.title) + ".");
  return 0;
}

std::expected<int, CliError> run_transform_command(core::LibraryModel *library, const TransformArgs &args,
                                                   OutputMode mode) {
  if (!library || args.list || !args.book || !args.edition || !args.name) {
    print_transform_list(mode);
    return 0;
  }
  const std::string &name = *args.name;
  if (name != core::epub3_transform_name)
    return std::unexpected(cli_error_with_hint(new_cli_error("There's no transform called " + in_typographic_quotes(name)),
                                               "The transforms are " + join_texts(transform_names(), ", ") + "."));
  const format::BookId id = TRY(resolve_book_argument(*library, *args.book));
  const format::EditionId edition = TRY(find_edition_of_book(*library, id, *args.edition));
  std::optional<format::Metadata> view = core::edition_view(*library, id, edition);
  const std::string title = view ? metadata_into_title(std::move(*view)) : std::string();

  bool to_do = false;
  if (args.dry_run) {
    auto needed = core::check_transform_request(*library, id, edition, name);
    if (!needed) return std::unexpected(cli_error_from_format_error(std::move(needed).error()));
    to_do = *needed;
  } else {
    TRY(register_this_device(*library));
    auto requested = core::request_transform(*library, id, edition, name);
    if (!requested) return std::unexpected(cli_error_from_format_error(std::move(requested).error()));
    to_do = *requested;
    // A request recorded before, by a command cut short, is carried out now
    // as this one's.
    if (write_pending_changes(*library, id, edition)) to_do = true;
  }
  if (!to_do && mode != OutputMode::Json)
    write_stderr("The " + name +
                 " transform has nothing to do for this edition: it ran already, is waiting, or the file is in that "
                 "form already.\n");

  ChangeReport report = edition_report(id, title, edition, args.dry_run);
  if (to_do) report.changes.push_back(field_change_from_values("transforms", format::JsonValue(), format::JsonValue(name)));
  report.changed = to_do;
  print_change_report(report, mode, "Ran the " + name + " transform on " + in_typographic_quotes(title) + ".");
  return 0;
}

}  // namespace quelp::cli
