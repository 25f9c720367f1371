#include "cli/commands/import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <set>

#include "cli/commands/applebooks.h"
#include "cli/commands/audiobookshelf.h"
#include "cli/commands/calibre_import.h"
#include "cli/commands/frame.h"
#include "cli/device.h"
#include "core/audio/mod.h"
#include "core/query/book_view.h"
#include "core/library/open/book_checks.h"
#include "core/library/changes/edition_work.h"
#include "core/library/changes/import.h"
#include "core/library/index/covers.h"
#include "core/library/model/lookup.h"
#include "core/tidy/suggestions.h"
#include "core/platform/path.h"
#include "format/format_error.h"
#include "format/result.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::cli {

namespace {

using Code = ImportOutcomeCode;

bool is_directory(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_audiobook_folder(const std::string &path) {
  auto tracks = core::list_audio_folder(path);
  return tracks && !tracks->empty();
}

bool has_epub_extension(std::string_view name) {
  if (name.size() < 5) return false;
  std::string end(name.substr(name.size() - 5));
  std::ranges::transform(end, end.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return end == ".epub";
}

// The entries of a folder other than "." and "..", or the listing's errno.
std::expected<std::vector<std::pair<std::string, unsigned char>>, int> list_folder(const std::string &folder) {
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<std::pair<std::string, unsigned char>> entries;
  errno = 0;
  while (struct dirent *entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::move(name), entry->d_type);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(err);
  return entries;
}

bool entry_is_folder(const std::string &path, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string display_name(const ImportOutcome &outcome) {
  if (outcome.title) return *outcome.title;
  if (auto name = core::path_file_name(outcome.file)) return std::string(*name);
  return outcome.file;
}

void print_outcome(OutputMode mode, const ImportOutcome &outcome, bool dry_run) {
  if (mode == OutputMode::Json) return;
  const std::string name = in_typographic_quotes(display_name(outcome));
  if (mode == OutputMode::Plain) {
    write_stdout(std::string(import_outcome_name(outcome.outcome)) + "\t" + outcome.file + "\t" +
                 outcome.book.value_or(std::string()) + "\n");
    if (outcome.outcome == Code::failed) write_stderr("Couldn't import " + name + ": " + *outcome.error + "\n");
    return;
  }
  switch (outcome.outcome) {
    case Code::added:
      write_stdout(dry_run ? "Would add " + name + " as a new book\n" : "Added " + name + "\n");
      break;
    case Code::edition:
      write_stdout((dry_run ? "Would add " : "Added ") + name + " as another edition\n");
      break;
    case Code::duplicate: write_stderr("Skipped " + name + ": it's already in the library\n"); break;
    case Code::skipped: write_stderr("Skipped " + name + ": it looks like an edition of a book here\n"); break;
    case Code::failed: write_stderr("Couldn't import " + name + ": " + *outcome.error + "\n"); break;
  }
}

std::string error_text(const format::FormatError &error) { return format::display_format_error(error); }

// Reads one line of standard input without its line end; none at the end of
// input or on a read error.
std::optional<std::string> read_answer_line() {
  std::string line;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      return line;
    }
  }
  if (line.empty()) return std::nullopt;
  return line;
}

std::string candidate_description(const core::LibraryModel &library, format::BookId book) {
  std::optional<core::BookView> view = core::build_book_view(library, book);
  if (!view) return format::display_id(book);
  if (view->authors.empty()) return view->title;
  return view->title + " \u2014 " + join_texts(view->authors, ", ");
}

// The outcomes the road leaves behind, and the editions it added.
struct FilesRoad {
  std::vector<ImportOutcome> outcomes;
  std::vector<std::pair<format::BookId, format::EditionId>> added;
};

ImportOutcome import_one_file(core::LibraryModel &library, const std::string &path, const ImportArgs &args,
                              const std::optional<format::BookId> &edition_of, bool can_ask,
                              core::ImportLookups &lookups, FilesRoad &road) {
  ImportOutcome outcome;
  outcome.file = format::lossy_path_text(path);
  auto failed = [&](const format::FormatError &error) {
    outcome.outcome = Code::failed;
    outcome.error = error_text(error);
    return outcome;
  };
  auto hashed = core::hash_import_file(path);
  if (!hashed) return failed(hashed.error());
  core::ImportCandidate candidate = std::move(*hashed);

  auto with_book = [&](format::BookId book, format::EditionId edition) {
    outcome.book = format::display_id(book);
    if (auto view = core::edition_view(library, book, edition)) outcome.title = view->title;
  };
  if (auto duplicate = lookups.edition_with_hash(library, candidate.hash)) {
    outcome.outcome = Code::duplicate;
    with_book(duplicate->book, duplicate->edition);
    return outcome;
  }

  core::ImportTarget target = core::NewBookTarget{};
  if (edition_of) {
    target = core::ExistingBookTarget{*edition_of};
  } else if (!args.new_) {
    auto matches = core::find_import_target(library, candidate, lookups);
    if (!matches) return failed(matches.error());
    if (!matches->empty()) {
      EditionChoice choice = SkipChoice{};
      if (can_ask) choice = ask_edition_choice(library, path, *matches);
      if (std::holds_alternative<SkipChoice>(choice)) {
        outcome.outcome = Code::skipped;
        for (const format::BookId &book : *matches) outcome.matches.push_back(format::display_id(book));
        return outcome;
      }
      if (const auto *of = std::get_if<EditionOfChoice>(&choice)) target = core::ExistingBookTarget{of->book};
    }
  }
  const Code code = std::holds_alternative<core::NewBookTarget>(target) ? Code::added : Code::edition;

  if (args.dry_run) {
    // Nothing is added, so a file given twice comes out the same twice.
    outcome.outcome = code;
    return outcome;
  }
  auto added = core::add_file_as_edition(library, std::move(candidate), target, {}, {}, &lookups);
  if (!added) return failed(added.error());
  if (added->existed) {
    outcome.outcome = Code::duplicate;
  } else {
    outcome.outcome = code;
    road.added.emplace_back(added->book, added->edition);
  }
  with_book(added->book, added->edition);
  return outcome;
}

std::expected<bool, CliError> run_files_road(core::LibraryModel &library, const std::vector<std::string> &paths,
                                             const ImportArgs &args, OutputMode mode, bool may_ask) {
  const std::vector<std::string> files = TRY(collect_import_files(paths));
  std::optional<format::BookId> edition_of;
  if (args.edition_of) edition_of = TRY(resolve_book_argument(library, *args.edition_of));
  const bool can_ask = may_ask && stdin_is_terminal() && stderr_is_terminal();
  if (!args.dry_run && !files.empty()) TRY_VOID(register_this_device(library));

  FilesRoad road;
  // Gathered once, so that each file is looked for in the library without a
  // pass over all of its books.
  core::ImportLookups lookups(library);
  for (const std::string &file : files) {
    ImportOutcome outcome = import_one_file(library, file, args, edition_of, can_ask, lookups, road);
    print_outcome(mode, outcome, args.dry_run);
    road.outcomes.push_back(std::move(outcome));
  }

  // The added books' covers, their cache files flushed together. Then the
  // work importing asks for on the added editions (such as the epub3
  // transform) is written into their files, then each new book's Book.md.
  std::set<format::BookId> books;
  for (const auto &[book, edition] : road.added) books.insert(book);
  if (!books.empty()) core::find_edition_covers(library, std::vector<format::BookId>(books.begin(), books.end()));
  (void)core::apply_pending_work_for_editions(library, road.added);
  for (const format::BookId &book : books) rewrite_book_file(library, book);

  if (mode == OutputMode::Json) print_import_outcomes_json(road.outcomes);
  else print_import_closing_lines(road.outcomes, args.dry_run, can_ask);
  if (!args.dry_run) print_tidy_hint(library, road.added, mode);
  return std::ranges::none_of(road.outcomes, [](const ImportOutcome &o) { return o.outcome == Code::failed; });
}

}  // namespace

bool is_calibre_library_folder(const std::string &path) {
  return is_directory(path) && is_regular_file(core::join_path(path, "metadata.db"));
}

std::expected<std::vector<std::string>, CliError> collect_import_files(const std::vector<std::string> &paths) {
  std::vector<std::string> files;
  for (const std::string &path : paths) {
    if (!is_directory(path) || is_audiobook_folder(path)) {
      files.push_back(path);
      continue;
    }
    std::vector<std::string> found;
    std::vector<std::string> stack{path};
    bool top = true;
    while (!stack.empty()) {
      const std::string folder = std::move(stack.back());
      stack.pop_back();
      auto entries = list_folder(folder);
      if (!entries) {
        if (top)
          return std::unexpected(new_cli_error("Couldn't look in " + format::lossy_path_text(folder) + ": " +
                                               format::display_io_error(format::IoError::from_errno(entries.error()))));
        continue;
      }
      top = false;
      for (const auto &[name, type] : *entries) {
        if (name.starts_with('.')) continue;
        const std::string child = core::join_path(folder, name);
        if (entry_is_folder(child, type)) {
          if (is_audiobook_folder(child)) found.push_back(child);
          else if (!has_epub_extension(name)) stack.push_back(child);
        } else if (core::is_importable_path(name) && is_regular_file(child)) {
          found.push_back(child);
        }
      }
    }
    if (found.empty()) {
      write_stderr("There are no EPUBs in " + format::lossy_path_text(path) + ".\n");
      continue;
    }
    std::ranges::sort(found, [](const std::string &a, const std::string &b) { return core::path_less(a, b); });
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

EditionChoice ask_edition_choice(const core::LibraryModel &library, const std::string &path,
                                 const std::vector<format::BookId> &candidates) {
  const std::string name = format::to_utf8_lossy(core::path_file_name(path).value_or(std::string_view()));
  std::string listing = "\u201c" + name + "\u201d looks like another edition of:\n";
  for (std::size_t i = 0; i < candidates.size(); ++i)
    listing += "  " + std::to_string(i + 1) + ". " + candidate_description(library, candidates[i]) + "\n";
  write_stderr(listing);
  const std::string count = std::to_string(candidates.size());
  const std::string range = candidates.size() == 1 ? "1" : "1\u2013" + count;
  const std::string answer_text = candidates.size() == 1 ? "1" : "a number from 1 to " + count;
  for (;;) {
    write_stderr("Add it as a [n]ew book, an edition of [" + range + "], or [s]kip (Enter skips)? ");
    std::optional<std::string> line = read_answer_line();
    if (!line) return SkipChoice{};
    const std::string answer = format::to_lowercase(format::trim_white_space(*line));
    if (answer.empty() || answer == "s" || answer == "skip") return SkipChoice{};
    if (answer == "n" || answer == "new") return NewBookChoice{};
    std::string_view digits = answer;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t number = 0;
    const bool all_digits =
        !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits) {
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (ec == std::errc() && end == digits.data() + digits.size() && number >= 1 && number <= candidates.size())
        return EditionOfChoice{candidates[number - 1]};
    }
    write_stderr("Answer n for a new book, " + answer_text + " for an edition, or s (or Enter) to skip.\n");
  }
}

void print_tidy_hint(const core::LibraryModel &library,
                     const std::vector<std::pair<format::BookId, format::EditionId>> &added, OutputMode mode) {
  std::set<format::BookId> books;
  for (const auto &[book, edition] : added) books.insert(book);
  if (mode == OutputMode::Json || books.empty()) return;
  const std::size_t count =
      core::run_tidy_checks(library, std::vector<format::BookId>(books.begin(), books.end())).size();
  if (count == 1) write_stderr("1 tidying suggestion for these books: see it with `quelp tidy`.\n");
  else if (count > 1)
    write_stderr(std::to_string(count) + " tidying suggestions for these books: see them with `quelp tidy`.\n");
}

void print_import_closing_lines(const std::vector<ImportOutcome> &outcomes, bool dry_run, bool could_ask) {
  if (!could_ask && std::ranges::any_of(outcomes, [](const ImportOutcome &o) { return o.outcome == Code::skipped; }))
    write_stderr(
        "hint: Import those with --new, or --edition-of BOOK for the book they belong to, or run this in a terminal "
        "to be asked.\n");
  if (dry_run && !outcomes.empty()) write_stderr("Nothing was imported: this was a dry run.\n");
}

std::expected<int, CliError> run_import_command(core::LibraryModel &library, const ImportArgs &args,
                                                OutputMode mode, bool may_ask) {
  std::vector<std::string> calibre;
  std::vector<std::string> others;
  for (const std::string &path : args.paths) (is_calibre_library_folder(path) ? calibre : others).push_back(path);

  if (mode == OutputMode::Json) {
    if (!calibre.empty() && !others.empty())
      return std::unexpected(new_cli_error("Import a Calibre library on its own, without other files, when asking for JSON"));
    if (args.apple_books && (!args.paths.empty() || args.audiobookshelf))
      return std::unexpected(new_cli_error("Import from Apple Books on its own, without files, when asking for JSON"));
    if (args.audiobookshelf && !args.paths.empty())
      return std::unexpected(
          new_cli_error("Import from Audiobookshelf on its own, without files, when asking for JSON"));
  }

  bool ok = true;
  if (args.apple_books) {
    ok = TRY(run_apple_books_road(library, args, mode));
    if (args.paths.empty() && !args.audiobookshelf) return ok ? 0 : 1;
  }
  if (args.audiobookshelf) {
    ok = TRY(import_from_audiobookshelf(library, args, mode)) && ok;
    if (args.paths.empty()) return ok ? 0 : 1;
  }

  if (!calibre.empty()) {
    ok = TRY(import_calibre_libraries(library, calibre, args, mode)) && ok;
    if (others.empty()) return ok ? 0 : 1;
  }
  ok = TRY(run_files_road(library, others, args, mode, may_ask)) && ok;
  return ok ? 0 : 1;
}

}  // namespace quelp::cli
