#include "cli/commands/passage.h"

#include <algorithm>

#include "cli/book_records.h"
#include "cli/commands/frame.h"
#include "core/epub/passage.h"
#include "core/epub/text.h"
#include "core/library/files/edition_edits.h"
#include "core/library/model/lookup.h"
#include "format/json.h"
#include "format/json_repeats.h"
#include "format/unicode.h"

namespace quelp::cli {

namespace {

constexpr std::size_t kListedPlaces = 10;
constexpr std::size_t kShownContext = 30;

// "…{before}[{highlight}]{after}…" with 30 characters of context on each
// side, on one line.
std::string place_context(const format::Text& text) {
  std::u32string before = core::text_chars(text.before.value_or(""));
  std::u32string after = core::text_chars(text.after.value_or(""));
  if (before.size() > kShownContext) before.erase(0, before.size() - kShownContext);
  if (after.size() > kShownContext) after.resize(kShownContext);
  std::string out = "\u2026" + core::chars_text(before) + "[" + text.highlight.value_or("") + "]" +
                    core::chars_text(after) + "\u2026";
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

}  // namespace

std::string occurrence_count_text(std::size_t count) {
  if (count < core::kMaxPassagePlaces) return std::to_string(count);
  return "at least " + std::to_string(count);
}

std::expected<format::Locator, CliError> find_passage(const core::LibraryModel& library, format::BookId book,
                                                      format::EditionId edition, std::string_view passage,
                                                      std::optional<std::uint64_t> occurrence) {
  auto epub = core::open_book_edition_epub(library, book, edition);
  if (!epub)
    return std::unexpected(cli_error_with_hint(
        new_cli_error("Couldn't read the edition's text: " + format::display_format_error(epub.error())),
        "Only an ebook with its file here can be annotated from the command line."));
  std::vector<format::Locator> places = core::find_passage_places(*epub, core::edition_positions(*epub), passage);
  const std::size_t n = places.size();
  if (n == 0)
    return std::unexpected(cli_error_with_hint(new_cli_error(in_typographic_quotes(passage) + " isn't in the book"),
                                               "Give the passage as it is in the book: a few words in a row are enough."));
  if (occurrence) {
    if (*occurrence >= 1 && *occurrence <= n) return std::move(places[*occurrence - 1]);
    return std::unexpected(new_cli_error("There's no occurrence " + std::to_string(*occurrence) +
                                         ": the passage is in the book " + occurrence_count_text(n) + " times"));
  }
  if (n == 1) return std::move(places.front());
  std::string list;
  for (std::size_t i = 0; i < std::min(n, kListedPlaces); ++i) {
    if (i > 0) list += '\n';
    list += "  " + std::to_string(i + 1) + "  " + places[i].title.value_or("") + "  " + place_context(places[i].text);
  }
  return std::unexpected(cli_error_with_hint(
      new_cli_error(in_typographic_quotes(passage) + " is in the book " + occurrence_count_text(n) + " times:\n" + list),
      "Pick one with --occurrence N, or give more of the passage."));
}

// ---------------------------------------------------------------- annotation IDs

AnnotationIdsWithPrefix::AnnotationIdsWithPrefix(const std::map<format::AnnotationId, core::Annotation>& annotations,
                                                 std::string prefix)
    : annotations_(annotations), at_(annotations.begin()), prefix_(std::move(prefix)) {}

std::optional<std::string> AnnotationIdsWithPrefix::next() {
  while (at_ != annotations_.end()) {
    std::string text;
    format::write_id_lowercase(text, (at_++)->first);
    text = format::to_lowercase(text);
    if (text.starts_with(prefix_)) return text;
  }
  return std::nullopt;
}

std::expected<format::AnnotationId, CliError> resolve_annotation_id(const core::LibraryModel& library,
                                                                    format::BookId book, std::string_view text) {
  auto found = core::book_by_id(library, book);
  if (!found) return std::unexpected(cli_error_from_format_error(std::move(found).error()));
  const std::string lowered = format::to_lowercase(text);
  std::vector<std::string> matches;
  AnnotationIdsWithPrefix ids((*found)->annotations, lowered);
  while (auto id = ids.next()) matches.push_back(std::move(*id));
  if (matches.empty()) return std::unexpected(new_cli_error("There's no annotation with the ID " + lowered));
  std::string chosen;
  if (matches.size() == 1) {
    chosen = matches.front();
  } else if (std::find(matches.begin(), matches.end(), lowered) != matches.end()) {
    chosen = lowered;
  } else {
    return std::unexpected(cli_error_with_hint(
        new_cli_error(std::to_string(matches.size()) + " annotations have IDs starting with " + lowered),
        "Give more of the ID."));
  }
  auto id = format::parse_annotation_id(chosen);
  if (!id) return std::unexpected(new_cli_error(chosen + " isn't an annotation's ID"));
  return *id;
}

// ---------------------------------------------------------------- Locator input

std::expected<format::Locator, CliError> parse_locator_json(std::string_view text) {
  auto refused = [&](const format::JsonError& error) {
    return std::unexpected(new_cli_error("That isn't a Locator: " + format::display_json_error(error)));
  };
  auto prefix = format::parse_json_prefix(text);
  if (!prefix) return refused(prefix.error());
  if (auto trailing = format::check_json_trailing(text, prefix->end); !trailing) return refused(trailing.error());
  // Faults found in a value already read are placed at its end.
  auto at_end = [&](format::JsonError error) { return format::json_error_at(text, prefix->end, error.description); };
  if (!prefix->value.if_object()) return refused(at_end(format::json_invalid_type(prefix->value, "struct Locator")));
  if (auto repeated = format::json_repeated_record_key(text, locator_input_shape))
    return refused(format::json_error_at(text, repeated->end, format::json_duplicate_field(repeated->key).description));
  auto locator = format::locator_from_json(prefix->value);
  if (!locator) return refused(at_end(std::move(locator).error()));
  return std::move(*locator);
}

}  // namespace quelp::cli
