#include "core/library/changes/annotation_edits.h"

#include <utility>

#include "core/library/model/collections.h"
#include "core/library/files/locator_text.h"
#include "format/event.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::core {

using format::EventKind;

namespace {

bool is_blank(const std::string &text) { return format::trim_white_space(text).empty(); }

std::expected<AnnotationId, format::FormatError> record_created(LibraryModel &library, BookId book,
                                                                format::AnnotationCreated created) {
  const AnnotationId id = created.id;
  TRY_VOID(append_event_for_book(library, book, format::make_event<EventKind::AnnotationCreated>(std::move(created))));
  return id;
}

}  // namespace

std::expected<AnnotationId, format::FormatError> add_bookmark(LibraryModel &library, BookId book, EditionId edition,
                                                              format::Locator target, std::optional<TimeMs> at) {
  format::AnnotationCreated created;
  created.id = format::new_id<AnnotationId>();
  created.edition = edition;
  created.motivation = format::Motivation::Bookmarking;
  created.target = fill_locator_text_at_progression(library, book, edition, std::move(target));
  created.color = format::AnnotationColor::Yellow;
  created.at = at;
  return record_created(library, book, std::move(created));
}

std::expected<AnnotationId, format::FormatError> add_highlight(LibraryModel &library, BookId book, EditionId edition,
                                                               format::Locator target, format::AnnotationColor color,
                                                               const std::optional<std::string> &note,
                                                               std::optional<TimeMs> at) {
  format::AnnotationCreated created;
  created.id = format::new_id<AnnotationId>();
  created.edition = edition;
  created.motivation = format::Motivation::Highlighting;
  created.target = std::move(target);
  created.color = color;
  if (note && !is_blank(*note)) created.body = *note;
  created.at = at;
  return record_created(library, book, std::move(created));
}

std::expected<void, format::FormatError> update_annotation(LibraryModel &library, BookId book,
                                                           AnnotationId annotation,
                                                           std::optional<format::AnnotationColor> color,
                                                           const std::optional<std::string> &note) {
  format::AnnotationUpdated updated;
  updated.id = annotation;
  if (note) updated.body = is_blank(*note) ? std::string() : *note;
  updated.color = color;
  return append_event_for_book(library, book, format::make_event<EventKind::AnnotationUpdated>(std::move(updated)));
}

std::expected<void, format::FormatError> delete_annotation(LibraryModel &library, BookId book,
                                                           AnnotationId annotation) {
  return append_event_for_book(library, book,
                               format::make_event<EventKind::AnnotationDeleted>(format::AnnotationDeleted{annotation}));
}

}  // namespace quelp::core
