// The Inventaire provider: a work found by an Inventaire or Wikidata
// identifier the edition carries, by the edition's ISBNs, or by a search on
// title and authors; then read with its editions and everything their claims
// point to (authors, series, genres, places and their countries, languages,
// publishers). Inventaire's claims use Wikidata's property identifiers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fetch/provider.h"
#include "format/json.h"

namespace quelp::core {

class InventaireProvider final : public Provider {
 public:
  explicit InventaireProvider(std::string base = "https://inventaire.io") : base_(std::move(base)) {}
  std::string_view name() const override { return "inventaire"; }
  std::span<const MetadataField> fields() const override;
  std::expected<std::vector<Candidate>, format::FormatError> lookup(FetchClient& client,
                                                                   const LookupQuery& query) const override;
  const std::string& base() const { return base_; }

 private:
  std::string base_;
};

// An entity URI that may go into a request: "wd:Q" and a number, "inv:" and
// 32 lower-case hexadecimal digits, or "isbn:" and an ISBN-13. URIs read
// from answers that are none of these are never asked for.
bool is_inventaire_uri(std::string_view uri);

// Entities by the URI they were asked under (an old URI or an ISBN's found
// under it through the answer's redirects).
using EntityMap = std::map<std::string, format::JsonValue, std::less<>>;

// What the reading of entities needs: the client, the API's address and the
// preferred label language (two letters), if any.
struct InventaireContext {
  FetchClient& client;
  std::string_view base;
  std::optional<std::string> language;
};

// The entities of the URIs, sorted and each asked once, 50 a request; the
// error of the first failed request.
std::expected<EntityMap, format::FormatError> fetch_inventaire_entities(const InventaireContext& context,
                                                                        std::vector<std::string> uris);

// One candidate per URI whose entity is a work, in the URIs' order, with the
// work's editions.
std::expected<std::vector<Candidate>, format::FormatError> inventaire_candidates(const InventaireContext& context,
                                                                                 const std::vector<std::string>& works,
                                                                                 bool from_search);

CandidateEdition parse_inventaire_edition(const format::JsonValue& edition, const std::optional<std::string>& language,
                                          const EntityMap& related);

// The label and the key it is under: the preferred language's, English, the
// original language's, "fromclaims", else the first of all in key order.
std::optional<std::pair<std::string, std::string>> choose_label(const format::JsonValue& entity,
                                                                const std::optional<std::string>& language);
// The chosen label's language as two letters; none for "fromclaims".
std::optional<std::string> label_language(const format::JsonValue& entity, const std::optional<std::string>& language);
// The English label, else the chosen one.
std::optional<std::string> place_name(const format::JsonValue& place, const std::optional<std::string>& language);

}  // namespace quelp::core
