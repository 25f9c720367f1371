#include "core/library/changes/book_matching.h"

#include <algorithm>
#include <array>

#include "core/isbn.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

constexpr std::array<std::string_view, 15> matching_schemes = {
    "isbn",      "asin",       "kobo",       "google",      "audible",      "calibre",     "wikidata",
    "goodreads", "hardcover",  "applebooks", "inventaire",  "storygraph",   "openlibrary", "librarything",
    "audiobookshelf"};

constexpr std::array<std::string_view, 6> name_suffixes = {"jr", "sr", "ii", "iii", "iv", "phd"};

// Calls `f` with each character of valid UTF-8; an invalid byte is passed
// as U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F &&f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto c = format::decode_utf8(text, pos)) {
      f(c->code_point);
      pos += c->length;
    } else {
      f(U'\uFFFD');
      pos += std::max<std::size_t>(1, format::invalid_utf8_length(text, pos));
    }
  }
}

const format::Creator *main_creator(const std::vector<format::Creator> &creators) {
  auto with_role = [&](std::string_view role) -> const format::Creator * {
    for (const format::Creator &creator : creators)
      if (std::ranges::find(creator.roles, role) != creator.roles.end()) return &creator;
    return nullptr;
  };
  if (const format::Creator *author = with_role("aut")) return author;
  if (const format::Creator *editor = with_role("edt")) return editor;
  for (const format::Creator &creator : creators)
    if (creator.roles.empty()) return &creator;
  return nullptr;
}

std::string title_part(std::string_view title) {
  if (std::size_t colon = title.find(':'); colon != std::string_view::npos) title = title.substr(0, colon);
  if (std::size_t bracket = title.rfind('('); bracket != std::string_view::npos) {
    const auto digits = std::ranges::count_if(title.substr(bracket), [](char c) { return c >= '0' && c <= '9'; });
    if (digits >= 10) title = title.substr(0, bracket);
  }
  return fold_words(title);
}

std::string author_part(const std::string &name) {
  std::string text = name;
  if (std::size_t comma = name.find(','); comma != std::string::npos) {
    const std::string_view after = std::string_view(name).substr(comma + 1);
    if (after.find(',') == std::string_view::npos) {
      const std::string folded = fold_words(after);
      if (std::ranges::find(name_suffixes, folded) == name_suffixes.end())
        text = std::string(after) + " " + name.substr(0, comma);
    }
  }
  std::string key = fold_words(text);
  std::erase(key, ' ');
  return key;
}

bool identifiers_match(const std::map<std::string, std::string> &edition_ids, const MatchKeyCache::Entry *cached,
                       const format::TextMap &wanted, const std::map<std::string, std::string> &wanted_isbn) {
  for (const auto &[scheme, value] : edition_ids) {
    if (!is_matching_identifier_scheme(scheme)) continue;
    auto other = wanted.find(scheme);
    if (other == wanted.end()) continue;
    if (scheme == "isbn") {
      std::optional<std::string> mine;
      if (cached) {
        if (auto found = cached->isbns.find(value); found != cached->isbns.end()) mine = found->second;
      } else {
        mine = normalize_isbn(value);
      }
      auto theirs = wanted_isbn.find(other->second);
      if (mine && theirs != wanted_isbn.end()) {
        if (*mine == theirs->second) return true;
      } else if (value == other->second) {
        return true;
      }
    } else if (value == other->second) {
      return true;
    }
  }
  return false;
}

MatchKeyCache::Entry entry_of(const IndexedEdition &edition) {
  MatchKeyCache::Entry entry{match_key_of(edition.metadata), {}};
  if (auto isbn = edition.metadata.identifiers.find("isbn"); isbn != edition.metadata.identifiers.end())
    if (auto normal = normalize_isbn(isbn->second)) entry.isbns.emplace(isbn->second, std::move(*normal));
  return entry;
}

}  // namespace

std::string fold_words(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  for_each_code_point(format::to_nfd(text), [&](char32_t c) {
    if (format::is_mark(c)) return;
    if (c >= U'A' && c <= U'Z') c += 0x20;
    else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c += 0x20;
    if (c >= 0x100) format::append_lowercase_char(lowered, c);
    else format::append_utf8(lowered, c);
  });
  std::string out;
  out.reserve(lowered.size());
  bool in_run = false;
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    auto c = format::decode_utf8(lowered, pos);
    const std::size_t length = c ? c->length : 1;
    const bool alnum = c && (format::is_alphabetic(c->code_point) || format::is_numeric(c->code_point));
    if (alnum) {
      if (!in_run && !out.empty()) out += ' ';
      out.append(lowered, pos, length);
    }
    in_run = alnum;
    pos += length;
  }
  return out;
}

