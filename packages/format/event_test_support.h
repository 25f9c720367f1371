// Test support, included only by tests and benchmarks: random events of
// every kind in the forms the log reader keeps typed.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "format/event.h"
#include "format/event_line.h"

namespace quelp::format::testing {

class EventGenerator {
 public:
  explicit EventGenerator(std::uint64_t seed) : rng_(seed) {}

  bool coin() { return rng_() & 1; }
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  // Texts that exercise the writer's escapes and multi-byte characters.
  std::string text() {
    static const char* const pool[] = {
        "",          "Chapter 1",  "quote \" and \\ backslash", "tab\there",
        "line\nfeed", "\x01 control", "caf\xc3\xa9",              "\xe6\x9b\xb8\xe5\x90\x8d",
        "not x-",    "/slash",     "emoji \xf0\x9f\x93\x9a",     "\x7f del",
    };
    std::string s = pool[below(std::size(pool))];
    if (coin()) s += std::to_string(below(1000));
    return s;
  }
  std::optional<std::string> maybe_text() {
    return coin() ? std::optional(text()) : std::nullopt;
  }

  double fraction() {
    static const double pool[] = {0.0, 1.0, 0.5, 0.25, 1e-7, 0.333333333333333, 1e16, 2.5};
    return coin() ? pool[below(std::size(pool))]
                  : std::uniform_real_distribution<double>(0, 1)(rng_);
  }

  template <class K>
  K id() {
    return K{make_id128(below(std::uint64_t{1} << 48), static_cast<std::uint16_t>(rng_()),
                        rng_())};
  }

  DeviceId device() {
    static const char* const pool[] = {"a", "cli-abc", "kobo-1", "mac2", "z9-y8-x7"};
    return *parse_device_id(pool[below(std::size(pool))]);
  }

  PartialDate date() {
    PartialDate d;
    d.year = static_cast<std::uint16_t>(below(10000));
    if (coin()) {
      d.month = static_cast<std::uint8_t>(1 + below(12));
      if (coin()) {
        d.day = static_cast<std::uint8_t>(1 + below(days_in_month(d.year, *d.month)));
        if (coin())
          d.time = TimeOfDay{static_cast<std::uint8_t>(below(24)),
                             static_cast<std::uint8_t>(below(60))};
      }
    }
    return d;
  }
  std::optional<PartialDate> maybe_date() {
    return coin() ? std::optional(date()) : std::nullopt;
  }
  std::optional<TimeMs> maybe_time() { return coin() ? std::optional(rng_()) : std::nullopt; }

  ProgressPoint point() {
    ProgressPoint p;
    if (coin()) p.total_progression = fraction();
    if (coin()) p.position = static_cast<std::uint32_t>(rng_());
    return p;
  }

  JsonValue json(int depth = 0) {
    switch (below(depth > 2 ? 6 : 8)) {
      case 0: return JsonValue();
      case 1: return JsonValue(coin());
      case 2: return JsonValue(rng_());
      case 3: return JsonValue(-static_cast<std::int64_t>(1 + below(1000000)));
      case 4: return JsonValue(fraction() - 0.5);
      case 5: return JsonValue(text());
      case 6: {
        JsonArray a;
        for (std::uint64_t i = below(4); i > 0; --i) a.push_back(json(depth + 1));
        return JsonValue(std::move(a));
      }
      default: return JsonValue(json_object(depth + 1));
    }
  }
  // Keys never begin with "x-": the reader removes such members.
  JsonObject json_object(int depth = 0) {
    JsonObject o;
    for (std::uint64_t i = below(4); i > 0; --i)
      o.insert_or_assign("k" + std::to_string(below(20)) + text(), json(depth + 1));
    return o;
  }

  Locator locator() {
    Locator l;
    l.href = "OEBPS/ch" + std::to_string(below(40)) + ".xhtml";
    if (coin()) l.type = "text/html";
    l.title = maybe_text();
    l.locations.progression = fraction();
    if (coin()) l.locations.total_progression = fraction();
    if (coin()) l.locations.position = static_cast<std::uint32_t>(rng_());
    for (std::uint64_t i = below(3); i > 0; --i) l.locations.fragments.push_back(text());
    if (coin()) l.locations.partial_cfi = "/4/2[c" + std::to_string(below(9)) + "]";
    if (coin()) l.locations.other_keys.insert_or_assign("x-kept", json());
    if (coin()) l.locations.other_keys.insert_or_assign("Upper", JsonValue(rng_()));
    l.text.before = maybe_text();
    l.text.highlight = maybe_text();
    l.text.after = maybe_text();
    return l;
  }

