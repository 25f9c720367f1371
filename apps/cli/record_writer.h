// The writer of JSON output records: a record's fields are written one by
// one, in the order the record declares them, with the value forms every
// record shares (texts, optional texts as null, lists as arrays, counts of a
// stated width, fractions in their shortest form, yes/no values, edition
// kinds, and generic JSON values whose objects keep their keys in byte
// order). A record leaves a key out by not writing it.
//
// The whole record is written into memory first; a value that has no JSON
// form (the edition kind Other) makes the finished record an error, so that
// nothing of it is printed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "format/json.h"
#include "format/values.h"

namespace quelp::cli {

class RecordWriter {
 public:
  RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  RecordWriter& begin_object();
  RecordWriter& end_object();
  RecordWriter& begin_array();
  RecordWriter& end_array();
  // The key of the next value, which is written with one of the
  // element writers below or as an object or array.
  RecordWriter& key(std::string_view key);

  // Field writers: a key and its value.
  RecordWriter& text(std::string_view key, std::string_view value);
  RecordWriter& optional_text(std::string_view key, const std::optional<std::string>& value);  // null when none
  RecordWriter& texts(std::string_view key, const std::vector<std::string>& values);
  RecordWriter& rating(std::string_view key, std::uint8_t stars);
  // A year; before the calendar's year 1 it is a negative whole number.
  RecordWriter& year(std::string_view key, std::int32_t year);
  RecordWriter& fraction(std::string_view key, std::optional<double> value);  // null when none or not finite
  RecordWriter& count32(std::string_view key, std::uint32_t count);
  RecordWriter& optional_count32(std::string_view key, std::optional<std::uint32_t> count);  // null when none
  RecordWriter& count64(std::string_view key, std::uint64_t count);
  RecordWriter& yes_no(std::string_view key, bool value);
  // "ebook", "audiobook" or "print"; Other makes the record an error.
  RecordWriter& edition_kind(std::string_view key, format::EditionKind kind);
  RecordWriter& value(std::string_view key, const format::JsonValue& value);

  // Element writers, for arrays and after key().
  RecordWriter& text_element(std::string_view value);
  RecordWriter& value_element(const format::JsonValue& value);

  // The record's text, or the error of the first value that had no JSON
  // form.
  std::expected<std::string, CliError> finish() &&;
  // For records that hold no edition kind and so cannot fail.
  std::string take_text() &&;

 private:
  std::string out_;
  format::JsonWriter json_;
  std::optional<std::string> error_;
};

// A list of texts as a bare array document (the names of the transforms,
// the libraries of a server).
std::string text_list_json(const std::vector<std::string>& texts);

// Prints a finished record and a line feed, or prints nothing and hands the
// error back.
std::expected<void, CliError> print_record(std::expected<std::string, CliError> record);

}  // namespace quelp::cli
