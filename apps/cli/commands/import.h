// The `import` command: which roads its arguments ask for, in their fixed
// order, and the road of files and folders (EPUBs, audio files and folders
// of MP3s), with the question asked when a file looks like another edition
// of a book here and the lines that close the road.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "cli/result_printers.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// Success (exit status 0) or 1 when a file or item failed, or an error.
std::expected<int, CliError> run_import_command(core::LibraryModel &library, const ImportArgs &args,
                                                OutputMode mode, bool may_ask);

// Whether the path is a folder holding a regular file named metadata.db
// (links followed).
bool is_calibre_library_folder(const std::string &path);

// The files to import for the paths, in order: a path that is no folder, or
// an audiobook folder, as it is; a folder searched for EPUBs and audio files
// and audiobook folders (hidden entries and unpacked .epub folders passed
// over), its finds in path order. A folder named here that can't be listed
// is an error; one that holds nothing is said on standard error.
std::expected<std::vector<std::string>, CliError> collect_import_files(const std::vector<std::string> &paths);

struct NewBookChoice {};
struct EditionOfChoice {
  format::BookId book;
};
struct SkipChoice {};
using EditionChoice = std::variant<NewBookChoice, EditionOfChoice, SkipChoice>;

// Asks on standard error which of the candidates the file is an edition
// of, if any, until an answer is understood; the end of input skips.
EditionChoice ask_edition_choice(const core::LibraryModel &library, const std::string &path,
                                 const std::vector<format::BookId> &candidates);

// How many tidying suggestions the books of the added editions have, on
// standard error; nothing in JSON mode or without any.
void print_tidy_hint(const core::LibraryModel &library,
                     const std::vector<std::pair<format::BookId, format::EditionId>> &added, OutputMode mode);

// The hint for files skipped without asking, and the dry-run notice.
void print_import_closing_lines(const std::vector<ImportOutcome> &outcomes, bool dry_run, bool could_ask);

}  // namespace quelp::cli
