#include "cli/commands/insights.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "cli/commands/frame.h"
#include "cli/commands/history.h"
#include "core/history/insights.h"
#include "core/library/model/state.h"
#include "core/query/query.h"
#include "format/result.h"

namespace quelp::cli {

namespace {

// What the figures take of a session.
struct CountedSession {
  core::TimeMs started = 0;
  core::TimeMs ended = 0;
  const std::string* device = nullptr;  // none for a total session
  bool listening = false;
  bool reading_along = false;
};

struct YearTotals {
  std::uint64_t reading = 0;
  std::uint64_t listening = 0;
  std::uint64_t reading_along = 0;
  std::map<std::string, double> devices;  // by identifier, fractions of a millisecond kept
};

// One book's sessions cut into the spans between their starts and ends:
// each span counts once, in the category of its active sessions, and is
// shared among their devices.
void count_book(const std::vector<CountedSession>& sessions, YearTotals& totals) {
  if (sessions.empty()) return;
  core::OverlapSpans spans;
  for (const CountedSession& s : sessions) {
    spans.boundaries.push_back(s.started);
    spans.boundaries.push_back(s.ended);
    spans.items.emplace_back(s.started, s.ended);
  }
  std::sort(spans.boundaries.begin(), spans.boundaries.end());
  spans.boundaries.erase(std::unique(spans.boundaries.begin(), spans.boundaries.end()), spans.boundaries.end());
  std::vector<const std::string*> devices;
  while (auto span = core::next_overlap_span(spans)) {
    const std::uint64_t length = span->to - span->from;
    bool along = false;
    bool any_listening = false;
    bool any_reading = false;
    devices.clear();
    for (std::size_t i : span->covering) {
      const CountedSession& s = sessions[i];
      along = along || s.reading_along;
      (s.listening ? any_listening : any_reading) = true;
      if (s.device && std::none_of(devices.begin(), devices.end(), [&](const std::string* d) { return *d == *s.device; }))
        devices.push_back(s.device);
    }
    if (along || (any_listening && any_reading)) totals.reading_along += length;
    else if (any_listening) totals.listening += length;
    else totals.reading += length;
    for (const std::string* device : devices)
      totals.devices[*device] += static_cast<double>(length) / static_cast<double>(devices.size());
  }
}

// The books the options choose, in the order their Part gives.
std::expected<std::vector<format::BookId>, CliError> chosen_books(const core::LibraryModel& library,
                                                                  const InsightsArgs& args) {
  std::vector<format::BookId> books;
  if (args.book) {
    books.push_back(TRY(resolve_book_argument(library, *args.book)));
    return books;
  }
  if (args.author || args.series) {
    const core::BookCatalog catalog = build_command_catalog(library);
    const core::ListFilter filter{args.author ? core::ListFilterKind::author : core::ListFilterKind::series,
                                  args.author ? *args.author : *args.series};
    for (std::uint32_t row : core::query_books(catalog, filter, {}, "", core::BooksSort::title))
      if (auto id = format::parse_book_id(catalog.rows[row].id_text)) books.push_back(*id);
    if (books.empty())
      return std::unexpected(CliError{"No books match", "See the names with quelp authors or quelp series."});
    return books;
  }
  for (const auto& [id, book] : library.books) books.push_back(id);
  return books;
}

}  // namespace

std::string duration_text(std::uint64_t seconds) {
  if (seconds < 3'600) return std::to_string(seconds / 60) + "m";
  const std::string hours = std::to_string(seconds / 3'600) + "h";
  if (seconds % 3'600 < 60) return hours;
  return hours + " " + std::to_string(seconds % 3'600 / 60) + "m";
}

YearFigures year_insights(const core::LibraryModel& library,
                          const std::vector<std::vector<core::HistoryEntry>>& histories, std::int32_t year) {
  const core::TimeMs window_start = start_of_year(year);
  const core::TimeMs window_end = start_of_year(static_cast<std::int64_t>(year) + 1);
  auto in_window = [&](core::TimeMs t) { return t >= window_start && t < window_end; };
  YearTotals totals;
  YearFigures figures;
  figures.year = year;
  std::vector<CountedSession> sessions;
  for (const std::vector<core::HistoryEntry>& history : histories) {
    sessions.clear();
    bool finished = false;
    for (const core::HistoryEntry& entry : history) {
      if (const auto* s = std::get_if<core::HistorySession>(&entry)) {
        if (!in_window(s->started) || s->ended <= s->started) continue;
        sessions.push_back({s->started, s->ended, s->total ? nullptr : &s->device, s->listening, s->reading_along});
      } else if (const auto* f = std::get_if<core::HistoryFinished>(&entry)) {
        finished = finished || in_window(core::history_when_time(f->when));
      }
    }
    count_book(sessions, totals);
    if (finished) ++figures.finished;
  }
  figures.reading = totals.reading;
  figures.listening = totals.listening;
  figures.reading_along = totals.reading_along;
  std::vector<std::pair<std::string, std::uint64_t>> devices;
  for (const auto& [device, millis] : totals.devices)
    devices.emplace_back(device, static_cast<std::uint64_t>(std::floor(millis + 0.5)));
  core::sort_counts_desc_then_name(devices);
  for (const auto& [device, millis] : devices)
    figures.devices.push_back(DeviceTime{session_device_name(library, device), static_cast<double>(millis)});
  return figures;
}

std::vector<LabelledValue> insights_values(const YearInsights& insights) {
  auto total = [](const YearFigures& f) { return (f.reading + f.listening + f.reading_along) / 1000; };
  const YearFigures& y = insights.year;
  std::string devices;
  for (const DeviceTime& d : y.devices) {
    if (!devices.empty()) devices += ", ";
    devices += d.device + " " + duration_text(device_seconds(d.milliseconds));
  }
  return {
      {"Year", std::to_string(y.year)},
      {"Time read", duration_text(total(y))},
      {"Reading", duration_text(y.reading / 1000)},
      {"Listening", duration_text(y.listening / 1000)},
      {"Reading along", duration_text(y.reading_along / 1000)},
      {"Books finished", std::to_string(y.finished)},
      {"Devices", devices},
      {"Year before", duration_text(total(insights.previous)) + ", " + std::to_string(insights.previous.finished) +
                          " finished"},
  };
}

std::expected<int, CliError> run_insights_command(const core::LibraryModel& library, const InsightsArgs& args,
                                                  OutputMode mode) {
  const std::vector<format::BookId> books = TRY(chosen_books(library, args));
  const std::int32_t year = args.year ? static_cast<std::int32_t>(*args.year) : utc_year(library.clock());
  const core::DeviceOffsets offsets(core::collect_offset_record(library));
  std::vector<std::vector<core::HistoryEntry>> histories;
  histories.reserve(books.size());
  for (const format::BookId& id : books) histories.push_back(TRY(history_of_book(library, offsets, id)));
  const YearInsights insights{year_insights(library, histories, year), year_insights(library, histories, year - 1)};
  if (mode == OutputMode::Json) print_json_text(year_insights_json(insights));
  else print_labelled_values(mode, insights_values(insights));
  return 0;
}

}  // namespace quelp::cli
