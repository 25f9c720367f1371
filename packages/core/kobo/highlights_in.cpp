#include "core/kobo/highlights_in.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "core/epub/kobo_spans.h"
#include "core/kobo/addon_records.h"
#include "core/kobo/device_state.h"
#include "core/kobo/kobo_journal.h"
#include "core/kobo/nickel_read.h"
#include "core/platform/clock.h"
#include "core/platform/path.h"
#include "format/event.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/unicode.h"

namespace quelp::core {

namespace {

using format::FormatError;

struct KoboMark {
  std::optional<TimeMs> created;
  std::optional<TimeMs> modified;
  std::string bookmark_id;
  std::string book_path;
  std::string chapter_path;
  std::string start_span;
  std::uint64_t start_offset = 0;
  std::string end_span;
  std::uint64_t end_offset = 0;
  std::optional<std::string> note;
  bool is_dogear = false;
  bool hidden = false;
  format::AnnotationColor color = format::AnnotationColor::Yellow;
};

struct LinkedAnnotation {
  format::AnnotationId id;
  std::optional<std::string> body;
  std::optional<format::AnnotationColor> color;
  TimeMs changed_at = 0;
};

std::optional<TimeMs> kobo_time(const std::optional<std::string> &text) {
  if (!text || text->size() < 19) return std::nullopt;
  std::optional<std::int64_t> millis = format::parse_datetime_text(*text);
  if (!millis || *millis < 0) return std::nullopt;
  return static_cast<TimeMs>(*millis);
}

std::string span_of(std::string_view container) {
  std::size_t hash = container.find('#');
  std::string_view id = hash == std::string_view::npos ? container : container.substr(hash + 1);
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '\\' && i + 1 < id.size() && id[i + 1] == '.') {
      out += '.';
      ++i;
    } else {
      out += id[i];
    }
  }
  return out;
}

const std::string *text_key(const format::Locator &target, std::string_view key) {
  const format::JsonValue *value = target.locations.other_keys.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// Every row of the highlights, notes and dog-ears, typed by storage class,
// before any book is visited.
std::expected<std::vector<KoboMark>, FormatError> read_marks(const SqliteDb &db) {
  const bool has_color = TRY(bookmark_has_color_column(db));
  auto statement = db.prepare("SELECT " + bookmark_read_columns(has_color) +
                              " FROM Bookmark WHERE VolumeID LIKE 'file:///mnt/onboard/%' AND Type IN "
                              "('highlight', 'note', 'dogear')");
  if (!statement) return std::unexpected(sqlite_error_message(statement.error()));
  std::vector<KoboMark> marks;
  auto failed = [](const SqliteError &error) { return std::unexpected(sqlite_error_message(error)); };
  while (true) {
    auto row = statement->step();
    if (!row) return failed(row.error());
    if (!*row) break;
    auto bookmark = statement->text(0);
    auto volume = statement->text(1);
    auto content = statement->text(2);
    auto start = statement->text(3);
    auto start_offset = statement->integer(4);
    auto end = statement->text(5);
    auto end_offset = statement->integer(6);
    auto note = statement->optional_text(7);
    auto type = statement->optional_text(8);
    auto color = statement->optional_integer(9);
    auto created = statement->optional_text(11);
    auto modified = statement->optional_text(12);
    for (const SqliteError *error :
         {bookmark ? nullptr : &bookmark.error(), volume ? nullptr : &volume.error(),
          content ? nullptr : &content.error(), start ? nullptr : &start.error(),
          start_offset ? nullptr : &start_offset.error(), end ? nullptr : &end.error(),
          end_offset ? nullptr : &end_offset.error(), note ? nullptr : &note.error(),
          type ? nullptr : &type.error(), color ? nullptr : &color.error(), created ? nullptr : &created.error(),
          modified ? nullptr : &modified.error()})
      if (error != nullptr) return failed(*error);
    // A Hidden of 1 or "1"/"true" hides the mark; Nickel stores it as a
    // number.
    bool hidden = false;
    if (statement->column_type(10) == SqliteType::Text) {
      std::string_view text = statement->column_text_view(10);
      hidden = text == "1" || text == "true";
    } else if (statement->column_type(10) == SqliteType::Integer) {
      hidden = statement->column_int(10) == 1;
    }
    if (!*type || (**type != "highlight" && **type != "note" && **type != "dogear")) continue;
    constexpr std::string_view onboard = "file:///mnt/onboard/";
    if (volume->size() < onboard.size() || !volume->starts_with(onboard)) continue;
    std::size_t epub = content->find(".epub!");
    if (epub == std::string::npos) continue;
    std::string_view after = std::string_view(*content).substr(epub + 6);
    std::size_t bang = after.find('!');
    if (bang == std::string_view::npos) continue;
    std::string_view before_part = after.substr(0, bang);
    std::string_view after_part = after.substr(bang + 1);
    after_part = after_part.substr(0, after_part.find('#'));
    KoboMark mark;
    mark.chapter_path =
        before_part.empty() ? std::string(after_part) : std::string(before_part) + "/" + std::string(after_part);
    mark.bookmark_id = std::move(*bookmark);
    mark.book_path = volume->substr(onboard.size());
    mark.start_span = span_of(*start);
    mark.end_span = span_of(*end);
    mark.start_offset = *start_offset < 0 ? 0 : static_cast<std::uint64_t>(*start_offset);
    mark.end_offset = *end_offset < 0 ? 0 : static_cast<std::uint64_t>(*end_offset);
    if (*note) {
      std::string_view trimmed = format::trim_white_space(**note);
      if (!trimmed.empty()) mark.note = std::string(trimmed);
    }
    mark.is_dogear = **type == "dogear";
    mark.hidden = hidden;
    mark.color = kobo_color(*color);
    mark.created = kobo_time(*created);
    mark.modified = kobo_time(*modified);
    marks.push_back(std::move(mark));
  }
  return marks;
}

}  // namespace