  TextMap text_map() {
    TextMap m;
    for (std::uint64_t i = below(3); i > 0; --i) m[text()] = text();
    return m;
  }

  EventRef ref() { return EventRef{device(), rng_()}; }

  MetadataChanges changes() {
    MetadataChanges c;
    c.title = maybe_text();
    c.title_file_as = maybe_text();
    c.subtitle = maybe_text();
    if (coin()) {
      c.creators.emplace();
      for (std::uint64_t i = below(3); i > 0; --i) {
        Creator cr{text(), {}, maybe_text()};
        for (std::uint64_t j = below(3); j > 0; --j) cr.roles.push_back(coin() ? "aut" : "nrt");
        c.creators->push_back(std::move(cr));
      }
    }
    if (coin()) {
      c.series.emplace();
      for (std::uint64_t i = below(3); i > 0; --i)
        c.series->push_back(
            Series{text(), coin() ? std::optional(static_cast<double>(below(20)) / 2)
                                  : std::nullopt});
    }
    if (coin()) c.identifiers = text_map();
    c.language = maybe_text();
    c.publisher = maybe_text();
    c.published = maybe_text();
    c.description = maybe_text();
    if (coin()) {
      c.genres.emplace();
      for (std::uint64_t i = below(3); i > 0; --i) c.genres->push_back(text());
    }
    if (coin()) {
      c.locations.emplace();
      for (std::uint64_t i = below(3); i > 0; --i)
        c.locations->push_back(Location{text(), maybe_text()});
    }
    c.cover = maybe_text();
    return c;
  }

  std::string edition_file() {
    static const char* const pool[] = {"Title.epub", "Ebook/Title.epub", "Audio/",
                                       "Title - Author.m4b", "Audio/part 1.mp3"};
    return pool[below(std::size(pool))];
  }

  template <class R>
  void fill_edition(R& r, bool added) {
    r.id = id<EditionId>();
    if (coin()) {
      r.file = edition_file();
      r.hash = std::string(64, 'a');
      if (!added && coin()) r.hash.reset();
    } else if (added || coin()) {
      r.kind = static_cast<EditionKind>(below(3));
    }
    r.imported = text_map();
  }

