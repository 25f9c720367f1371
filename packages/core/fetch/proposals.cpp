#include "core/fetch/proposals.h"

#include <algorithm>
#include <set>

#include "core/description.h"
#include "core/fetch/fold.h"
#include "core/language.h"
#include "core/metadata_changes.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

using format::Creator;
using format::Location;
using format::Metadata;
using format::MetadataChanges;

bool lists_field(const Provider& provider, MetadataField field) {
  const std::span<const MetadataField> fields = provider.fields();
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

bool has_role(const Creator& creator, std::string_view role) {
  return std::find(creator.roles.begin(), creator.roles.end(), role) != creator.roles.end();
}

bool is_author_or_editor(const Creator& creator) {
  return creator.roles.empty() || has_role(creator, "aut") || has_role(creator, "edt");
}

std::optional<std::string> present_text(const std::optional<std::string>& text) {
  if (!text || format::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

// ---- writing systems

enum class Script : std::uint8_t { latin, greek, cyrillic, hebrew, arabic, east_asian, other };

std::optional<Script> letter_script(char32_t c) {
  const bool letter = c < 0x80 ? ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
                               : (c >= 0xAA && format::is_alphabetic(c));
  if (!letter) return std::nullopt;
  if (c < 0x250 || (c >= 0x1E00 && c <= 0x1EFF)) return Script::latin;
  if ((c >= 0x370 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF)) return Script::greek;
  if (c >= 0x400 && c <= 0x52F) return Script::cyrillic;
  if (c >= 0x590 && c <= 0x5FF) return Script::hebrew;
  if (c >= 0x600 && c <= 0x6FF) return Script::arabic;
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF))
    return Script::east_asian;
  return Script::other;
}

template <class Visit>
void each_letter_script(std::string_view text, Visit visit) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::optional<format::Utf8Char> c = format::decode_utf8(text, pos);
    if (!c) {
      pos += format::invalid_utf8_length(text, pos);
      continue;
    }
    pos += c->length;
    if (std::optional<Script> s = letter_script(c->code_point)) visit(*s);
  }
}

std::set<Script> subject_scripts(const Metadata& m) {
  std::set<Script> out;
  auto add = [&](std::string_view text) { each_letter_script(text, [&](Script s) { out.insert(s); }); };
  add(m.title);
  if (m.subtitle) add(*m.subtitle);
  for (const Creator& c : m.creators) add(c.name);
  return out;
}

bool offer_in_scripts(const MetadataChanges& p, const std::set<Script>& scripts) {
  bool fits = true;
  auto check = [&](std::string_view text) {
    each_letter_script(text, [&](Script s) { fits = fits && scripts.contains(s); });
  };
  if (p.title) check(*p.title);
  if (p.subtitle) check(*p.subtitle);
  if (p.description) check(*p.description);
  if (p.publisher) check(*p.publisher);
  if (p.creators)
    for (const Creator& c : *p.creators) check(c.name);
  if (p.series)
    for (const format::Series& s : *p.series) check(s.name);
  if (p.genres)
    for (const std::string& g : *p.genres) check(g);
  return fits;
}

// ---- values per field

bool title_language_fits(const LookupSubject& subject, const Candidate& candidate) {
  if (!subject.metadata.language) return true;
  const std::optional<std::string> code = iso639_1_code(*subject.metadata.language);
  if (!code) return true;
  return candidate.title_language && iso639_1_code(*candidate.title_language) == code;
}

const Creator* subject_creator_named(const Metadata& subject, std::string_view name, bool narrator) {
  const std::string folded = fold(name);
  for (const Creator& c : subject.creators)
    if ((!narrator || has_role(c, "nrt")) && fold(c.name) == folded) return &c;
  return nullptr;
}

