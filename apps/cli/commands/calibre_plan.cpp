#include "cli/commands/calibre_plan.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/frame.h"
#include "cli/grammar/value_lists.h"
#include "format/unicode.h"

namespace quelp::cli {

namespace {

using core::CalibreBook;
using core::CalibreColumnChoice;
using core::CalibreCustomColumn;

std::string_view trim_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

const CalibreCustomColumn* column_by_id(const std::vector<CalibreCustomColumn>& columns,
                                        std::optional<std::int64_t> id) {
  if (!id) return nullptr;
  for (const CalibreCustomColumn& c : columns)
    if (c.id == *id) return &c;
  return nullptr;
}

// The shown label of a chosen column that an option could name, else none.
std::optional<std::string> shown_usable(const std::vector<CalibreCustomColumn>& columns,
                                        std::optional<std::int64_t> id) {
  const CalibreCustomColumn* c = column_by_id(columns, id);
  if (c == nullptr || !core::calibre_column_usable(*c)) return std::nullopt;
  return calibre_column_shown(*c);
}

bool counts_for_status(const CalibreBook& book) {
  return book.formats.empty() || !core::calibre_importable_files(book.formats).empty();
}

}  // namespace

std::string calibre_column_shown(const CalibreCustomColumn& column) {
  return "#" + column.label;
}

std::expected<std::optional<std::int64_t>, CliError> resolve_calibre_column_option(
    const std::optional<std::string>& option, const std::vector<CalibreCustomColumn>& columns,
    std::optional<std::int64_t> detected) {
  if (!option) return detected;
  if (*option == "none") return std::optional<std::int64_t>();
  std::string_view rest = *option;
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  const std::string wanted = format::to_lowercase(rest);
  for (const CalibreCustomColumn& c : columns) {
    if (!core::calibre_column_usable(c)) continue;
    if (format::to_lowercase(c.label) == wanted) return std::optional<std::int64_t>(c.id);
  }
  for (const CalibreCustomColumn& c : columns) {
    if (!core::calibre_column_usable(c)) continue;
    if (format::to_lowercase(c.name) == wanted) return std::optional<std::int64_t>(c.id);
  }
  return std::unexpected(new_cli_error(
      fmt::format("The Calibre library has no column {}", in_typographic_quotes(*option))));
}

std::expected<CalibreColumnChoice, CliError> choose_calibre_columns(
    const ImportArgs& args, const std::vector<CalibreCustomColumn>& columns,
    const CalibreColumnChoice& detected) {
  CalibreColumnChoice choice;
  const std::pair<const std::optional<std::string>*, std::optional<std::int64_t> CalibreColumnChoice::*>
      roles[] = {
          {&args.read_column, &CalibreColumnChoice::read},
          {&args.status_column, &CalibreColumnChoice::status},
          {&args.date_read_column, &CalibreColumnChoice::date_read},
          {&args.percent_read_column, &CalibreColumnChoice::percent_read},
          {&args.last_read_column, &CalibreColumnChoice::last_read},
          {&args.location_column, &CalibreColumnChoice::location},
          {&args.time_spent_column, &CalibreColumnChoice::time_spent},
          {&args.subtitle_column, &CalibreColumnChoice::subtitle},
      };
  for (const auto& [option, role] : roles) {
    auto chosen = resolve_calibre_column_option(*option, columns, detected.*role);
    if (!chosen) return std::unexpected(std::move(chosen).error());
    choice.*role = *chosen;
  }
  return choice;
}

std::expected<core::CalibreStatusValues, CliError> parse_calibre_status_values(
    const std::vector<std::string>& entries) {
  core::CalibreStatusValues table;
  for (const std::string& entry : entries) {
    std::size_t equals = entry.find('=');
    if (equals == std::string::npos)
      return std::unexpected(new_cli_error(fmt::format(
          "{} isn't VALUE=STATUS, such as Someday=unread", in_typographic_quotes(entry))));
    const std::string status = format::to_lowercase(trim_space(std::string_view(entry).substr(equals + 1)));
    std::optional<format::ReadingStatus> mapped;
    if (!status.empty() && status != "none") {
      auto word = parse_reading_status_word(status);
      if (!word)
        return std::unexpected(new_cli_error(
            fmt::format("{} isn't a status: use unread, reading, paused, read, stopped, or none",
                        in_typographic_quotes(status))));
      mapped = *word;
    }
    table[core::lowercase_words_key(std::string_view(entry).substr(0, equals))] = mapped;
  }
  return table;
}

std::vector<CalibreStatusValueEntry> calibre_status_value_summary(
    const std::vector<CalibreBook>& books, std::optional<std::int64_t> status_column,
    const core::CalibreStatusValues& table) {
  std::vector<CalibreStatusValueEntry> entries;
  if (!status_column) return entries;
  std::map<std::string, std::size_t> by_key;
  for (const CalibreBook& book : books) {
    if (!counts_for_status(book)) continue;
    auto found = book.custom.find(*status_column);
    if (found == book.custom.end()) continue;
    auto text = core::calibre_value_text(found->second);
    if (!text || text->empty()) continue;
    const std::string key = core::lowercase_words_key(*text);
    auto [at, added] = by_key.emplace(key, entries.size());
    if (added) {
      CalibreStatusValueEntry entry;
      entry.value = *text;
      auto mapped = table.find(key);
      entry.status = mapped != table.end() ? mapped->second : core::calibre_status_from_words(*text);
      entries.push_back(std::move(entry));
    }
    ++entries[at->second].books;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.books != b.books) return a.books > b.books;
    return a.value < b.value;
  });
  return entries;
}

