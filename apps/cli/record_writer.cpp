#include "cli/record_writer.h"

#include <cmath>
#include <utility>

#include "cli/output.h"

namespace quelp::cli {

RecordWriter::RecordWriter() : json_(out_, output_json_options()) {}

RecordWriter& RecordWriter::begin_object() {
  json_.begin_object();
  return *this;
}
RecordWriter& RecordWriter::end_object() {
  json_.end_object();
  return *this;
}
RecordWriter& RecordWriter::begin_array() {
  json_.begin_array();
  return *this;
}
RecordWriter& RecordWriter::end_array() {
  json_.end_array();
  return *this;
}
RecordWriter& RecordWriter::key(std::string_view key) {
  json_.key(key);
  return *this;
}

RecordWriter& RecordWriter::text(std::string_view key, std::string_view value) {
  json_.key(key).string(value);
  return *this;
}

RecordWriter& RecordWriter::optional_text(std::string_view key, const std::optional<std::string>& value) {
  json_.key(key);
  if (value) json_.string(*value);
  else json_.null();
  return *this;
}

RecordWriter& RecordWriter::texts(std::string_view key, const std::vector<std::string>& values) {
  json_.key(key).begin_array();
  for (const std::string& value : values) json_.string(value);
  json_.end_array();
  return *this;
}

RecordWriter& RecordWriter::rating(std::string_view key, std::uint8_t stars) {
  json_.key(key).u64(stars);
  return *this;
}

RecordWriter& RecordWriter::year(std::string_view key, std::int32_t year) {
  json_.key(key);
  if (year < 0) json_.i64(year);
  else json_.u64(static_cast<std::uint64_t>(year));
  return *this;
}

RecordWriter& RecordWriter::fraction(std::string_view key, std::optional<double> value) {
  json_.key(key);
  if (value && std::isfinite(*value)) json_.f64(*value);
  else json_.null();
  return *this;
}

RecordWriter& RecordWriter::count32(std::string_view key, std::uint32_t count) {
  json_.key(key).u64(count);
  return *this;
}

RecordWriter& RecordWriter::optional_count32(std::string_view key, std::optional<std::uint32_t> count) {
  json_.key(key);
  if (count) json_.u64(*count);
  else json_.null();
  return *this;
}

RecordWriter& RecordWriter::count64(std::string_view key, std::uint64_t count) {
  json_.key(key).u64(count);
  return *this;
}

RecordWriter& RecordWriter::yes_no(std::string_view key, bool value) {
  json_.key(key).boolean(value);
  return *this;
}

RecordWriter& RecordWriter::edition_kind(std::string_view key, format::EditionKind kind) {
  json_.key(key);
  if (kind == format::EditionKind::Other) {
    // Something must stand in its place for the writer's nesting; the
    // record is refused as a whole in finish().
    if (!error_) error_ = format::edition_kind_other_error().description;
    json_.null();
  } else {
    json_.string(format::edition_kind_word(kind));
  }
  return *this;
}

RecordWriter& RecordWriter::value(std::string_view key, const format::JsonValue& value) {
  json_.key(key).value(value);
  return *this;
}

RecordWriter& RecordWriter::text_element(std::string_view value) {
  json_.string(value);
  return *this;
}

RecordWriter& RecordWriter::value_element(const format::JsonValue& value) {
  json_.value(value);
  return *this;
}

std::expected<std::string, CliError> RecordWriter::finish() && {
  if (error_) return std::unexpected(new_cli_error(std::move(*error_)));
  return std::move(out_);
}

std::string RecordWriter::take_text() && { return std::move(out_); }

std::string text_list_json(const std::vector<std::string>& texts) {
  RecordWriter writer;
  writer.begin_array();
  for (const std::string& text : texts) writer.text_element(text);
  writer.end_array();
  return std::move(writer).take_text();
}

std::expected<void, CliError> print_record(std::expected<std::string, CliError> record) {
  if (!record) return std::unexpected(std::move(record).error());
  print_json_text(*record);
  return {};
}

}  // namespace quelp::cli
