#include "core/fetch/applebooks.h"

#include <algorithm>

#include "core/fetch/fold.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::core {

using format::JsonValue;

namespace {

constexpr MetadataField kAppleBooksFields[] = {MetadataField::cover};
constexpr std::string_view kProvider = "applebooks";

const std::string* text_member(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const JsonValue* found = value.find(key);
  return found != nullptr ? found->if_string() : nullptr;
}

std::string trimmed_member(const JsonValue& value, std::string_view key) {
  const std::string* text = text_member(value, key);
  return text != nullptr ? std::string(format::trim_white_space(*text)) : std::string();
}

// The collection's name without a qualifier such as "(Unabridged)".
std::string collection_name(std::string_view text) {
  const std::size_t open = text.find(" (");
  if (open == std::string_view::npos || !text.ends_with(')')) return std::string(text);
  if (format::to_lowercase(text.substr(open)).find("abridged") == std::string::npos) return std::string(text);
  return std::string(text.substr(0, open));
}

// The artist names: the text cut at every "," and "&".
std::vector<std::string_view> artist_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = text.find_first_of(",&", start);
    pieces.push_back(format::trim_white_space(text.substr(start, cut == std::string_view::npos ? cut : cut - start)));
    if (cut == std::string_view::npos) return pieces;
    start = cut + 1;
  }
}

// The ISBN-13 that an artwork address names in the segment before its file
// name, if any.
std::optional<std::string_view> artwork_isbn(std::string_view address) {
  const std::size_t last = address.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view folder = address.substr(0, last);
  const std::size_t before = folder.rfind('/');
  std::string_view segment = before == std::string_view::npos ? folder : folder.substr(before + 1);
  std::size_t n = 0;
  while (n < segment.size() && segment[n] >= '0' && segment[n] <= '9') ++n;
  std::string_view isbn = segment.substr(0, n);
  if (isbn.size() != 13 || !(isbn.starts_with("978") || isbn.starts_with("979"))) return std::nullopt;
  return isbn;
}

// Whether the first `n` bytes of the UTF-8 text end where a character ends.
bool ends_on_character(std::string_view text, std::size_t n) {
  return n == text.size() || (static_cast<unsigned char>(text[n]) & 0xC0) != 0x80;
}

const format::JsonArray* results_of(const std::optional<JsonValue>& answer) {
  if (!answer || !answer->is_object()) return nullptr;
  const JsonValue* results = answer->find("results");
  return results != nullptr && results->is_array() ? &results->as_array() : nullptr;
}

}  // namespace

bool applebooks_result_matches(const LookupQuery& query, const JsonValue& result) {
  const std::string collection = trimmed_member(result, "collectionName");
  if (collection.empty() || fold(collection_name(collection)) != fold(query.title)) return false;
  const std::string artist = trimmed_member(result, "artistName");
  if (artist.empty()) return false;
  for (std::string_view piece : artist_pieces(artist))
    for (const std::string& author : query.authors)
      if (fold(piece) == fold(author)) return true;
  return false;
}

const JsonValue* applebooks_isbn_result(std::string_view isbn, const JsonValue& results) {
  if (isbn.size() != 13 || !results.is_array()) return nullptr;
  for (const JsonValue& result : results.as_array()) {
    const std::string* kind = text_member(result, "kind");
    const std::string* artwork = text_member(result, "artworkUrl100");
    if (kind == nullptr || *kind != "ebook" || artwork == nullptr) continue;
    if (artwork_isbn(*artwork) == isbn) return &result;
  }
  return nullptr;
}

std::optional<CoverLink> AppleBooksProvider::artwork_cover(const JsonValue& result) const {
  const std::string* artwork = text_member(result, "artworkUrl100");
  if (artwork == nullptr) return std::nullopt;
  const std::size_t last = artwork->rfind('/');
  if (last == std::string::npos) return std::nullopt;
  std::string url = artwork->substr(0, last) + "/10000x10000bb.jpg";
  // Only an address that may be fetched becomes a cover.
  const bool allowed = url.starts_with("https://") || (local_covers_ && url.starts_with(*local_covers_ + "/"));
  if (!allowed) return std::nullopt;
  return CoverLink{std::move(url), 0, 0};
}

