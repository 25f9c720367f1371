#include "core/calibre/columns.h"

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "core/fetch/isbn.h"
#include "core/language.h"
#include "format/identifier_scheme.h"
#include "format/json.h"
#include "format/text_helpers.h"

namespace quelp::core {

namespace {

using Kind = CalibreColumnKind;
using format::ReadingStatus;

std::optional<std::int64_t> first_column(const std::vector<CalibreCustomColumn>& columns,
                                         std::initializer_list<Kind> kinds,
                                         const std::function<bool(const CalibreCustomColumn&)>& fits) {
  for (const CalibreCustomColumn& c : columns) {
    bool kind_fits = false;
    for (Kind k : kinds) kind_fits = kind_fits || c.kind == k;
    if (kind_fits && fits(c)) return c.id;
  }
  return std::nullopt;
}

void take_plugin_choice(const std::vector<CalibreCustomColumn>& columns,
                        const std::optional<std::string>& named,
                        std::optional<std::int64_t>& role) {
  if (!named) return;
  std::string_view label = *named;
  while (!label.empty() && label.front() == '#') label.remove_prefix(1);
  for (const CalibreCustomColumn& c : columns) {
    if (c.label == label) {
      role = c.id;
      return;
    }
  }
}

const CalibreValue* value_in(const CalibreBook& book, const std::optional<std::int64_t>& column) {
  if (!column) return nullptr;
  auto found = book.custom.find(*column);
  if (found == book.custom.end() || found->second.type == SqliteType::Null) return nullptr;
  return &found->second;
}

std::optional<double> number_of(const CalibreValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type == SqliteType::Integer) return static_cast<double>(v->integer);
  if (v->type == SqliteType::Float && std::isfinite(v->real)) return v->real;
  return std::nullopt;
}

std::optional<std::int64_t> instant_of(const CalibreValue* v) {
  if (v == nullptr || v->type != SqliteType::Text) return std::nullopt;
  return calibre_datetime_ms(v->text);
}

}  // namespace

CalibreColumnChoice detect_calibre_columns(const std::vector<CalibreCustomColumn>& columns,
                                           const std::optional<KoboUtilitiesColumns>& plugin) {
  auto mentions = [](std::vector<std::string_view> words) {
    return [words](const CalibreCustomColumn& c) { return calibre_column_mentions_any(words, c); };
  };
  auto mentions_but_not = [](std::vector<std::string_view> words,
                             std::vector<std::string_view> not_words) {
    return [words, not_words](const CalibreCustomColumn& c) {
      return calibre_column_mentions_any(words, c) && !calibre_column_mentions_any(not_words, c);
    };
  };
  auto mentions_and = [](std::vector<std::string_view> words, std::vector<std::string_view> also) {
    return [words, also](const CalibreCustomColumn& c) {
      return calibre_column_mentions_any(words, c) && calibre_column_mentions_any(also, c);
    };
  };
  CalibreColumnChoice choice;
  choice.read = first_column(columns, {Kind::Bool},
                             mentions_but_not({"read", "finished"}, {"last", "opened"}));
  choice.status = first_column(columns, {Kind::Enumeration}, mentions({"status", "read"}));
  choice.date_read = first_column(columns, {Kind::Datetime},
                                  mentions_but_not({"read", "finish", "complete"}, {"last", "opened"}));
  choice.percent_read = first_column(columns, {Kind::Number}, mentions({"percent", "progress"}));
  choice.last_read =
      first_column(columns, {Kind::Datetime}, mentions_and({"last", "opened"}, {"read", "opened"}));
  choice.location = first_column(columns, {Kind::Text, Kind::Comments}, mentions({"location"}));
  choice.time_spent =
      first_column(columns, {Kind::Number}, mentions_and({"time"}, {"read", "spent"}));
  choice.subtitle = first_column(columns, {Kind::Text, Kind::Comments}, [](const auto& c) {
    return format::equals_ignoring_ascii_case(c.label, "subtitle") ||
           format::equals_ignoring_ascii_case(c.name, "subtitle");
  });
  if (plugin) {
    take_plugin_choice(columns, plugin->percent_read, choice.percent_read);
    take_plugin_choice(columns, plugin->last_read, choice.last_read);
    take_plugin_choice(columns, plugin->location, choice.location);
    take_plugin_choice(columns, plugin->time_spent, choice.time_spent);
  }
  return choice;
}

