#include "core/fetch/openlibrary.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <thread>

#include "core/fetch/fold.h"
#include "core/fetch/isbn.h"
#include "core/fetch/markdown.h"
#include "core/language.h"
#include "core/library/files/metadata_patch.h"
#include "format/unicode.h"
#include "format/utf8.h"
#include "format/result.h"
#include "format/values.h"

namespace quelp::core {

using format::JsonValue;

format::Creator creator_with_role(std::string_view name, std::string_view role) {
  return format::Creator{std::string(name), {std::string(role)}, std::nullopt};
}

// ---------------------------------------------------------------- records

namespace {

bool is_key(std::string_view text, char last) {
  if (text.size() < 4 || !text.starts_with("OL") || text.back() != last) return false;
  for (char c : text.substr(2, text.size() - 3))
    if (c < '0' || c > '9') return false;
  return true;
}

const JsonValue* member(const JsonValue& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

std::optional<std::string> trimmed_text(const JsonValue* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view text = format::trim_white_space(value->as_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

const format::JsonArray* array_of(const JsonValue* value) {
  return value != nullptr && value->is_array() ? &value->as_array() : nullptr;
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_openlibrary_edition_key(std::string_view text) { return is_key(text, 'M'); }
bool is_openlibrary_work_key(std::string_view text) { return is_key(text, 'W'); }

std::string_view last_path_segment(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::vector<std::string> json_string_items(const JsonValue* value) {
  std::vector<std::string> out;
  if (const format::JsonArray* items = array_of(value))
    for (const JsonValue& item : *items)
      if (std::optional<std::string> text = trimmed_text(&item)) out.push_back(std::move(*text));
  return out;
}

std::vector<CoverLink> openlibrary_cover_urls(const JsonValue* value, std::string_view cover_base) {
  std::vector<CoverLink> out;
  if (const format::JsonArray* items = array_of(value))
    for (const JsonValue& item : *items)
      if (item.is_u64() && item.as_u64() > 0)
        out.push_back(CoverLink{std::string(cover_base) + "/b/id/" + std::to_string(item.as_u64()) + "-L.jpg", 0, 0});
  return out;
}

std::optional<std::string> openlibrary_publish_date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (format::parse_partial_date(text)) return std::string(text);
  // Words: runs of letters and digits.
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::optional<format::Utf8Char> c = pos < text.size() ? format::decode_utf8(text, pos) : std::nullopt;
    const bool in_word = c && (format::is_alphabetic(c->code_point) || format::is_numeric(c->code_point));
    if (in_word) {
      word.append(text.substr(pos, c->length));
      pos += c->length;
      continue;
    }
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
    if (pos >= text.size()) break;
    pos += c ? c->length : format::invalid_utf8_length(text, pos);
  }
  std::optional<std::string> year;
  std::vector<std::string> others;
  for (const std::string& w : words) {
    if (!all_ascii_digits(w)) continue;
    if (w.size() == 4) {
      if (year) return std::nullopt;
      year = w;
    } else {
      others.push_back(w);
    }
  }
  if (!year) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "january", "february", "march", "april", "may", "june", "july", "august", "september", "october", "november",
      "december"};
  std::optional<unsigned> month;
  for (const std::string& w : words) {
    std::string lower = format::to_lowercase(w);
    if (lower.size() < 3 || lower.size() > 9) continue;
    for (std::size_t m = 0; m < kMonths.size() && !month; ++m)
      if (kMonths[m].starts_with(lower)) month = static_cast<unsigned>(m + 1);
    if (month) break;
  }
  std::string built = *year;
  char digits[8];
  if (month && others.empty()) {
    std::snprintf(digits, sizeof digits, "-%02u", *month);
    built += digits;
  } else if (month && others.size() == 1 && others[0].size() <= 2) {
    std::snprintf(digits, sizeof digits, "-%02u-%02u", *month, static_cast<unsigned>(std::stoul(others[0])));
    built += digits;
  }
  if (!format::parse_partial_date(built)) return *year;
  return built;
}

std::optional<format::EditionKind> edition_kind_from_format(std::string_view text) {
  const std::string lower = format::to_lowercase(text);
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != lower.npos; });
  };
  if (has({"unknown"})) return std::nullopt;
  if (has({"audio", "cassette", "cd", "mp3"})) return format::EditionKind::Audiobook;
  if (has({"ebook", "e-book", "electronic", "epub", "kindle", "digital"})) return format::EditionKind::Ebook;
  if (has({"paper", "hard", "binding", "pocket", "print", "format", "board", "cloth", "leather"}))
    return format::EditionKind::Print;
  return std::nullopt;
}

std::string place_location_name(std::string_view text) {
  if (!text.ends_with(")")) return std::string(text);
  const std::string_view inner = text.substr(0, text.size() - 1);
  const std::size_t open = inner.find(" (");
  if (open == std::string_view::npos) return std::string(text);
  static constexpr std::pair<std::string_view, std::string_view> kStates[] = {
      {"Ala.", "Alabama"},        {"Ariz.", "Arizona"},          {"Ark.", "Arkansas"},      {"Calif.", "California"},
      {"Colo.", "Colorado"},      {"Conn.", "Connecticut"},      {"Del.", "Delaware"},      {"D.C.", "District of Columbia"},
      {"Fla.", "Florida"},        {"Ga.", "Georgia"},            {"Ill.", "Illinois"},      {"Ind.", "Indiana"},
      {"Kan.", "Kansas"},         {"Ky.", "Kentucky"},           {"La.", "Louisiana"},      {"Mass.", "Massachusetts"},
      {"Md.", "Maryland"},        {"Me.", "Maine"},              {"Mich.", "Michigan"},     {"Minn.", "Minnesota"},
      {"Miss.", "Mississippi"},   {"Mo.", "Missouri"},           {"Mont.", "Montana"},      {"N.C.", "North Carolina"},
      {"N.D.", "North Dakota"},   {"N.H.", "New Hampshire"},     {"N.J.", "New Jersey"},    {"N.M.", "New Mexico"},
      {"N.Y.", "New York"},       {"Neb.", "Nebraska"},          {"Nev.", "Nevada"},        {"Okla.", "Oklahoma"},
      {"Or.", "Oregon"},          {"Pa.", "Pennsylvania"},       {"R.I.", "Rhode Island"},  {"S.C.", "South Carolina"},
      {"S.D.", "South Dakota"},   {"Tenn.", "Tennessee"},        {"Tex.", "Texas"},         {"Va.", "Virginia"},
      {"Wash.", "Washington"}};
  std::vector<std::string> parts{std::string(format::trim_white_space(inner.substr(0, open)))};
  auto append = [&](std::string_view part) {
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.emplace_back(part);
  };
  std::string_view qualifier = format::trim_white_space(inner.substr(open + 2));
  while (true) {
    const std::size_t comma = qualifier.find(',');
    const std::string_view part = format::trim_white_space(qualifier.substr(0, comma));
    if (!part.empty()) {
      auto state = std::find_if(std::begin(kStates), std::end(kStates), [&](const auto& s) { return s.first == part; });
      if (state != std::end(kStates)) {
        append(state->second);
        append("United States");
      } else if (part == "Wales" || part == "England" || part == "Scotland" || part == "Northern Ireland") {
        append(part);
        append("United Kingdom");
      } else {
        append(part);
      }
    }
    if (comma == std::string_view::npos) break;
    qualifier.remove_prefix(comma + 1);
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

CandidateEdition parse_openlibrary_edition(const JsonValue& answer, bool looked_up, std::string_view cover_base) {
  CandidateEdition edition;
  for (const char* key : {"isbn_13", "isbn_10"})
    if (const format::JsonArray* items = array_of(member(answer, key)))
      for (const JsonValue& item : *items)
        if (item.is_string())
          if (std::optional<std::string> isbn = normalize_isbn(item.as_string());
              isbn && std::find(edition.isbns.begin(), edition.isbns.end(), *isbn) == edition.isbns.end())
            edition.isbns.push_back(std::move(*isbn));
  if (const JsonValue* key = member(answer, "key"); key && key->is_string())
    if (std::string_view segment = last_path_segment(key->as_string()); is_openlibrary_edition_key(segment))
      edition.identifiers["openlibrary"] = std::string(segment);
  if (const JsonValue* ids = member(answer, "identifiers"))
    if (const format::JsonArray* goodreads = array_of(member(*ids, "goodreads")); goodreads && goodreads->size() == 1)
      if ((*goodreads)[0].is_string() && all_ascii_digits((*goodreads)[0].as_string()))
        edition.identifiers["goodreads"] = (*goodreads)[0].as_string();
  if (const format::JsonArray* publishers = array_of(member(answer, "publishers")); publishers && !publishers->empty())
    edition.publisher = trimmed_text(&(*publishers)[0]);
  if (std::optional<std::string> date = trimmed_text(member(answer, "publish_date")))
    edition.published = openlibrary_publish_date(*date);
  if (const format::JsonArray* languages = array_of(member(answer, "languages")); languages && languages->size() == 1)
    if (const JsonValue* key = member((*languages)[0], "key"); key && key->is_string())
      if (std::string_view code = last_path_segment(key->as_string()); !code.empty())
        edition.language = iso639_1_code(code);
  if (const JsonValue* format_text = member(answer, "physical_format"); format_text && format_text->is_string())
    edition.kind = edition_kind_from_format(format_text->as_string());
  edition.covers = openlibrary_cover_urls(member(answer, "covers"), cover_base);
  edition.looked_up = looked_up;
  return edition;
}

OpenLibraryWork read_openlibrary_work(const JsonValue& answer) {
  OpenLibraryWork work;
  work.title = trimmed_text(member(answer, "title")).value_or("");
  work.subtitle = trimmed_text(member(answer, "subtitle"));
  for (std::string& subject : json_string_items(member(answer, "subjects")))
    if (subject.find(':') == std::string::npos &&
        std::find(work.genres.begin(), work.genres.end(), subject) == work.genres.end())
      work.genres.push_back(std::move(subject));
  for (const std::string& place : json_string_items(member(answer, "subject_places"))) {
    format::Location location{place_location_name(place), std::nullopt};
    if (std::none_of(work.locations.begin(), work.locations.end(),
                     [&](const format::Location& l) { return locations_equal(l, location); }))
      work.locations.push_back(std::move(location));
  }
  work.description = description_html(member(answer, "description"));
  return work;
}

std::optional<format::Creator> openlibrary_author_creator(const std::optional<JsonValue>& answer) {
  if (!answer) return std::nullopt;
  std::optional<std::string> name = trimmed_text(member(*answer, "name"));
  if (!name) return std::nullopt;
  return creator_with_role(*name, "aut");
}

std::vector<std::string> edition_author_keys(const JsonValue& answer) {
  std::vector<std::string> keys;
  if (const format::JsonArray* authors = array_of(member(answer, "authors")))
    for (const JsonValue& author : *authors)
      if (const JsonValue* key = member(author, "key"); key && key->is_string())
        if (std::string_view segment = last_path_segment(key->as_string()); !segment.empty()) keys.emplace_back(segment);
  return keys;
}

std::vector<std::string> work_author_keys(const JsonValue& answer) {
  std::vector<std::string> keys;
  if (const format::JsonArray* authors = array_of(member(answer, "authors")))
    for (const JsonValue& author : *authors)
      if (const JsonValue* inner = member(author, "author"))
        if (const JsonValue* key = member(*inner, "key"); key && key->is_string())
          if (std::string_view segment = last_path_segment(key->as_string()); !segment.empty())
            keys.emplace_back(segment);
  return keys;
}

// ---------------------------------------------------------------- the provider

namespace {

using Answer = std::expected<std::optional<JsonValue>, format::FormatError>;

// Runs `work` on a thread of its own; an exception there becomes an error,
// so that one failed thread never takes the look-up down.
template <class Result>
class Task {
 public:
  template <class F>
  explicit Task(F work)
      : thread_([this, work = std::move(work)] {
          try {
            result_.emplace(work());
          } catch (const std::exception& e) {
            result_.emplace(std::unexpected(format::FormatError::message(e.what())));
          } catch (...) {
            result_.emplace(std::unexpected(format::FormatError::message("a look-up thread failed")));
          }
        }) {}
  Result take() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  std::optional<Result> result_;
  std::jthread thread_;
};

// The most threads that ask for a work's or an edition's authors at once.
constexpr std::size_t kAuthorThreads = 4;

// An author key is only ever asked for in its one form.
bool is_author_key(std::string_view key) { return is_key(key, 'A'); }

struct Roads {
  const OpenLibraryBases& bases;
  FetchClient& client;

  Answer get(const std::string& url) const { return client.get_json("openlibrary", url); }

  std::expected<std::vector<format::Creator>, format::FormatError> authors(const std::vector<std::string>& keys) const {
    std::vector<std::string> wanted;
    for (const std::string& key : keys)
      if (is_author_key(key)) wanted.push_back(key);
    // At most four threads, each taking the next author not yet asked; the
    // answers keep the keys' order, so the first error is the first key's.
    std::vector<std::optional<Answer>> answers(wanted.size());
    std::atomic<std::size_t> next{0};
    {
      std::vector<std::jthread> workers;
      for (std::size_t t = 0; t < std::min<std::size_t>(wanted.size(), kAuthorThreads); ++t)
        workers.emplace_back([&] {
          for (std::size_t i = next++; i < wanted.size(); i = next++) {
            try {
              answers[i].emplace(get(bases.api + "/authors/" + wanted[i] + ".json"));
            } catch (const std::exception& e) {
              answers[i].emplace(std::unexpected(format::FormatError::message(e.what())));
            } catch (...) {
              answers[i].emplace(std::unexpected(format::FormatError::message("a look-up thread failed")));
            }
          }
        });
    }  // joined on every path
    std::vector<format::Creator> creators;
    for (std::optional<Answer>& slot : answers) {
      Answer& answer = *slot;
      if (!answer) return std::unexpected(std::move(answer).error());
      if (std::optional<format::Creator> creator = openlibrary_author_creator(*answer)) creators.push_back(*creator);
    }
    return creators;
  }

  std::expected<std::optional<Candidate>, format::FormatError> work_candidate(
      const std::string& key, bool from_search, const std::optional<std::vector<format::Creator>>& given_authors,
      bool with_editions, const std::optional<std::string>& language) const {
    std::optional<Task<Answer>> editions_task;
    if (with_editions)
      editions_task.emplace([this, key] { return get(bases.api + "/works/" + key + "/editions.json?limit=100"); });
    Answer work = get(bases.api + "/works/" + key + ".json");
    std::optional<Answer> editions;
    if (editions_task) editions = editions_task->take();
    if (!work) return std::unexpected(std::move(work).error());
    if (!*work) return std::optional<Candidate>();
    if (editions && !*editions) return std::unexpected(std::move(*editions).error());

    Candidate candidate;
    candidate.source = "openlibrary";
    candidate.from_search = from_search;
    if (given_authors) candidate.metadata.creators = *given_authors;
    else candidate.metadata.creators = TRY(authors(work_author_keys(**work)));
    OpenLibraryWork read = read_openlibrary_work(**work);
    candidate.metadata.title = read.title;
    candidate.metadata.subtitle = read.subtitle;
    candidate.metadata.genres = std::move(read.genres);
    candidate.metadata.locations = std::move(read.locations);
    candidate.metadata.description = std::move(read.description);

    std::vector<const JsonValue*> entries;
    if (editions && **editions)
      if (const format::JsonArray* items = array_of(member(***editions, "entries")))
        for (const JsonValue& entry : *items) {
          entries.push_back(&entry);
          candidate.editions.push_back(parse_openlibrary_edition(entry, false, bases.covers));
        }
    if (language) {
      const std::string folded_title = fold(read.title);
      bool titled = false;
      bool subtitle_kept = false;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (candidate.editions[i].language != *language) continue;
        std::optional<std::string> title = trimmed_text(member(*entries[i], "title"));
        if (!title || fold(*title) != folded_title) continue;
        titled = true;
        std::optional<std::string> subtitle = trimmed_text(member(*entries[i], "subtitle"));
        if (read.subtitle && subtitle && fold(*subtitle) == fold(*read.subtitle)) subtitle_kept = true;
      }
      if (titled) {
        candidate.title_language = language;
        if (read.subtitle && !subtitle_kept) candidate.metadata.subtitle.reset();
      }
    }
    return std::optional<Candidate>(std::move(candidate));
  }

  std::expected<Candidate, format::FormatError> edition_candidate(const JsonValue& answer, bool own_edition,
                                                                  const std::optional<std::string>& language) const {
    CandidateEdition record = parse_openlibrary_edition(answer, true, bases.covers);
    std::optional<std::string> work_key;
    if (const format::JsonArray* works = array_of(member(answer, "works")); works && !works->empty())
      if (const JsonValue* key = member((*works)[0], "key"); key && key->is_string())
        if (std::string_view segment = last_path_segment(key->as_string()); is_openlibrary_work_key(segment))
          work_key = std::string(segment);
    using Authors = std::expected<std::vector<format::Creator>, format::FormatError>;
    std::optional<Task<Authors>> authors_task;
    const format::JsonArray* author_list = array_of(member(answer, "authors"));
    if (author_list && !author_list->empty())
      authors_task.emplace([this, &answer] { return authors(edition_author_keys(answer)); });
    std::expected<std::optional<Candidate>, format::FormatError> work = std::optional<Candidate>();
    if (work_key) work = work_candidate(*work_key, false, std::vector<format::Creator>{}, !own_edition, language);
    std::optional<Authors> fetched;
    if (authors_task) fetched = authors_task->take();
    if (!work) return std::unexpected(std::move(work).error());
    if (fetched && !*fetched) return std::unexpected(std::move(*fetched).error());

    Candidate candidate;
    if (*work) candidate = std::move(**work);
    candidate.source = "openlibrary";
    candidate.from_search = false;
    if (fetched) candidate.metadata.creators = std::move(**fetched);
    if (std::optional<std::string> title = trimmed_text(member(answer, "title"))) {
      candidate.metadata.title = *title;
      candidate.metadata.subtitle = trimmed_text(member(answer, "subtitle"));
      candidate.title_language = record.language;
    }
    if (!candidate.metadata.description) candidate.metadata.description = description_html(member(answer, "description"));
    auto same = std::find_if(candidate.editions.begin(), candidate.editions.end(), [&](const CandidateEdition& e) {
      auto mine = record.identifiers.find("openlibrary");
      auto theirs = e.identifiers.find("openlibrary");
      return mine != record.identifiers.end() && theirs != e.identifiers.end() && mine->second == theirs->second;
    });
    if (same != candidate.editions.end()) *same = std::move(record);
    else candidate.editions.insert(candidate.editions.begin(), std::move(record));
    return candidate;
  }
};

constexpr MetadataField kOpenLibraryFields[] = {
    MetadataField::title,       MetadataField::subtitle,  MetadataField::creators,  MetadataField::locations,
    MetadataField::description, MetadataField::publisher, MetadataField::published, MetadataField::language,
    MetadataField::identifiers, MetadataField::cover};

}  // namespace

std::span<const MetadataField> OpenLibraryProvider::fields() const { return kOpenLibraryFields; }

std::expected<std::vector<Candidate>, format::FormatError> OpenLibraryProvider::lookup(FetchClient& client,
                                                                                      const LookupQuery& query) const {
  const Roads roads{bases_, client};
  std::optional<std::string> language;
  if (query.language) language = iso639_1_code(*query.language);
  using Candidates = std::vector<Candidate>;

  // An Open Library identifier the edition carries.
  if (auto id = query.identifiers.find("openlibrary"); id != query.identifiers.end()) {
    const std::string key(format::trim_white_space(id->second));
    if (is_openlibrary_edition_key(key)) {
      std::optional<JsonValue> answer = TRY(roads.get(bases_.api + "/books/" + key + ".json"));
      if (answer) return Candidates{TRY(roads.edition_candidate(*answer, true, language))};
    } else if (is_openlibrary_work_key(key)) {
      std::optional<Candidate> work = TRY(roads.work_candidate(key, false, std::nullopt, true, language));
      if (work) return Candidates{std::move(*work)};
    }
  }
  // The edition's ISBNs, in order; the first found decides.
  for (const std::string& isbn : query.isbns) {
    std::optional<JsonValue> answer = TRY(roads.get(bases_.api + "/isbn/" + isbn + ".json"));
    if (!answer) continue;
    const bool own = query.isbn && *query.isbn == isbn;
    return Candidates{TRY(roads.edition_candidate(*answer, own, language))};
  }
  // A search on title and author.
  const std::string title(format::trim_white_space(query.title));
  if (title.empty()) return Candidates{};
  std::string url = bases_.api + "/search.json?title=" + encode_query_component(title);
  if (!query.authors.empty())
    if (std::string_view author = format::trim_white_space(query.authors.front()); !author.empty())
      url += "&author=" + encode_query_component(author);
  url += "&limit=3&fields=key,title,subtitle,author_name";
  std::optional<JsonValue> answer = TRY(roads.get(url));
  Candidates candidates;
  if (!answer) return candidates;
  const format::JsonArray* docs = array_of(member(*answer, "docs"));
  if (docs == nullptr) return candidates;
  for (std::size_t i = 0; i < std::min<std::size_t>(docs->size(), 3); ++i) {
    const JsonValue& doc = (*docs)[i];
    const JsonValue* key = member(doc, "key");
    const JsonValue* doc_title = member(doc, "title");
    if (key == nullptr || !key->is_string() || doc_title == nullptr || !doc_title->is_string()) continue;
    const std::string work_key(last_path_segment(key->as_string()));
    if (!is_openlibrary_work_key(work_key) || !same_main_title(doc_title->as_string(), title)) continue;
    std::optional<std::vector<format::Creator>> authors;
    std::vector<format::Creator> named;
    for (const std::string& name : json_string_items(member(doc, "author_name")))
      named.push_back(creator_with_role(name, "aut"));
    if (!named.empty()) authors = std::move(named);
    std::optional<Candidate> work = TRY(roads.work_candidate(work_key, true, authors, true, language));
    if (work) candidates.push_back(std::move(*work));
  }
  return candidates;
}

}  // namespace quelp::core
