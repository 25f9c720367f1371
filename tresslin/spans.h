// Sentence spans of one chapter: every sentence fragment of the body's text
// wrapped in <span class="koboSpan" id="kobo.{n}.{m}">, the form the Kobo
// reader records positions and highlights by.
//
// n counts from 1, in document order, the block elements (and `body` for
// text directly in it) that hold text; m counts the fragments of that block
// from 1. Sentences come from ICU's sentence breaks for the nearest
// `xml:lang`/`lang`, else the book's language, else the root locale, with
// standard suppressions. A sentence crossing an inline element's edge gives
// one fragment on each side, so spans never nest or cross an edge.
// White-space-only text stays bare, and nothing inside head, script, style,
// textarea, select, svg or math is wrapped. Spans of class koboSpan already
// in the chapter are unwrapped first (their content kept), and any other
// element loses an id beginning with "kobo.".
//
// The text of the chapter is unchanged byte for byte: markup is only added
// or, for the old spans and ids, removed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tresslin {

// `xhtml` is a well-formed UTF-8 XHTML document. Fails with a short text
// for markup it can't follow (an unclosed tag, a document type with an
// internal subset, mismatched end tags).
std::expected<std::string, std::string> add_kobo_spans(std::string_view xhtml, std::string_view book_language);

}  // namespace tresslin
