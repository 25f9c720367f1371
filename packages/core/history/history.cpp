#include "core/history/history.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>
#include <utility>

#include "core/library/model/apply.h"
#include "core/history/progress_sessions.h"

namespace quelp::core {

namespace {

// Progress updates further apart than this start a new run.
constexpr TimeMs run_gap_ms = 300'000;

// The order of entries at equal times: editions added, read-through
// starts, sessions, then finishes, stops and pauses.
int rank_of(const HistoryEntry &entry) {
  switch (entry.index()) {
    case 0: return 0;
    case 1: return 2;
    case 2: return 1;
    default: return 3;
  }
}

// A session in the making, with the device ID its offset is looked up by.
struct SessionDraft {
  HistorySession session;
  const DeviceId *device = nullptr;
};

// ------------------------------------------------------------ sessions

// Whether a progress update lies within a recorded session (not `total`)
// of its device and edition: per device and edition the sessions by start,
// with the latest end among each prefix.
class CoveredTimes {
 public:
  explicit CoveredTimes(const Book &book) {
    for (const auto &[id, s] : book.sessions)
      if (!s.total) spans_[Key{s.device.view(), s.edition}].push_back({s.started, s.ended});
    for (auto &[key, spans] : spans_) {
      std::sort(spans.begin(), spans.end());
      for (std::size_t i = 1; i < spans.size(); ++i) spans[i].second = std::max(spans[i].second, spans[i - 1].second);
    }
  }

  bool covers(const ProgressPointRecord &point) const {
    auto found = spans_.find(Key{point.device.view(), point.edition});
    if (found == spans_.end()) return false;
    const auto &spans = found->second;
    auto past = std::upper_bound(spans.begin(), spans.end(), point.time,
                                 [](TimeMs t, const std::pair<TimeMs, TimeMs> &span) { return t < span.first; });
    return past != spans.begin() && std::prev(past)->second >= point.time;
  }

