#include "format/unicode.h"

#include "format/utf8.h"

#include <cstring>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/coll.h>
#include <unicode/localebuilder.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/udata.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <optional>

namespace quelp::format {

void use_built_in_unicode_data() {
  UErrorCode status = U_ZERO_ERROR;
  udata_setFileAccess(UDATA_NO_FILES, &status);
}

// ---- Normalisation ----

namespace {

const icu::Normalizer2* nfc_normalizer() {
  UErrorCode status = U_ZERO_ERROR;
  static const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  return nfc;
}

const icu::Normalizer2* nfd_normalizer() {
  UErrorCode status = U_ZERO_ERROR;
  static const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  return nfd;
}

bool is_ascii(std::string_view text) {
  for (unsigned char b : text)
    if (b >= 0x80) return false;
  return true;
}

std::string normalize(const icu::Normalizer2* normalizer, std::string_view text) {
  if (is_ascii(text) || normalizer == nullptr) return std::string(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string to_nfc(std::string_view text) { return normalize(nfc_normalizer(), text); }
std::string to_nfd(std::string_view text) { return normalize(nfd_normalizer(), text); }

bool is_nfc(std::string_view text) {
  if (is_ascii(text)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = nfc_normalizer();
  if (nfc == nullptr) return true;
  bool yes = nfc->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                                   status);
  return U_SUCCESS(status) && yes;
}

bool nfc_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (is_ascii(a) && is_ascii(b)) return false;
  return to_nfc(a) == to_nfc(b);
}

// ---- Case mapping ----

namespace {

enum class CaseOp { lower, upper, fold };

std::string map_case(CaseOp op, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (char c : text) {
      if (op == CaseOp::upper)
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
      else
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    return out;
  }
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale id is the root locale: no language-specific rules.
  switch (op) {
    case CaseOp::lower: icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status); break;
    case CaseOp::upper: icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status); break;
    case CaseOp::fold: icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, status); break;
  }
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string to_lowercase(std::string_view text) { return map_case(CaseOp::lower, text); }
std::string to_uppercase(std::string_view text) { return map_case(CaseOp::upper, text); }
std::string case_fold(std::string_view text) { return map_case(CaseOp::fold, text); }

void append_lowercase_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  std::array<UChar, 2> src{};
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src.data(), src_len, 2, static_cast<UChar32>(c), error);
  if (error) {
    append_utf8(out, c);
    return;
  }
  // A single character has no context, so a capital sigma maps to σ.
  std::array<UChar, 8> dest{};
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(dest.data(), static_cast<int32_t>(dest.size()), src.data(), src_len,
                             "", &status);
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 cp;
    U16_NEXT(dest.data(), i, len, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

char32_t simple_lowercase(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }
char32_t simple_uppercase(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }
char32_t simple_case_fold(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// ---- Character properties ----

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool is_numeric(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

// ---- Character boundaries ----

namespace {

// One character read from UTF-8; a byte that does not start a well-formed
// character reads as U+FFFD of length 1.
struct DecodedChar {
  char32_t value;
  std::size_t size;
};

DecodedChar decode_char_at(std::string_view text, std::size_t pos) {
  auto length = static_cast<int32_t>(text.size());
  auto i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
  if (c < 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - pos};
}

DecodedChar decode_char_before(std::string_view text, std::size_t end) {
  auto i = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
  if (c < 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(c), end - static_cast<std::size_t>(i)};
}

}  // namespace

std::size_t char_boundary_at_most(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text.size();
  std::size_t pos = max_bytes;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

// ---- White space ----

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    DecodedChar d = decode_char_at(text, pos);
    if (!is_white_space(d.value)) break;
    pos += d.size;
  }
  return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    DecodedChar d = decode_char_before(text, end);
    if (!is_white_space(d.value)) break;
    end -= d.size;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    DecodedChar d = decode_char_at(text, pos);
    if (is_white_space(d.value)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += d.size;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// ---- Segmentation and width ----

std::vector<std::string_view> grapheme_clusters(std::string_view text) {
  std::vector<std::string_view> clusters;
  if (text.empty()) return clusters;
  // Building a break iterator loads rules; each thread keeps its own.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (iterator == nullptr || U_FAILURE(status)) {
    utext_close(utext);
    // Without segmentation rules every character stands alone.
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t size = decode_char_at(text, pos).size;
      clusters.push_back(text.substr(pos, size));
      pos += size;
    }
    return clusters;
  }
  iterator->setText(utext, status);
  int32_t start = iterator->first();
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
    clusters.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    start = end;
  }
  // Leave no pointer to the caller's text behind.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  iterator->setText(empty, status);
  utext_close(empty);
  utext_close(utext);
  return clusters;
}

int char_display_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c < 0x300) return 1;
  auto cp = static_cast<UChar32>(c);
  if ((U_GET_GC_MASK(cp) & (U_GC_MN_MASK | U_GC_ME_MASK | U_GC_CF_MASK)) != 0) return 0;
  // Hangul vowels and final consonants join the syllable before them.
  if ((c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF)) return 0;
  auto width = static_cast<UEastAsianWidth>(u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH));
  if (width == U_EA_WIDE || width == U_EA_FULLWIDTH) return 2;
  return 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x20 && b < 0x7F) {
      ++width;
      ++pos;
      continue;
    }
    DecodedChar d = decode_char_at(text, pos);
    width += static_cast<std::size_t>(char_display_width(d.value));
    pos += d.size;
  }
  return width;
}