std::optional<ReadingStatus> calibre_status_from_words(std::string_view value) {
  static const std::map<std::string_view, ReadingStatus> words = {
      {"unread", ReadingStatus::Unread},       {"tbr", ReadingStatus::Unread},
      {"new", ReadingStatus::Unread},          {"to read", ReadingStatus::Unread},
      {"not read", ReadingStatus::Unread},     {"not started", ReadingStatus::Unread},
      {"want to read", ReadingStatus::Unread}, {"reading", ReadingStatus::Reading},
      {"started", ReadingStatus::Reading},     {"in progress", ReadingStatus::Reading},
      {"now reading", ReadingStatus::Reading}, {"currently reading", ReadingStatus::Reading},
      {"paused", ReadingStatus::Paused},       {"on hold", ReadingStatus::Paused},
      {"read", ReadingStatus::Read},           {"done", ReadingStatus::Read},
      {"finished", ReadingStatus::Read},       {"complete", ReadingStatus::Read},
      {"completed", ReadingStatus::Read},      {"have read", ReadingStatus::Read},
      {"already read", ReadingStatus::Read},   {"dnf", ReadingStatus::Stopped},
      {"stopped", ReadingStatus::Stopped},     {"gave up", ReadingStatus::Stopped},
      {"given up", ReadingStatus::Stopped},    {"abandoned", ReadingStatus::Stopped},
      {"did not finish", ReadingStatus::Stopped},
  };
  auto found = words.find(lowercase_words_key(value));
  if (found == words.end()) return std::nullopt;
  return found->second;
}

format::Metadata calibre_book_metadata(const CalibreBook& book,
                                       const std::optional<std::string>& subtitle,
                                       const std::function<std::int16_t(std::int64_t)>& utc_offset) {
  format::Metadata m;
  m.title = book.title;
  if (book.title_sort && !book.title_sort->empty()) m.title_file_as = book.title_sort;
  m.subtitle = subtitle;
  for (const CalibreAuthor& a : book.authors) {
    format::Creator c;
    c.name = a.name;
    c.roles = {"aut"};
    if (!a.sort.empty()) c.file_as = a.sort;
    m.creators.push_back(std::move(c));
  }
  if (book.series) m.series.push_back({*book.series, book.series_index});
  for (const CalibreIdentifier& id : book.identifiers) {
    std::string scheme = format::normalize_identifier_scheme(id.type);
    if (scheme.empty() || id.value.empty()) continue;
    std::string value = id.value;
    if (scheme == "isbn") {
      if (auto isbn = normalize_isbn(value)) value = *isbn;
    }
    m.identifiers.emplace(std::move(scheme), std::move(value));
  }
  if (!book.languages.empty()) m.language = iso639_1_code(book.languages.front());
  m.publisher = book.publisher;
  if (book.pubdate) {
    if (auto at = calibre_datetime_ms(*book.pubdate)) {
      std::int64_t local = *at + std::int64_t{utc_offset ? utc_offset(*at) : 0} * 60000;
      std::int64_t days = local >= 0 ? local / 86400000 : -((-local + 86399999) / 86400000);
      format::CivilDate d = format::civil_from_days(days);
      m.published = fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
    }
  }
  if (book.comments && !book.comments->empty()) m.description = book.comments;
  m.genres = book.tags;
  return m;
}

std::optional<std::string> calibre_value_text(const CalibreValue& value) {
  switch (value.type) {
    case SqliteType::Text:
    case SqliteType::Blob: return value.text;
    case SqliteType::Integer: return std::to_string(value.integer);
    case SqliteType::Float: return format::display_f64_plain(value.real);
    case SqliteType::Null: return std::nullopt;
  }
  return std::nullopt;
}

CalibreReading calibre_book_reading(const CalibreBook& book, const CalibreColumnChoice& choice,
                                    const CalibreStatusValues& status_values) {
  CalibreReading r;
  r.date_read_ms = instant_of(value_in(book, choice.date_read));
  r.last_read_ms = instant_of(value_in(book, choice.last_read));
  if (auto p = number_of(value_in(book, choice.percent_read))) r.percent_read = p;
  if (const CalibreValue* v = value_in(book, choice.location)) {
    auto text = calibre_value_text(*v);
    if (text && !text->empty()) r.location = text;
  }
  if (auto seconds = number_of(value_in(book, choice.time_spent)); seconds && *seconds >= 1)
    r.seconds_spent = static_cast<std::int64_t>(std::floor(*seconds));
  if (const CalibreValue* v = value_in(book, choice.subtitle)) {
    auto text = calibre_value_text(*v);
    if (text && !text->empty()) r.subtitle = text;
  }

  const CalibreValue* status = value_in(book, choice.status);
  std::optional<std::string> status_text = status ? calibre_value_text(*status) : std::nullopt;
  if (status_text && !status_text->empty()) {
    auto entry = status_values.find(lowercase_words_key(*status_text));
    if (entry != status_values.end()) {
      r.status = entry->second;  // none: keep no status
    } else if (auto words = calibre_status_from_words(*status_text)) {
      r.status = words;
    } else {
      r.unmapped_status = *status_text;
    }
    return r;
  }
  const CalibreValue* read = value_in(book, choice.read);
  if (read != nullptr && read->type == SqliteType::Integer && read->integer != 0) {
    r.status = ReadingStatus::Read;
  } else if (r.percent_read && *r.percent_read >= 100) {
    r.status = ReadingStatus::Read;
  } else if (r.percent_read && *r.percent_read > 0) {
    r.status = ReadingStatus::Reading;
  } else if (r.date_read_ms) {
    r.status = ReadingStatus::Read;
  }
  return r;
}

}  // namespace quelp::core
