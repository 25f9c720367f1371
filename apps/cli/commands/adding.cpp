#include "cli/commands/adding.h"

#include <algorithm>

#include "cli/commands/frame.h"
#include "cli/commands/lookup.h"
#include "cli/device.h"
#include "cli/record_writer.h"
#include "cli/result_printers.h"
#include "core/library/open/edition_folders.h"
#include "core/library/changes/import.h"
#include "core/fetch/online.h"
#include "core/library/model/lookup.h"
#include "core/fetch/lookup_add.h"
#include "core/metadata_changes.h"
#include "format/format_error.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::cli {

namespace {

format::MetadataChanges given_record(const AddArgs &args) {
  format::MetadataChanges given;
  if (args.title) given.title = *args.title;
  if (!args.authors.empty()) {
    std::vector<format::Creator> creators;
    for (const std::string &name : args.authors) creators.push_back(format::Creator{name, {"aut"}, std::nullopt});
    given.creators = std::move(creators);
  }
  if (args.isbn) given.identifiers = format::TextMap{{"isbn", *args.isbn}};
  return given;
}

std::string edition_folder_text(const core::LibraryModel &library, format::BookId book, format::EditionId edition) {
  return core::edition_folder_name(library, book, edition).value_or(std::string());
}

// The look-up of a book that is being added: the given record (its ISBN in
// its normal form when valid) as the edition, with no file, of the kind asked.
// It never fails: a provider that fails adds nothing.
core::LookupOutcome lookup_for_add(const core::LibraryModel &library, const format::MetadataChanges &given,
                                   format::EditionKind kind, const std::optional<std::string> &test_base,
                                   const EnvLookup &env) {
  OnlineLookup online(library, test_base, env);
  core::LookupSubject subject;
  core::apply_metadata_patch(subject.metadata, core::record_with_lookup(given, {}));
  take_library_into_subject(subject, library);
  subject.kind = kind;
  return core::find_edition_online(online.client(), online.providers(), subject);
}

CliError nothing_found_for_title() {
  return cli_error_with_hint(new_cli_error("Nothing was found to give it a title"), "Give --title as well.");
}

}  // namespace

CliError add_error_for_missing_title(format::FormatError &&error) {
  if (const auto *invalid = error.get<format::FormatError::Invalid>(); invalid && invalid->what == "title")
    return nothing_found_for_title();
  return cli_error_from_format_error(std::move(error));
}

std::expected<int, CliError> run_add_command(core::LibraryModel &library, OutputMode mode, const AddArgs &args,
                                             const EnvLookup &env) {
  std::optional<format::BookId> into;
  if (args.book) into = TRY(resolve_book_argument(library, *args.book));
  const format::MetadataChanges given = given_record(args);
  if (!args.title && !args.look_up)
    return std::unexpected(cli_error_with_hint(new_cli_error("A book needs a title"),
                                               "Give --title, or --look-up with --isbn to find it online."));
  std::optional<std::string> test_base;
  if (args.look_up) test_base = TRY(metadata_base_override(env));

  // The device is registered before the look-up, so a look-up that finds
  // nothing to name the book by still leaves it registered.
  if (!args.dry_run) TRY_VOID(register_this_device(library));
  core::LookupOutcome outcome;
  if (args.look_up) outcome = lookup_for_add(library, given, args.kind, test_base, env);

  if (args.dry_run) {
    std::string title = args.title.value_or(std::string());
    if (args.look_up) {
      const format::MetadataChanges record = core::record_with_lookup(given, outcome.proposals);
      if (!record.title || format::trim_white_space(*record.title).empty())
        return std::unexpected(nothing_found_for_title());
      title = *record.title;
    }
    if (mode == OutputMode::Json) {
      RecordWriter writer;
      writer.begin_object().text("title", title).edition_kind("kind", args.kind);
      if (into) writer.text("book", format::display_id(*into));
      else writer.value("book", format::JsonValue());
      writer.yes_no("dryRun", true).end_object();
      TRY_VOID(print_record(std::move(writer).finish()));
    } else {
      write_stderr("Would add " + in_typographic_quotes(title) + " without a file. Nothing changed.\n");
    }
    return 0;
  }

  auto added = args.look_up ? core::add_book_with_lookup(library, into.has_value(), into.value_or(format::BookId{}),
                                                         args.kind, given, outcome.proposals)
                            : core::add_new_book(library, into.has_value(), into.value_or(format::BookId{}),
                                                 args.kind, given);
  if (!added)
    return std::unexpected(args.look_up ? add_error_for_missing_title(std::move(added).error())
                                        : cli_error_from_format_error(std::move(added).error()));
  write_pending_changes(library, added->book, added->edition);

  const std::optional<format::Metadata> view = core::edition_view(library, added->book, added->edition);
  const std::string title = view ? view->title : std::string();
  const std::string folder = edition_folder_text(library, added->book, added->edition);
  std::string path;
  if (auto book = core::book_by_id(static_cast<const core::LibraryModel &>(library), added->book)) {
    path = (*book)->folder;
    std::ranges::replace(path, '\\', '/');
  }
  if (mode == OutputMode::Json) {
    RecordWriter writer;
    writer.begin_object()
        .text("book", format::display_id(added->book))
        .text("edition", format::display_id(added->edition))
        .text("title", title)
        .edition_kind("kind", args.kind)
        .text("folder", folder)
        .text("path", path)
        .end_object();
    TRY_VOID(print_record(std::move(writer).finish()));
    return 0;
  }
  print_labelled_values(mode, {{"Title", title}, {"Edition", folder}, {"Folder", path}, {"ID", format::display_id(added->book)}});
  write_stderr("Added " + in_typographic_quotes(title) +
               " without a file. Give it its file with quelp attach, if it's an ebook or audiobook.\n");
  return 0;
}