 private:
  using Key = std::pair<std::string_view, EditionId>;
  // (start, latest end up to here), by start
  std::map<Key, std::vector<std::pair<TimeMs, TimeMs>>> spans_;
};

// Sessions made from the runs of progress updates that no recorded session
// covers, in the order of their runs.
void add_derived_sessions(const Book &book, std::vector<SessionDraft> &drafts) {
  const CoveredTimes covered(book);
  std::vector<NumberedProgress> points;
  for (std::size_t i = 0; i < book.progress_points.size(); ++i) {
    const ProgressPointRecord &p = book.progress_points[i];
    if (!covered.covers(p)) points.push_back({i, ProgressEntry{p.edition, p.point, p.device.view(), p.time}});
  }
  sort_progress_points(points);
  std::vector<InferredSession> inferred;
  std::vector<NumberedProgress> run;
  for (NumberedProgress &point : points) {
    if (!run.empty()) {
      const ProgressEntry &last = run.back().second;
      if (last.device != point.second.device || last.edition != point.second.edition ||
          point.second.time - last.time > run_gap_ms)
        session_from_progress_points(inferred, run);
    }
    run.push_back(point);
  }
  session_from_progress_points(inferred, run);
  for (InferredSession &s : inferred) {
    HistorySession session;
    session.edition = s.edition;
    session.start_point = s.start;
    session.end_point = s.end;
    session.device = std::move(s.device);
    session.started = s.started;
    session.ended = s.ended;
    drafts.push_back({std::move(session), &book.progress_points[s.entries.front()].device});
  }
}

// A position a session may have started from: when it was reached, its
// place in the scan (updates in recorded order, then sessions), the point.
struct EarlierPosition {
  TimeMs time = 0;
  std::size_t order = 0;
  const format::ProgressPoint *point = nullptr;
};

bool position_before(const EarlierPosition &a, const EarlierPosition &b) {
  return a.time != b.time ? a.time < b.time : a.order < b.order;
}

// Moves each session's start to the latest earlier position of its edition
// when that lies above its start and not above its end. The candidates are
// the progress updates before the session's start and the other sessions
// ended by then, judged by their original end points.
void move_starts_to_earlier_positions(const Book &book, std::vector<SessionDraft> &drafts) {
  std::map<EditionId, std::vector<EarlierPosition>> points;
  std::map<EditionId, std::vector<EarlierPosition>> ends;
  for (std::size_t i = 0; i < book.progress_points.size(); ++i) {
    const ProgressPointRecord &p = book.progress_points[i];
    if (p.point.total_progression) points[p.edition].push_back({p.time, i, &p.point});
  }
  // The original end points, which no step changes.
  std::vector<format::ProgressPoint> end_points;
  end_points.reserve(drafts.size());
  for (const SessionDraft &d : drafts) end_points.push_back(d.session.end_point.value_or(format::ProgressPoint{}));
  for (std::size_t j = 0; j < drafts.size(); ++j)
    if (end_points[j].total_progression) ends[drafts[j].session.edition].push_back({drafts[j].session.ended, j, &end_points[j]});
  for (auto *lists : {&points, &ends})
    for (auto &[edition, list] : *lists) std::sort(list.begin(), list.end(), position_before);

  const std::vector<EarlierPosition> none;
  auto list_of = [&none](const std::map<EditionId, std::vector<EarlierPosition>> &lists, EditionId edition) -> const std::vector<EarlierPosition> & {
    auto found = lists.find(edition);
    return found == lists.end() ? none : found->second;
  };
  std::vector<const format::ProgressPoint *> moved(drafts.size(), nullptr);
  for (std::size_t j = 0; j < drafts.size(); ++j) {
    const HistorySession &s = drafts[j].session;
    if (!s.start_point.total_progression || !end_points[j].total_progression) continue;
    const EarlierPosition *best = nullptr;
    // The latest update strictly before the start.
    const auto &edition_points = list_of(points, s.edition);
    auto at_start = std::lower_bound(edition_points.begin(), edition_points.end(), s.started,
                                     [](const EarlierPosition &p, TimeMs t) { return p.time < t; });
    if (at_start != edition_points.begin()) best = &*std::prev(at_start);
    // The latest other session ended at or before the start; sessions come
    // after the updates in the scan, so they win at equal times.
    const auto &edition_ends = list_of(ends, s.edition);
    auto past_start = std::upper_bound(edition_ends.begin(), edition_ends.end(), s.started,
                                       [](TimeMs t, const EarlierPosition &p) { return t < p.time; });
    if (past_start != edition_ends.begin() && std::prev(past_start)->order == j) --past_start;
    if (past_start != edition_ends.begin()) {
      const EarlierPosition &end = *std::prev(past_start);
      if (!best || end.time >= best->time) best = &end;
    }
    if (!best) continue;
    const double reached = *best->point->total_progression;
    if (reached > *s.start_point.total_progression && reached <= *end_points[j].total_progression) moved[j] = best->point;
  }
  for (std::size_t j = 0; j < drafts.size(); ++j)
    if (moved[j]) drafts[j].session.start_point = *moved[j];
}

// The highlights and notes of each edition by the time they were made.
class AnnotationTimes {
 public:
  explicit AnnotationTimes(const Book &book) {
    for (const auto &[id, a] : book.annotations) editions_[a.edition].push_back({a.created, a.note.has_value()});
    for (auto &[edition, list] : editions_) {
      std::sort(list.begin(), list.end());
      auto &notes = notes_before_[edition];
      notes.resize(list.size() + 1, 0);
      for (std::size_t i = 0; i < list.size(); ++i) notes[i + 1] = notes[i] + (list[i].second ? 1 : 0);
    }
  }

