#include "core/fetch/inventaire.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/fetch/fold.h"
#include "core/fetch/isbn.h"
#include "core/language.h"
#include "format/result.h"
#include "format/unicode.h"
#include "format/values.h"

namespace quelp::core {

using format::JsonValue;

namespace {

constexpr MetadataField kInventaireFields[] = {
    MetadataField::title,     MetadataField::subtitle,  MetadataField::creators, MetadataField::series,
    MetadataField::genres,    MetadataField::locations, MetadataField::publisher, MetadataField::published,
    MetadataField::language,  MetadataField::identifiers, MetadataField::cover,
};

constexpr std::size_t kBatch = 50;
constexpr std::string_view kProvider = "inventaire";

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "Q" and a number without leading zeros.
bool is_wikidata_item(std::string_view text) {
  return text.size() >= 2 && text[0] == 'Q' && text[1] != '0' && digits(text.substr(1));
}

const JsonValue* member(const JsonValue& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

const std::string* text_member(const JsonValue& value, std::string_view key) {
  const JsonValue* found = member(value, key);
  return found != nullptr ? found->if_string() : nullptr;
}

std::optional<std::string> trimmed(const JsonValue* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view text = format::trim_white_space(value->as_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The values of the entity's claim; empty when it has none.
std::span<const JsonValue> claim(const JsonValue& entity, std::string_view property) {
  const JsonValue* claims = member(entity, "claims");
  const JsonValue* values = claims != nullptr ? member(*claims, property) : nullptr;
  if (values == nullptr || !values->is_array()) return {};
  return values->as_array();
}

const JsonValue* first_claim(const JsonValue& entity, std::string_view property) {
  std::span<const JsonValue> values = claim(entity, property);
  return values.empty() ? nullptr : &values.front();
}

std::vector<std::string> claim_texts(const JsonValue& entity, std::string_view property) {
  std::vector<std::string> out;
  for (const JsonValue& value : claim(entity, property))
    if (value.is_string()) out.push_back(value.as_string());
  return out;
}

bool has_type(const JsonValue* entity, std::string_view type) {
  if (entity == nullptr) return false;
  const std::string* found = text_member(*entity, "type");
  return found != nullptr && *found == type;
}

const JsonValue* entity_in(const EntityMap& map, std::string_view uri) {
  auto found = map.find(uri);
  return found == map.end() ? nullptr : &found->second;
}

std::optional<std::string> original_language(const JsonValue& entity) {
  const std::string* lang = text_member(entity, "originalLang");
  return lang != nullptr ? iso639_1_code(*lang) : std::nullopt;
}

std::optional<std::string> label_of(const EntityMap& related, std::string_view uri,
                                    const std::optional<std::string>& language) {
  const JsonValue* entity = entity_in(related, uri);
  if (entity == nullptr) return std::nullopt;
  auto label = choose_label(*entity, language);
  if (!label) return std::nullopt;
  return std::move(label->first);
}

std::vector<std::string> labels_of(const EntityMap& related, const std::vector<std::string>& uris,
                                   const std::optional<std::string>& language) {
  std::vector<std::string> out;
  for (const std::string& uri : uris)
    if (auto label = label_of(related, uri, language)) out.push_back(std::move(*label));
  return out;
}

std::optional<double> series_ordinal(const JsonValue* value) {
  std::optional<std::string> text = trimmed(value);
  if (!text) return std::nullopt;
  double number = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
  if (error != std::errc() || end != text->data() + text->size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<format::EditionKind> edition_kind(const JsonValue* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& uri = value->as_string();
  if (uri == "wd:Q128093") return format::EditionKind::Ebook;
  if (uri == "wd:Q106833") return format::EditionKind::Audiobook;
  if (uri == "wd:Q17994250" || uri == "wd:Q193934" || uri == "wd:Q990683" || uri == "wd:Q193955")
    return format::EditionKind::Print;
  return std::nullopt;
}

std::optional<format::Location> location_of(std::string_view place_uri, const EntityMap& related,
                                            const std::optional<std::string>& language) {
  const JsonValue* place = entity_in(related, place_uri);
  if (place == nullptr) return std::nullopt;
  std::optional<std::string> name = place_name(*place, language);
  if (!name) return std::nullopt;
  std::string full = *name;
  for (const std::string& country_uri : claim_texts(*place, "wdt:P17")) {
    if (country_uri == place_uri) continue;
    if (const JsonValue* country = entity_in(related, country_uri))
      if (std::optional<std::string> country_name = place_name(*country, language); country_name && *country_name != *name)
        full = *name + ", " + *country_name;
    break;
  }
  format::Location location{std::string(format::trim_white_space(full)), std::nullopt};
  if (location.name.empty()) return std::nullopt;
  if (place_uri.starts_with("wd:Q") && digits(place_uri.substr(4))) location.wikidata = std::string(place_uri.substr(3));
  return location;
}

// The URIs that may be asked for, each once, in their order.
void add_uris(std::vector<std::string>& out, const std::vector<std::string>& uris) {
  for (const std::string& uri : uris)
    if (is_inventaire_uri(uri)) out.push_back(uri);
}

std::expected<std::optional<JsonValue>, format::FormatError> get(const InventaireContext& context,
                                                                 const std::string& path) {
  return context.client.get_json(kProvider, std::string(context.base) + path);
}

}  // namespace

bool is_inventaire_uri(std::string_view uri) {
  if (uri.starts_with("wd:")) return is_wikidata_item(uri.substr(3));
  if (uri.starts_with("inv:")) {
    std::string_view id = uri.substr(4);
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  if (uri.starts_with("isbn:")) {
    std::string_view isbn = uri.substr(5);
    return isbn.size() == 13 && digits(isbn) && (isbn.starts_with("978") || isbn.starts_with("979"));
  }
  return false;
}

// ---------------------------------------------------------------- labels

std::optional<std::pair<std::string, std::string>> choose_label(const JsonValue& entity,
                                                                const std::optional<std::string>& language) {
  const JsonValue* labels = member(entity, "labels");
  if (labels == nullptr || !labels->is_object()) return std::nullopt;
  auto under = [&](std::string_view key) -> std::optional<std::pair<std::string, std::string>> {
    if (std::optional<std::string> text = trimmed(labels->find(key))) return std::pair{std::move(*text), std::string(key)};
    return std::nullopt;
  };
  if (language)
    if (auto found = under(*language)) return found;
  if (auto found = under("en")) return found;
  if (std::optional<std::string> original = original_language(entity))
    if (auto found = under(*original)) return found;
  if (auto found = under("fromclaims")) return found;
  for (const format::JsonMember& label : labels->as_object())
    if (auto found = under(label.key)) return found;
  return std::nullopt;
}

std::optional<std::string> label_language(const JsonValue& entity, const std::optional<std::string>& language) {
  auto label = choose_label(entity, language);
  if (!label || label->second == "fromclaims") return std::nullopt;
  return iso639_1_code(label->second);
}

std::optional<std::string> place_name(const JsonValue& place, const std::optional<std::string>& language) {
  if (const JsonValue* labels = member(place, "labels"))
    if (std::optional<std::string> english = trimmed(member(*labels, "en"))) return english;
  auto label = choose_label(place, language);
  if (!label) return std::nullopt;
  return std::move(label->first);
}

// ---------------------------------------------------------------- entities

std::expected<EntityMap, format::FormatError> fetch_inventaire_entities(const InventaireContext& context,
                                                                        std::vector<std::string> uris) {
  std::erase_if(uris, [](const std::string& uri) { return !is_inventaire_uri(uri); });
  std::sort(uris.begin(), uris.end());
  uris.erase(std::unique(uris.begin(), uris.end()), uris.end());
  EntityMap map;
  for (std::size_t start = 0; start < uris.size(); start += kBatch) {
    std::string joined;
    for (std::size_t i = start; i < std::min(uris.size(), start + kBatch); ++i) {
      if (i > start) joined += "%7C";
      joined += uris[i];
    }
    auto answer = TRY(get(context, "/api/entities/by-uris?uris=" + joined + "&attributes=info%7Clabels%7Cclaims%7Cimage"));
    if (!answer || !answer->is_object()) continue;
    const JsonValue* entities = answer->find("entities");
    if (entities == nullptr || !entities->is_object()) continue;
    for (const format::JsonMember& entity : entities->as_object()) map.insert_or_assign(entity.key, entity.value);
    if (const JsonValue* redirects = answer->find("redirects"); redirects != nullptr && redirects->is_object())
      for (const format::JsonMember& redirect : redirects->as_object())
        if (redirect.value.is_string())
          if (const JsonValue* target = entities->find(redirect.value.as_string()))
            map.insert_or_assign(redirect.key, *target);
  }
  return map;
}

CandidateEdition parse_inventaire_edition(const JsonValue& edition, const std::optional<std::string>& language,
                                          const EntityMap& related) {
  CandidateEdition out;
  for (std::string_view property : {"wdt:P212", "wdt:P957"})
    for (const std::string& text : claim_texts(edition, property))
      if (std::optional<std::string> isbn = normalize_isbn(text);
          isbn && std::find(out.isbns.begin(), out.isbns.end(), *isbn) == out.isbns.end())
        out.isbns.push_back(std::move(*isbn));
  if (std::span<const JsonValue> goodreads = claim(edition, "wdt:P2969");
      goodreads.size() == 1 && goodreads[0].is_string() && digits(goodreads[0].as_string()))
    out.identifiers["goodreads"] = goodreads[0].as_string();
  if (const JsonValue* openlibrary = first_claim(edition, "wdt:P648");
      openlibrary != nullptr && openlibrary->is_string() && openlibrary->as_string().ends_with('M'))
    out.identifiers["openlibrary"] = openlibrary->as_string();
  if (std::span<const JsonValue> languages = claim(edition, "wdt:P407"); languages.size() == 1 && languages[0].is_string())
    if (const JsonValue* entity = entity_in(related, languages[0].as_string()))
      out.language = trimmed(first_claim(*entity, "wdt:P218"));
  if (const JsonValue* publisher = first_claim(edition, "wdt:P123"); publisher != nullptr && publisher->is_string())
    out.publisher = label_of(related, publisher->as_string(), language);
  if (std::optional<std::string> date = trimmed(first_claim(edition, "wdt:P577")); date && format::parse_partial_date(*date))
    out.published = std::move(*date);
  out.kind = edition_kind(first_claim(edition, "wdt:P437"));
  return out;
}

std::expected<std::vector<Candidate>, format::FormatError> inventaire_candidates(const InventaireContext& context,
                                                                                 const std::vector<std::string>& works,
                                                                                 bool from_search) {
  // The editions of each work, asked in reverse: the entities whose
  // "edition of" names the work.
  std::vector<std::string> work_uris;
  add_uris(work_uris, works);
  std::vector<std::vector<std::string>> edition_uris;
  for (const std::string& work : work_uris) {
    auto answer = TRY(get(context, "/api/entities/reverse-claims?property=wdt:P629&value=" + work));
    std::vector<std::string> uris;
    if (answer)
      if (const JsonValue* found = member(*answer, "uris"); found != nullptr && found->is_array())
        for (const JsonValue& uri : found->as_array())
          if (uri.is_string() && is_inventaire_uri(uri.as_string())) uris.push_back(uri.as_string());
    edition_uris.push_back(std::move(uris));
  }

  std::vector<std::string> wanted = work_uris;
  for (const auto& uris : edition_uris) wanted.insert(wanted.end(), uris.begin(), uris.end());
  const EntityMap entities = TRY(fetch_inventaire_entities(context, std::move(wanted)));

  struct Kept {
    const JsonValue* work;
    std::vector<const JsonValue*> editions;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < work_uris.size(); ++i) {
    const JsonValue* work = entity_in(entities, work_uris[i]);
    if (!has_type(work, "work")) continue;
    Kept k{work, {}};
    for (const std::string& uri : edition_uris[i])
      if (const JsonValue* edition = entity_in(entities, uri)) k.editions.push_back(edition);
    kept.push_back(std::move(k));
  }

  std::vector<std::string> related_uris;
  for (const Kept& k : kept) {
    for (std::string_view property : {"wdt:P50", "wdt:P179", "wdt:P136", "wdt:P840"})
      add_uris(related_uris, claim_texts(*k.work, property));
    for (const JsonValue* edition : k.editions)
      for (std::string_view property : {"wdt:P407", "wdt:P123"}) add_uris(related_uris, claim_texts(*edition, property));
  }
  EntityMap related = TRY(fetch_inventaire_entities(context, std::move(related_uris)));

  // The places' countries, when they aren't known yet.
  std::vector<std::string> countries;
  for (const Kept& k : kept)
    for (const std::string& place_uri : claim_texts(*k.work, "wdt:P840"))
      if (const JsonValue* place = entity_in(related, place_uri))
        for (const std::string& country : claim_texts(*place, "wdt:P17"))
          if (!related.contains(country) && is_inventaire_uri(country)) countries.push_back(country);
  if (!countries.empty()) {
    EntityMap found = TRY(fetch_inventaire_entities(context, std::move(countries)));
    for (auto& [uri, entity] : found) related.insert_or_assign(uri, std::move(entity));
  }

  const std::optional<std::string>& language = context.language;
  std::vector<Candidate> out;
  for (const Kept& k : kept) {
    const JsonValue& work = *k.work;
    Candidate candidate;
    format::Metadata& metadata = candidate.metadata;
    const std::vector<std::string> series = labels_of(related, claim_texts(work, "wdt:P179"), language);
    std::optional<double> position;
    if (series.size() == 1) position = series_ordinal(first_claim(work, "wdt:P1545"));
    const std::optional<std::string> original = original_language(work);
    const std::optional<std::string> title_language = label_language(work, language);
    if (original && title_language == original) metadata.subtitle = trimmed(first_claim(work, "wdt:P1680"));
    if (auto label = choose_label(work, language)) metadata.title = std::move(label->first);
    for (const std::string& name : labels_of(related, claim_texts(work, "wdt:P50"), language))
      metadata.creators.push_back(creator_with_role(name, "aut"));
    for (const std::string& name : series) metadata.series.push_back(format::Series{name, position});
    metadata.genres = labels_of(related, claim_texts(work, "wdt:P136"), language);
    for (const std::string& place : claim_texts(work, "wdt:P840"))
      if (auto location = location_of(place, related, language)) metadata.locations.push_back(std::move(*location));
    if (const std::string* uri = text_member(work, "uri"); uri != nullptr && (uri->starts_with("wd:") || uri->starts_with("inv:")))
      metadata.identifiers["inventaire"] = *uri;
    for (const JsonValue* edition : k.editions) candidate.editions.push_back(parse_inventaire_edition(*edition, language, related));
    candidate.title_language = title_language;
    candidate.source = std::string(kProvider);
    candidate.from_search = from_search;
    out.push_back(std::move(candidate));
  }
  return out;
}

// ---------------------------------------------------------------- the lookup

std::span<const MetadataField> InventaireProvider::fields() const { return kInventaireFields; }

std::expected<std::vector<Candidate>, format::FormatError> InventaireProvider::lookup(FetchClient& client,
                                                                                     const LookupQuery& query) const {
  InventaireContext context{client, base_, query.language ? iso639_1_code(*query.language) : std::nullopt};

  // An identifier the edition carries: Inventaire's own before Wikidata's.
  std::optional<std::string> uri;
  if (auto found = query.identifiers.find("inventaire"); found != query.identifiers.end()) {
    std::string id(format::trim_white_space(found->second));
    if ((id.starts_with("wd:") || id.starts_with("inv:")) && is_inventaire_uri(id)) uri = std::move(id);
  }
  if (!uri)
    if (auto found = query.identifiers.find("wikidata"); found != query.identifiers.end()) {
      std::string_view id = format::trim_white_space(found->second);
      if (is_wikidata_item(id)) uri = "wd:" + std::string(id);
    }
  if (uri) {
    std::vector<Candidate> candidates = TRY(inventaire_candidates(context, {*uri}, false));
    if (!candidates.empty()) {
      candidates.resize(1);
      return candidates;
    }
  }

  // The ISBNs, each asked as an edition that names its work.
  for (const std::string& isbn : query.isbns) {
    const std::string isbn_uri = "isbn:" + isbn;
    const EntityMap map = TRY(fetch_inventaire_entities(context, {isbn_uri}));
    const JsonValue* edition = entity_in(map, isbn_uri);
    if (!has_type(edition, "edition")) continue;
    const JsonValue* work = first_claim(*edition, "wdt:P629");
    if (work == nullptr || !work->is_string()) continue;
    std::vector<Candidate> candidates = TRY(inventaire_candidates(context, {work->as_string()}, false));
    if (candidates.empty()) continue;
    Candidate candidate = std::move(candidates.front());

    CandidateEdition own = parse_inventaire_edition(*edition, context.language, {});
    if (!own.isbns.empty()) {
      auto same = std::find_if(candidate.editions.begin(), candidate.editions.end(),
                               [&](const CandidateEdition& e) { return e.isbns == own.isbns; });
      if (same != candidate.editions.end()) {
        own = std::move(*same);
        candidate.editions.erase(same);
      }
    }
    own.looked_up = true;
    if (const JsonValue* image = member(*edition, "image"))
      if (const std::string* path = text_member(*image, "url"); path != nullptr && path->size() >= 5 && path->starts_with("/img/"))
        own.covers.push_back(CoverLink{base_ + *path, std::nullopt, std::nullopt});
    const std::optional<std::string> own_language = own.language;
    candidate.editions.insert(candidate.editions.begin(), std::move(own));
    if (std::optional<std::string> title = trimmed(first_claim(*edition, "wdt:P1476"))) {
      candidate.metadata.title = std::move(*title);
      candidate.metadata.subtitle = trimmed(first_claim(*edition, "wdt:P1680"));
      candidate.title_language = own_language;
    }
    return std::vector<Candidate>{std::move(candidate)};
  }

  // A search on the title and the authors.
  const std::string_view title = format::trim_white_space(query.title);
  if (title.empty()) return std::vector<Candidate>{};
  std::string text(title);
  for (const std::string& author : query.authors)
    if (std::string_view name = format::trim_white_space(author); !name.empty()) text += " " + std::string(name);
  auto answer = TRY(get(context, "/api/search?types=works&search=" + encode_query_component(text) + "&limit=3"));
  std::vector<std::string> works;
  if (answer)
    if (const JsonValue* results = member(*answer, "results"); results != nullptr && results->is_array())
      for (const JsonValue& result : results->as_array()) {
        if (works.size() == 3) break;
        const std::string* label = text_member(result, "label");
        const std::string* found = text_member(result, "uri");
        if (label == nullptr || found == nullptr || !same_main_title(*label, query.title)) continue;
        if (is_inventaire_uri(*found)) works.push_back(*found);
      }
  if (works.empty()) return std::vector<Candidate>{};
  return inventaire_candidates(context, works, true);
}

}  // namespace quelp::core