format::AnnotationColor kobo_color(std::optional<std::int64_t> color) {
  switch (color.value_or(0)) {
    case 1:
      return format::AnnotationColor::Pink;
    case 2:
      return format::AnnotationColor::Blue;
    case 3:
      return format::AnnotationColor::Green;
    default:
      return format::AnnotationColor::Yellow;
  }
}

std::int64_t kobo_color_index(std::optional<format::AnnotationColor> color) {
  if (!color) return 0;
  switch (*color) {
    case format::AnnotationColor::Yellow:
      return 0;
    case format::AnnotationColor::Green:
      return 3;
    case format::AnnotationColor::Blue:
      return 2;
    case format::AnnotationColor::Pink:
    case format::AnnotationColor::Purple:
      return 1;
  }
  return 0;
}

bool is_plain_kobo_path(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path.find('\0') == std::string_view::npos;
}

std::expected<HighlightImportCounts, FormatError> import_kobo_highlights(const KoboLibraryIndex &index,
                                                                         const std::string &drive, LibraryLock *held,
                                                                         std::set<std::string> &touched) {
  const format::DeviceId kobo = TRY(kobo_device_id(drive));
  SqliteDb db = TRY(open_nickel_db_read_only(drive));
  std::vector<KoboMark> marks = TRY(read_marks(db));
  std::map<std::string, std::vector<const KoboMark *>> by_book;
  for (const KoboMark &mark : marks) by_book[mark.book_path].push_back(&mark);

  const std::string addon = join_path(drive, kKoboAddonFolder);
  const GivenHighlights given = read_given_highlights(join_path(addon, "highlights.json"));
  const std::map<std::string, std::uint64_t> renewed = read_renewed(addon);
  std::uint64_t carried = read_last_sequence(drive);
  HighlightImportCounts counts;

  for (const auto &[book_path, book_marks] : by_book) {
    std::optional<KoboIndexedEdition> found = find_indexed_edition(index, book_path);
    if (!found) continue;
    BookLogWriter writer = TRY(kobo_log_writer(found->folder, kobo, carried));
    const Book &book = writer.state;

    std::map<std::string, LinkedAnnotation> linked;
    for (const auto &[id, annotation] : book.annotations) {
      if (annotation.edition != found->edition) continue;
      const std::string *device = text_key(annotation.target, "x-kobo-device");
      const std::string *bookmark = text_key(annotation.target, "x-kobo-bookmark");
      std::optional<std::string> key;
      if (device != nullptr && *device != kobo.view()) {
        if (given.contains(id)) key = annotation_bookmark_id(id);
      } else if (given.contains(id)) {
        key = annotation_bookmark_id(id);
      } else if (bookmark != nullptr) {
        key = *bookmark;
      }
      if (key)
        linked.insert_or_assign(*key, LinkedAnnotation{id, annotation.note, annotation.color,
                                                       annotation.last_changed.timestamp});
    }

    std::vector<format::Event> events;
    std::set<std::string> present;
    for (const KoboMark *mark : book_marks) {
      present.insert(mark->bookmark_id);
      std::optional<LinkedAnnotation> existing;
      if (auto link = linked.find(mark->bookmark_id); link != linked.end()) {
        existing = link->second;
      } else if (std::optional<format::AnnotationId> id = parse_bookmark_id(mark->bookmark_id)) {
        if (auto own = book.annotations.find(*id); own != book.annotations.end() && own->second.edition == found->edition)
          existing = LinkedAnnotation{*id, own->second.note, own->second.color, own->second.last_changed.timestamp};
      }
      if (existing) {
        if (mark->hidden) {
          events.push_back(format::make_event<format::EventKind::AnnotationDeleted>({existing->id}));
          ++counts.deleted;
          continue;
        }
        if (!mark->modified || *mark->modified <= existing->changed_at) continue;
        const bool colors_differ = kobo_color_index(mark->color) != kobo_color_index(existing->color);
        const bool notes_differ = mark->note != existing->body;
        if (!colors_differ && !notes_differ) continue;
        format::AnnotationUpdated update{existing->id, mark->note.value_or(""), std::nullopt, std::nullopt};
        if (colors_differ) update.color = mark->color;
        events.push_back(format::make_event<format::EventKind::AnnotationUpdated>(std::move(update)));
        ++counts.updated;
        continue;
      }
      if (std::optional<format::AnnotationId> id = parse_bookmark_id(mark->bookmark_id);
          id && book.deleted_annotations.contains(*id))
        continue;
      if (mark->hidden || !is_plain_kobo_path(book_path)) continue;
      auto chapter = read_kepub_entry_text(join_path(drive, book_path), mark->chapter_path);
      if (!chapter) continue;
      KoboBookmark row{mark->bookmark_id, mark->chapter_path, mark->start_span,
                       static_cast<std::size_t>(mark->start_offset), mark->end_span,
                       static_cast<std::size_t>(mark->end_offset), mark->is_dogear};
      std::optional<format::Locator> target = xhtml_text_with_kobo_spans(row, *chapter, kobo.view());
      if (!target) continue;
      format::AnnotationCreated created{format::new_id<format::AnnotationId>(),
                                        found->edition,
                                        mark->is_dogear ? format::Motivation::Bookmarking
                                                        : format::Motivation::Highlighting,
                                        std::move(*target),
                                        mark->color,
                                        mark->note,
                                        mark->created};
      events.push_back(format::make_event<format::EventKind::AnnotationCreated>(std::move(created)));
      ++counts.created;
    }
    if (!renewed.contains(book_path))
      for (const auto &[bookmark_id, link] : linked)
        if (!present.contains(bookmark_id)) {
          events.push_back(format::make_event<format::EventKind::AnnotationDeleted>({link.id}));
          ++counts.deleted;
        }
    for (format::Event &event : events) {
      TRY(append_event_to_library(writer, std::move(event), now_epoch_millis(), nullptr, held));
      touched.insert(found->folder);
    }
    carried = std::max(carried, writer.highest_own_sequence);
  }
  if (read_last_sequence(drive) < carried)
    TRY_VOID(write_kobo_setting(drive, "lastSequence", format::JsonValue(carried)));
  return counts;
}

}  // namespace quelp::core
