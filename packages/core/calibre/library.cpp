#include "core/calibre/library.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/library/model/model.h"
#include "format/json.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/unicode.h"

namespace quelp::core {

namespace {

using format::FormatError;

template <class T>
using Read = std::expected<T, FormatError>;

// A statement over the database, with its failures in the library's form.
Read<SqliteStatement> prepare(const CalibreDb& db, std::string_view sql) {
  auto statement = db.db.prepare(sql);
  if (!statement) return std::unexpected(calibre_db_error(db.path, statement.error()));
  return std::move(*statement);
}

// Runs a prepared statement, calling row(statement) for each row.
template <class Row>
Read<void> each_row(const CalibreDb& db, SqliteStatement& statement, Row&& row) {
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(calibre_db_error(db.path, more.error()));
    if (!*more) return {};
    TRY_VOID(row(statement));
  }
}

template <class Row>
Read<void> each_row(const CalibreDb& db, std::string_view sql, Row&& row) {
  SqliteStatement statement = TRY(prepare(db, sql));
  return each_row(db, statement, std::forward<Row>(row));
}

std::optional<std::string> optional_text(const SqliteStatement& s, int column) {
  if (s.column_is_null(column)) return std::nullopt;
  return s.column_text(column);
}

CalibreValue value_of(const SqliteStatement& s, int column) {
  CalibreValue v;
  v.type = s.column_type(column);
  switch (v.type) {
    case SqliteType::Integer: v.integer = s.column_int(column); break;
    case SqliteType::Float: v.real = s.column_double(column); break;
    case SqliteType::Text:
    case SqliteType::Blob: v.type = SqliteType::Text; v.text = s.column_text(column); break;
    case SqliteType::Null: break;
  }
  return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

FormatError calibre_db_error(std::string_view path, const SqliteError& error) {
  return FormatError::invalid("Calibre library", fmt::format("{}: {}", path, error.message));
}

SqliteResult<CalibreDb> open_calibre_db(const std::string& absolute_db_path,
                                        std::string_view query) {
  SqliteDb db = TRY(SqliteDb::open(sqlite_file_uri(absolute_db_path, query), {.uri = true}));
  {
    SqliteStatement check = TRY(db.prepare("SELECT count(*) FROM books"));
    TRY(check.step());
  }
  return CalibreDb{std::move(db), absolute_db_path};
}

std::expected<CalibreDb, FormatError> open_calibre_library(const std::string& folder) {
  const std::string db_path = (std::filesystem::path(folder) / "metadata.db").string();
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(FormatError::invalid("Calibre library", folder));
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(db_path, ec).string();
  if (ec) absolute = db_path;
  auto db = open_calibre_db(absolute, "mode=ro");
  if (!db) db = open_calibre_db(absolute, "immutable=1");
  if (!db) return std::unexpected(calibre_db_error(db_path, db.error()));
  db->path = db_path;  // messages name it as the folder was given
  return std::move(*db);
}

CalibreColumnKind calibre_column_kind(std::string_view datatype) {
  if (datatype == "bool") return CalibreColumnKind::Bool;
  if (datatype == "datetime") return CalibreColumnKind::Datetime;
  if (datatype == "int" || datatype == "float") return CalibreColumnKind::Number;
  if (datatype == "rating") return CalibreColumnKind::Rating;
  if (datatype == "text") return CalibreColumnKind::Text;
  if (datatype == "enumeration") return CalibreColumnKind::Enumeration;
  if (datatype == "comments") return CalibreColumnKind::Comments;
  return CalibreColumnKind::Other;
}

bool calibre_column_usable(const CalibreCustomColumn& column) {
  return column.kind != CalibreColumnKind::Rating && column.kind != CalibreColumnKind::Other;
}

Read<std::vector<CalibreCustomColumn>> read_calibre_custom_columns(const CalibreDb& db) {
  std::vector<CalibreCustomColumn> columns;
  TRY_VOID(each_row(db,
                    "SELECT id, label, name, datatype, normalized FROM custom_columns "
                    "WHERE mark_for_delete = 0 ORDER BY id",
                    [&](const SqliteStatement& s) -> Read<void> {
                      CalibreCustomColumn c;
                      c.id = s.column_int(0);
                      c.label = s.column_text(1);
                      c.name = s.column_text(2);
                      c.kind = calibre_column_kind(s.column_text_view(3));
                      c.normalized = s.column_int(4) != 0;
                      columns.push_back(std::move(c));
                      return {};
                    }));
  return columns;
}

Read<std::vector<CalibreBook>> read_calibre_books(const CalibreDb& db,
                                                  const std::vector<CalibreCustomColumn>& columns) {
  std::vector<CalibreBook> books;
  std::unordered_map<std::int64_t, std::size_t> at;
  TRY_VOID(each_row(db,
                    "SELECT id, uuid, title, sort, path, has_cover, pubdate, series_index "
                    "FROM books ORDER BY id",
                    [&](const SqliteStatement& s) -> Read<void> {
                      CalibreBook b;
                      b.id = s.column_int(0);
                      b.uuid = optional_text(s, 1);
                      if (b.uuid && b.uuid->empty()) b.uuid.reset();
                      b.title = s.column_text(2);
                      b.title_sort = optional_text(s, 3);
                      b.path = s.column_text(4);
                      b.has_cover = s.column_int(5) != 0;
                      b.pubdate = optional_text(s, 6);
                      if (!s.column_is_null(7)) b.series_index = s.column_double(7);
                      at.emplace(b.id, books.size());
                      books.push_back(std::move(b));
                      return {};
                    }));
  // Each linked table once, its rows handed to their book.
  auto linked = [&](std::string_view sql, auto&& take) -> Read<void> {
    return each_row(db, sql, [&](const SqliteStatement& s) -> Read<void> {
      auto found = at.find(s.column_int(0));
      if (found != at.end()) take(books[found->second], s);
      return {};
    });
  };
  TRY_VOID(linked(
      "SELECT l.book, a.name, a.sort FROM books_authors_link l JOIN authors a ON a.id = l.author "
      "ORDER BY l.book, l.id",
      [](CalibreBook& b, const SqliteStatement& s) {
        b.authors.push_back({s.column_text(1), s.column_text(2)});
      }));
  TRY_VOID(linked(
      "SELECT l.book, x.name FROM books_series_link l JOIN series x ON x.id = l.series "
      "ORDER BY l.book, l.id",
      [](CalibreBook& b, const SqliteStatement& s) {
        if (!b.series) b.series = s.column_text(1);
      }));
  TRY_VOID(linked(
      "SELECT l.book, p.name FROM books_publishers_link l JOIN publishers p ON p.id = l.publisher "
      "ORDER BY l.book, l.id",
      [](CalibreBook& b, const SqliteStatement& s) {
        if (!b.publisher) b.publisher = s.column_text(1);
      }));
  TRY_VOID(linked(
      "SELECT l.book, g.lang_code FROM books_languages_link l "
      "JOIN languages g ON g.id = l.lang_code ORDER BY l.book, l.item_order, l.id",
      [](CalibreBook& b, const SqliteStatement& s) { b.languages.push_back(s.column_text(1)); }));
  TRY_VOID(linked("SELECT book, type, val FROM identifiers ORDER BY book, id",
                  [](CalibreBook& b, const SqliteStatement& s) {
                    b.identifiers.push_back({s.column_text(1), s.column_text(2)});
                  }));
  TRY_VOID(linked("SELECT book, text FROM comments ORDER BY book, id",
                  [](CalibreBook& b, const SqliteStatement& s) {
                    if (!b.comments) b.comments = s.column_text(1);
                  }));
  TRY_VOID(linked(
      "SELECT l.book, t.name FROM books_tags_link l JOIN tags t ON t.id = l.tag "
      "ORDER BY l.book, t.name COLLATE BINARY",
      [](CalibreBook& b, const SqliteStatement& s) { b.tags.push_back(s.column_text(1)); }));
  TRY_VOID(linked(
      "SELECT l.book, r.rating FROM books_ratings_link l JOIN ratings r ON r.id = l.rating "
      "ORDER BY l.book, l.id",
      [](CalibreBook& b, const SqliteStatement& s) {
        if (!b.rating && !s.column_is_null(1)) b.rating = s.column_int(1);
      }));
  TRY_VOID(linked("SELECT book, format, name FROM data ORDER BY book, format COLLATE BINARY",
                  [](CalibreBook& b, const SqliteStatement& s) {
                    b.formats.push_back({s.column_text(1), s.column_text(2)});
                  }));
  for (const CalibreCustomColumn& column : columns) {
    if (!calibre_column_usable(column)) continue;
    // The table names come from the column's integer id only.
    const std::string sql =
        column.normalized
            ? fmt::format("SELECT l.book, v.value FROM books_custom_column_{0}_link l "
                          "JOIN custom_column_{0} v ON v.id = l.value ORDER BY l.book, l.id",
                          column.id)
            : fmt::format("SELECT book, value FROM custom_column_{} ORDER BY book, id", column.id);
    TRY_VOID(linked(sql, [&](CalibreBook& b, const SqliteStatement& s) {
      b.custom.emplace(column.id, value_of(s, 1));
    }));
  }
  return books;
}

Read<std::map<std::int64_t, CalibreAnnotationCounts>> read_calibre_annotation_counts(
    const CalibreDb& db) {
  std::map<std::int64_t, CalibreAnnotationCounts> counts;
  auto exists = sqlite_table_exists(db.db, "annotations");
  if (!exists) return std::unexpected(calibre_db_error(db.path, exists.error()));
  if (!*exists) return counts;
  TRY_VOID(each_row(db,
                    "SELECT book, annot_type, count(DISTINCT annot_id) FROM annotations "
                    "WHERE format = 'EPUB' AND coalesce(json_extract(annot_data, '$.removed'), "
                    "0) = 0 GROUP BY book, annot_type",
                    [&](const SqliteStatement& s) -> Read<void> {
                      std::string_view type = s.column_text_view(1);
                      auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.column_int(2)));
                      if (type == "highlight") counts[s.column_int(0)].highlights += n;
                      else if (type == "bookmark") counts[s.column_int(0)].bookmarks += n;
                      return {};
                    }));
  return counts;
}

