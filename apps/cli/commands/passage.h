// Saying where a highlight or bookmark goes without knowing anything of
// EPUB internals: a few words of the book's text, found case and spacing
// aside in the edition's EPUB; a Readium Locator given as JSON by a script;
// and an annotation's ID typed as any start of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar/cli_error.h"
#include "core/library/model/model.h"
#include "format/locator.h"

namespace quelp::cli {

// The locator of the place where the passage stands in the edition's EPUB:
// the only one, or the `occurrence`-th (from 1) in reading order. Not
// found, found several times without an occurrence, or an occurrence that
// isn't there is an error saying so; several places are listed, ten at most.
std::expected<format::Locator, CliError> find_passage(const core::LibraryModel& library, format::BookId book,
                                                      format::EditionId edition, std::string_view passage,
                                                      std::optional<std::uint64_t> occurrence);

// "3", or "at least 500" for a search that stopped at 500 places.
std::string occurrence_count_text(std::size_t count);

// The book's annotation whose ID is the text lower-cased, or starts with
// it; among several starts, the one whose whole ID it is.
std::expected<format::AnnotationId, CliError> resolve_annotation_id(const core::LibraryModel& library,
                                                                    format::BookId book, std::string_view text);

// The IDs of the annotations that start with a prefix, 26 lower-case
// characters each, in ID order; each call gives the next one, then none.
class AnnotationIdsWithPrefix {
 public:
  AnnotationIdsWithPrefix(const std::map<format::AnnotationId, core::Annotation>& annotations, std::string prefix);
  std::optional<std::string> next();

 private:
  const std::map<format::AnnotationId, core::Annotation>& annotations_;
  std::map<format::AnnotationId, core::Annotation>::const_iterator at_;
  std::string prefix_;
};

// One JSON object in the Locator form, used as given: `href` and
// `locations` required, `type` "application/xhtml+xml" when absent, unknown
// keys skipped, a key given twice refused. Every refusal is "That isn't a
// Locator: {}" with the JSON reader's description and its place.
std::expected<format::Locator, CliError> parse_locator_json(std::string_view text);

}  // namespace quelp::cli
