#include "cli/commands/annotations.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <compare>
#include <set>

#include "cli/commands/frame.h"
#include "cli/commands/passage.h"
#include "cli/device.h"
#include "cli/prompt.h"
#include "cli/record_writer.h"
#include "cli/report_records.h"
#include "core/epub/text.h"
#include "core/library/changes/annotation_edits.h"
#include "core/library/files/edition_edits.h"
#include "core/library/open/edition_folders.h"
#include "core/library/model/lookup.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::cli {

namespace {

format::JsonValue optional_text_value(const std::optional<std::string>& text) {
  return text ? format::JsonValue(*text) : format::JsonValue();
}

format::JsonValue progression_value(std::optional<double> progression) {
  return progression && std::isfinite(*progression) ? format::JsonValue(*progression) : format::JsonValue();
}

format::JsonValue color_value(std::optional<format::AnnotationColor> color) {
  return color ? format::highlight_color_name(*color) : format::JsonValue();
}

// A note given on the command line: none when only white space.
std::optional<std::string> given_note(const std::optional<std::string>& note) {
  if (!note || format::trim_white_space(*note).empty()) return std::nullopt;
  return note;
}

std::string id_text(format::AnnotationId id) {
  std::string text;
  format::write_id_lowercase(text, id);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- rows

AnnotationRow annotation_row(const core::LibraryModel& library, format::BookId book, format::AnnotationId id,
                             const core::Annotation& annotation) {
  AnnotationRow row;
  row.progression = annotation.target.locations.total_progression;
  row.id = id_text(id);
  row.book = format::display_id(book);
  row.edition = core::edition_folder_name(library, book, annotation.edition)
                    .value_or(format::display_id(annotation.edition));
  row.created = format_utc_timestamp(annotation.created);
  row.chapter = annotation.target.title;
  row.text = annotation.target.text.highlight;
  if (annotation.note && !annotation.note->empty()) row.note = annotation.note;
  if (annotation.motivation == format::Motivation::Bookmarking) {
    row.kind = "bookmark";
  } else {
    row.kind = row.note ? "note" : "highlight";
    row.color = annotation.color;
  }
  return row;
}

void sort_annotation_rows(std::vector<AnnotationRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const AnnotationRow& a, const AnnotationRow& b) {
    const auto order = std::strong_order(a.progression.value_or(DBL_MAX), b.progression.value_or(DBL_MAX));
    if (order != 0) return order < 0;
    return a.id < b.id;
  });
}

format::JsonValue annotation_row_json(const AnnotationRow& row) {
  format::JsonObject object;
  object.insert_or_assign("book", format::JsonValue(row.book));
  object.insert_or_assign("chapter", optional_text_value(row.chapter));
  object.insert_or_assign("color", color_value(row.color));
  object.insert_or_assign("created", format::JsonValue(row.created));
  object.insert_or_assign("edition", format::JsonValue(row.edition));
  object.insert_or_assign("id", format::JsonValue(row.id));
  object.insert_or_assign("kind", format::JsonValue(row.kind));
  object.insert_or_assign("note", optional_text_value(row.note));
  object.insert_or_assign("progression", progression_value(row.progression));
  object.insert_or_assign("text", optional_text_value(row.text));
  return format::JsonValue(std::move(object));
}