// ---- Collation ----

class Collator {
 public:
  explicit Collator(std::unique_ptr<icu::Collator> icu) : icu_(std::move(icu)) {}
  const icu::Collator& icu() const { return *icu_; }

 private:
  std::unique_ptr<icu::Collator> icu_;
};

namespace {

icu::UnicodeString utf16_of(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// A Unicode extension value of the locale, in its BCP 47 form, or empty.
std::string extension_value(const icu::Locale& locale, const char* key) {
  std::string value;
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&value);
  locale.getUnicodeKeywordValue(key, sink, status);
  if (U_FAILURE(status)) return {};
  return value;
}

// The locale that collation is built for: language, script and region (the
// `rg` region override wins), collation type and case-first; every other
// setting of the text is dropped. Empty when the text does not parse.
std::optional<icu::Locale> collation_locale_of(std::string_view locale_text) {
  std::string tag(locale_text);
  for (char& c : tag)
    if (c == '_') c = '-';
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale parsed = icu::Locale::forLanguageTag(tag, status);
  if (U_FAILURE(status) || parsed.isBogus()) return std::nullopt;

  icu::LocaleBuilder builder;
  builder.setLanguage(parsed.getLanguage()).setScript(parsed.getScript()).setRegion(parsed.getCountry());
  // A locale's settings follow an '@' in its name: without one there is
  // none to read, and asking for one loads the whole table of setting
  // names, which costs more than the collator itself.
  if (std::strchr(parsed.getName(), '@') != nullptr) {
    std::string rg = extension_value(parsed, "rg");
    // A region override is a region code followed by a subdivision suffix,
    // such as "gbzzzz".
    if (rg.size() >= 3) {
      std::string region = rg.substr(0, (rg[0] >= '0' && rg[0] <= '9') ? 3 : 2);
      for (char& c : region)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      builder.setRegion(region);
    }
    std::string co = extension_value(parsed, "co");
    if (!co.empty()) builder.setUnicodeLocaleKeyword("co", co);
    std::string kf = extension_value(parsed, "kf");
    if (kf == "upper" || kf == "lower" || kf == "false") builder.setUnicodeLocaleKeyword("kf", kf);
  }
  status = U_ZERO_ERROR;
  icu::Locale rebuilt = builder.build(status);
  if (U_FAILURE(status) || rebuilt.isBogus()) return std::nullopt;
  return rebuilt;
}

std::unique_ptr<icu::Collator> open_collator(const icu::Locale& locale, bool numeric) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || collator == nullptr) return nullptr;
  collator->setAttribute(UCOL_STRENGTH, UCOL_SECONDARY, status);
  if (numeric) collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  if (U_FAILURE(status)) return nullptr;
  return collator;
}

}  // namespace

std::shared_ptr<const Collator> make_collator(std::string_view locale_text) {
  std::optional<icu::Locale> locale = collation_locale_of(locale_text);
  std::unique_ptr<icu::Collator> collator =
      open_collator(locale ? *locale : icu::Locale::getRoot(), true);
  if (collator == nullptr) collator = open_collator(icu::Locale::getRoot(), false);
  return std::make_shared<const Collator>(std::move(collator));
}

std::string collation_key(const Collator& collator, std::string_view text) {
  icu::UnicodeString s = utf16_of(text);
  std::string key(s.length() * 2 + 16, '\0');
  auto* buffer = reinterpret_cast<uint8_t*>(key.data());
  int32_t needed = collator.icu().getSortKey(s, buffer, static_cast<int32_t>(key.size()));
  if (needed > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<std::size_t>(needed));
    buffer = reinterpret_cast<uint8_t*>(key.data());
    needed = collator.icu().getSortKey(s, buffer, needed);
  }
  // The key ends in a zero byte, which adds nothing to the comparison.
  key.resize(needed > 0 ? static_cast<std::size_t>(needed - 1) : 0);
  return key;
}

int collate(const Collator& collator, std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = collator.icu().compareUTF8(
      icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

}  // namespace quelp::format
