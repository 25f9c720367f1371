// Edition.md: an edition's highlights, notes and bookmarks as callouts under
// "## Annotations", each tied to the library's annotation by a block
// identifier ("^" and the annotation's identifier).
//
//   > [!yellow]
//   > the highlighted passage
//
//   ^01hzx3k5q8v2m4n6p8r0s2t4v6
//
//   The note, any number of lines.
//
// The user may change a callout's style word, quote or note, remove
// callouts, or add callouts without an identifier; everything else in the
// file is the user's own and survives a rewrite. The anchor of an annotation
// is what its callout shows; the anchors last written are remembered with
// the write, so a later read can tell the user's edits from the library's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/id.h"
#include "format/json.h"
#include "format/locator.h"
#include "format/values.h"

namespace quelp::format {

// ------------------------------------------------------------- anchors

// A highlight's colour code (0 yellow … 4 purple), or this for a bookmark.
// A highlight without a colour has it too, and shows as a bookmark.
inline constexpr std::uint8_t bookmark_style = 255;

struct AnnotationAnchor {
  AnnotationId id;
  std::string quote;  // the label the callout shows
  std::string note;   // empty when there is none
  std::uint8_t style = bookmark_style;
  friend bool operator==(const AnnotationAnchor &, const AnnotationAnchor &) = default;
};

// "bookmark" for 255, else the colour word; a code of no colour is "bookmark".
std::string_view annotation_style_word(std::uint8_t style);
std::uint8_t annotation_style_code(const AnnotationStyle &style);

struct AnnotationTextParts {
  std::string label;
  std::string note;
  std::uint8_t style = bookmark_style;
  friend bool operator==(const AnnotationTextParts &, const AnnotationTextParts &) = default;
};

// A bookmark's label is the cleaned text after its place, cut back to the
// last whole word when that text was 32 characters or more; a highlight's
// is its cleaned passage. The note is trimmed.
AnnotationTextParts annotation_text_parts(Motivation motivation, const Locator &target,
                                          std::optional<AnnotationColor> color,
                                          const std::optional<std::string> &note);

// The anchors of remembered values ({id: {"type", "quote", "note"}}), in key
// order; entries without a known style word or an identifier key are skipped.
std::vector<AnnotationAnchor> build_annotation_anchors(const JsonObject &values);

// Remembered values of the anchors, as a write records them: "type" and
// "quote" always, "note" when not empty.
JsonObject annotation_anchors_json(const std::vector<AnnotationAnchor> &anchors);

// Flat values: "annotation:{id}:type", ":quote" and (when not empty) ":note".
JsonObject annotation_keys(const std::vector<AnnotationAnchor> &anchors);

// C1 controls become what Windows-1252 gives those bytes (the five it leaves
// undefined stay), and every run of white space becomes one blank.
std::string clean_text_chars(std::string_view text);
// The same, trimmed at both ends.
std::string clean_and_trim_text(std::string_view text);

// --------------------------------------------------------- the format

// A callout that the user added without an identifier.
struct NewEditionFileAnnotation {
  std::uint8_t style = bookmark_style;
  std::string quote;
  std::string note;
  friend bool operator==(const NewEditionFileAnnotation &, const NewEditionFileAnnotation &) = default;
};

// No identifier, an identifier, or the text after "^" that is none.
using CalloutId = std::variant<std::monostate, AnnotationId, std::string>;

struct Callout {
  std::uint8_t style = bookmark_style;
  std::string quote;
  std::string note;
  CalloutId id;
  friend bool operator==(const Callout &, const Callout &) = default;
};

struct EditionBody {
  // Everything that is neither a callout nor the annotations heading, its
  // blocks joined by one empty line.
  std::string other_text;
  std::vector<Callout> callouts;  // in file order
};

struct AnnotationSection {
  std::vector<AnnotationAnchor> annotations;  // with an identifier, repeats kept
  std::vector<NewEditionFileAnnotation> new_annotations;
  std::vector<std::string> problems;  // in the order found
};

inline constexpr std::size_t max_note_chars = 100000;

// Reads the body of an Edition.md (the text after its front matter).
EditionBody read_edition_body(std::string_view body);

// Reads and checks the callouts of a whole Edition.md.
AnnotationSection parse_annotation_section(std::string_view text);

// The text for the anchors in the order given, keeping the old file's front
// matter and the user's text; none when there is nothing to write.
std::optional<std::string> write_edition_file(const std::vector<AnnotationAnchor> &anchors,
                                              std::optional<std::string_view> old_text);

// Why a render must not be written, or none: the problems its reading gives
// (joined by blanks), or "It would read back as other annotations." when it
// reads back with a new annotation or with other identifiers, styles,
// quotes or notes than the anchors it was made from.
std::optional<std::string> edition_file_render_refusal(std::string_view text,
                                                       const std::vector<AnnotationAnchor> &anchors);

// Where an edition's Edition.md lies in the book folder: in the folder that
// holds its file (inside an audiobook's folder, whose path ends in "/"), or
// "Edition.md" itself for a file without "/" and for no file.
std::string edition_md_path(std::string_view file);

}  // namespace quelp::format
