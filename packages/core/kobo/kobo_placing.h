// Placing a library locator in a Kobo chapter: the chapter's body text with
// the positions of its `kobo.` sentence spans, and a passage found in it
// turned into the span ids and in-span offsets by which Nickel addresses a
// highlight or a reading position.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/locator.h"

namespace quelp::core {

// A chapter's body text as it stands, and every element inside the body
// (the body's own start tag too) whose id begins with "kobo.", with the
// number of characters of text before it.
struct KoboChapterText {
  std::string text;
  std::vector<std::pair<std::string, std::size_t>> spans;
  // For every count of leading characters of the text, where the cleaned
  // text goes on after them.
  std::vector<std::size_t> cleaned_offsets;
  std::string cleaned;
};
KoboChapterText kobo_chapter_text(std::string_view xhtml);

// The path inside the book that a locator's href names: leading "/" cut,
// the fragment cut, escapes decoded.
std::string kobo_chapter_path(std::string_view href);

// Where a passage lies in Nickel's terms.
struct KoboPosition {
  std::string content;       // "/mnt/onboard/{book}!{package folder}!{chapter inside it}"
  std::string chapter_path;  // inside the book file, package folder included
  std::string start_span;
  std::size_t start_offset = 0;
  std::string end_span;
  std::size_t end_offset = 0;
  friend bool operator==(const KoboPosition &, const KoboPosition &) = default;
};

// The passage of `locator` in a chapter already read; none when the
// chapter has no span or lies outside the package folder.
std::optional<KoboPosition> place_locator_in_chapter(std::string_view book_path, std::string_view package_folder,
                                                     const format::Locator &locator, const KoboChapterText &chapter);

// Reads the chapter from the book file on the Kobo; none when it can't be
// read or the passage can't be placed.
std::optional<KoboPosition> place_annotation_on_kobo(std::string_view book_path, std::string_view package_folder,
                                                     const format::Locator &locator, const std::string &book_file);

}  // namespace quelp::core