Read<std::vector<CalibreHighlight>> read_calibre_highlights(const CalibreDb& db,
                                                            std::int64_t book) {
  std::vector<CalibreHighlight> highlights;
  auto exists = sqlite_table_exists(db.db, "annotations");
  if (!exists) return std::unexpected(calibre_db_error(db.path, exists.error()));
  if (!*exists) return highlights;
  SqliteStatement statement = TRY(prepare(
      db,
      "SELECT annot_id, timestamp, annot_data FROM annotations "
      "WHERE book = ?1 AND format = 'EPUB' AND annot_type = 'highlight' ORDER BY id"));
  if (auto bound = statement.bind_int(1, book); !bound)
    return std::unexpected(calibre_db_error(db.path, bound.error()));
  std::vector<std::string> seen;
  TRY_VOID(each_row(db, statement, [&](const SqliteStatement& s) -> Read<void> {
    std::string annot_id = s.column_text(0);
    auto data = format::parse_json(s.column_text_view(2));
    if (!data || !data->is_object()) return {};
    if (const auto* removed = data->find("removed");
        removed != nullptr && ((removed->is_bool() && removed->as_bool()) ||
                               (removed->is_number() && removed->number_as_f64() != 0)))
      return {};
    // One highlight per annotation id, from its first row kept (another
    // user's copy of it is the same highlight).
    if (std::find(seen.begin(), seen.end(), annot_id) != seen.end()) return {};
    seen.push_back(annot_id);
    CalibreHighlight h;
    h.annot_id = std::move(annot_id);
    if (const auto* text = data->find("highlighted_text"); text && text->is_string())
      h.text = text->as_string();
    if (h.text.empty()) return {};
    if (const auto* notes = data->find("notes"); notes && notes->is_string() &&
                                                 !notes->as_string().empty())
      h.note = notes->as_string();
    h.colour = "yellow";
    if (const auto* style = data->find("style"); style && style->is_object())
      if (const auto* which = style->find("which"); which && which->is_string())
        h.colour = which->as_string();
    if (s.column_type(1) == SqliteType::Integer || s.column_type(1) == SqliteType::Float)
      h.at_ms = static_cast<std::int64_t>(s.column_double(1) * 1000.0);
    if (const auto* name = data->find("spine_name"); name && name->is_string())
      h.spine_name = name->as_string();
    if (const auto* index = data->find("spine_index"); index && index->is_integer())
      h.spine_index = index->is_u64() ? static_cast<std::int64_t>(index->as_u64()) : index->as_i64();
    if (const auto* cfi = data->find("start_cfi"); cfi && cfi->is_string())
      h.start_cfi = cfi->as_string();
    highlights.push_back(std::move(h));
    return {};
  }));
  return highlights;
}