  Event event(EventKind kind) {
    switch (kind) {
      case EventKind::LogStarted:
        return make_event<EventKind::LogStarted>(
            {coin() ? std::optional(id<BookId>()) : std::nullopt});
      case EventKind::BookImported:
        return make_event<EventKind::BookImported>({id<BookId>()});
      case EventKind::BookUpdated:
        return make_event<EventKind::BookUpdated>(
            {coin() ? std::optional(id<EditionId>()) : std::nullopt});
      case EventKind::BookMerged:
        return make_event<EventKind::BookMerged>({id<BookId>(), id<BookId>()});
      case EventKind::BookDeleted:
        return make_event<EventKind::BookDeleted>({id<BookId>()});
      case EventKind::BookRestored:
        return make_event<EventKind::BookRestored>({id<BookId>()});
      case EventKind::EditionAdded: {
        EditionAdded r;
        fill_edition(r, true);
        return make_event<EventKind::EditionAdded>(std::move(r));
      }
      case EventKind::EditionUpdated: {
        EditionUpdated r;
        fill_edition(r, false);
        return make_event<EventKind::EditionUpdated>(std::move(r));
      }
      case EventKind::EditionRemoved:
        return make_event<EventKind::EditionRemoved>({id<EditionId>()});
      case EventKind::EditionMoved:
        return make_event<EventKind::EditionMoved>({id<EditionId>(), id<BookId>()});
      case EventKind::ProgressUpdated:
        return make_event<EventKind::ProgressUpdated>(
            {id<EditionId>(), locator(), maybe_time()});
      case EventKind::SessionCreated:
        return make_event<EventKind::SessionCreated>(
            {id<SessionId>(), id<EditionId>(), rng_(), rng_(), point(), point(), coin()});
      case EventKind::ReadthroughStarted:
        return make_event<EventKind::ReadthroughStarted>(
            {id<ReadthroughId>(), coin() ? std::optional(id<EditionId>()) : std::nullopt,
             maybe_time(), coin()});
      case EventKind::ReadthroughFinished:
        return make_event<EventKind::ReadthroughFinished>({id<ReadthroughId>(), maybe_time()});
      case EventKind::ReadthroughStopped:
        return make_event<EventKind::ReadthroughStopped>({id<ReadthroughId>(), maybe_time()});
      case EventKind::ReadthroughPaused:
        return make_event<EventKind::ReadthroughPaused>({id<ReadthroughId>(), maybe_time()});
      case EventKind::ReadthroughReclassified:
        return make_event<EventKind::ReadthroughReclassified>(
            {id<ReadthroughId>(), static_cast<ReadEnd>(below(3))});
      case EventKind::ReadthroughUpdated:
        return make_event<EventKind::ReadthroughUpdated>(
            {id<ReadthroughId>(), maybe_date(), maybe_date(), maybe_date()});
      case EventKind::ReadthroughCreated:
        return make_event<EventKind::ReadthroughCreated>(
            {id<ReadthroughId>(), maybe_date(), maybe_date(), maybe_date()});
      case EventKind::ReadthroughDeleted:
        return make_event<EventKind::ReadthroughDeleted>({id<ReadthroughId>()});
      case EventKind::AnnotationCreated:
        return make_event<EventKind::AnnotationCreated>(
            {id<AnnotationId>(), id<EditionId>(), static_cast<Motivation>(below(2)), locator(),
             static_cast<AnnotationColor>(below(5)), maybe_text(), maybe_time()});
      case EventKind::AnnotationUpdated:
        return make_event<EventKind::AnnotationUpdated>(
            {id<AnnotationId>(), maybe_text(),
             coin() ? std::optional(static_cast<AnnotationColor>(below(5))) : std::nullopt,
             coin() ? std::optional(locator()) : std::nullopt});
      case EventKind::AnnotationDeleted:
        return make_event<EventKind::AnnotationDeleted>({id<AnnotationId>()});
      case EventKind::AnnotationRestored:
        return make_event<EventKind::AnnotationRestored>({id<AnnotationId>()});
      case EventKind::StatusUpdated:
        return make_event<EventKind::StatusUpdated>({static_cast<ReadingStatus>(below(5))});
      case EventKind::RatingUpdated:
        return make_event<EventKind::RatingUpdated>(
            {coin() ? std::optional(static_cast<Rating>(1 + below(5))) : std::nullopt});
      case EventKind::ReviewUpdated:
        return make_event<EventKind::ReviewUpdated>({text()});
      case EventKind::CollectionAdded:
        return make_event<EventKind::CollectionAdded>({text()});
      case EventKind::CollectionRemoved:
        return make_event<EventKind::CollectionRemoved>({text()});
      case EventKind::MetadataUpdated:
        return make_event<EventKind::MetadataUpdated>({id<EditionId>(), changes()});
      case EventKind::TransformRequested:
        return make_event<EventKind::TransformRequested>({id<EditionId>(), "epub3"});
      case EventKind::MetadataApplied: {
        MetadataApplied r{id<EditionId>(), std::string(64, 'b'), std::string(64, 'c'), {}, {}};
        for (std::uint64_t i = below(3); i > 0; --i) r.edits.push_back(ref());
        for (std::uint64_t i = below(3); i > 0; --i)
          r.transforms.push_back(
              AppliedTransform{ref(), "epub3", static_cast<std::uint32_t>(rng_())});
        return make_event<EventKind::MetadataApplied>(std::move(r));
      }
      case EventKind::SuggestionDismissed:
        return make_event<EventKind::SuggestionDismissed>(
            {id<EditionId>(), "name-order", "creators", json()});
      case EventKind::FileApplied:
        return make_event<EventKind::FileApplied>(
            {"Book.md", coin() ? std::optional(id<EditionId>()) : std::nullopt,
             std::string(64, 'd'), json_object()});
      case EventKind::FileDeleted:
        return make_event<EventKind::FileDeleted>(
            {"Edition.md", coin() ? std::optional(id<EditionId>()) : std::nullopt,
             std::string(64, 'e')});
      case EventKind::DeviceRegistered:
        return make_event<EventKind::DeviceRegistered>(
            {"Command Line", "cli", maybe_text(), maybe_text()});
      case EventKind::DeviceForgotten:
        return make_event<EventKind::DeviceForgotten>({device()});
      case EventKind::Unknown:
        break;
    }
    return make_event<EventKind::Unknown>({"future.thing", JsonValue(json_object())});
  }

  EventLine line(EventKind kind) {
    EventLine l;
    l.timestamp = rng_();
    l.offset = static_cast<std::int16_t>(-720 + static_cast<int>(below(1561)));
    l.device = device();
    l.sequence = rng_();
    l.event = event(kind);
    return l;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace quelp::format::testing