std::expected<int, CliError> run_kind_command(core::LibraryModel &library, OutputMode mode, const KindArgs &args) {
  const format::BookId book = TRY(resolve_book_argument(library, args.book));
  const format::EditionId edition = TRY(find_edition_of_book(library, book, args.edition));
  const std::string folder = edition_folder_text(library, book, edition);
  auto found = core::book_by_id(static_cast<const core::LibraryModel &>(library), book);
  if (!found) return std::unexpected(cli_error_from_format_error(std::move(found).error()));
  if (auto it = (*found)->editions.find(edition); it != (*found)->editions.end() && it->second.file)
    return std::unexpected(cli_error_with_hint(
        new_cli_error(in_typographic_quotes(folder) + " has a file, whose format says what it is"),
        "Only an edition without a file changes kind."));

  if (args.dry_run) {
    if (mode == OutputMode::Json) {
      print_json(kind_dry_run_value(KindResult{format::display_id(book), format::display_id(edition), folder}, args.kind));
    } else {
      write_stderr("Would make " + in_typographic_quotes(folder) + " another kind. Nothing changed.\n");
    }
    return 0;
  }
  TRY_VOID(register_this_device(library));
  if (auto changed = core::change_edition_kind(library, book, edition, args.kind); !changed)
    return std::unexpected(cli_error_from_format_error(std::move(changed).error()));
  write_pending_changes(library, book, edition);
  const std::string now = edition_folder_text(library, book, edition);
  if (mode == OutputMode::Json) print_kind_result_json(KindResult{format::display_id(book), format::display_id(edition), now});
  else write_stdout(now + "\n");
  return 0;
}

std::expected<int, CliError> run_attach_command(core::LibraryModel &library, OutputMode mode,
                                                const AttachArgs &args) {
  const format::BookId book = TRY(resolve_book_argument(library, args.book));
  const format::EditionId edition = TRY(find_edition_of_book(library, book, args.edition));
  auto found = core::book_by_id(static_cast<const core::LibraryModel &>(library), book);
  if (!found) return std::unexpected(cli_error_from_format_error(std::move(found).error()));
  const std::string folder = edition_folder_text(library, book, edition);
  if (auto it = (*found)->editions.find(edition); it != (*found)->editions.end()) {
    if (it->second.file)
      return std::unexpected(
          cli_error_with_hint(new_cli_error(in_typographic_quotes(folder) + " has its file already"),
                              "Import another file as an edition of its own with quelp import --edition-of."));
    if (it->second.kind == format::EditionKind::Print)
      return std::unexpected(
          cli_error_with_hint(new_cli_error(in_typographic_quotes(folder) + " is a print edition, which has no file"),
                              "An EPUB of it is an edition of its own: quelp import --edition-of."));
  }
  auto candidate = core::hash_import_file(args.file);
  if (!candidate) return std::unexpected(cli_error_from_format_error(std::move(candidate).error()));

  if (args.dry_run) {
    if (mode == OutputMode::Json) {
      print_json(attach_dry_run_value(AttachResult{format::display_id(book), format::display_id(edition), format::lossy_path_text(args.file)}));
    } else {
      write_stderr("Would give " + in_typographic_quotes(folder) + " its file. Nothing changed.\n");
    }
    return 0;
  }
  TRY_VOID(register_this_device(library));
  auto attached = core::attach_file_to_edition(library, std::move(*candidate), core::ExistingEditionTarget{book, edition});
  if (!attached) return std::unexpected(cli_error_from_format_error(std::move(attached).error()));
  if (attached->existed)
    return std::unexpected(cli_error_with_hint(new_cli_error("The library has that file already"),
                                               "Remove the edition it's in first, or attach another file."));
  write_pending_changes(library, attached->book, attached->edition);
  auto after = core::book_by_id(static_cast<const core::LibraryModel &>(library), attached->book);
  if (!after) return std::unexpected(cli_error_from_format_error(std::move(after).error()));
  std::string file;
  if (auto it = (*after)->editions.find(edition); it != (*after)->editions.end() && it->second.file)
    file = *it->second.file;
  if (mode == OutputMode::Json) {
    print_attach_result_json(AttachResult{format::display_id(attached->book), format::display_id(edition), file});
    return 0;
  }
  write_stdout(file + "\n");
  write_stderr("Gave " + in_typographic_quotes(folder) +
               " its file. What it was added with is written into the file as edits are applied.\n");
  return 0;
}

}  // namespace quelp::cli
