#include "core/fetch/find.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/fetch/fold.h"
#include "core/language.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::optional<format::Utf8Char> c = format::decode_utf8(text, pos);
    if (!c) {
      out += U'\uFFFD';
      pos += format::invalid_utf8_length(text, pos);
      continue;
    }
    out += c->code_point;
    pos += c->length;
  }
  return out;
}

std::size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool keys_close(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  const std::u32string x = code_points(a), y = code_points(b);
  const std::size_t allowance = std::min(x.size(), y.size()) < 6 ? 0 : 2;
  return levenshtein(x, y) <= allowance;
}

bool languages_agree(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return true;
  std::optional<std::string> x = iso639_1_code(*a), y = iso639_1_code(*b);
  return !x || !y || *x == *y;
}

bool publishers_agree(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return true;
  const std::string x = fold(*a), y = fold(*b);
  return x.find(y) != std::string::npos || y.find(x) != std::string::npos;
}

bool lists(const CandidateEdition& edition, const std::string& isbn) {
  return std::find(edition.isbns.begin(), edition.isbns.end(), isbn) != edition.isbns.end();
}

}  // namespace

LookupQuery lookup_query(const LookupSubject& subject) {
  const format::Metadata& m = subject.metadata;
  LookupQuery query;
  auto first_of_class = [&](FormatClass wanted) -> std::optional<std::string> {
    for (const auto& [isbn, cls] : subject.file_isbns)
      if (cls == wanted) return isbn;
    return std::nullopt;
  };
  std::optional<std::string> identified;
  if (auto id = m.identifiers.find("isbn"); id != m.identifiers.end()) identified = normalize_isbn(id->second);
  if (identified) {
    const bool other_format = std::any_of(subject.file_isbns.begin(), subject.file_isbns.end(), [&](const auto& f) {
      return f.first == *identified && f.second == FormatClass::other_format;
    });
    query.isbn = other_format ? first_of_class(FormatClass::digital) : identified;
  } else {
    query.isbn = first_of_class(FormatClass::digital);
    if (!query.isbn && subject.file_isbns.size() == 1 && subject.file_isbns[0].second == FormatClass::unmarked)
      query.isbn = subject.file_isbns[0].first;
  }
  auto add = [&](const std::optional<std::string>& isbn) {
    if (isbn && std::find(query.isbns.begin(), query.isbns.end(), *isbn) == query.isbns.end())
      query.isbns.push_back(*isbn);
  };
  add(query.isbn);
  for (const auto& [isbn, cls] : subject.file_isbns) add(normalize_isbn(isbn));
  add(identified);
  query.title = m.title;
  for (const format::Creator* c : author_creators(m.creators)) query.authors.push_back(c->name);
  query.language = m.language;
  query.publisher = m.publisher;
  query.published = m.published;
  query.identifiers = m.identifiers;
  query.kind = subject.kind;
  return query;
}

std::vector<std::vector<Candidate>> run_providers(FetchClient& client, std::span<const Provider* const> providers,
                                                  const LookupQuery& query, const std::vector<bool>& asked) {
  std::vector<std::vector<Candidate>> lists(providers.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < providers.size(); ++i) {
      if (i >= asked.size() || !asked[i]) continue;
      threads.emplace_back([&, i] {
        // A failed look-up, or one that throws, counts as finding nothing.
        try {
          auto found = providers[i]->lookup(client, query);
          if (found) lists[i] = std::move(*found);
        } catch (...) {
          lists[i].clear();
        }
      });
    }
    for (std::jthread& t : threads) t.join();  // in the providers' order
  }
  return lists;
}

std::string family_name_key(std::string_view name) {
  const std::string folded = fold(name.substr(0, name.find(',')));
  std::string_view view = folded;
  std::size_t space = view.rfind(' ');
  if (space != std::string_view::npos && space + 1 == view.size()) {
    view = view.substr(0, space);
    space = view.rfind(' ');
  }
  return std::string(space == std::string_view::npos ? view : view.substr(space + 1));
}

std::vector<const format::Creator*> author_creators(const std::vector<format::Creator>& creators) {
  std::vector<const format::Creator*> out;
  for (const format::Creator& c : creators)
    if (c.roles.empty() || std::find(c.roles.begin(), c.roles.end(), "aut") != c.roles.end()) out.push_back(&c);
  if (out.empty())
    for (const format::Creator& c : creators) out.push_back(&c);
  return out;
}

bool authors_match(const std::vector<format::Creator>& a, const std::vector<format::Creator>& b) {
  const std::vector<const format::Creator*> x = author_creators(a), y = author_creators(b);
  for (const format::Creator* p : x) {
    const std::string key = family_name_key(p->name);
    for (const format::Creator* q : y)
      if (keys_close(key, family_name_key(q->name))) return true;
  }
  return false;
}

std::set<std::string> edition_isbn_set(const Candidate& candidate) {
  std::set<std::string> out;
  for (const CandidateEdition& e : candidate.editions) out.insert(e.isbns.begin(), e.isbns.end());
  return out;
}

bool candidate_matches_anchor(const Candidate& candidate, const Candidate& anchor, const std::set<std::string>& isbns) {
  const std::set<std::string> mine = edition_isbn_set(candidate), theirs = edition_isbn_set(anchor);
  for (const std::string& isbn : mine)
    if (theirs.contains(isbn) || isbns.contains(isbn)) return true;
  return same_main_title(candidate.metadata.title, anchor.metadata.title) &&
         authors_match(candidate.metadata.creators, anchor.metadata.creators);
}

std::optional<OwnEdition> own_edition(const std::vector<CandidateEdition>& editions, const LookupSubject& subject,
                                      std::optional<format::EditionKind> wanted_kind,
                                      const std::optional<std::string>& isbn) {
  const format::EditionKind wanted = wanted_kind.value_or(format::EditionKind::Ebook);
  const CandidateEdition* provider_pick = nullptr;
  const CandidateEdition* excluded = nullptr;
  for (const CandidateEdition& e : editions) {
    if (!e.looked_up) continue;
    for (const auto& [scheme, value] : e.identifiers) {
      auto found = subject.metadata.identifiers.find(scheme);
      if (found != subject.metadata.identifiers.end() && found->second == value) return OwnEdition{e, true};
    }
    if (isbn && lists(e, *isbn)) return OwnEdition{e, true};
    provider_pick = &e;
    if (isbn && !e.isbns.empty()) excluded = &e;
    break;
  }
  const CandidateEdition* only = nullptr;
  std::size_t passing = 0;
  for (const CandidateEdition& e : editions) {
    if (&e == excluded || e.kind != wanted) continue;
    if (!languages_agree(e.language, subject.metadata.language)) continue;
    if (!publishers_agree(e.publisher, subject.metadata.publisher)) continue;
    only = &e;
    ++passing;
  }
  if (passing == 1) return OwnEdition{*only, true};
  std::optional<std::string> code;
  if (subject.metadata.language) code = iso639_1_code(*subject.metadata.language);
  auto same_code = [&](const CandidateEdition& e) {
    return e.language && iso639_1_code(*e.language) == code && e.kind == wanted;
  };
  if (code) {
    if (provider_pick && same_code(*provider_pick)) return OwnEdition{*provider_pick, false};
    for (const CandidateEdition& e : editions)
      if (same_code(e)) return OwnEdition{e, false};
    return std::nullopt;
  }
  if (provider_pick && provider_pick->kind == wanted) return OwnEdition{*provider_pick, false};
  return std::nullopt;
}

}  // namespace quelp::core
