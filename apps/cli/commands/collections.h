// The subcommands of `collections`: renaming a collection (merging it into
// another when the new name is taken), deleting one (its books stay), and
// adding books to one or taking them out. A collection is the name its
// books carry, so each change is recorded for every book concerned, whose
// Book.md is then rewritten.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// What a subcommand did or, on a dry run, would do.
struct CollectionResult {
  std::string collection;
  std::vector<std::string> books;  // ID texts of the books added or taken out
  bool changed = false;
  bool dry_run = false;
  friend bool operator==(const CollectionResult &, const CollectionResult &) = default;
};

// The library's spelling of the first collection whose name is the same
// name (trimmed, lower-cased) as `name`; none when no collection is.
std::optional<std::string> find_collection(const core::LibraryModel &library, std::string_view name);
// The same, or "There's no collection called “{name}”" with its hint.
std::expected<std::string, CliError> require_collection(const core::LibraryModel &library, std::string_view name);

// Table: the message on standard output. Plain: "{collection}\t{id}" per
// book (the collection alone with none) on standard output, the message on
// standard error. JSON: the result alone, without `books` when empty.
std::string collection_result_json(const CollectionResult &result);
void print_collection_result(OutputMode mode, const CollectionResult &result, std::string_view message);

std::expected<int, CliError> run_collections_command(core::LibraryModel &library, const CollectionsCommand &command,
                                                     OutputMode mode, bool may_ask);

}  // namespace quelp::cli
