#include "cli/commands/frame.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <vector>

#include "cli/dirs.h"
#include "core/library/open/edition_folders.h"
#include "core/library/changes/book_file_renames.h"
#include "core/library/changes/edition_work.h"
#include "core/library/changes/file_write_back.h"
#include "core/library/model/lookup.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/changes/write_back.h"
#include "core/platform/path.h"
#include "core/query/book_view.h"
#include "core/query/sorting.h"
#include "format/format_error.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::cli {

namespace {

constexpr std::size_t kListedMatches = 10;

// Identifiers are ASCII: only ASCII letters are lower-cased.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The error for a text that `count` books match, listing the first of them
// (kListedMatches at most) by ID and title.
CliError several_books_match(std::size_t count, const std::vector<std::pair<std::string, std::string>>& listed,
                             std::string_view text) {
  std::string lines;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) lines += '\n';
    lines += "  " + listed[i].first + "  " + listed[i].second;
  }
  return cli_error_with_hint(new_cli_error(std::to_string(count) + " books match \u201c" + std::string(text) +
                                           "\u201d:\n" + lines),
                             "Give the book's ID instead.");
}

CliError several_books_match(const core::BookCatalog& catalog, const std::vector<std::uint32_t>& matches,
                             std::string_view text) {
  std::vector<std::pair<std::string, std::string>> listed;
  for (std::size_t i = 0; i < matches.size() && i < kListedMatches; ++i)
    listed.emplace_back(catalog.rows[matches[i]].id_text, catalog.rows[matches[i]].title);
  return several_books_match(matches.size(), listed, text);
}

