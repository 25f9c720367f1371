// The Open Library provider: an edition found by an Open Library identifier
// the edition carries, by its ISBNs, or by a search on title and author, and
// read with its work, the work's editions and the authors; and the readers
// of Open Library's edition, work and author records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fetch/provider.h"
#include "format/json.h"

namespace quelp::core {

struct OpenLibraryBases {
  std::string api = "https://openlibrary.org";
  std::string covers = "https://covers.openlibrary.org";
};

class OpenLibraryProvider final : public Provider {
 public:
  explicit OpenLibraryProvider(OpenLibraryBases bases = {}) : bases_(std::move(bases)) {}
  std::string_view name() const override { return "openlibrary"; }
  std::span<const MetadataField> fields() const override;
  std::expected<std::vector<Candidate>, format::FormatError> lookup(FetchClient& client,
                                                                   const LookupQuery& query) const override;
  const OpenLibraryBases& bases() const { return bases_; }

 private:
  OpenLibraryBases bases_;
};

// ---------------------------------------------------------------- records

bool is_openlibrary_edition_key(std::string_view text);  // OL, digits, M
bool is_openlibrary_work_key(std::string_view text);     // OL, digits, W
// The part after the last "/".
std::string_view last_path_segment(std::string_view text);

// The texts of a JSON array, trimmed, blank ones and non-texts skipped.
std::vector<std::string> json_string_items(const format::JsonValue* value);

CandidateEdition parse_openlibrary_edition(const format::JsonValue& answer, bool looked_up,
                                           std::string_view cover_base);

struct OpenLibraryWork {
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<std::string> genres;
  std::vector<format::Location> locations;
  std::optional<std::string> description;
};
OpenLibraryWork read_openlibrary_work(const format::JsonValue& answer);

std::optional<format::Creator> openlibrary_author_creator(const std::optional<format::JsonValue>& answer);
std::vector<std::string> edition_author_keys(const format::JsonValue& answer);
std::vector<std::string> work_author_keys(const format::JsonValue& answer);
std::vector<CoverLink> openlibrary_cover_urls(const format::JsonValue* value, std::string_view cover_base);
std::optional<std::string> openlibrary_publish_date(std::string_view text);
std::optional<format::EditionKind> edition_kind_from_format(std::string_view text);
std::string place_location_name(std::string_view text);

}  // namespace quelp::core
