#include "cli/commands/collections.h"

#include <algorithm>

#include "cli/commands/frame.h"
#include "cli/device.h"
#include "cli/prompt.h"
#include "cli/record_writer.h"
#include "core/library/changes/collection_edits.h"
#include "core/library/model/collections.h"
#include "core/query/sorting.h"
#include "format/collections.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::cli {

namespace {


// The books in the collection of that name, in identifier order.
std::vector<format::BookId> collection_book_ids(const core::LibraryModel &library, std::string_view name) {
  std::vector<format::BookId> ids;
  if (!find_collection(library, name)) return ids;
  auto members = core::collection_members(library, format::collection_key(name));
  if (!members) return ids;
  for (const core::CollectionMember &member : *members) ids.push_back(member.book);
  return ids;
}

std::expected<int, CliError> run_rename(core::LibraryModel &library, const CollectionsRename &args, OutputMode mode,
                                        bool may_ask) {
  const std::string old_name = TRY(require_collection(library, args.name));
  const std::string new_name(format::trim_white_space(args.new_name));
  std::optional<std::string> other = find_collection(library, new_name);
  if (other && core::text_eq_folded(*other, old_name)) other.reset();
  const bool same = new_name == old_name;

  if (other && !args.force && !args.dry_run && !same) {
    const bool yes = TRY(ask_yes_no(may_ask, in_typographic_quotes(*other) + " is a collection too. Merge " + in_typographic_quotes(old_name) +
                                                 " into it?"));
    if (!yes)
      return std::unexpected(cli_error_with_hint(
          new_cli_error("Didn't rename " + in_typographic_quotes(old_name) + ": " + in_typographic_quotes(*other) + " is a collection too"),
          "Give --force to merge the two."));
  }
  const std::vector<format::BookId> books = collection_book_ids(library, old_name);

  std::string message;
  if (same) {
    message = in_typographic_quotes(old_name) + " is already called that.";
  } else if (args.dry_run) {
    message = other ? "Would merge " + in_typographic_quotes(old_name) + " into " + in_typographic_quotes(*other) + ". Nothing changed."
                    : "Would rename " + in_typographic_quotes(old_name) + " to " + in_typographic_quotes(new_name) + ". Nothing changed.";
  } else {
    TRY_VOID(register_this_device(library));
    // Merging takes the other collection's own spelling: a name that only
    // looks the same (other capitals) would be a collection of its own.
    if (auto renamed = core::rename_collection(library, old_name, other ? *other : new_name); !renamed)
      return std::unexpected(cli_error_from_format_error(std::move(renamed).error()));
    for (const format::BookId &book : books) rewrite_book_file(library, book);
    message = other ? "Merged " + in_typographic_quotes(old_name) + " into " + in_typographic_quotes(*other) + "."
                    : "Renamed " + in_typographic_quotes(old_name) + " to " + in_typographic_quotes(new_name) + ".";
  }
  print_collection_result(mode, CollectionResult{other ? *other : new_name, {}, !same, args.dry_run}, message);
  return 0;
}

std::expected<int, CliError> run_delete(core::LibraryModel &library, const CollectionsDelete &args, OutputMode mode,
                                        bool may_ask) {
  const std::string name = TRY(require_collection(library, args.name));
  const std::vector<format::BookId> books = collection_book_ids(library, name);
  const std::string remark = books.empty()       ? ""
                             : books.size() == 1 ? " Its book stays in the library."
                                                 : " Its " + std::to_string(books.size()) + " books stay in the library.";
  std::string message;
  if (args.dry_run) {
    message = "Would delete " + in_typographic_quotes(name) + ". Nothing changed.";
  } else {
    if (!args.force) {
      const bool yes = TRY(ask_yes_no(may_ask, "Delete the collection " + in_typographic_quotes(name) + "?" + remark));
      if (!yes)
        return std::unexpected(cli_error_with_hint(new_cli_error("Didn't delete " + in_typographic_quotes(name)),
                                                   "Give --force to delete it without being asked."));
    }
    TRY_VOID(register_this_device(library));
    if (auto deleted = core::delete_collection(library, name); !deleted)
      return std::unexpected(cli_error_from_format_error(std::move(deleted).error()));
    for (const format::BookId &book : books) rewrite_book_file(library, book);
    message = "Deleted " + in_typographic_quotes(name) + ".";
  }
  print_collection_result(mode, CollectionResult{name, {}, true, args.dry_run}, message);
  return 0;
}

std::expected<int, CliError> change_collection_books(core::LibraryModel &library, std::string_view given,
                                                     const std::vector<std::string> &texts, bool adding,
                                                     bool dry_run, OutputMode mode) {
  BookFinder finder(library);
  struct Named {
    format::BookId id;
    std::string title;
  };
  // Each book once, in the order of its first mention.
  std::vector<Named> named;
  for (const std::string &text : texts) {
    const core::BookView view = TRY(finder.find(text));
    auto id = format::parse_book_id(view.id_text);
    if (!id) return std::unexpected(new_cli_error("No book has the ID " + view.id_text));
    if (std::ranges::none_of(named, [&](const Named &n) { return n.id == *id; })) named.push_back({*id, view.title});
  }
  const std::optional<std::string> found = find_collection(library, given);
  const bool is_new = adding && !found;
  const std::string name = found ? *found : std::string(format::trim_white_space(given));
  const std::vector<format::BookId> members = collection_book_ids(library, name);

  std::vector<Named> kept;
  for (Named &book : named)
    if ((std::ranges::find(members, book.id) != members.end()) != adding) kept.push_back(std::move(book));

  if (!kept.empty() && !dry_run) {
    TRY_VOID(register_this_device(library));
    for (const Named &book : kept) {
      if (auto recorded = core::add_book_to_collection(library, book.id, name, adding); !recorded)
        return std::unexpected(cli_error_from_format_error(std::move(recorded).error()));
      rewrite_book_file(library, book.id);
    }
  }
  // A book that is as asked already may still lack in its files what an
  // earlier command recorded and was cut short before writing.
  if (!dry_run)
    for (const Named &book : named)
      if (std::ranges::none_of(kept, [&](const Named &k) { return k.id == book.id; })) finish_book_file(library, book.id);

  std::vector<std::string> titles;
  std::vector<std::string> ids;
  for (const Named &book : kept) {
    titles.push_back(in_typographic_quotes(book.title));
    ids.push_back(format::display_id(book.id));
  }
  const std::string books_text = join_with_and(titles);
  std::string message;
  if (kept.empty()) message = adding ? "They're already in " + in_typographic_quotes(name) + "." : "They're not in " + in_typographic_quotes(name) + ".";
  else if (!adding)
    message = dry_run ? "Would take " + books_text + " out of " + in_typographic_quotes(name) + ". Nothing changed."
                      : "Took " + books_text + " out of " + in_typographic_quotes(name) + ".";
  else if (dry_run) message = "Would add " + books_text + " to " + in_typographic_quotes(name) + ". Nothing changed.";
  else if (is_new) message = "Made the collection " + in_typographic_quotes(name) + " with " + books_text + ".";
  else message = "Added " + books_text + " to " + in_typographic_quotes(name) + ".";

  print_collection_result(mode, CollectionResult{name, std::move(ids), !kept.empty(), dry_run}, message);
  return 0;
}

}  // namespace