namespace {

void print_annotation_rows(OutputMode mode, const std::vector<AnnotationRow>& rows) {
  if (rows.empty()) {
    print_empty_list(mode, "No highlights, notes, or bookmarks.");
    return;
  }
  if (mode == OutputMode::Json) {
    RecordWriter writer;
    writer.begin_array();
    for (const AnnotationRow& row : rows) {
      writer.begin_object()
          .text("id", row.id)
          .text("book", row.book)
          .text("edition", row.edition)
          .text("kind", row.kind)
          .value("color", color_value(row.color))
          .optional_text("chapter", row.chapter)
          .fraction("progression", row.progression)
          .optional_text("text", row.text)
          .optional_text("note", row.note)
          .text("created", row.created)
          .end_object();
    }
    writer.end_array();
    print_json_text(std::move(writer).take_text());
    return;
  }
  std::vector<Row> cells;
  cells.reserve(rows.size());
  for (const AnnotationRow& row : rows)
    cells.push_back({row.kind, row.chapter.value_or(""), row.text.value_or(""), row.note.value_or(""), row.id});
  print_rows(mode, {"Kind", "Chapter", "Text", "Note", "ID"}, cells, {4});
}

std::expected<int, CliError> list_annotations(core::LibraryModel& library, const std::optional<std::string>& book_text,
                                              OutputMode mode) {
  if (!book_text)
    return std::unexpected(
        cli_error_with_hint(new_cli_error("Which book?"), "Give its title or ID: quelp annotations BOOK."));
  const format::BookId id = TRY(resolve_book_argument(library, *book_text));
  auto book = core::book_by_id(library, id);
  if (!book) return std::unexpected(cli_error_from_format_error(std::move(book).error()));
  std::vector<AnnotationRow> rows;
  rows.reserve((*book)->annotations.size());
  for (const auto& [annotation_id, annotation] : (*book)->annotations)
    rows.push_back(annotation_row(library, id, annotation_id, annotation));
  sort_annotation_rows(rows);
  print_annotation_rows(mode, rows);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- adding

void report_added_annotation(const core::LibraryModel& library, format::BookId book, format::EditionId edition,
                             format::JsonValue annotation, bool dry_run, OutputMode mode, std::string_view verb) {
  const auto view = core::edition_view(library, book, edition);
  const std::string title = view ? view->title : std::string();
  ChangeReport report;
  report.id = format::display_id(book);
  report.title = title;
  report.edition = format::display_id(edition);
  report.changes.push_back(FieldChange{"annotations", format::JsonValue(), std::move(annotation)});
  report.changed = true;
  report.dry_run = dry_run;
  print_change_report(report, mode, std::string(verb) + " " + in_typographic_quotes(title) + ".");
}

namespace {

std::expected<int, CliError> add_highlight(core::LibraryModel& library, const AnnotationsAdd& add, OutputMode mode) {
  const format::BookId book = TRY(resolve_book_argument(library, add.book));
  const format::EditionId edition = TRY(resolve_edition_argument(library, book, add.edition));
  const format::Locator target = add.place.text
                                     ? TRY(find_passage(library, book, edition, *add.place.text, add.occurrence))
                                     : TRY(parse_locator_json(add.place.locator.value_or("")));
  const std::optional<std::string> note = given_note(add.note);

  std::optional<format::AnnotationId> id;
  if (!add.dry_run) {
    TRY(register_this_device(library));
    auto added = core::add_highlight(library, book, edition, target, add.color, note);
    if (!added) return std::unexpected(cli_error_from_format_error(std::move(added).error()));
    id = *added;
    write_pending_changes(library, book, edition);
  }
  format::JsonObject object;
  object.insert_or_assign("id", id ? format::JsonValue(id_text(*id)) : format::JsonValue());
  object.insert_or_assign("text", optional_text_value(target.text.highlight));
  object.insert_or_assign("chapter", optional_text_value(target.title));
  object.insert_or_assign("color", format::highlight_color_name(add.color));
  object.insert_or_assign("note", optional_text_value(note));
  report_added_annotation(library, book, edition, format::JsonValue(std::move(object)), add.dry_run, mode,
                          "Highlighted");
  return 0;
}

// The page a progression falls on: the last position that starts at or
// before it (a position without a total progression starting at 0), else
// the first.
std::expected<format::Locator, CliError> page_at_progression(const core::LibraryModel& library, format::BookId book,
                                                             format::EditionId edition, double progression) {
  if (!(progression >= 0 && progression <= 1))
    return std::unexpected(new_cli_error("--progression is from 0 to 1, such as 0.42"));
  auto epub = core::open_book_edition_epub(library, book, edition);
  if (!epub)
    return std::unexpected(
        new_cli_error("Couldn't read the edition's text: " + format::display_format_error(epub.error())));
  const std::vector<format::Locator> positions = core::edition_positions(*epub);
  if (positions.empty()) return std::unexpected(new_cli_error("The edition has no pages to bookmark"));
  const format::Locator* chosen = nullptr;
  for (const format::Locator& position : positions)
    if (position.locations.total_progression.value_or(0) <= progression) chosen = &position;
  return chosen ? *chosen : positions.front();
}

std::expected<int, CliError> add_bookmark(core::LibraryModel& library, const AnnotationsBookmark& bookmark,
                                          OutputMode mode) {
  if (!bookmark.progression && !bookmark.text && !bookmark.locator)
    return std::unexpected(cli_error_with_hint(new_cli_error("Where should the bookmark go?"),
                                               "Give --text, --progression, or --locator."));
  const format::BookId book = TRY(resolve_book_argument(library, bookmark.book));
  const format::EditionId edition = TRY(resolve_edition_argument(library, book, bookmark.edition));
  format::Locator target;
  if (bookmark.progression) target = TRY(page_at_progression(library, book, edition, *bookmark.progression));
  else if (bookmark.text) target = TRY(find_passage(library, book, edition, *bookmark.text, bookmark.occurrence));
  else target = TRY(parse_locator_json(*bookmark.locator));

  std::optional<format::AnnotationId> id;
  if (!bookmark.dry_run) {
    TRY(register_this_device(library));
    auto added = core::add_bookmark(library, book, edition, target);
    if (!added) return std::unexpected(cli_error_from_format_error(std::move(added).error()));
    id = *added;
    write_pending_changes(library, book, edition);
  }
  format::JsonObject object;
  object.insert_or_assign("id", id ? format::JsonValue(id_text(*id)) : format::JsonValue());
  object.insert_or_assign("chapter", optional_text_value(target.title));
  object.insert_or_assign("progression", progression_value(target.locations.total_progression));
  report_added_annotation(library, book, edition, format::JsonValue(std::move(object)), bookmark.dry_run, mode,
                          "Bookmarked a page in");
  return 0;
}

// ---------------------------------------------------------------- changing

std::expected<int, CliError> edit_highlight(core::LibraryModel& library, const AnnotationsEdit& edit,
                                            OutputMode mode) {
  const format::BookId book = TRY(resolve_book_argument(library, edit.book));
  const format::AnnotationId id = TRY(resolve_annotation_id(library, book, edit.annotation));
  auto found = core::book_by_id(library, book);
  if (!found) return std::unexpected(cli_error_from_format_error(std::move(found).error()));
  const auto entry = (*found)->annotations.find(id);
  if (entry == (*found)->annotations.end())
    return std::unexpected(new_cli_error("There's no annotation with the ID " + id_text(id)));
  const core::Annotation annotation = entry->second;
  if (annotation.motivation == format::Motivation::Bookmarking)
    return std::unexpected(new_cli_error("A bookmark has no color or note to change"));
  if (!edit.color && !edit.note)
    return std::unexpected(
        cli_error_with_hint(new_cli_error("Nothing to change"), "Give --color, or --note ('' takes it away)."));

  ChangeReport report;
  report.id = format::display_id(book);
  report.title = book_title(library, book);
  report.edition = format::display_id(annotation.edition);
  report.dry_run = edit.dry_run;
  if (edit.color && edit.color != annotation.color) {
    report.changes.push_back(annotation.color ? color_field_change(*annotation.color, *edit.color)
                                              : FieldChange{"color", format::JsonValue(),
                                                            format::highlight_color_name(*edit.color)});
  }
  if (edit.note) {
    std::optional<std::string> next(format::trim_white_space(*edit.note));
    if (next->empty()) next.reset();
    std::optional<std::string> current = annotation.note;
    if (current && current->empty()) current.reset();
    if (current != next) report.changes.push_back(field_change_from_optional_texts("note", current, next));
  }
  report.changed = !report.changes.empty();

  if (report.changed && !edit.dry_run) {
    TRY(register_this_device(library));
    if (auto updated = core::update_annotation(library, book, id, edit.color, edit.note); !updated)
      return std::unexpected(cli_error_from_format_error(std::move(updated).error()));
    write_pending_changes(library, book, annotation.edition);
  }
  print_change_report(report, mode, "Changed the highlight in " + in_typographic_quotes(report.title) + ".");
  return 0;
}

// Writes the book's files: its editions' Edition.md among them.
void write_files_of_book(core::LibraryModel& library, format::BookId book) {
  auto found = core::book_by_id(library, book);
  if (!found) return;
  if (const auto primary = core::primary_edition(**found)) write_pending_changes(library, book, *primary);
}

std::expected<int, CliError> delete_annotations(core::LibraryModel& library, const AnnotationsDelete& command,
                                                OutputMode mode, bool may_ask) {
  const format::BookId book = TRY(resolve_book_argument(library, command.book));
  // Each annotation once, in the order it was first named.
  std::vector<format::AnnotationId> ids;
  std::set<format::AnnotationId> seen;
  for (const std::string& text : command.annotations) {
    auto id = resolve_annotation_id(library, book, text);
    if (!id) {
      // Perhaps deleted already, by this command cut short before it wrote
      // the book's files: those are written before it says so.
      if (!command.dry_run) write_files_of_book(library, book);
      return std::unexpected(std::move(id).error());
    }
    if (seen.insert(*id).second) ids.push_back(*id);
  }
  const std::string title = book_title(library, book);
  ChangeReport report;
  report.id = format::display_id(book);
  report.title = title;
  report.changed = true;
  report.dry_run = command.dry_run;
  {
    auto found = core::book_by_id(library, book);
    if (!found) return std::unexpected(cli_error_from_format_error(std::move(found).error()));
    for (const format::AnnotationId& id : ids) {
      const auto entry = (*found)->annotations.find(id);
      if (entry == (*found)->annotations.end()) continue;
      report.changes.push_back(FieldChange{
          "annotations", annotation_row_json(annotation_row(library, book, id, entry->second)), format::JsonValue()});
    }
  }
  const std::string count = ids.size() == 1 ? "1 annotation" : std::to_string(ids.size()) + " annotations";

  if (!command.dry_run) {
    if (!command.force) {
      const bool yes = TRY(ask_yes_no(may_ask, "Delete " + count + " from " + in_typographic_quotes(title) + "?"));
      if (!yes)
        return std::unexpected(cli_error_with_hint(new_cli_error("Nothing was deleted"),
                                                   "Run it in a terminal to answer, or pass --force."));
    }
    TRY(register_this_device(library));
    for (const format::AnnotationId& id : ids)
      if (auto deleted = core::delete_annotation(library, book, id); !deleted)
        return std::unexpected(cli_error_from_format_error(std::move(deleted).error()));
    write_files_of_book(library, book);
  }
  print_change_report(report, mode, "Deleted " + count + " from " + in_typographic_quotes(title) + ".");
  return 0;
}

}  // namespace

std::expected<int, CliError> run_annotations_command(core::LibraryModel& library, const AnnotationsArgs& args,
                                                     OutputMode mode, bool may_ask) {
  if (!args.command) return list_annotations(library, args.book, mode);
  return std::visit(
      [&](const auto& command) -> std::expected<int, CliError> {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, AnnotationsAdd>) return add_highlight(library, command, mode);
        else if constexpr (std::is_same_v<T, AnnotationsBookmark>) return add_bookmark(library, command, mode);
        else if constexpr (std::is_same_v<T, AnnotationsEdit>) return edit_highlight(library, command, mode);
        else return delete_annotations(library, command, mode, may_ask);
      },
      *args.command);
}

}  // namespace quelp::cli
