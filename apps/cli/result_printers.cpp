#include "cli/result_printers.h"

#include <utility>

#include "cli/metadata_json.h"
#include "cli/record_writer.h"

namespace quelp::cli {

// ---------------------------------------------------------------- import

std::string_view import_outcome_name(ImportOutcomeCode code) {
  switch (code) {
    case ImportOutcomeCode::added: return "added";
    case ImportOutcomeCode::edition: return "edition";
    case ImportOutcomeCode::duplicate: return "duplicate";
    case ImportOutcomeCode::skipped: return "skipped";
    case ImportOutcomeCode::failed: return "failed";
  }
  return "";
}

std::string import_outcomes_json(const std::vector<ImportOutcome>& outcomes) {
  RecordWriter writer;
  writer.begin_array();
  for (const ImportOutcome& o : outcomes) {
    writer.begin_object().text("file", o.file).text("outcome", import_outcome_name(o.outcome));
    if (o.book) writer.text("book", *o.book);
    if (o.title) writer.text("title", *o.title);
    if (!o.matches.empty()) writer.texts("matches", o.matches);
    if (o.error) writer.text("error", *o.error);
    writer.end_object();
  }
  writer.end_array();
  return std::move(writer).take_text();
}

void print_import_outcomes_json(const std::vector<ImportOutcome>& outcomes) {
  print_json_text(import_outcomes_json(outcomes));
}

// ---------------------------------------------------------------- attach, kind

std::string attach_result_json(const AttachResult& r) {
  RecordWriter writer;
  writer.begin_object().text("book", r.book).text("edition", r.edition).text("file", r.file).end_object();
  return std::move(writer).take_text();
}

void print_attach_result_json(const AttachResult& result) { print_json_text(attach_result_json(result)); }

format::JsonValue attach_dry_run_value(const AttachResult& r) {
  format::JsonObject object;
  put_text(object, "book", r.book);
  put_text(object, "edition", r.edition);
  put_text(object, "file", r.file);
  object.insert_or_assign("dryRun", format::JsonValue(true));
  return format::JsonValue(std::move(object));
}

std::string kind_result_json(const KindResult& r) {
  RecordWriter writer;
  writer.begin_object().text("book", r.book).text("edition", r.edition).text("folder", r.folder).end_object();
  return std::move(writer).take_text();
}

void print_kind_result_json(const KindResult& result) { print_json_text(kind_result_json(result)); }

format::JsonValue kind_dry_run_value(const KindResult& r, format::EditionKind kind) {
  format::JsonObject object;
  put_text(object, "book", r.book);
  put_text(object, "edition", r.edition);
  put_text(object, "folder", r.folder);
  object.insert_or_assign("kind", edition_kind_json_value(kind));
  object.insert_or_assign("dryRun", format::JsonValue(true));
  return format::JsonValue(std::move(object));
}

// ---------------------------------------------------------------- delete, remove, init

std::string missing_deleted_json(const std::vector<std::string>& folders, bool dry_run) {
  RecordWriter writer;
  writer.begin_object().texts("deleted", folders).yes_no("dryRun", dry_run).end_object();
  return std::move(writer).take_text();
}

void print_missing_deleted_json(const std::vector<std::string>& folders, bool dry_run) {
  print_json_text(missing_deleted_json(folders, dry_run));
}

std::string remove_result_json(const RemoveResult& r) {
  RecordWriter writer;
  writer.begin_object().key("book");
  write_book_ref(writer, r.book);
  writer.key("edition")
      .begin_object()
      .text("id", r.edition)
      .text("folder", r.edition_folder)
      .end_object()
      .yes_no("dryRun", r.dry_run)
      .yes_no("permanently", r.permanently)
      .end_object();
  return std::move(writer).take_text();
}

void print_remove_result_json(const RemoveResult& result) { print_json_text(remove_result_json(result)); }

std::string library_made_json(std::string_view library, std::uint64_t books) {
  RecordWriter writer;
  writer.begin_object().text("library", library).count64("books", books).end_object();
  return std::move(writer).take_text();
}

// ---------------------------------------------------------------- Kobo sync

std::string kobo_result_json(const KoboSyncRecord& r) {
  RecordWriter writer;
  writer.begin_object().text("kobo", r.kobo).texts("logs", r.logs).key("annotations");
  if (r.annotations) {
    writer.begin_object()
        .count64("new", r.annotations->added)
        .count64("changed", r.annotations->changed)
        .count64("deleted", r.annotations->deleted)
        .end_object();
  } else {
    writer.value_element(format::JsonValue());
  }
  writer.texts("finished", r.finished)
      .count64("moved", r.moved)
      .count64("sent", r.sent)
      .count64("updated", r.updated)
      .count64("removed", r.removed)
      .texts("problems", r.problems)
      .end_object();
  return std::move(writer).take_text();
}

void print_kobo_result_json(const KoboSyncRecord& record) { print_json_text(kobo_result_json(record)); }

void kepub_failure_messages(std::vector<std::string>& problems,
                            const std::vector<std::pair<std::string, std::string>>& failures) {
  for (const auto& [title, error] : failures) problems.push_back(title + " couldn't be made a kepub: " + error);
}

// ---------------------------------------------------------------- merge

std::string merge_record_json(const MergeRecord& r) {
  RecordWriter writer;
  writer.begin_object().text("from", r.from).text("into", r.into).yes_no("dryRun", r.dry_run).key("editions");
  writer.begin_array();
  for (const MergedEdition& e : r.editions)
    writer.begin_object().text("id", e.id).text("from", e.from).text("to", e.to).end_object();
  writer.end_array().end_object();
  return std::move(writer).take_text();
}

PrintedText merge_result_text(OutputMode mode, const std::vector<Row>& rows, const MergeRecord& record,
                              std::optional<std::size_t> width) {
  PrintedText text;
  switch (mode) {
    case OutputMode::Json:
      text.out = merge_record_json(record) + "\n";
      break;
    case OutputMode::Plain:
      for (const Row& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) text.out += (c ? "\t" : "") + plain_field(row[c]);
        text.out += '\n';
      }
      break;
    case OutputMode::Table:
      if (rows.empty()) text.err = "It has no editions to move.\n";
      else
        for (const std::string& line : render_table({"File", "Moved To"}, rows, width)) text.out += line + "\n";
      break;
  }
  return text;
}

void print_merge_result(OutputMode mode, const std::vector<Row>& rows, const MergeRecord& record) {
  print_text(merge_result_text(mode, rows, record, mode == OutputMode::Table ? terminal_width() : std::nullopt));
}

}  // namespace quelp::cli
