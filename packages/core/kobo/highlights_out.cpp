#include "core/kobo/highlights_out.h"

#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "core/epub/mod.h"
#include "core/kobo/highlights_in.h"
#include "core/kobo/nickel_read.h"
#include "core/format_helpers.h"
#include "core/platform/path.h"
#include "format/result.h"
#include "format/text_helpers.h"

namespace quelp::core {

namespace {

using format::FormatError;

// A Bookmark row of this book as read back.
struct ExistingBookmark {
  std::string bookmark_id;
  std::string volume;
  std::optional<std::string> note;
  std::optional<std::int64_t> color;
  std::optional<std::string> modified;
};

std::expected<std::vector<ExistingBookmark>, FormatError> read_existing(const SqliteDb &db, std::string_view volume,
                                                                        bool has_color) {
  auto statement = db.prepare("SELECT " + bookmark_read_columns(has_color) + " FROM Bookmark WHERE VolumeID = ?1");
  if (!statement) return nickel_db_error(statement.error());
  if (auto bound = statement->bind_text(1, volume); !bound) return nickel_db_error(bound.error());
  std::vector<ExistingBookmark> rows;
  while (true) {
    auto row = statement->step();
    if (!row) return nickel_db_error(row.error());
    if (!*row) break;
    // Every column is read as its type, so a damaged row stops the book
    // instead of being taken for something else.
    auto id = statement->text(0);
    if (!id) return nickel_db_error(id.error());
    auto in_volume = statement->text(1);
    if (!in_volume) return nickel_db_error(in_volume.error());
    for (int column : {2, 3, 5, 8, 11})
      if (auto text = statement->optional_text(column); !text) return nickel_db_error(text.error());
    for (int column : {4, 6})
      if (auto number = statement->optional_integer(column); !number) return nickel_db_error(number.error());
    auto note = statement->optional_text(7);
    if (!note) return nickel_db_error(note.error());
    auto color = statement->optional_integer(9);
    if (!color) return nickel_db_error(color.error());
    auto modified = statement->optional_text(12);
    if (!modified) return nickel_db_error(modified.error());
    rows.push_back(ExistingBookmark{std::move(*id), std::move(*in_volume), std::move(*note), *color,
                                    std::move(*modified)});
  }
  return rows;
}

std::expected<std::string, FormatError> bookmark_user(const SqliteDb &db) {
  auto statement = db.prepare(
      "SELECT UserID FROM Bookmark WHERE UserID IS NOT NULL AND UserID != '' GROUP BY UserID ORDER BY count(*) DESC "
      "LIMIT 1");
  if (!statement) return nickel_db_error(statement.error());
  auto row = statement->step();
  if (!row) return nickel_db_error(row.error());
  if (!*row) return std::string();
  auto user = statement->text(0);
  if (!user) return nickel_db_error(user.error());
  return std::move(*user);
}

// The folder of the book's package document, "" when it lies at the root or
// can't be read.
std::string package_folder(const std::string &book_file) {
  auto container = read_kepub_entry_text(book_file, "META-INF/container.xml");
  if (!container) return {};
  std::optional<std::string> rootfile = parse_container_rootfile(*container);
  if (!rootfile) return {};
  std::size_t slash = rootfile->rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return rootfile->substr(0, slash);
}

std::int64_t annotation_color_index(const Annotation &annotation) {
  return annotation.motivation == format::Motivation::Bookmarking ? 0 : kobo_color_index(annotation.color);
}

std::string text_of(const std::optional<std::string> &text) { return text.value_or(std::string()); }

SqlValue optional_value(const std::optional<std::string> &text) {
  if (!text) return std::monostate{};
  return *text;
}

}  // namespace

std::string bookmark_container_path(bool dogear, const KoboPosition &position, std::string_view span) {
  if (dogear) return position.chapter_path + "#" + std::string(span);
  std::string out = "span#";
  for (char c : span) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

KoboBookmarkRow kobo_bookmark_row(format::AnnotationId id, const Annotation &annotation,
                                  const KoboPosition &position, std::string_view volume, std::string_view user) {
  const bool dogear = annotation.motivation == format::Motivation::Bookmarking;
  const format::Locator &target = annotation.target;
  KoboBookmarkRow row;
  row["BookmarkID"] = annotation_bookmark_id(id);
  row["VolumeID"] = std::string(volume);
  row["ContentID"] = position.content;
  row["StartContainerPath"] = bookmark_container_path(dogear, position, position.start_span);
  row["StartContainerChildIndex"] = std::int64_t{dogear ? 0 : -99};
  row["StartOffset"] = static_cast<std::int64_t>(dogear ? 0 : position.start_offset);
  row["EndContainerPath"] = bookmark_container_path(dogear, position, position.end_span);
  row["EndContainerChildIndex"] = std::int64_t{dogear ? 0 : -99};
  row["EndOffset"] = static_cast<std::int64_t>(dogear ? 0 : position.end_offset);
  row["Text"] = dogear ? SqlValue{} : optional_value(target.text.highlight);
  row["Annotation"] = dogear ? SqlValue{} : optional_value(annotation.note);
  row["Type"] = std::string(dogear                                          ? "dogear"
                            : annotation.note && !annotation.note->empty() ? "note"
                                                                            : "highlight");
  row["Color"] = annotation_color_index(annotation);
  row["ChapterProgress"] =
      std::isfinite(target.locations.progression) ? SqlValue{target.locations.progression} : SqlValue{};
  row["ContextString"] = dogear ? optional_value(target.text.after) : SqlValue{};
  row["Hidden"] = std::string("false");
  row["Published"] = std::string("false");
  row["DateCreated"] = format_epoch_millis_utc(annotation.created);
  row["DateModified"] = format_epoch_millis_utc(annotation.last_changed.timestamp);
  row["UserID"] = std::string(user);
  return row;
}

std::expected<BookmarkWriteCounts, FormatError> write_highlights_to_kobo(const SqliteDb &db,
                                                                         const std::string &kobo_root,
                                                                         std::string_view book_path,
                                                                         const format::EditionId &edition,
                                                                         const Book &book, GivenHighlights &given) {
  // The book path comes from Nickel's rows; one that would name a file
  // outside the drive is never read.
  const bool readable = is_plain_kobo_path(book_path);
  const std::string book_file = join_path(kobo_root, book_path);
  const std::string package = readable ? package_folder(book_file) : std::string();
  const std::string volume = "file:///mnt/onboard/" + std::string(book_path);

  bool has_color = TRY(bookmark_has_color_column(db));
  std::vector<ExistingBookmark> existing = TRY(read_existing(db, volume, has_color));
  const std::string user = TRY(bookmark_user(db));

  std::map<std::string, const ExistingBookmark *> on_kobo;
  for (const ExistingBookmark &row : existing)
    if (row.volume == volume) on_kobo[row.bookmark_id] = &row;

  std::map<format::AnnotationId, const Annotation *> considered;
  for (const auto &[id, annotation] : book.annotations) {
    if (annotation.edition != edition) continue;
    // An annotation brought in from a row still on the Kobo is never
    // written back.
    const format::JsonValue *origin = annotation.target.locations.other_keys.find("x-kobo-bookmark");
    if (origin != nullptr && origin->is_string() && on_kobo.contains(origin->as_string())) continue;
    considered.emplace(id, &annotation);
  }

  GivenHighlights next = given;
  BookmarkWriteCounts counts;
  std::vector<std::string> to_delete;
  for (const auto &[bookmark_id, row] : on_kobo) {
    std::optional<format::AnnotationId> id = parse_bookmark_id(bookmark_id);
    if (!id || considered.contains(*id)) continue;
    if (!given.contains(*id) && !book.deleted_annotations.contains(*id)) continue;
    to_delete.push_back(bookmark_id);
    next.erase(*id);
    ++counts.deleted;
  }

  std::vector<KoboBookmarkRow> queued;
  auto place = [&](format::AnnotationId id, const Annotation &annotation) -> bool {
    std::optional<KoboPosition> position;
    if (readable) position = place_annotation_on_kobo(book_path, package, annotation.target, book_file);
    if (!position) {
      ++counts.unplaced;
      return false;
    }
    queued.push_back(kobo_bookmark_row(id, annotation, *position, volume, user));
    return true;
  };
  for (const auto &[id, annotation] : considered) {
    const std::string bookmark_id = annotation_bookmark_id(id);
    if (auto found = on_kobo.find(bookmark_id); found != on_kobo.end()) {
      const ExistingBookmark &row = *found->second;
      std::optional<std::int64_t> modified;
      if (row.modified) modified = format::parse_datetime_text(*row.modified);
      // Compared in whole seconds: Nickel keeps no milliseconds, so a row
      // written by the last sync is never newer by a fraction.
      const bool library_newer =
          !modified || *modified / 1000 < static_cast<std::int64_t>(annotation->last_changed.timestamp / 1000);
      const bool colors_differ = row.color.value_or(0) != annotation_color_index(*annotation);
      const bool notes_differ = text_of(row.note) != text_of(annotation->note);
      if (library_newer && (colors_differ || notes_differ) && place(id, *annotation)) ++counts.updated;
      next.insert(id);
    } else if (given.contains(id)) {
      // Given before and gone from the Kobo: deleted there, so not again.
    } else if (place(id, *annotation)) {
      next.insert(id);
      ++counts.added;
    }
  }

  for (const std::string &bookmark_id : to_delete) {
    auto statement = db.prepare("DELETE FROM Bookmark WHERE BookmarkID = ?1");
    if (!statement) return nickel_db_error(statement.error());
    if (auto bound = statement->bind_text(1, bookmark_id); !bound) return nickel_db_error(bound.error());
    if (auto ran = statement->run(); !ran) return nickel_db_error(ran.error());
  }

  has_color = TRY(bookmark_has_color_column(db));
  for (const KoboBookmarkRow &row : queued) {
    std::string names;
    std::string marks;
    for (const auto &[name, value] : row) {
      if (name == "Color" && !has_color) continue;
      names += (names.empty() ? "" : ", ") + name;
      marks += marks.empty() ? "?" : ", ?";
    }
    // The column names are this file's own constants; every value is bound.
    auto statement = db.prepare("INSERT OR REPLACE INTO Bookmark (" + names + ") VALUES (" + marks + ")");
    if (!statement) return nickel_db_error(statement.error());
    int index = 0;
    for (const auto &[name, value] : row) {
      if (name == "Color" && !has_color) continue;
      ++index;
      SqliteResult<void> bound;
      if (const auto *integer = std::get_if<std::int64_t>(&value))
        bound = statement->bind_int(index, *integer);
      else if (const auto *real = std::get_if<double>(&value))
        bound = statement->bind_double(index, *real);
      else if (const auto *text = std::get_if<std::string>(&value))
        bound = statement->bind_text(index, *text);
      else
        bound = statement->bind_null(index);
      if (!bound) return nickel_db_error(bound.error());
    }
    if (auto ran = statement->run(); !ran) return nickel_db_error(ran.error());
  }
  given = std::move(next);
  return counts;
}

}  // namespace quelp::core