std::optional<std::vector<Creator>> creators_offer(const LookupSubject& subject, const ProviderMatch& match) {
  const Metadata& own = subject.metadata;
  std::vector<Creator> authors, narrators;
  for (const Creator& c : match.candidate.metadata.creators) {
    if (!is_author_or_editor(c) || format::trim_white_space(c.name).empty()) continue;
    const Creator* mine = subject_creator_named(own, c.name, false);
    authors.push_back(mine ? *mine : c);
  }
  if (match.edition && match.edition_sure && match.edition->kind == format::EditionKind::Audiobook)
    for (const std::string& name : match.edition->narrators) {
      if (format::trim_white_space(name).empty()) continue;
      const Creator* mine = subject_creator_named(own, name, true);
      narrators.push_back(mine ? *mine : creator_with_role(name, "nrt"));
    }
  if (authors.empty() && narrators.empty()) return std::nullopt;
  if (authors.empty())
    for (const Creator& c : own.creators)
      if (is_author_or_editor(c)) authors.push_back(c);
  std::vector<Creator> out = std::move(authors);
  out.insert(out.end(), narrators.begin(), narrators.end());
  for (const Creator& c : own.creators)
    if (!c.roles.empty() && !has_role(c, "aut") && !has_role(c, "edt") && (narrators.empty() || !has_role(c, "nrt")))
      out.push_back(c);
  return out;
}

const std::string* find_folded(std::span<const std::string> texts, const std::string& folded) {
  for (const std::string& t : texts)
    if (fold(t) == folded) return &t;
  return nullptr;
}

std::optional<std::vector<std::string>> genres_offer(const LookupSubject& subject, const Candidate& candidate) {
  std::vector<std::string> out;
  std::vector<std::string> taken_folded;
  for (const std::string& raw : candidate.metadata.genres) {
    std::string genre(format::trim_white_space(raw));
    if (genre.empty()) continue;
    std::string folded = fold(genre);
    for (const auto& [from, to] : subject.genre_renames)
      if (fold(from) == folded) {
        genre = std::string(format::trim_white_space(to));
        folded = fold(genre);
        break;
      }
    if (const std::string* spelled = find_folded(subject.library_genres, folded)) genre = *spelled;
    if (find_folded(subject.genre_exclusions, folded)) continue;
    if (std::find(taken_folded.begin(), taken_folded.end(), folded) != taken_folded.end()) continue;
    taken_folded.push_back(folded);
    out.push_back(std::move(genre));
  }
  if (out.size() > subject.genre_limit) out.resize(subject.genre_limit);
  if (out.empty()) return std::nullopt;
  const std::vector<std::string>& own = subject.metadata.genres;
  if (out.size() == own.size() &&
      std::all_of(out.begin(), out.end(), [&](const std::string& g) { return find_folded(own, fold(g)) != nullptr; }))
    return std::nullopt;
  return out;
}

std::optional<std::vector<Location>> locations_offer(const LookupSubject& subject, const Candidate& candidate) {
  std::vector<Location> out;
  for (const Location& raw : candidate.metadata.locations) {
    Location place{std::string(format::trim_white_space(raw.name)), std::nullopt};
    if (place.name.empty()) continue;
    if (raw.wikidata) {
      std::string item(format::trim_white_space(*raw.wikidata));
      if (format::is_wikidata_item(item)) place.wikidata = std::move(item);
    }
    for (const Location& known : subject.library_locations)
      if (same_place(known, place)) {
        place = known;
        break;
      }
    if (std::any_of(out.begin(), out.end(), [&](const Location& l) { return same_place(l, place); })) continue;
    out.push_back(std::move(place));
  }
  if (out.empty()) return std::nullopt;
  const std::vector<Location>& own = subject.metadata.locations;
  if (out.size() == own.size() && std::all_of(out.begin(), out.end(), [&](const Location& l) {
        return std::any_of(own.begin(), own.end(), [&](const Location& o) { return same_place(o, l); });
      }))
    return std::nullopt;
  return out;
}

std::string_view kind_note_word(std::optional<format::EditionKind> kind) {
  if (!kind) return {};
  switch (*kind) {
    case format::EditionKind::Ebook: return "ebook";
    case format::EditionKind::Audiobook: return "audio";
    case format::EditionKind::Print: return "print";
    default: return {};
  }
}