MatchKey match_key_of(const format::Metadata &metadata) {
  MatchKey key{title_part(metadata.title), std::nullopt};
  if (const format::Creator *creator = main_creator(metadata.creators)) key.author_key = author_part(creator->name);
  return key;
}

bool is_matching_identifier_scheme(std::string_view scheme) {
  return std::ranges::find(matching_schemes, scheme) != matching_schemes.end();
}

const MatchKeyCache::Entry &MatchKeyCache::entry_for(EditionId id, const IndexedEdition &edition) {
  auto found = entries_.find(id);
  if (found == entries_.end()) found = entries_.emplace(id, entry_of(edition)).first;
  return found->second;
}

std::vector<BookId> find_matching_book(const LibraryModel &library, const format::Metadata &metadata,
                                       MatchKeyCache *cache) {
  const MatchKey wanted = match_key_of(metadata);
  std::map<std::string, std::string> wanted_isbn;
  if (auto isbn = metadata.identifiers.find("isbn"); isbn != metadata.identifiers.end())
    if (auto normal = normalize_isbn(isbn->second)) wanted_isbn.emplace(isbn->second, std::move(*normal));
  const bool by_identifier = !metadata.identifiers.empty();

  std::vector<BookId> books;
  for (const auto &[book_id, indexed] : library.index.books) {
    // An entry the library no longer holds a book for (deleted or merged
    // away meanwhile) names nothing to add to.
    if (!library.books.contains(book_id)) continue;
    for (const auto &[edition_id, edition] : indexed.editions) {
      std::optional<MatchKeyCache::Entry> own;
      const MatchKeyCache::Entry *entry = nullptr;
      if (cache) {
        entry = &cache->entry_for(edition_id, edition);
      } else if (!wanted.title_key.empty()) {
        entry = &own.emplace(MatchKeyCache::Entry{match_key_of(edition.metadata), {}});
      }
      bool matched = !wanted.title_key.empty() && entry && entry->key == wanted;
      if (!matched && by_identifier)
        matched = identifiers_match(edition.metadata.identifiers, cache ? entry : nullptr, metadata.identifiers,
                                    wanted_isbn);
      if (matched) {
        books.push_back(book_id);
        break;
      }
    }
  }
  return books;
}

BookMatchIndex::BookMatchIndex(const LibraryModel &library) {
  for (const auto &[book_id, indexed] : library.index.books) {
    if (!library.books.contains(book_id)) continue;
    for (const auto &[edition_id, edition] : indexed.editions) add(book_id, edition);
  }
}

void BookMatchIndex::add(BookId book_id, const IndexedEdition &edition) {
  MatchKey key = match_key_of(edition.metadata);
  if (!key.title_key.empty()) by_key_[{std::move(key.title_key), std::move(key.author_key)}].insert(book_id);
  for (const auto &[scheme, value] : edition.metadata.identifiers) {
    if (!is_matching_identifier_scheme(scheme)) continue;
    by_identifier_[{scheme, value}].insert(book_id);
    if (scheme != "isbn") continue;
    if (auto normal = normalize_isbn(value)) by_isbn_[*normal].insert(book_id);
    else by_odd_isbn_[value].insert(book_id);
  }
}

std::vector<BookId> BookMatchIndex::find(const format::Metadata &metadata) const {
  std::set<BookId> books;
  auto add = [&](const auto &map, const auto &key) {
    if (auto found = map.find(key); found != map.end()) books.insert(found->second.begin(), found->second.end());
  };
  MatchKey wanted = match_key_of(metadata);
  if (!wanted.title_key.empty()) add(by_key_, std::pair{std::move(wanted.title_key), std::move(wanted.author_key)});
  for (const auto &[scheme, value] : metadata.identifiers) {
    if (!is_matching_identifier_scheme(scheme)) continue;
    if (scheme != "isbn") {
      add(by_identifier_, std::pair{scheme, value});
      continue;
    }
    // Two ISBNs that both have a normal form are compared by it; otherwise
    // as they are written.
    if (auto normal = normalize_isbn(value)) {
      add(by_isbn_, *normal);
      add(by_odd_isbn_, value);
    } else {
      add(by_identifier_, std::pair{scheme, value});
    }
  }
  return {books.begin(), books.end()};
}

}  // namespace quelp::core
