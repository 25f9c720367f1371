#include "cli/book_records.h"

#include <utility>

#include "cli/output.h"
#include "cli/record_writer.h"
#include "core/query/book_view.h"
#include "core/library/model/collections.h"
#include "core/library/model/lookup.h"
#include "format/id.h"

namespace quelp::cli {

BookRow make_book_row(const core::LibraryModel& library, const core::BookView& view) {
  return make_book_row(library, view, core::collections_with_books(library));
}

BookRow make_book_row(const core::LibraryModel& library, const core::BookView& view,
                      const std::map<std::string, std::string>& collection_names) {
  BookRow row;
  row.id = view.id_text;
  row.title = view.title;
  row.subtitle = view.subtitle;
  row.authors = view.authors;
  if (view.main_series) row.series = format::Series{view.main_series->name, view.main_series->position};
  row.status = view.status;
  row.rating = view.rating;
  row.genres = view.genres;
  row.locations = view.locations;
  row.languages = view.languages;
  row.collections.reserve(view.collections.size());
  for (const std::string& key : view.collections) {
    auto name = collection_names.find(key);
    row.collections.push_back(name != collection_names.end() ? name->second : key);
  }
  if (view.added) row.added = format_utc_day(*view.added);
  if (view.last_read) row.last_read = format_utc_day(*view.last_read);
  if (auto id = format::parse_book_id(view.id_text)) {
    if (auto book = core::book_by_id(library, *id)) row.path = (*book)->folder;
  }
  return row;
}

namespace {

void write_series(RecordWriter& writer, const format::Series& series) {
  writer.key("series").begin_object().text("name", series.name);
  if (series.position) writer.fraction("position", series.position);
  writer.end_object();
}

// The row's keys inside an object already begun.
void write_book_row_fields(RecordWriter& writer, const BookRow& row) {
  writer.text("id", row.id).text("title", row.title);
  if (row.subtitle) writer.text("subtitle", *row.subtitle);
  writer.texts("authors", row.authors);
  if (row.series) write_series(writer, *row.series);
  if (row.status) writer.text("status", format::reading_status_word(*row.status));
  if (row.rating) writer.rating("rating", *row.rating);
  writer.texts("genres", row.genres)
      .texts("locations", row.locations)
      .texts("languages", row.languages)
      .texts("collections", row.collections);
  if (row.added) writer.text("added", *row.added);
  if (row.last_read) writer.text("lastRead", *row.last_read);
  writer.text("path", row.path);
}

void write_book_row_array(RecordWriter& writer, const std::vector<BookRow>& rows) {
  writer.begin_array();
  for (const BookRow& row : rows) write_book_row(writer, row);
  writer.end_array();
}

}  // namespace

void write_book_row(RecordWriter& writer, const BookRow& row) {
  writer.begin_object();
  write_book_row_fields(writer, row);
  writer.end_object();
}

std::string book_rows_json(const std::vector<BookRow>& rows) {
  RecordWriter writer;
  write_book_row_array(writer, rows);
  return std::move(writer).take_text();
}

void write_book_ref(RecordWriter& writer, const BookRef& ref) {
  writer.begin_object().text("id", ref.id).text("title", ref.title).text("path", ref.path).end_object();
}

std::expected<std::string, CliError> book_details_json(const BookDetails& details) {
  RecordWriter writer;
  writer.begin_object();
  write_book_row_fields(writer, details.row);
  if (details.progress) writer.fraction("progress", details.progress);
  writer.count64("highlights", details.highlights).texts("publishers", details.publishers);
  writer.key("editions").begin_array();
  for (const EditionEntry& edition : details.editions) {
    writer.begin_object()
        .text("id", edition.id)
        .text("folder", edition.folder)
        .edition_kind("kind", edition.kind)
        .optional_text("file", edition.file)
        .end_object();
  }
  writer.end_array().end_object();
  return std::move(writer).finish();
}

std::string search_results_json(const SearchResults& results) {
  RecordWriter writer;
  writer.begin_object().key("books");
  write_book_row_array(writer, results.books);
  writer.texts("authors", results.authors)
      .texts("series", results.series)
      .texts("collections", results.collections)
      .texts("genres", results.genres)
      .texts("locations", results.locations)
      .end_object();
  return std::move(writer).take_text();
}

std::string deleted_books_json(const DeletedBooks& deleted) {
  RecordWriter writer;
  writer.begin_object().key("books").begin_array();
  for (const BookRef& ref : deleted.books) write_book_ref(writer, ref);
  writer.end_array().yes_no("dryRun", deleted.dry_run).yes_no("permanently", deleted.permanently).end_object();
  return std::move(writer).take_text();
}

std::expected<std::string, CliError> add_plan_json(const AddPlan& plan) {
  RecordWriter writer;
  writer.begin_object()
      .text("title", plan.title)
      .edition_kind("kind", plan.kind)
      .optional_text("book", plan.book)
      .yes_no("dryRun", plan.dry_run)
      .end_object();
  return std::move(writer).finish();
}

std::expected<std::string, CliError> added_edition_json(const AddedEdition& added) {
  RecordWriter writer;
  writer.begin_object()
      .text("book", added.book)
      .text("edition", added.edition)
      .text("title", added.title)
      .edition_kind("kind", added.kind)
      .text("folder", added.folder)
      .text("path", added.path)
      .end_object();
  return std::move(writer).finish();
}

// ---------------------------------------------------------------- generic values

format::JsonValue creators_json_value(const std::vector<format::Creator>& creators) {
  format::JsonArray array;
  array.reserve(creators.size());
  for (const format::Creator& creator : creators) array.push_back(format::creator_to_json(creator));
  return format::JsonValue(std::move(array));
}

format::JsonValue series_json_value(const std::vector<format::Series>& series) {
  format::JsonArray array;
  array.reserve(series.size());
  for (const format::Series& entry : series) array.push_back(format::series_to_json(entry));
  return format::JsonValue(std::move(array));
}

format::JsonValue locations_json_value(const std::vector<format::Location>& locations) {
  format::JsonArray array;
  array.reserve(locations.size());
  for (const format::Location& location : locations) array.push_back(format::location_to_json(location));
  return format::JsonValue(std::move(array));
}

format::JsonValue texts_json_value(const std::vector<std::string>& texts) {
  format::JsonArray array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return format::JsonValue(std::move(array));
}

format::JsonValue identifiers_json_value(const format::TextMap& identifiers) {
  return format::text_map_to_json(identifiers);
}

// ---------------------------------------------------------------- reading them back

namespace {

constexpr format::JsonShapeField locations_fields[] = {
    {"progression"}, {"position"}, {"fragments"}, {"partialCfi"}, {"totalProgression"},
};
constexpr format::JsonShapeField text_fields[] = {{"before"}, {"highlight"}, {"after"}};
constexpr format::JsonShape locations_shape{locations_fields};
constexpr format::JsonShape text_shape{text_fields};
constexpr format::JsonShapeField locator_fields[] = {
    {"href"}, {"type"}, {"title"}, {"locations", &locations_shape}, {"text", &text_shape},
};

}  // namespace

const format::JsonShape locator_input_shape{locator_fields};

void put_text(format::JsonObject& object, std::string key, std::string_view text) {
  object.insert_or_assign(std::move(key), format::JsonValue(text));
}

void put_optional_text(format::JsonObject& object, std::string key, const std::optional<std::string>& text) {
  object.insert_or_assign(std::move(key), text ? format::JsonValue(*text) : format::JsonValue());
}

void put_optional_fraction(format::JsonObject& object, std::string key, std::optional<double> value) {
  // A double that is not finite prints as null too.
  object.insert_or_assign(std::move(key), value ? format::JsonValue(*value) : format::JsonValue());
}

void put_texts(format::JsonObject& object, std::string key, const std::vector<std::string>& texts) {
  object.insert_or_assign(std::move(key), texts_json_value(texts));
}

void put_identifiers(format::JsonObject& object, std::string key, const format::TextMap& identifiers) {
  object.insert_or_assign(std::move(key), identifiers_json_value(identifiers));
}

void put_creators(format::JsonObject& object, std::string key, const std::vector<format::Creator>& creators) {
  object.insert_or_assign(std::move(key), creators_json_value(creators));
}

void put_series(format::JsonObject& object, std::string key, const std::vector<format::Series>& series) {
  object.insert_or_assign(std::move(key), series_json_value(series));
}

void put_locations(format::JsonObject& object, std::string key, const std::vector<format::Location>& locations) {
  object.insert_or_assign(std::move(key), locations_json_value(locations));
}

}  // namespace quelp::cli