// Names a guessed edition: its publisher, year and kind.
std::string guessed_edition_note(const CandidateEdition& edition) {
  std::vector<std::string> parts;
  if (edition.publisher && !edition.publisher->empty()) parts.push_back(*edition.publisher);
  if (edition.published && !edition.published->empty()) {
    const std::string& date = *edition.published;
    const bool boundary = date.size() <= 4 || format::char_boundary_at_most(date, 4) == 4;
    parts.push_back(boundary ? date.substr(0, 4) : date);
  }
  if (std::string_view word = kind_note_word(edition.kind); !word.empty()) parts.emplace_back(word);
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string plain_description(std::string_view text) {
  std::string joined;
  for (const std::string& piece : description_paragraph_texts(description_to_text(text))) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  std::string out;
  bool in_space = false;
  for (std::size_t pos = 0; pos < joined.size();) {
    std::optional<format::Utf8Char> c = format::decode_utf8(joined, pos);
    const std::size_t length = c ? c->length : format::invalid_utf8_length(joined, pos);
    if (c && format::is_white_space(c->code_point)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out.append(joined, pos, length);
      in_space = false;
    }
    pos += length;
  }
  return out;
}

// Whether an offer is worth showing against the edition's record.
bool offer_changes_something(const Metadata& own, MetadataField field, const MetadataChanges& patch) {
  Metadata after = own;
  apply_metadata_patch(after, patch);
  if (after == own) return false;
  if (field == MetadataField::published && own.published && patch.published &&
      own.published->starts_with(*patch.published))
    return false;
  if (field == MetadataField::description && own.description && patch.description &&
      plain_description(*own.description) == plain_description(*patch.description))
    return false;
  return true;
}

}  // namespace

bool has_field_value(const Metadata& m, MetadataField field) {
  switch (field) {
    case MetadataField::title: return !format::trim_white_space(m.title).empty();
    case MetadataField::subtitle: return m.subtitle.has_value();
    case MetadataField::creators: return !m.creators.empty();
    case MetadataField::series: return !m.series.empty();
    case MetadataField::genres: return !m.genres.empty();
    case MetadataField::locations: return !m.locations.empty();
    case MetadataField::description: return m.description.has_value();
    case MetadataField::publisher: return m.publisher.has_value();
    case MetadataField::published: return m.published.has_value();
    case MetadataField::language: return m.language.has_value();
    case MetadataField::identifiers: return !m.identifiers.empty();
    case MetadataField::cover: return false;
  }
  return false;
}

bool same_place(const Location& a, const Location& b) {
  if (a.wikidata && b.wikidata) return *a.wikidata == *b.wikidata;
  auto key = [](const std::string& name) {
    return format::to_lowercase(format::to_nfc(format::trim_white_space(name)));
  };
  return key(a.name) == key(b.name);
}

std::optional<ProposalOffer> proposal_for_field(MetadataField field, const LookupSubject& subject,
                                                const ProviderMatch& match) {
  if (match.provider == nullptr || !lists_field(*match.provider, field)) return std::nullopt;
  const Candidate& candidate = match.candidate;
  const Metadata& found = candidate.metadata;
  ProposalOffer offer;
  offer.source = std::string(match.provider->name());
  MetadataChanges& p = offer.patch;
  auto edition_value = [&](std::optional<std::string> CandidateEdition::*member) -> bool {
    if (!match.edition) return false;
    std::optional<std::string> value = present_text((*match.edition).*member);
    if (!value) return false;
    if (!match.edition_sure) offer.note = guessed_edition_note(*match.edition);
    switch (field) {
      case MetadataField::publisher: p.publisher = std::move(value); break;
      case MetadataField::published: p.published = std::move(value); break;
      default: p.language = std::move(value); break;
    }
    return true;
  };
  switch (field) {
    case MetadataField::title:
      if (format::trim_white_space(found.title).empty() || !title_language_fits(subject, candidate))
        return std::nullopt;
      p.title = found.title;
      break;
    case MetadataField::subtitle:
      if (!present_text(found.subtitle) || !title_language_fits(subject, candidate)) return std::nullopt;
      p.subtitle = found.subtitle;
      break;
    case MetadataField::creators:
      p.creators = creators_offer(subject, match);
      if (!p.creators) return std::nullopt;
      break;
    case MetadataField::series:
      if (found.series.empty()) return std::nullopt;
      p.series = found.series;
      break;
    case MetadataField::genres:
      p.genres = genres_offer(subject, candidate);
      if (!p.genres) return std::nullopt;
      break;
    case MetadataField::locations:
      p.locations = locations_offer(subject, candidate);
      if (!p.locations) return std::nullopt;
      break;
    case MetadataField::description:
      if (!present_text(found.description)) return std::nullopt;
      p.description = found.description;
      break;
    case MetadataField::publisher:
      if (!edition_value(&CandidateEdition::publisher)) return std::nullopt;
      break;
    case MetadataField::published:
      if (!edition_value(&CandidateEdition::published)) return std::nullopt;
      break;
    case MetadataField::language:
      if (!edition_value(&CandidateEdition::language)) return std::nullopt;
      break;
    case MetadataField::identifiers:
    case MetadataField::cover: return std::nullopt;
  }
  const std::set<Script> scripts = subject_scripts(subject.metadata);
  if (!scripts.empty() && !offer_in_scripts(p, scripts)) return std::nullopt;
  return offer;
}