std::span<const MetadataField> AppleBooksProvider::fields() const { return kAppleBooksFields; }

std::expected<std::vector<Candidate>, format::FormatError> AppleBooksProvider::lookup(FetchClient& client,
                                                                                     const LookupQuery& query) const {
  Candidate candidate;
  candidate.source = std::string(kProvider);
  CandidateEdition edition;

  if (query.kind == format::EditionKind::Audiobook) {
    if (query.authors.empty() || format::trim_white_space(query.title).empty()) return std::vector<Candidate>{};
    const std::string term = query.title + " " + query.authors.front();
    auto answer = TRY(client.get_json(kProvider, base_ + "/search?term=" + encode_query_component(term) +
                                                     "&media=audiobook&entity=audiobook&limit=25"));
    const format::JsonArray* results = results_of(answer);
    if (results == nullptr) return std::vector<Candidate>{};
    std::vector<const JsonValue*> kept;
    for (const JsonValue& result : *results)
      if (applebooks_result_matches(query, result)) kept.push_back(&result);

    // One result; else the one whose copyright names the publisher; else
    // the one released in the edition's year. Each test looks at all the
    // matching results.
    const JsonValue* chosen = nullptr;
    auto only = [](const std::vector<const JsonValue*>& taken) { return taken.size() == 1 ? taken.front() : nullptr; };
    if (kept.size() == 1) chosen = kept.front();
    if (chosen == nullptr && query.publisher) {
      const std::string publisher = fold(*query.publisher);
      std::vector<const JsonValue*> taken;
      for (const JsonValue* result : kept)
        if (std::string copyright = trimmed_member(*result, "copyright");
            !copyright.empty() && fold(copyright).find(publisher) != std::string::npos)
          taken.push_back(result);
      chosen = only(taken);
    }
    if (chosen == nullptr && query.published && query.published->size() >= 4 &&
        ends_on_character(*query.published, 4)) {
      const std::string_view year = std::string_view(*query.published).substr(0, 4);
      std::vector<const JsonValue*> taken;
      for (const JsonValue* result : kept)
        if (const std::string* released = text_member(*result, "releaseDate"); released != nullptr && released->starts_with(year))
          taken.push_back(result);
      chosen = only(taken);
    }
    if (chosen == nullptr) return std::vector<Candidate>{};

    candidate.metadata.title = query.title;
    candidate.metadata.creators.push_back(creator_with_role(query.authors.front(), "aut"));
    edition.kind = format::EditionKind::Audiobook;
    if (auto cover = artwork_cover(*chosen)) edition.covers.push_back(std::move(*cover));
    candidate.from_search = true;
  } else {
    if (!query.isbn) return std::vector<Candidate>{};
    auto answer = TRY(client.get_json(kProvider, base_ + "/lookup?isbn=" + encode_query_component(*query.isbn)));
    if (results_of(answer) == nullptr) return std::vector<Candidate>{};
    const JsonValue* result = applebooks_isbn_result(*query.isbn, *answer->find("results"));
    if (result == nullptr) return std::vector<Candidate>{};
    candidate.metadata.title = trimmed_member(*result, "trackName");
    if (std::string artist = trimmed_member(*result, "artistName"); !artist.empty())
      candidate.metadata.creators.push_back(creator_with_role(artist, "aut"));
    edition.kind = format::EditionKind::Ebook;
    edition.isbns = {*query.isbn};
    if (auto cover = artwork_cover(*result)) edition.covers.push_back(std::move(*cover));
    edition.looked_up = true;
  }
  candidate.editions.push_back(std::move(edition));
  return std::vector<Candidate>{std::move(candidate)};
}

}  // namespace quelp::core
