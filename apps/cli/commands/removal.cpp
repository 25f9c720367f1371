#include "cli/commands/removal.h"

#include <algorithm>
#include <map>
#include <optional>

#include "cli/book_records.h"
#include "cli/commands/frame.h"
#include "cli/commands/library_steps.h"
#include "cli/device.h"
#include "cli/prompt.h"
#include "cli/result_printers.h"
#include "core/library/changes/book_removal.h"
#include "core/library/open/edition_folders.h"
#include "core/library/model/library_events.h"
#include "core/library/model/lookup.h"
#include "core/library/changes/merge.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/model/state.h"
#include "format/event.h"
#include "format/format_error.h"
#include "format/result.h"

namespace quelp::cli {

namespace {


std::string quoted_list(const std::vector<std::string> &texts) {
  std::vector<std::string> names;
  names.reserve(texts.size());
  for (const std::string &text : texts) names.push_back(in_typographic_quotes(text));
  return join_with_and(names);
}

std::string where_words(bool permanently) { return permanently ? "for good" : "to the trash"; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Asks before a change unless --force or --dry-run; anything but yes is the
// refusal.
std::expected<void, CliError> confirm(const DeleteArgs &flags, bool may_ask, std::string_view question,
                                      CliError refusal) {
  if (flags.force || flags.dry_run) return {};
  if (!TRY(ask_yes_no(may_ask, question))) return std::unexpected(std::move(refusal));
  return {};
}

struct BookToDelete {
  format::BookId id;
  BookRef ref;  // ID text, title, folder
  bool missing = false;  // its folder is gone: only the deletion is recorded
};

// The one book missing from the library folder whose ID is `text` or starts
// with it; titled by its folder's name.
std::optional<BookToDelete> missing_book_named(const core::LibraryModel &library, std::string_view text) {
  const std::string wanted = ascii_lowercase(text);
  std::optional<BookToDelete> named;
  for (const auto &[key, path] : library.missing) {
    if (key.second || !format::display_id(key.first).starts_with(wanted)) continue;
    if (named && named->id != key.first) return std::nullopt;
    const std::string folder = slashed_path_text(path);
    const std::size_t slash = folder.rfind('/');
    named = BookToDelete{key.first,
                         BookRef{format::display_id(key.first), slash == std::string::npos ? folder : folder.substr(slash + 1),
                                 folder},
                         true};
  }
  return named;
}

std::expected<BookToDelete, CliError> find_book_to_delete(const core::LibraryModel &library, BookFinder &finder,
                                                          std::string_view text) {
  auto found = finder.find(text);
  if (!found) {
    // A book whose folder is gone is no row, but its ID still names it: a
    // deletion cut short after its folder went to the trash is finished
    // when it runs again.
    if (auto missing = missing_book_named(library, text)) return *missing;
    return std::unexpected(std::move(found).error());
  }
  const core::BookView &view = *found;
  auto id = format::parse_book_id(view.id_text);
  if (!id) return std::unexpected(new_cli_error("No book has the ID " + view.id_text));
  auto book = core::book_by_id(library, *id);
  if (!book) return std::unexpected(cli_error_from_format_error(std::move(book).error()));
  return BookToDelete{*id, BookRef{view.id_text, view.title, slashed_path_text((*book)->folder)}};
}

}  // namespace

CliError delete_failure_error(std::string_view name, bool permanently, const format::FormatError &error) {
  CliError failure = new_cli_error("Couldn't delete " + in_typographic_quotes(name) + ": " + format::display_format_error(error));
  if (permanently) return failure;
  return cli_error_with_hint(std::move(failure), "If the drive has no trash, give --permanently to delete it for good.");
}

// ---------------------------------------------------------------- delete

std::expected<int, CliError> run_delete_command(core::LibraryModel &library, const std::vector<std::string> &arguments,
                                                const DeleteArgs &flags, OutputMode mode, bool may_ask) {
  BookFinder finder(library);
  std::vector<BookToDelete> books;
  for (const std::string &text : arguments) {
    BookToDelete book = TRY(find_book_to_delete(library, finder, text));
    if (std::ranges::none_of(books, [&](const BookToDelete &b) { return b.id == book.id; }))
      books.push_back(std::move(book));
  }
  std::vector<std::string> titles;
  for (const BookToDelete &book : books) titles.push_back(book.ref.title);
  const std::string names = quoted_list(titles);
  const std::string where = where_words(flags.permanently);

  TRY_VOID(confirm(flags, may_ask,
                   "Delete " + names + " " + where +
                       "? Its files, progress, highlights, and notes go with it, from every device.",
                   cli_error_with_hint(new_cli_error("Didn't delete " + names),
                                       "Give --force to delete without being asked.")));
  if (!flags.dry_run) {
    TRY_VOID(register_this_device(library));
    for (const BookToDelete &book : books) {
      auto deleted = book.missing ? core::record_library_event(library, format::make_event<format::EventKind::BookDeleted>(
                                                                            format::BookDeleted{book.id}))
                                  : core::delete_book(library, book.id, flags.permanently);
      if (!deleted) return std::unexpected(delete_failure_error(book.ref.title, flags.permanently, deleted.error()));
    }
  }

  if (mode == OutputMode::Json) {
    DeletedBooks deleted;
    for (const BookToDelete &book : books) deleted.books.push_back(book.ref);
    deleted.dry_run = flags.dry_run;
    deleted.permanently = flags.permanently;
    print_json_text(deleted_books_json(deleted));
    return 0;
  }
  std::vector<Row> rows;
  for (const BookToDelete &book : books) rows.push_back({book.ref.title, book.ref.path});
  print_rows(mode, {"Title", "Folder"}, rows);
  write_stderr(escape_controls(flags.dry_run ? "Would delete " + names + " " + where + ". Nothing changed."
                                             : "Deleted " + names + " " + where + ".",
                               false) +
               "\n");
  return 0;
}

// ---------------------------------------------------------------- delete --missing

std::expected<int, CliError> run_delete_missing_command(core::LibraryModel &library, const DeleteArgs &flags,
                                                        OutputMode mode, bool may_ask) {
  std::vector<MissingEntry> entries;
  MissingEntries walk(library.issues);
  while (std::optional<MissingEntry> entry = walk.next()) entries.push_back(std::move(*entry));
  std::vector<std::string> paths;
  for (const MissingEntry &entry : entries) paths.push_back(entry.path);

  if (entries.empty()) {
    if (mode == OutputMode::Json) print_missing_deleted_json({}, flags.dry_run);
    else write_stderr("Nothing is missing from the library folder.\n");
    return 0;
  }
  const std::string names = quoted_list(paths);
  TRY_VOID(confirm(flags, may_ask,
                   "Delete " + names +
                       " from the library? Their files are gone already; their progress, highlights, and notes go "
                       "too, from every device.",
                   cli_error_with_hint(new_cli_error("Didn't delete " + names),
                                       "Give --force to delete without being asked.")));

  if (!flags.dry_run) {
    TRY_VOID(register_this_device(library));
    for (const MissingEntry &entry : entries) {
      const format::BookId book = core::resolve_book_id(library.state, entry.book);
      std::expected<void, format::FormatError> done;
      if (entry.kind == MissingEntry::Kind::edition) done = core::remove_edition(library, book, entry.edition, false);
      else if (library.books.contains(book)) done = core::forget_missing_book(library, book);
      else
        done = core::record_library_event(
            library, format::make_event<format::EventKind::BookDeleted>(format::BookDeleted{book}));
      if (!done)
        return std::unexpected(
            new_cli_error("Couldn't delete " + in_typographic_quotes(entry.path) + ": " + format::display_format_error(done.error())));
      // Done: the entry is no longer missing.
      std::optional<format::EditionId> edition;
      if (entry.kind == MissingEntry::Kind::edition) edition = entry.edition;
      library.missing.erase({entry.book, edition});
      library.missing.erase({book, edition});
      std::erase_if(library.issues, [&](const core::LibraryIssue &issue) {
        return issue.kind == core::LibraryIssueKind::Missing && issue.book == entry.book && issue.edition == edition;
      });
    }
  }

  if (mode == OutputMode::Json) {
    print_missing_deleted_json(paths, flags.dry_run);
    return 0;
  }
  std::vector<Row> rows;
  for (const std::string &path : paths) rows.push_back({path});
  print_rows(mode, {"Folder"}, rows);
  write_stderr(escape_controls(flags.dry_run ? "Would delete " + names + " from the library. Nothing changed."
                                             : "Deleted " + names + " from the library.",
                               false) +
               "\n");
  return 0;
}

// ---------------------------------------------------------------- remove

std::expected<int, CliError> run_remove_command(core::LibraryModel &library, std::string_view book_text,
                                                std::string_view edition_text, const DeleteArgs &flags,
                                                OutputMode mode, bool may_ask) {
  BookFinder finder(library);
  const BookToDelete book = TRY(find_book_to_delete(library, finder, book_text));
  const core::Book &held = *core::book_by_id(static_cast<const core::LibraryModel &>(library), book.id).value();

  const std::map<format::EditionId, std::string> folders = core::edition_folder_names(library, book.id);
  auto folder_of = [&](const format::EditionId &id) {
    auto found = folders.find(id);
    return found == folders.end() ? std::string() : found->second;
  };
  std::optional<format::EditionId> chosen;
  for (const auto &[id, edition] : held.editions) {
    const std::string folder = folder_of(id);
    if ((!folder.empty() && core::names_equal_normalized(folder, edition_text)) ||
        (edition_text.size() == 26 && format::display_id(id) == ascii_lowercase(edition_text))) {
      chosen = id;
      break;
    }
  }
  if (!chosen) {
    std::vector<std::string> names;
    for (const auto &[id, edition] : held.editions)
      if (std::string folder = folder_of(id); !folder.empty()) names.push_back(std::move(folder));
    return std::unexpected(cli_error_with_hint(
        new_cli_error(in_typographic_quotes(book.ref.title) + " has no edition " + in_typographic_quotes(edition_text)),
        "Its editions are " + quoted_list(names) + "."));
  }
  const std::string folder = folder_of(*chosen);
  if (held.editions.size() == 1)
    return std::unexpected(
        cli_error_with_hint(new_cli_error(in_typographic_quotes(folder) + " is the only edition of " + in_typographic_quotes(book.ref.title)),
                            "A book's only edition is the book: delete it with quelp delete."));

  const std::string where = where_words(flags.permanently);
  TRY_VOID(confirm(flags, may_ask,
                   "Remove " + in_typographic_quotes(folder) + " from " + in_typographic_quotes(book.ref.title) + " " + where +
                       "? Its progress, highlights, and notes stay with the book.",
                   cli_error_with_hint(new_cli_error("Didn't remove " + in_typographic_quotes(folder)),
                                       "Give --force to remove it without being asked.")));
  if (!flags.dry_run) {
    TRY_VOID(register_this_device(library));
    if (auto removed = core::remove_edition(library, book.id, *chosen, flags.permanently); !removed)
      return std::unexpected(delete_failure_error(folder, flags.permanently, removed.error()));
  }

  if (mode == OutputMode::Json) {
    print_remove_result_json(
        RemoveResult{book.ref, format::display_id(*chosen), folder, flags.dry_run, flags.permanently});
    return 0;
  }
  const std::string what = in_typographic_quotes(folder) + " from " + in_typographic_quotes(book.ref.title) + " " + where;
  write_stderr(escape_controls(flags.dry_run ? "Would remove " + what + ". Nothing changed." : "Removed " + what + ".",
                               false) +
               "\n");
  return 0;
}

// ---------------------------------------------------------------- merge

namespace {

// The book merged away whose ID `text` is, or starts, when merges led it
// into `into`.
std::optional<format::BookId> merged_into(const core::LibraryModel &library, std::string_view text,
                                          const format::BookId &into) {
  const std::string wanted = ascii_lowercase(text);
  for (const auto &[merged, target] : library.state.merge_redirects)
    if (format::display_id(merged).starts_with(wanted) && core::resolve_book_id(library.state, merged) == into)
      return merged;
  return std::nullopt;
}

}  // namespace

std::expected<int, CliError> run_merge_command(core::LibraryModel &library, std::string_view from_text,
                                               std::string_view into_text, bool dry_run, OutputMode mode) {
  BookFinder finder(library);
  const core::BookView from_view = TRY(finder.find(from_text));
  const core::BookView into_view = TRY(finder.find(into_text));
  auto from = format::parse_book_id(from_view.id_text);
  if (!from) return std::unexpected(new_cli_error("No book has the ID " + from_view.id_text));
  auto into = format::parse_book_id(into_view.id_text);
  if (!into) return std::unexpected(new_cli_error("No book has the ID " + into_view.id_text));
  // The first book given by the ID of a book merged into the other: a merge
  // run again, perhaps after it was cut short. The open has finished what
  // it left in the merged book's old folder.
  if (const auto merged = *from == *into ? merged_into(library, from_text, *into) : std::nullopt) {
    if (mode == OutputMode::Json)
      print_merge_result(mode, {}, MergeRecord{format::display_id(*merged), into_view.id_text, dry_run, {}});
    if (!dry_run) rewrite_book_file(library, *into);
    if (mode != OutputMode::Json)
      write_stderr(escape_controls(in_typographic_quotes(from_text) + " is merged into " +
                                       in_typographic_quotes(into_view.title) + " already.",
                                   true) +
                   "\n");
    return 0;
  }
  if (*from == *into)
    return std::unexpected(cli_error_with_hint(
        new_cli_error(in_typographic_quotes(from_text) + " and " + in_typographic_quotes(into_text) + " are both " + in_typographic_quotes(from_view.title)),
        "Name two different books, the one to merge first."));

  std::expected<core::MergePlan, format::FormatError> plan;
  if (dry_run) {
    plan = core::plan_book_merge(library, *from, *into);
  } else {
    TRY_VOID(register_this_device(library));
    plan = core::merge_books(library, *from, *into);
  }
  if (!plan) return std::unexpected(cli_error_from_format_error(std::move(plan).error()));

  MergeRecord record{from_view.id_text, into_view.id_text, dry_run, collect_moved_edition_entries(plan->moves)};
  print_merge_result(mode, collect_moved_edition_rows(plan->moves), record);
  if (mode == OutputMode::Json) return 0;
  const std::string both = in_typographic_quotes(from_view.title) + " into " + in_typographic_quotes(into_view.title);
  write_stderr(escape_controls(dry_run ? "Would merge " + both +
                                             ". Nothing changed.\nRun it again without --dry-run to merge them."
                                       : "Merged " + both + ", with its progress and annotations.",
                               true) +
               "\n");
  return 0;
}

}  // namespace quelp::cli
