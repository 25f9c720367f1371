// Which books of the library a file offered for import may be another
// edition of: those with an edition of the same title and main author (up to
// a subtitle, a bracketed ISBN at the end, the order of the name's parts,
// case, accents, spacing and punctuation), and those with an edition that
// shares an identifier with the file under one of the catalogue schemes.
// The library's side is what the index holds of each edition's file, so an
// edition without an indexed file never matches.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/model/model.h"
#include "format/metadata.h"

namespace quelp::core {

// Canonical decomposition, combining marks dropped, lower case, and the runs
// of letters and digits joined by single spaces; "" for a text without any.
std::string fold_words(std::string_view text);

struct MatchKey {
  std::string title_key;                  // may be empty
  std::optional<std::string> author_key;  // none without a suitable creator
  friend bool operator==(const MatchKey &, const MatchKey &) = default;
};

// The title cut before its first colon and before its last "(" when ten or
// more ASCII digits follow that bracket, folded; and the first author's
// (else editor's, else role-less creator's) name, "Last, First" turned
// around unless what follows the comma is a suffix such as Jr., folded with
// its spaces taken out.
MatchKey match_key_of(const format::Metadata &metadata);

// Whether identifiers under this scheme make two editions one book's.
bool is_matching_identifier_scheme(std::string_view scheme);

// The match keys of the library's indexed editions, each worked out once
// and kept for later searches of the same run. An edition whose indexed
// record changes keeps its first key, so a cache lives for one import.
class MatchKeyCache {
 public:
  struct Entry {
    MatchKey key;
    std::map<std::string, std::string> isbns;  // raw ISBN to its normal form, when it has one
  };
  const Entry &entry_for(EditionId id, const IndexedEdition &edition);

 private:
  std::map<EditionId, Entry> entries_;
};

// The books (ascending, each once) that have an indexed edition whose key
// equals the metadata's (when its title key is not empty) or that shares an
// identifier with it. Without a cache every key is worked out anew.
std::vector<BookId> find_matching_book(const LibraryModel &library, const format::Metadata &metadata,
                                       MatchKeyCache *cache = nullptr);

// The same search over many files or records at once: the library's
// indexed editions are keyed once by their match key and by their
// identifiers under the catalogue schemes, so each search looks up keys
// instead of passing over every edition. Editions added to the library
// after the index was made are found by it only once added to it.
class BookMatchIndex {
 public:
  explicit BookMatchIndex(const LibraryModel &library);
  // An edition of the book added since, as the index holds its file.
  void add(BookId book, const IndexedEdition &edition);
  // What find_matching_book would give for the metadata.
  std::vector<BookId> find(const format::Metadata &metadata) const;

 private:
  std::map<std::pair<std::string, std::optional<std::string>>, std::set<BookId>> by_key_;
  std::map<std::pair<std::string, std::string>, std::set<BookId>> by_identifier_;  // ISBNs as written too
  std::map<std::string, std::set<BookId>> by_isbn_;           // normal form of ISBNs that have one
  std::map<std::string, std::set<BookId>> by_odd_isbn_;       // ISBNs as written that have none
};

}  // namespace quelp::core
