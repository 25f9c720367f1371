// The `annotations` command: a book's highlights, notes and bookmarks in
// reading order, and its subcommands that highlight a passage, bookmark a
// page, change a highlight's colour or note, and delete annotations. Every
// change is an annotation event in the book's log first; the book's files,
// whose Edition.md holds the annotations, are rewritten after it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// One annotation as the listing shows it.
struct AnnotationRow {
  std::optional<double> progression;  // how far through the book
  std::string id;                     // 26 lower-case characters
  std::string book;
  std::string edition;  // the edition's folder, else its ID
  std::string created;  // UTC, to the second
  std::optional<std::string> chapter;
  std::optional<std::string> text;
  std::optional<std::string> note;  // only a note with text
  std::string kind;                 // "bookmark", "note" or "highlight"
  std::optional<format::AnnotationColor> color;  // none for a bookmark
  friend bool operator==(const AnnotationRow&, const AnnotationRow&) = default;
};

AnnotationRow annotation_row(const core::LibraryModel& library, format::BookId book, format::AnnotationId id,
                             const core::Annotation& annotation);

// In reading order: by progression in the total order of doubles, rows
// without one last, equal progressions by ID.
void sort_annotation_rows(std::vector<AnnotationRow>& rows);

// The whole row as a change report shows a deleted annotation, its keys in
// byte order.
format::JsonValue annotation_row_json(const AnnotationRow& row);

// The report of a new highlight or bookmark: the `annotations` field from
// nothing to the annotation's object, with "{verb} “{title}”.".
void report_added_annotation(const core::LibraryModel& library, format::BookId book, format::EditionId edition,
                             format::JsonValue annotation, bool dry_run, OutputMode mode, std::string_view verb);

std::expected<int, CliError> run_annotations_command(core::LibraryModel& library, const AnnotationsArgs& args,
                                                     OutputMode mode, bool may_ask);

}  // namespace quelp::cli
