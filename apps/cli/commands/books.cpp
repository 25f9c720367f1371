#include "cli/commands/books.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "cli/book_records.h"
#include "cli/commands/frame.h"
#include "core/library/model/collections.h"
#include "core/library/open/edition_folders.h"
#include "core/library/model/lookup.h"
#include "core/library/model/state.h"
#include "core/platform/path.h"
#include "core/query/sorting.h"
#include "format/format_error.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::cli {

namespace {

std::string status_text(const std::optional<format::ReadingStatus>& status) {
  return status ? std::string(format::reading_status_word(*status)) : std::string();
}

std::vector<BookRow> book_rows(const core::LibraryModel& library, const core::BookCatalog& catalog,
                               std::span<const std::uint32_t> rows) {
  std::vector<BookRow> out;
  out.reserve(rows.size());
  const std::map<std::string, std::string> collection_names = core::collections_with_books(library);
  for (std::uint32_t at : rows) out.push_back(make_book_row(library, catalog.rows[at], collection_names));
  return out;
}

std::optional<format::BookId> view_book_id(const core::BookView& view) {
  auto id = format::parse_book_id(view.id_text);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

// ---------------------------------------------------------------- books

void print_book_list(const core::LibraryModel& library, const core::BookCatalog& catalog,
                     std::span<const std::uint32_t> rows, OutputMode mode, std::string_view empty_message) {
  if (rows.empty()) {
    print_empty_list(mode, empty_message);
    return;
  }
  if (mode == OutputMode::Json) {
    print_json_text(book_rows_json(book_rows(library, catalog, rows)));
    return;
  }
  if (mode == OutputMode::Plain) {
    // The lines print_rows makes of the same fields, written straight into
    // one text instead of through a table of copies.
    std::string out;
    out.reserve(rows.size() * 160);
    std::string authors;
    for (std::uint32_t at : rows) {
      const core::BookView& view = catalog.rows[at];
      append_plain_field(out, view.title);
      out += '\t';
      authors.clear();
      for (std::size_t i = 0; i < view.authors.size(); ++i) {
        if (i > 0) authors += ", ";
        authors += view.authors[i];
      }
      append_plain_field(out, authors);
      out += '\t';
      append_plain_field(out, series_display_text(view.main_series));
      out += '\t';
      if (view.status) append_plain_field(out, format::reading_status_word(*view.status));
      out += '\t';
      if (view.rating) out += std::to_string(*view.rating);
      out += '\t';
      append_plain_field(out, view.id_text);
      out += '\n';
    }
    write_stdout(out);
    return;
  }
  std::vector<Row> table;
  table.reserve(rows.size());
  for (std::uint32_t at : rows) {
    const core::BookView& view = catalog.rows[at];
    std::string rating;
    if (view.rating)
      for (unsigned i = 0; i < *view.rating; ++i) rating += "\u2605";
    table.push_back({view.title, join_texts(view.authors, ", "), series_display_text(view.main_series),
                     status_text(view.status), std::move(rating), view.id_text});
  }
  print_rows(mode, {"Title", "Authors", "Series", "Status", "Rating", "ID"}, table, {5});
}

std::expected<int, CliError> run_books_command(const core::LibraryModel& library, const BooksArgs& args,
                                               OutputMode mode) {
  core::ListFilter filter = core::list_filter_from_args(args);
  if (args.collection) {
    // The filter compares the library's own key of the collection.
    std::optional<std::string> key;
    for (const auto& [collection_key, name] : core::collections_with_books(library))
      if (core::text_eq_folded(name, *args.collection)) {
        key = collection_key;
        break;
      }
    if (!key)
      return std::unexpected(
          cli_error_with_hint(new_cli_error("There's no collection called \u201c" + *args.collection + "\u201d"),
                              "See the collections with `quelp collections`."));
    filter.text = *key;
  }
  core::BookCatalog catalog = build_command_catalog(library);
  std::vector<std::uint32_t> rows = core::query_books(catalog, filter, core::book_filters_from_args(args),
                                                      args.search.value_or(""), core::books_sort_from_args(args));
  print_book_list(library, catalog, rows, mode, "No books match.");
  keep_until_exit(std::move(catalog));
  return 0;
}

// ---------------------------------------------------------------- show

std::vector<EditionLine> edition_lines(const core::LibraryModel& library, format::BookId id) {
  std::vector<EditionLine> lines;
  auto book = core::book_by_id(library, id);
  if (!book) return lines;
  const std::map<format::EditionId, std::string> folders = core::edition_folder_names(library, id);
  // The library's record of files gone from the folder is kept under the
  // identifier the book is held by.
  const format::BookId held = core::resolve_book_id(library.state, id);
  for (const auto& [edition_id, edition] : (*book)->editions) {
    EditionLine line{format::display_id(edition_id), {}, {}, edition.kind};
    if (auto folder = folders.find(edition_id); folder != folders.end()) line.folder = folder->second;
    if (edition.file) {
      if (std::optional<format::EditionKind> kind = core::file_kind_of_path(*edition.file);
          kind && *kind != format::EditionKind::Other)
        line.kind = *kind;
      // A file counts as missing when the library found it gone or it is
      // not in the book's folder now.
      if (!library.missing.contains({held, edition_id}) &&
          core::edition_file_present(core::join_path(library.root, (*book)->folder), *edition.file))
        line.file = *edition.file;
    }
    lines.push_back(std::move(line));
  }
  std::ranges::stable_sort(lines, [](const EditionLine& a, const EditionLine& b) { return a.folder < b.folder; });
  return lines;
}

std::optional<double> book_progress(const core::Book& book) {
  const core::ProgressRecord* latest = nullptr;
  for (const auto& [key, record] : book.progress_by_edition_device) {
    if (latest == nullptr || record.at > latest->at ||
        (record.at == latest->at &&
         (record.device > latest->device || (record.device == latest->device && record.sequence > latest->sequence))))
      latest = &record;
  }
  if (latest == nullptr) return std::nullopt;
  return latest->locator.locations.total_progression;
}

std::string progress_percent_text(double progress) {
  // The default rounding mode rounds half to even.
  return std::to_string(static_cast<long long>(std::nearbyint(progress * 100))) + "%";
}

std::expected<int, CliError> run_show_command(const core::LibraryModel& library, std::string_view text,
                                              OutputMode mode) {
  // A whole ID or title finds the book without a catalog of every book.
  BookFinder finder(library);
  const core::BookView view = TRY(finder.find(text));

  const core::Book* book = nullptr;
  std::optional<format::BookId> id = view_book_id(view);
  if (id)
    if (auto found = core::book_by_id(library, *id)) book = *found;
  std::optional<double> progress = book != nullptr ? book_progress(*book) : std::nullopt;
  std::uint64_t highlights = 0;
  if (book != nullptr)
    for (const auto& [annotation_id, annotation] : book->annotations)
      if (annotation.motivation == format::Motivation::Highlighting) ++highlights;
  std::vector<EditionLine> editions = book != nullptr ? edition_lines(library, *id) : std::vector<EditionLine>{};

  BookRow row = make_book_row(library, view);
  if (mode == OutputMode::Json) {
    BookDetails details{std::move(row), progress, highlights, view.publishers, {}};
    for (EditionLine& edition : editions)
      details.editions.push_back({std::move(edition.id), std::move(edition.folder), edition.kind, std::move(edition.file)});
    print_json_text(TRY(book_details_json(details)));
    return 0;
  }

  std::vector<std::string> edition_texts;
  for (const EditionLine& edition : editions) {
    std::string entry = edition.folder;
    if (!edition.file && edition.kind != format::EditionKind::Print) entry += " (no file)";
    edition_texts.push_back(std::move(entry));
  }
  print_labelled_values(
      mode, {
                {"Title", row.title},
                {"Subtitle", row.subtitle.value_or("")},
                {"Authors", join_texts(row.authors, ", ")},
                {"Series", series_display_text(view.main_series)},
                {"Status", status_text(row.status)},
                {"Progress", progress ? progress_percent_text(*progress) : std::string()},
                {"Rating", row.rating ? std::to_string(*row.rating) + " of 5" : std::string()},
                {"Highlights", highlights > 0 ? std::to_string(highlights) : std::string()},
                {"Genres", join_texts(row.genres, ", ")},
                {"Locations", join_texts(row.locations, "; ")},
                {"Languages", join_texts(row.languages, ", ")},
                {"Publishers", join_texts(view.publishers, ", ")},
                {"Collections", join_texts(row.collections, ", ")},
                {"Added", row.added.value_or("")},
                {"Last read", row.last_read.value_or("")},
                {"Folder", row.path},
                {"Editions", join_texts(edition_texts, ", ")},
                {"ID", row.id},
            });
  return 0;
}

// ---------------------------------------------------------------- search

std::vector<std::string> matching_names(const core::BookCatalog& catalog, core::NameField field,
                                        std::string_view text) {
  std::vector<std::string> names;
  for (core::NameCount& entry : core::collect_name_counts(catalog, field))
    if (core::text_contains_folded(entry.name, text)) names.push_back(std::move(entry.name));
  return names;
}

int run_search_command(const core::LibraryModel& library, std::string_view text, OutputMode mode) {
  core::BookCatalog catalog = build_command_catalog(library);
  std::vector<std::uint32_t> books = core::query_books(catalog, {}, {}, text, core::BooksSort::title);
  std::vector<std::string> collections;
  for (const auto& [key, name] : core::collections_with_books(library))
    if (core::text_contains_folded(name, text)) collections.push_back(name);
  struct Group {
    std::string_view heading;
    std::string_view word;
    std::vector<std::string> names;
  };
  Group groups[] = {
      {"Authors", "author", matching_names(catalog, core::NameField::authors, text)},
      {"Series", "series", matching_names(catalog, core::NameField::series, text)},
      {"Collections", "collection", std::move(collections)},
      {"Genres", "genre", matching_names(catalog, core::NameField::genres, text)},
      {"Locations", "location", matching_names(catalog, core::NameField::locations, text)},
  };

  if (mode == OutputMode::Json) {
    SearchResults results{book_rows(library, catalog, books), std::move(groups[0].names), std::move(groups[1].names),
                          std::move(groups[2].names), std::move(groups[3].names), std::move(groups[4].names)};
    print_json_text(search_results_json(results));
    return 0;
  }
  if (mode == OutputMode::Plain) {
    std::string out;
    for (std::uint32_t at : books)
      out += "book\t" + plain_field(catalog.rows[at].title) + "\t" + catalog.rows[at].id_text + "\n";
    for (const Group& group : groups)
      for (const std::string& name : group.names) out += std::string(group.word) + "\t" + plain_field(name) + "\n";
    write_stdout(out);
    return 0;
  }

  bool printed = false;
  if (!books.empty()) {
    write_stdout("Books\n");
    print_book_list(library, catalog, books, mode, "");
    printed = true;
  }
  std::string out;
  for (const Group& group : groups) {
    if (group.names.empty()) continue;
    if (printed) out += "\n";
    out += std::string(group.heading) + "\n";
    for (const std::string& name : group.names) out += "  " + escape_controls(name, false) + "\n";
    printed = true;
  }
  write_stdout(out);
  if (!printed) write_stderr("Nothing matches \u201c" + escape_controls(text, false) + "\u201d.\n");
  return 0;
}

// ---------------------------------------------------------------- name lists

namespace {

struct NameListInfo {
  std::string_view heading;
  std::string_view empty_message;
};

NameListInfo name_list_info(NameListKind kind) {
  switch (kind) {
    case NameListKind::authors: return {"Author", "No books have authors."};
    case NameListKind::series: return {"Series", "No books are in a series."};
    case NameListKind::genres: return {"Genre", "No books have genres."};
    case NameListKind::locations: return {"Location", "No books have locations."};
    case NameListKind::publishers: return {"Publisher", "No books have publishers."};
    case NameListKind::languages: return {"Language", "No books have a language."};
    case NameListKind::collections: break;
  }
  return {"Collection", "There are no collections."};
}

}  // namespace

std::vector<core::NameCount> name_list(const core::LibraryModel& library, const core::BookCatalog& catalog,
                                       NameListKind kind, NamesSort sort) {
  std::vector<core::NameCount> entries;
  if (kind == NameListKind::collections) {
    for (const auto& [key, name] : core::collections_with_books(library)) {
      std::vector<std::uint32_t> members = core::query_books(
          catalog, {core::ListFilterKind::collection, key}, {}, "", core::BooksSort::title);
      entries.push_back({name, name, static_cast<std::uint32_t>(members.size())});
    }
  } else {
    entries = core::collect_name_counts(catalog, static_cast<core::NameField>(static_cast<std::uint8_t>(kind)));
  }
  core::sort_with_collator(entries, sort == NamesSort::books, catalog.locale);
  return entries;
}

int run_names_command(const core::LibraryModel& library, NameListKind kind, NamesSort sort, OutputMode mode) {
  core::BookCatalog catalog = build_command_catalog(library);
  std::vector<core::NameCount> entries = name_list(library, catalog, kind, sort);
  const NameListInfo info = name_list_info(kind);
  if (entries.empty()) {
    print_empty_list(mode, info.empty_message);
    return 0;
  }
  if (mode == OutputMode::Json) {
    std::string out;
    format::JsonWriter json(out, output_json_options());
    json.begin_array();
    for (const core::NameCount& entry : entries)
      json.begin_object()
          .key("name")
          .string(entry.name)
          .key("books")
          .u64(entry.books)
          .key("sortName")
          .string(entry.sort_key)
          .end_object();
    json.end_array();
    print_json_text(out);
    return 0;
  }
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const core::NameCount& entry : entries) rows.push_back({entry.name, std::to_string(entry.books)});
  print_rows(mode, {std::string(info.heading), "Books"}, rows);
  return 0;
}

}  // namespace quelp::cli