std::optional<Proposal> file_isbn_proposal(const LookupSubject& subject, const std::optional<std::string>& own_isbn) {
  if (subject.metadata.identifiers.contains("isbn") || !own_isbn) return std::nullopt;
  format::TextMap ids = subject.metadata.identifiers;
  ids["isbn"] = *own_isbn;
  Proposal proposal{.field = MetadataField::identifiers, .source = "epub", .automatic = true};
  proposal.patch.identifiers = std::move(ids);
  return proposal;
}

std::vector<Proposal> build_proposals(const LookupSubject& subject, std::span<const ProviderMatch> matches,
                                      bool sure, const std::optional<std::string>& own_isbn) {
  std::vector<Proposal> out;
  const Metadata& own = subject.metadata;
  for (int code = static_cast<int>(MetadataField::title); code <= static_cast<int>(MetadataField::language); ++code) {
    const auto field = static_cast<MetadataField>(code);
    const bool has_value = has_field_value(own, field);
    for (const ProviderMatch& match : matches) {
      std::optional<ProposalOffer> offer = proposal_for_field(field, subject, match);
      if (!offer || !offer_changes_something(own, field, offer->patch)) continue;
      const bool automatic = sure && !has_value && !offer->note;
      out.push_back(Proposal{.field = field,
                             .patch = std::move(offer->patch),
                             .source = std::move(offer->source),
                             .note = std::move(offer->note),
                             .automatic = automatic,
                             .replaces = has_value});
    }
  }

  format::TextMap ids = own.identifiers;
  std::optional<std::string> source;
  bool added = false;
  for (const ProviderMatch& match : matches) {
    if (match.provider == nullptr || !lists_field(*match.provider, MetadataField::identifiers)) continue;
    auto add_from = [&](const format::TextMap& from) {
      for (const auto& [scheme, value] : from)
        if (!ids.contains(scheme)) {
          ids.emplace(scheme, value);
          added = true;
          if (!source) source = std::string(match.provider->name());
        }
    };
    if (match.edition && match.edition_sure) add_from(match.edition->identifiers);
    add_from(match.candidate.metadata.identifiers);
  }
  if (!ids.contains("isbn") && own_isbn) {
    ids.emplace("isbn", *own_isbn);
    added = true;
    if (!source) source = "epub";
  }
  if (added) {
    Proposal proposal{.field = MetadataField::identifiers, .source = *source};
    proposal.automatic = sure || proposal.source == "epub";
    proposal.patch.identifiers = std::move(ids);
    out.push_back(std::move(proposal));
  }
  return out;
}

std::vector<CoverOption> cover_options(std::span<const ProviderMatch> matches) {
  std::vector<CoverOption> out;
  for (const ProviderMatch& match : matches) {
    if (!match.edition || !match.edition_sure || match.provider == nullptr ||
        !lists_field(*match.provider, MetadataField::cover))
      continue;
    for (const CoverLink& cover : match.edition->covers) {
      if (std::any_of(out.begin(), out.end(), [&](const CoverOption& o) { return o.url == cover.url; })) continue;
      out.push_back(CoverOption{.source = std::string(match.provider->name()),
                                .url = cover.url,
                                .width = cover.width,
                                .height = cover.height,
                                .of_edition = true});
    }
  }
  return out;
}

}  // namespace quelp::core
