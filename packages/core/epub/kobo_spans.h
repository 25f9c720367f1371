// A Kobo bookmark or highlight, recorded by the spans of a KEPUB chapter,
// as a locator in the library's own terms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "format/locator.h"

namespace quelp::core {

// A row of the Kobo's Bookmark table as the sync reads it: the span ids
// without their selector syntax, offsets in characters into those spans.
struct KoboBookmark {
  std::string bookmark_id;
  std::string chapter_path;  // inside the book, possibly with a fragment
  std::string start_span;
  std::size_t start_offset = 0;
  std::string end_span;
  std::size_t end_offset = 0;
  bool dogear = false;  // a bookmark with a position only
  friend bool operator==(const KoboBookmark&, const KoboBookmark&) = default;
};

// The locator of `row` in the chapter `xhtml`: its href, progression, the
// text around it, and the Kobo's bookmark id, device and start span as
// "x-kobo-bookmark", "x-kobo-device" and "x-kobo-span". None when the
// chapter lacks a span the row needs (the start span of a dogear, both
// spans of a highlight).
std::optional<format::Locator> xhtml_text_with_kobo_spans(const KoboBookmark& row, std::string_view xhtml,
                                                          std::string_view device_id);

}  // namespace quelp::core