  // Highlights and notes made from `from` to `to`, both included.
  void count(EditionId edition, TimeMs from, TimeMs to, std::uint32_t &highlights, std::uint32_t &notes) const {
    highlights = notes = 0;
    auto found = editions_.find(edition);
    if (found == editions_.end() || to < from) return;
    const auto &list = found->second;
    auto lo = std::lower_bound(list.begin(), list.end(), std::pair{from, false});
    auto hi = std::upper_bound(list.begin(), list.end(), std::pair{to, true});
    const auto &before = notes_before_.at(edition);
    const std::size_t a = static_cast<std::size_t>(lo - list.begin());
    const std::size_t b = static_cast<std::size_t>(hi - list.begin());
    notes = static_cast<std::uint32_t>(before[b] - before[a]);
    highlights = static_cast<std::uint32_t>((b - a) - (before[b] - before[a]));
  }

 private:
  std::map<EditionId, std::vector<std::pair<TimeMs, bool>>> editions_;  // (made, has a note)
  std::map<EditionId, std::vector<std::size_t>> notes_before_;
};

// ---------------------------------------------------------- read-throughs

std::optional<HistoryMark> mark_of(const ReadthroughDate &date, ReadthroughId id, const Readthrough &r,
                                   const DeviceOffsets &offsets) {
  if (const TimeMs *t = std::get_if<TimeMs>(&date)) {
    std::optional<std::int16_t> offset;
    if (auto device = r.step_devices.find(*t); device != r.step_devices.end())
      offset = offsets.offset_at(device->second, *t);
    return HistoryMark{*t, id, offset};
  }
  if (const auto *partial = std::get_if<format::PartialDate>(&date)) return HistoryMark{*partial, id, std::nullopt};
  return std::nullopt;
}

template <class Entry>
void add_mark(std::vector<HistoryEntry> &entries, const ReadthroughDate &date, ReadthroughId id,
              const Readthrough &r, const DeviceOffsets &offsets) {
  if (auto mark = mark_of(date, id, r, offsets)) entries.emplace_back(Entry{std::move(*mark)});
}

// ---------------------------------------------------------- reading along

bool listening_edition(const Book &book, EditionId id) {
  auto found = book.editions.find(id);
  if (found == book.editions.end()) return false;
  const Edition &edition = found->second;
  std::optional<EditionKind> kind;
  if (edition.file) kind = file_kind_of_path(*edition.file);
  return kind.value_or(edition.kind) == EditionKind::Audiobook;
}

bool overlap(const HistorySession &a, const HistorySession &b) { return b.started < a.ended && b.ended > a.started; }

void fold_into(HistorySession &into, const HistorySession &listened) {
  into.started = std::min(into.started, listened.started);
  into.ended = std::max(into.ended, listened.ended);
  into.highlights += listened.highlights;
  into.notes += listened.notes;
  into.reading_along = true;
}

// Folds listening sessions into the reading sessions of the same device
// that overlap them, as a scan from the start of the list repeated after
// each fold would: the first listening session that overlaps a reading one
// goes into the first such reading session. Sessions of different devices
// never meet, so each device is done alone; after a fold only the grown
// session can take a listening session passed over before it.
void fold_reading_along(std::vector<HistoryEntry> &entries, const DeviceId &this_device) {
  struct Group {
    std::vector<std::size_t> listening;
    std::vector<std::size_t> reading;
  };
  std::map<std::optional<std::string_view>, Group> groups;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto *s = std::get_if<HistorySession>(&entries[i]);
    if (!s) continue;
    std::optional<std::string_view> key;
    if (!s->total && s->device != this_device.view()) key = s->device;
    Group &group = groups[key];
    (s->listening ? group.listening : group.reading).push_back(i);
  }
  std::vector<bool> removed(entries.size(), false);
  auto session = [&entries](std::size_t i) -> HistorySession & { return std::get<HistorySession>(entries[i]); };
  for (auto &[key, group] : groups) {
    if (group.reading.empty()) continue;
    for (std::size_t i = 0; i < group.listening.size(); ++i) {
      const std::size_t a = group.listening[i];
      auto b = std::find_if(group.reading.begin(), group.reading.end(),
                            [&](std::size_t r) { return overlap(session(a), session(r)); });
      if (b == group.reading.end()) continue;
      HistorySession &into = session(*b);
      fold_into(into, session(a));
      removed[a] = true;
      for (bool folded = true; folded;) {
        folded = false;
        for (std::size_t k = 0; k < i; ++k) {
          const std::size_t earlier = group.listening[k];
          if (removed[earlier] || !overlap(session(earlier), into)) continue;
          fold_into(into, session(earlier));
          removed[earlier] = true;
          folded = true;
          break;
        }
      }
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!removed[i]) {
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
  entries.resize(kept);
}

}  // namespace

TimeMs history_when_time(const HistoryWhen &when) {
  if (const TimeMs *t = std::get_if<TimeMs>(&when)) return *t;
  return readthrough_instant(ReadthroughDate{std::get<format::PartialDate>(when)});
}

TimeMs history_entry_time(const HistoryEntry &entry) {
  if (const auto *added = std::get_if<HistoryAdded>(&entry)) return added->added_at;
  if (const auto *session = std::get_if<HistorySession>(&entry)) return session->total ? session->ended : session->started;
  return std::visit(
      [](const auto &e) -> TimeMs {
        if constexpr (std::is_base_of_v<HistoryMark, std::decay_t<decltype(e)>>) return history_when_time(e.when);
        else return 0;
      },
      entry);
}

std::vector<HistoryEntry> build_reading_history(const Book &book, const DeviceOffsets &offsets,
                                                const DeviceId &this_device) {
  std::vector<HistoryEntry> entries;
  for (const auto &[id, edition] : book.editions) {
    std::optional<std::int16_t> offset;
    if (!edition.added_by.view().empty()) offset = offsets.offset_at(edition.added_by, edition.added_at);
    entries.emplace_back(HistoryAdded{id, edition.file, edition.added_at, offset});
  }

  std::vector<SessionDraft> drafts;
  for (const auto &[id, s] : book.sessions) {
    HistorySession session;
    session.edition = s.edition;
    session.start_point = s.start;
    session.end_point = s.end;
    session.device = s.device.text();
    session.started = s.started;
    session.ended = s.ended;
    session.total = s.total;
    drafts.push_back({std::move(session), &s.device});
  }
  add_derived_sessions(book, drafts);
  move_starts_to_earlier_positions(book, drafts);
  const AnnotationTimes annotations(book);
  for (SessionDraft &draft : drafts) {
    HistorySession &s = draft.session;
    s.offset = offsets.offset_at(*draft.device, s.started);
    annotations.count(s.edition, s.started, s.ended, s.highlights, s.notes);
    entries.emplace_back(std::move(s));
  }

  for (const auto &[id, r] : book.readthroughs) {
    if (!r.undated) add_mark<HistoryStarted>(entries, r.started, id, r, offsets);
    add_mark<HistoryFinished>(entries, r.finished, id, r, offsets);
    add_mark<HistoryStopped>(entries, r.stopped, id, r, offsets);
    for (const ReadthroughDate &pause : r.pauses) add_mark<HistoryPaused>(entries, pause, id, r, offsets);
  }

  std::vector<std::pair<TimeMs, int>> keys;
  keys.reserve(entries.size());
  for (const HistoryEntry &entry : entries) keys.emplace_back(history_entry_time(entry), rank_of(entry));
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<HistoryEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));

  for (HistoryEntry &entry : sorted)
    if (auto *s = std::get_if<HistorySession>(&entry)) {
      s->listening = listening_edition(book, s->edition);
      s->reading_along = false;
    }
  fold_reading_along(sorted, this_device);
  return sorted;
}

}  // namespace quelp::core