std::optional<KoboUtilitiesColumns> parse_kobo_utilities_settings(std::string_view json) {
  auto value = format::parse_json(json);
  if (!value || !value->is_object()) return std::nullopt;
  const format::JsonValue* profiles = value->find("profiles");
  // The top-level key first (older plugins), else the first profile that
  // names it in its column options.
  auto choice = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (std::string_view key : keys)
      if (const auto* v = value->find(key); v && v->is_string()) return v->as_string();
    if (profiles != nullptr && profiles->is_object()) {
      for (const auto& member : profiles->as_object()) {
        const format::JsonValue* options = member.value.find("customColumnOptions");
        if (options == nullptr || !options->is_object()) continue;
        for (std::string_view key : keys)
          if (const auto* v = options->find(key); v && v->is_string()) return v->as_string();
      }
    }
    return std::nullopt;
  };
  KoboUtilitiesColumns columns;
  columns.percent_read = choice({"percentReadColumn", "precentReadColumn"});
  columns.last_read = choice({"lastReadColumn"});
  columns.location = choice({"currentReadingLocationColumn"});
  columns.time_spent = choice({"timeSpentReadingColumn"});
  return columns;
}

Read<std::optional<KoboUtilitiesColumns>> read_kobo_utilities_settings(const CalibreDb& db) {
  auto exists = sqlite_table_exists(db.db, "preferences");
  if (!exists) return std::unexpected(calibre_db_error(db.path, exists.error()));
  if (!*exists) return std::optional<KoboUtilitiesColumns>();
  SqliteStatement statement = TRY(prepare(db, "SELECT val FROM preferences WHERE key = ?1"));
  if (auto bound = statement.bind_text(1, "namespaced:KoboUtilitiesPlugin:settings"); !bound)
    return std::unexpected(calibre_db_error(db.path, bound.error()));
  std::optional<KoboUtilitiesColumns> found;
  TRY_VOID(each_row(db, statement, [&](const SqliteStatement& s) -> Read<void> {
    if (!found && s.column_type(0) == SqliteType::Text)
      found = parse_kobo_utilities_settings(s.column_text_view(0));
    return {};
  }));
  return found;
}