std::optional<std::string> find_collection(const core::LibraryModel &library, std::string_view name) {
  for (const auto &[key, spelled] : core::collections_with_books(library))
    if (core::text_eq_folded(spelled, name)) return spelled;
  return std::nullopt;
}

std::expected<std::string, CliError> require_collection(const core::LibraryModel &library, std::string_view name) {
  if (std::optional<std::string> found = find_collection(library, name)) return *found;
  return std::unexpected(cli_error_with_hint(new_cli_error("There's no collection called " + in_typographic_quotes(name)),
                                             "See the collections with `quelp collections`."));
}

std::string collection_result_json(const CollectionResult &result) {
  RecordWriter writer;
  writer.begin_object().text("collection", result.collection);
  if (!result.books.empty()) writer.texts("books", result.books);
  writer.yes_no("changed", result.changed).yes_no("dryRun", result.dry_run).end_object();
  return std::move(writer).take_text();
}

void print_collection_result(OutputMode mode, const CollectionResult &result, std::string_view message) {
  switch (mode) {
    case OutputMode::Json:
      print_json_text(collection_result_json(result));
      return;
    case OutputMode::Table:
      write_stdout(escape_controls(message, true) + "\n");
      return;
    case OutputMode::Plain: {
      std::string out;
      if (result.books.empty()) out = plain_field(result.collection) + "\n";
      for (const std::string &book : result.books) out += plain_field(result.collection) + "\t" + book + "\n";
      write_stdout(out);
      write_stderr(std::string(message) + "\n");
      return;
    }
  }
}

std::expected<int, CliError> run_collections_command(core::LibraryModel &library, const CollectionsCommand &command,
                                                     OutputMode mode, bool may_ask) {
  if (const auto *rename = std::get_if<CollectionsRename>(&command)) return run_rename(library, *rename, mode, may_ask);
  if (const auto *deletion = std::get_if<CollectionsDelete>(&command))
    return run_delete(library, *deletion, mode, may_ask);
  if (const auto *add = std::get_if<CollectionsAdd>(&command))
    return change_collection_books(library, add->name, add->books, true, add->dry_run, mode);
  const auto &remove = std::get<CollectionsRemove>(command);
  TRY(require_collection(library, remove.name));
  return change_collection_books(library, remove.name, remove.books, false, remove.dry_run, mode);
}

}  // namespace quelp::cli
