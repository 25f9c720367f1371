// A metadata provider: an online catalogue asked about one edition, which
// answers with candidate editions and works. Providers hold no state; each
// is one constant that every thread of a look-up may use at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fetch/client.h"
#include "format/format_error.h"
#include "format/metadata.h"
#include "format/records.h"
#include "format/values.h"

namespace quelp::core {

// The fields a look-up can propose, in their order.
enum class MetadataField : std::uint8_t {
  title,
  subtitle,
  creators,
  series,
  genres,
  locations,
  description,
  publisher,
  published,
  language,
  identifiers,
  cover,
};

// What a provider is asked: built from the edition by the look-up.
struct LookupQuery {
  std::vector<std::string> isbns{};  // normal forms, the edition's own first
  std::string title{};
  std::vector<std::string> authors{};
  std::optional<std::string> isbn{};  // the ISBN of this very edition
  std::optional<std::string> language{};
  std::optional<std::string> publisher{};
  std::optional<std::string> published{};
  format::TextMap identifiers{};
  std::optional<format::EditionKind> kind{};
};

// A cover a provider offers for an edition: where to fetch it and, when the
// provider says, its size in pixels.
struct CoverLink {
  std::string url{};
  std::optional<std::uint32_t> width{};
  std::optional<std::uint32_t> height{};
  friend bool operator==(const CoverLink&, const CoverLink&) = default;
};

// One edition of a candidate's work.
struct CandidateEdition {
  std::vector<std::string> isbns{};
  std::vector<CoverLink> covers{};
  std::vector<std::string> narrators{};
  std::optional<std::string> language{};
  std::optional<std::string> publisher{};
  std::optional<std::string> published{};  // its first four characters are the year
  format::TextMap identifiers{};
  bool looked_up = false;  // the edition the provider looked up itself
  std::optional<format::EditionKind> kind{};
  friend bool operator==(const CandidateEdition&, const CandidateEdition&) = default;
};

// One answer of a provider: an edition or a work as it describes it.
struct Candidate {
  format::Metadata metadata{};
  std::vector<CandidateEdition> editions{};
  std::optional<std::string> title_language{};  // ISO 639-1
  std::string source{};
  bool from_search = false;  // found by title or author, not by ISBN or an identifier
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string_view name() const = 0;
  // The fields it can supply, in increasing order.
  virtual std::span<const MetadataField> fields() const = 0;
  // Candidates, best first; nothing found is an empty list.
  virtual std::expected<std::vector<Candidate>, format::FormatError> lookup(FetchClient& client,
                                                                           const LookupQuery& query) const = 0;
};

// A creator with that name, the one role and no file-as form.
format::Creator creator_with_role(std::string_view name, std::string_view role);

}  // namespace quelp::core