CalibrePreview calibre_plan(const std::vector<CalibreBook>& books, const std::set<std::string>& imported,
                            const std::map<std::int64_t, core::CalibreAnnotationCounts>& annotations,
                            const CalibreMatcher& matcher) {
  CalibrePreview plan;
  plan.books = books.size();
  for (const CalibreBook& book : books) {
    const auto files = core::calibre_importable_files(book.formats);
    if (!book.formats.empty() && files.empty()) {
      std::string names;
      for (const auto& f : book.formats) {
        if (!names.empty()) names += ", ";
        names += f.format;
      }
      ++plan.left_out[names];
      continue;
    }
    if (book.uuid && imported.contains(*book.uuid)) {
      ++plan.already;
      continue;
    }
    if (auto counts = annotations.find(book.id); counts != annotations.end()) {
      plan.highlights += counts->second.highlights;
      plan.bookmarks += counts->second.bookmarks;
    }
    const std::vector<std::string> matches = matcher(book);
    if (matches.size() == 1) {
      plan.merging.push_back({std::to_string(book.id), book.title, matches.front()});
      continue;
    }
    ++plan.importable;
    if (files.empty()) ++plan.print;
    if (files.size() >= 2) ++plan.with_audiobook;
    if (book.rating && *book.rating > 0) {
      ++plan.rated;
      if (*book.rating % 2 == 1) ++plan.half_stars;
    }
    if (!book.tags.empty()) ++plan.tagged;
  }
  return plan;
}

void fill_calibre_preview_columns(CalibrePreview& preview, const CalibreColumnChoice& choice,
                                  const std::vector<CalibreCustomColumn>& columns,
                                  const std::vector<CalibreStatusValueEntry>& summary) {
  preview.read_column = shown_usable(columns, choice.read);
  preview.percent_read_column = shown_usable(columns, choice.percent_read);
  preview.last_read_column = shown_usable(columns, choice.last_read);
  preview.status_column = shown_usable(columns, choice.status);
  preview.date_read_column = shown_usable(columns, choice.date_read);
  preview.status_values.clear();
  for (const CalibreStatusValueEntry& entry : summary) preview.status_values[entry.value] = entry.status;
}

std::string calibre_dry_run_text(const CalibrePreview& p, const CalibreColumnChoice& choice,
                                 const std::vector<CalibreCustomColumn>& columns,
                                 const std::vector<CalibreStatusValueEntry>& summary,
                                 const std::optional<std::string>& merging_note) {
  std::string out = fmt::format("Would import {} of the {} books in the Calibre library.\n",
                                p.importable, p.books);
  auto note = [&](std::string_view text) { out += fmt::format("- {}\n", text); };
  if (p.already > 0)
    out += fmt::format("- {} were imported before, and are left as they are.\n", p.already);
  note("Calibre's titles, authors, series, and other details are written into the copied files "
       "where they differ. The Calibre library isn't changed.");
  if (!p.merging.empty() && merging_note) note(*merging_note);
  if (p.tagged > 0)
    note(fmt::format("Tags become genres, as Calibre writes them into files ({} books).", p.tagged));
  if (p.half_stars > 0)
    note(fmt::format("Half stars are rounded up to whole stars ({} of {} ratings).", p.half_stars,
                     p.rated));
  std::vector<std::string> sources;
  for (auto id : {choice.status, choice.read, choice.percent_read, choice.date_read, choice.last_read})
    if (auto shown = shown_usable(columns, id)) sources.push_back(*shown);
  if (sources.empty()) {
    note("No column gives a read status, so books come in unread. Choose one with --status-column, "
         "--read-column, or --percent-read-column.");
  } else {
    note(fmt::format("Read status and dates come from {}. A book at 100% is read, and one started "
                     "is being read.",
                     fmt::join(sources, ", ")));
  }
  if (auto shown = shown_usable(columns, choice.subtitle))
    note(fmt::format("Subtitles come from {}.", *shown));
  if (auto shown = shown_usable(columns, choice.time_spent))
    note(fmt::format("Time spent reading comes from {}.", *shown));
  for (const CalibreStatusValueEntry& entry : summary) {
    note(fmt::format("Books whose status is {} ({}) {}.", in_typographic_quotes(entry.value),
                     entry.books,
                     entry.status ? fmt::format("are marked {}", format::reading_status_word(*entry.status))
                                  : std::string("keep no status: set one with --status-value")));
  }
  if (p.with_audiobook > 0)
    note(fmt::format("Books with both an EPUB and an audiobook become one book with two editions ({}).",
                     p.with_audiobook));
  if (p.highlights > 0)
    note(fmt::format("Highlights are found in the EPUB by their text ({}); any whose text has "
                     "changed are left out.",
                     p.highlights));
  if (p.bookmarks > 0)
    note(fmt::format("Bookmarks aren't imported: Calibre keeps no text to find them by ({}).",
                     p.bookmarks));
  if (p.print > 0)
    note(fmt::format("Books with no files are added as print books; quelp kind changes that ({}).",
                     p.print));
  for (const auto& [formats, count] : p.left_out)
    note(fmt::format("Books with only {} stay in Calibre: Quelp reads EPUBs and audiobooks ({}).",
                     formats, count));
  return out;
}

}  // namespace quelp::cli