std::vector<CalibreFormat> calibre_importable_files(const std::vector<CalibreFormat>& formats) {
  std::vector<CalibreFormat> files;
  for (const CalibreFormat& f : formats) {
    auto kind = file_kind_of_path("file." + f.format);
    if (kind) files.push_back(f);
  }
  return files;
}

namespace {

// A relative path of proper parts: no NUL, no empty, "." or ".." part.
bool proper_relative(std::string_view path, bool one_part) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
    return false;
  if (one_part && path.find('/') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

CalibreFilePath confined(const std::string& folder, const CalibreBook& book, std::string_view name) {
  CalibreFilePath out;
  out.path = folder + "/" + book.path + "/" + std::string(name);
  if (!proper_relative(book.path, false) || !proper_relative(name, true)) {
    out.state = CalibreFilePath::State::Outside;
    return out;
  }
  auto root = real_path(folder);
  auto file = real_path(out.path);
  if (!root) {
    out.state = CalibreFilePath::State::Missing;
    return out;
  }
  if (!file) {
    // A missing file, unless a link on its way points out of the folder.
    auto parent = real_path(folder + "/" + book.path);
    bool inside_parent = !parent || parent->starts_with(*root + "/");
    out.state = inside_parent ? CalibreFilePath::State::Missing : CalibreFilePath::State::Outside;
    return out;
  }
  out.state = file->starts_with(*root + "/") ? CalibreFilePath::State::Present
                                             : CalibreFilePath::State::Outside;
  return out;
}

}  // namespace

CalibreFilePath calibre_book_file(const std::string& folder, const CalibreBook& book,
                                  const CalibreFormat& format) {
  std::string extension = format.format;
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (format.name.empty() || extension.find('/') != std::string::npos) {
    return {CalibreFilePath::State::Outside, folder + "/" + book.path + "/" + format.name};
  }
  return confined(folder, book, format.name + "." + extension);
}

CalibreFilePath calibre_cover_file(const std::string& folder, const CalibreBook& book) {
  return confined(folder, book, "cover.jpg");
}

std::optional<std::int64_t> calibre_datetime_ms(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  if (text.size() < 19) return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (*year <= 101 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  std::int64_t ms = 0;
  std::size_t i = 19;
  if (i < text.size() && text[i] == '.') {
    std::int64_t scale = 100;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      ms += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  std::int64_t offset_minutes = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-') && i + 6 <= text.size()) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (oh && om) offset_minutes = (text[i] == '-' ? -1 : 1) * (*oh * 60 + *om);
  }
  std::int64_t days = format::days_from_civil(*year, *month, *day);
  std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return seconds * 1000 + ms;
}

std::optional<CalibreStars> calibre_stars(std::int64_t rating) {
  if (rating <= 0 || rating > 10) return std::nullopt;
  return CalibreStars{static_cast<int>((rating + 1) / 2), rating % 2 == 1};
}

std::string lowercase_words_key(std::string_view text) {
  std::string lower = format::to_lowercase(text);
  std::string out;
  std::size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && (is_space(lower[i]) || lower[i] == '-' || lower[i] == '_')) ++i;
    std::size_t start = i;
    while (i < lower.size() && !(is_space(lower[i]) || lower[i] == '-' || lower[i] == '_')) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(lower, start, i - start);
    }
  }
  return out;
}

bool calibre_column_mentions_any(const std::vector<std::string_view>& words,
                                 const CalibreCustomColumn& column) {
  const std::string label = format::to_lowercase(column.label);
  const std::string name = format::to_lowercase(column.name);
  for (std::string_view word : words)
    if (label.find(word) != std::string::npos || name.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace quelp::core
