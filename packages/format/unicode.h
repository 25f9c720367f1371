// The program's one door to Unicode data: normalisation, case mapping,
// character properties, grapheme clusters, display width and collation.
// Every text is UTF-8 in a std::string; the ICU calls stay in unicode.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::format {

// Makes the Unicode library use only the data built into the program, never
// loose data files on disk, so collation and properties cannot change with the
// machine. Call once at start, before any other function here.
void use_built_in_unicode_data();

// ---- Normalisation ----
std::string to_nfc(std::string_view text);
std::string to_nfd(std::string_view text);
bool is_nfc(std::string_view text);
// True when the NFC forms of both texts are equal byte for byte.
bool nfc_equal(std::string_view a, std::string_view b);

// ---- Case mapping (root locale) ----
// Full mappings over a whole text, with context: a capital sigma at the end of
// a word becomes a final sigma.
std::string to_lowercase(std::string_view text);
std::string to_uppercase(std::string_view text);
// Full default case folding.
std::string case_fold(std::string_view text);
// The full lowercase mapping of one character on its own, with no context (so
// a capital sigma is always σ); the result may be up to three characters.
void append_lowercase_char(std::string& out, char32_t c);
// Simple (one character to one character) mappings.
char32_t simple_lowercase(char32_t c);
char32_t simple_uppercase(char32_t c);
char32_t simple_case_fold(char32_t c);

// ---- Character properties ----
bool is_white_space(char32_t c);  // the White_Space property
bool is_alphabetic(char32_t c);   // the Alphabetic property
bool is_letter(char32_t c);       // general category L
bool is_numeric(char32_t c);      // general category N (Nd, Nl, No)
bool is_lowercase(char32_t c);    // the Lowercase property
bool is_uppercase(char32_t c);    // the Uppercase property
bool is_mark(char32_t c);         // general category M (Mn, Mc, Me)

// ---- Character boundaries ----
// The largest character boundary of `text` not beyond `max_bytes`.
std::size_t char_boundary_at_most(std::string_view text, std::size_t max_bytes);

// ---- White space ----
// Trimming and splitting by the White_Space property.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
// The pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// ---- Segmentation and width ----
// The extended grapheme clusters of a text, in order, as views into it.
std::vector<std::string_view> grapheme_clusters(std::string_view text);
// Terminal columns of one character: 2 for East Asian wide and fullwidth
// characters, 0 for marks, format characters, controls and conjoining jamo,
// 1 for everything else.
int char_display_width(char32_t c);
// The sum of the widths of the characters of a text.
std::size_t display_width(std::string_view text);

// ---- Collation ----
// A collator built for one locale with base letters and accents significant,
// letter case not, and runs of digits compared by their numeric value.
// Immutable once built; safe to share between threads.
class Collator;

// Builds a collator for a locale text: "_" is read as "-", the text is parsed
// as a BCP 47 identifier, and only language, script, region (an `rg` region
// override counts), collation type (`co`) and case-first (`kf`) are kept; a
// text that does not parse means the root collation. Never fails: when the
// locale's collator cannot be built, the root collation without numeric
// ordering serves instead.
std::shared_ptr<const Collator> make_collator(std::string_view locale_text);

// The collator's sort key of a text: two texts compare with the collator as
// their keys compare byte by byte (unsigned), as std::string's operator< does.
std::string collation_key(const Collator& collator, std::string_view text);
// -1, 0 or 1 as the collator orders a and b.
int collate(const Collator& collator, std::string_view a, std::string_view b);

}  // namespace quelp::format
