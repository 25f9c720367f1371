// The printers of command results that the front end owns: the per-file
// outcomes of `import`, the results of `attach`, `kind`, `delete --missing`,
// `remove`, `init` and a Kobo sync, the edition moves of `merge` in every
// mode, and the problem lines of a Kobo sync about books that could not be
// made kepubs. The commands fill the values; these print them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/book_records.h"
#include "cli/output.h"
#include "format/json.h"
#include "format/values.h"

namespace quelp::cli {

// ---------------------------------------------------------------- import

// What became of one file an import considered, in code order.
enum class ImportOutcomeCode : std::uint8_t { added, edition, duplicate, skipped, failed };
std::string_view import_outcome_name(ImportOutcomeCode code);

struct ImportOutcome {
  std::string file;
  ImportOutcomeCode outcome = ImportOutcomeCode::added;
  std::optional<std::string> book;   // none on failure
  std::optional<std::string> title;  // the same
  std::vector<std::string> matches;  // the books the file looks like
  std::optional<std::string> error;  // why it failed
};

// A bare array, one object per file in the order handled: absent book,
// title and error left out, and matches when empty.
std::string import_outcomes_json(const std::vector<ImportOutcome>& outcomes);
void print_import_outcomes_json(const std::vector<ImportOutcome>& outcomes);

// ---------------------------------------------------------------- attach, kind

struct AttachResult {
  std::string book;
  std::string edition;
  std::string file;  // now attached
};

std::string attach_result_json(const AttachResult& result);
void print_attach_result_json(const AttachResult& result);
// The dry run's generic value: book, dryRun (true), edition, file.
format::JsonValue attach_dry_run_value(const AttachResult& result);

struct KindResult {
  std::string book;
  std::string edition;
  std::string folder;  // the edition's folder after the change
};

std::string kind_result_json(const KindResult& result);
void print_kind_result_json(const KindResult& result);
// The dry run's generic value: book, dryRun (true), edition, folder, kind;
// the kind one of the three a command line names.
format::JsonValue kind_dry_run_value(const KindResult& result, format::EditionKind kind);

// ---------------------------------------------------------------- delete, remove, init

// `delete --missing --json`: the folders of the missing books deleted (or,
// on a dry run, to be deleted).
std::string missing_deleted_json(const std::vector<std::string>& folders, bool dry_run);
void print_missing_deleted_json(const std::vector<std::string>& folders, bool dry_run);

struct RemoveResult {
  BookRef book;
  std::string edition;         // its identifier
  std::string edition_folder;
  bool dry_run = false;
  bool permanently = false;  // deleted for good rather than moved to the Trash
};

// The edition as an object of its own beside the book.
std::string remove_result_json(const RemoveResult& result);
void print_remove_result_json(const RemoveResult& result);

// `init --json`: the library's folder and how many books it holds.
std::string library_made_json(std::string_view library, std::uint64_t books);

// ---------------------------------------------------------------- Kobo sync

struct AnnotationCounts {
  std::uint64_t added = 0;  // written as "new"
  std::uint64_t changed = 0;
  std::uint64_t deleted = 0;
};

struct KoboSyncRecord {
  std::string kobo;  // the Kobo's folder
  std::vector<std::string> logs;
  std::optional<AnnotationCounts> annotations;  // none when bringing them in failed
  std::vector<std::string> finished;
  std::uint64_t moved = 0;
  std::uint64_t sent = 0;
  std::uint64_t updated = 0;
  std::uint64_t removed = 0;
  std::vector<std::string> problems;
};

std::string kobo_result_json(const KoboSyncRecord& record);
void print_kobo_result_json(const KoboSyncRecord& record);

// Appends "{title} couldn't be made a kepub: {error}" per book, in order.
void kepub_failure_messages(std::vector<std::string>& problems,
                            const std::vector<std::pair<std::string, std::string>>& failures);

// ---------------------------------------------------------------- merge

struct MergedEdition {
  std::string id;
  std::string from;  // where the edition was, with forward slashes
  std::string to;    // where it goes
};

struct MergeRecord {
  std::string from;  // the book merged away
  std::string into;  // the book kept
  bool dry_run = false;
  std::vector<MergedEdition> editions;
};

std::string merge_record_json(const MergeRecord& record);

// JSON: the record. Plain: the rows (before, after) as plain lines. Table:
// the rows under "File" and "Moved To", or with no rows the note "It has no
// editions to move." on standard error and nothing on standard output.
PrintedText merge_result_text(OutputMode mode, const std::vector<Row>& rows, const MergeRecord& record,
                              std::optional<std::size_t> width);
void print_merge_result(OutputMode mode, const std::vector<Row>& rows, const MergeRecord& record);

}  // namespace quelp::cli