// Reads a whole open file.
std::expected<std::string, format::IoError> read_all(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(format::IoError::from_errno(errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

core::BookCatalog build_command_catalog(const core::LibraryModel& library) {
  return core::build_book_catalog(library, collation_locale());
}

void keep_until_exit(core::BookCatalog&& catalog) {
  static std::vector<core::BookCatalog*> kept;  // never freed
  kept.push_back(new core::BookCatalog(std::move(catalog)));
}

std::expected<std::uint32_t, CliError> find_book_by_title_or_id(const core::BookCatalog& catalog,
                                                                std::string_view text) {
  if (std::optional<std::uint32_t> row = core::find_row_by_id(catalog, ascii_lowercase(text))) return *row;

  std::vector<std::uint32_t> matches;
  for (std::uint32_t i = 0; i < catalog.rows.size(); ++i)
    if (core::text_eq_folded(catalog.rows[i].title, text)) matches.push_back(i);
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) return std::unexpected(several_books_match(catalog, matches, text));

  for (std::uint32_t i : core::query_books(catalog, {}, {}, text, core::BooksSort::title))
    if (core::text_contains_folded(catalog.rows[i].title, text)) matches.push_back(i);
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) return std::unexpected(several_books_match(catalog, matches, text));

  return std::unexpected(cli_error_with_hint(new_cli_error("No book is called \u201c" + std::string(text) + "\u201d"),
                                             "Look for it with `quelp search`."));
}

namespace {

// The book a whole book ID (in any letter case) names, when the library
// holds that book.
std::optional<format::BookId> held_book_by_whole_id(const core::LibraryModel& library, std::string_view text) {
  if (text.size() != 26) return std::nullopt;
  const std::string id_text = ascii_lowercase(text);
  auto id = format::parse_book_id(id_text);
  // Only the ID's own spelling is a catalog row's ID text.
  if (!id || format::display_id(*id) != id_text || !library.books.contains(*id)) return std::nullopt;
  return *id;
}

}  // namespace

std::optional<core::BookView> book_view_by_whole_id(const core::LibraryModel& library, std::string_view text) {
  if (std::optional<format::BookId> id = held_book_by_whole_id(library, text)) return core::build_book_view(library, *id);
  return std::nullopt;
}

std::optional<std::expected<core::BookView, CliError>> book_view_by_whole_title(const core::LibraryModel& library,
                                                                                std::string_view text) {
  // Every ID text is 26 bytes long, and a catalog finds a merged-away
  // book's ID, so such a text is left to one.
  if (text.size() == 26) return std::nullopt;
  // The catalog's rows of that title, in its order.
  const std::vector<format::BookId> titled = core::books_titled(library, text);
  if (titled.empty()) return std::nullopt;
  if (titled.size() > 1) {
    std::vector<std::pair<std::string, std::string>> listed;
    for (std::size_t i = 0; i < titled.size() && i < kListedMatches; ++i)
      listed.emplace_back(format::display_id(titled[i]), core::book_view_title(library, titled[i]).value_or(""));
    return std::unexpected(several_books_match(titled.size(), listed, text));
  }
  // The view the catalog's row for the book holds.
  std::optional<core::BookView> view = core::build_book_view(library, titled.front());
  if (!view) return std::nullopt;
  return std::move(*view);
}

BookFinder::~BookFinder() {
  if (catalog_) keep_until_exit(std::move(*catalog_));
}

std::expected<core::BookView, CliError> BookFinder::find(std::string_view text) {
  if (std::optional<core::BookView> view = book_view_by_whole_id(library_, text)) return std::move(*view);
  // Once made, the catalog finds a title faster than the books' titles do.
  if (!catalog_)
    if (auto found = book_view_by_whole_title(library_, text)) return std::move(*found);
  if (!catalog_) catalog_ = build_command_catalog(library_);
  return catalog_->rows[TRY(find_book_by_title_or_id(*catalog_, text))];
}

std::expected<ResolvedBook, CliError> resolve_book_with_title(const core::LibraryModel& library,
                                                              std::string_view text) {
  // A whole ID, or a title the text equals, finds its book without the
  // catalog of every book.
  if (std::optional<format::BookId> id = held_book_by_whole_id(library, text))
    if (std::optional<core::BookView> view = core::build_book_view(library, *id)) return ResolvedBook{*id, view->title};
  if (auto found = book_view_by_whole_title(library, text)) {
    const core::BookView view = TRY(std::move(*found));
    auto id = format::parse_book_id(view.id_text);
    if (!id) return std::unexpected(new_cli_error("No book has the ID " + view.id_text));
    return ResolvedBook{*id, view.title};
  }
  core::BookCatalog catalog = build_command_catalog(library);
  // A command resolves a book or two before it ends: the catalog is kept
  // rather than handed back view by view.
  const KeepCatalogAtEnd keep{catalog};
  std::uint32_t row = TRY(find_book_by_title_or_id(catalog, text));
  const core::BookView& view = catalog.rows[row];
  auto id = format::parse_book_id(view.id_text);
  if (!id) return std::unexpected(new_cli_error("No book has the ID " + view.id_text));
  return ResolvedBook{*id, view.title};
}

std::expected<format::BookId, CliError> resolve_book_argument(const core::LibraryModel& library,
                                                              std::string_view text) {
  ResolvedBook book = TRY(resolve_book_with_title(library, text));
  return book.id;
}

std::string book_title(const core::LibraryModel& library, format::BookId id) {
  auto book = core::book_by_id(library, id);
  if (!book) return {};
  std::optional<format::EditionId> primary = core::primary_edition(**book);
  if (!primary) return {};
  std::optional<format::Metadata> view = core::edition_view(library, id, *primary);
  return view ? view->title : std::string();
}

QuotedEditionFolders::QuotedEditionFolders(const core::LibraryModel& library, format::BookId book)
    : names_(core::edition_folder_names(library, book)), at_(names_.begin()) {}

std::optional<std::string> QuotedEditionFolders::next() {
  if (at_ == names_.end()) return std::nullopt;
  return "\u201c" + (at_++)->second + "\u201d";
}

std::expected<format::EditionId, CliError> find_edition_of_book(const core::LibraryModel& library,
                                                                format::BookId id, std::string_view text) {
  auto book = core::book_by_id(library, id);
  if (!book) return std::unexpected(cli_error_from_format_error(std::move(book).error()));
  const std::map<format::EditionId, std::string> folders = core::edition_folder_names(library, id);
  for (const auto& [edition_id, edition] : (*book)->editions) {
    auto folder = folders.find(edition_id);
    if (folder != folders.end() && core::names_equal_normalized(folder->second, text)) return edition_id;
    if (text.size() == 26 && format::display_id(edition_id) == ascii_lowercase(text)) return edition_id;
  }
  std::string listed;
  QuotedEditionFolders quoted(library, id);
  while (std::optional<std::string> name = quoted.next()) {
    if (!listed.empty()) listed += ", ";
    listed += *name;
  }
  return std::unexpected(cli_error_with_hint(
      new_cli_error("The book has no edition \u201c" + std::string(text) + "\u201d"), "Its editions are " + listed + "."));
}

std::expected<format::EditionId, CliError> resolve_edition_argument(const core::LibraryModel& library,
                                                                    format::BookId id,
                                                                    const std::optional<std::string>& text) {
  if (text) return find_edition_of_book(library, id, *text);
  auto book = core::book_by_id(library, id);
  if (!book) return std::unexpected(cli_error_from_format_error(std::move(book).error()));
  std::optional<format::EditionId> primary = core::primary_edition(**book);
  if (!primary) return std::unexpected(new_cli_error("The book has no editions"));
  return *primary;
}

bool write_pending_changes(core::LibraryModel& library, format::BookId book, format::EditionId edition) {
  core::EditionFileSteps steps;
  steps.apply_pending_work = core::apply_pending_edition_work;
  steps.rename_book_files = core::rename_book_files;
  core::WriteBackReport report = core::write_changes_for_book(library, book, edition, steps);
  for (const std::string& warning : report.warnings) print_warning_line(warning);
  return report.edition_work_ran;
}

void rewrite_book_file(core::LibraryModel& library, const core::BookId& id) {
  const std::size_t first = library.issues.size();
  core::refresh_book_file(library, id);
  for (const std::string& warning : core::write_back_warnings(library, first)) print_warning_line(warning);
}

void finish_book_file(core::LibraryModel& library, const core::BookId& id) {
  auto book = core::book_by_id(static_cast<const core::LibraryModel&>(library), id);
  if (!book) return;
  struct stat st;
  const std::string path = core::join_path(core::join_path(library.root, (*book)->folder), "Book.md");
  if (::lstat(path.c_str(), &st) == 0) rewrite_book_file(library, id);
}

std::expected<std::string, CliError> read_file_argument(std::string_view argument) {
  if (argument == "-") {
    auto bytes = read_all(STDIN_FILENO);
    if (!bytes) return std::unexpected(cli_error_from_io(bytes.error()));
    return std::move(*bytes);
  }
  const std::string path(argument);
  auto failed = [&](int err) {
    return new_cli_error("Couldn't read " + format::lossy_path_text(path) + ": " +
                         format::display_io_error(format::IoError::from_errno(err)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failed(errno));
  auto bytes = read_all(fd);
  ::close(fd);
  if (!bytes) return std::unexpected(failed(bytes.error().os_error));
  return std::move(*bytes);
}

std::string in_typographic_quotes(std::string_view text) { return "\u201c" + std::string(text) + "\u201d"; }

void print_empty_list(OutputMode mode, std::string_view message) {
  if (mode == OutputMode::Json) write_stdout("[]\n");
  else if (mode == OutputMode::Table) write_stderr(escape_controls(message, false) + "\n");
}

std::string join_texts(std::span<const std::string> texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

std::string join_with_and(std::span<const std::string> names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names.front();
  if (names.size() == 2) return names[0] + " and " + names[1];
  return join_texts(names.first(names.size() - 1), ", ") + ", and " + names.back();
}

std::string series_display_text(const std::optional<core::MainSeries>& series) {
  if (!series) return {};
  if (!series->position) return series->name;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *series->position);
  if (ec != std::errc()) return series->name;
  return series->name + " #" + std::string(buffer, end);
}

}  // namespace quelp::cli
