// The Apple Books provider: large covers from Apple's public book search.
// An audiobook is found by a search on its title and author among
// audiobooks; any other edition by its ISBN among ebooks. At most one
// candidate, whose one edition carries the cover.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/fetch/provider.h"
#include "format/json.h"

namespace quelp::core {

class AppleBooksProvider final : public Provider {
 public:
  // Covers are taken only from https addresses, or from under
  // `local_covers` (a stand-in's address on this machine).
  explicit AppleBooksProvider(std::string base = "https://itunes.apple.com",
                              std::optional<std::string> local_covers = std::nullopt)
      : base_(std::move(base)), local_covers_(std::move(local_covers)) {}
  std::string_view name() const override { return "applebooks"; }
  std::span<const MetadataField> fields() const override;
  std::expected<std::vector<Candidate>, format::FormatError> lookup(FetchClient& client,
                                                                   const LookupQuery& query) const override;
  const std::string& base() const { return base_; }

  // The result's artwork at its largest size, when its address may be
  // fetched.
  std::optional<CoverLink> artwork_cover(const format::JsonValue& result) const;

 private:
  std::string base_;
  std::optional<std::string> local_covers_;
};

// Whether a search result is the query's audiobook: its collection name
// (without an "(… abridged …)" qualifier) is the title, and one of its
// artists, cut at "," and "&", is one of the authors.
bool applebooks_result_matches(const LookupQuery& query, const format::JsonValue& result);

// The first ebook result whose artwork address names the ISBN-13.
const format::JsonValue* applebooks_isbn_result(std::string_view isbn, const format::JsonValue& results);

}  // namespace quelp::core
