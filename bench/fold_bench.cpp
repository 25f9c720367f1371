// Folding events into books: one generated book with 1,000 events from two
// devices, and a library of 10,000 small books of two dozen events each. The
// events are made in memory and put in log order before timing; only
// apply_book_event is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/library/model/apply.h"

namespace {

using namespace quelp;
using format::EventKind;
using format::make_event;

format::DeviceId device(std::string_view text) { return format::parse_device_id(text).value(); }

template <class K>
K make_id(std::mt19937_64 &random, std::uint64_t time) {
  return K{format::make_id128(time, static_cast<std::uint16_t>(random()), random())};
}

format::Locator locator(std::mt19937_64 &random) {
  format::Locator l;
  l.href = "OEBPS/chapter" + std::to_string(random() % 40) + ".xhtml";
  l.locations.progression = static_cast<double>(random() % 1000) / 1000.0;
  l.locations.total_progression = static_cast<double>(random() % 1000) / 1000.0;
  l.text.highlight = "a passage of some length that the reader marked";
  return l;
}

// Makes the events of one book in log order.
class BookEvents {
 public:
  explicit BookEvents(std::uint64_t seed) : random_(seed) {}

  void add(std::string_view dev, format::Event event) {
    time_ += 1 + random_() % 5000;
    auto &sequence = dev == "phone" ? phone_sequence_ : laptop_sequence_;
    events_.push_back(core::EventLine{time_, 60, device(dev), ++sequence, std::move(event), {}});
  }

  std::vector<core::EventLine> generate(std::size_t count) {
    format::BookId book = make_id<format::BookId>(random_, time_);
    add("phone", make_event<EventKind::LogStarted>({book}));
    add("laptop", make_event<EventKind::LogStarted>({book}));
    format::EditionId ebook = make_id<format::EditionId>(random_, time_);
    format::EditionId print = make_id<format::EditionId>(random_, time_);
    add("phone", make_event<EventKind::EditionAdded>({ebook, "Ebook/Title.epub", std::string(64, 'a'), {}, {}}));
    add("laptop", make_event<EventKind::EditionAdded>({print, {}, {}, format::EditionKind::Print, {}}));

    std::vector<format::AnnotationId> annotations;
    std::optional<format::ReadthroughId> open;
    while (events_.size() < count) {
      std::string_view dev = random_() % 2 ? "phone" : "laptop";
      unsigned roll = random_() % 100;
      if (roll < 40) {
        add(dev, make_event<EventKind::ProgressUpdated>({ebook, locator(random_), {}}));
      } else if (roll < 50) {
        add(dev, make_event<EventKind::SessionCreated>(
                     {make_id<format::SessionId>(random_, time_), ebook, time_, time_ + 600'000, {0.1, {}}, {0.2, {}}, false}));
      } else if (roll < 65) {
        format::AnnotationCreated a;
        a.id = make_id<format::AnnotationId>(random_, time_);
        a.edition = ebook;
        a.target = locator(random_);
        a.body = "a note";
        annotations.push_back(a.id);
        add(dev, make_event<EventKind::AnnotationCreated>(a));
      } else if (roll < 75 && !annotations.empty()) {
        format::AnnotationUpdated u;
        u.id = annotations[random_() % annotations.size()];
        u.body = "changed";
        add(dev, make_event<EventKind::AnnotationUpdated>(u));
      } else if (roll < 80) {
        if (open) {
          add(dev, make_event<EventKind::ReadthroughFinished>({*open, {}}));
          open.reset();
        } else {
          open = make_id<format::ReadthroughId>(random_, time_);
          add(dev, make_event<EventKind::ReadthroughStarted>({*open, ebook, {}, false}));
        }
      } else if (roll < 85) {
        add(dev, make_event<EventKind::StatusUpdated>({format::ReadingStatus(random_() % 5)}));
      } else if (roll < 88) {
        add(dev, make_event<EventKind::CollectionAdded>({"Shelf " + std::to_string(random_() % 5)}));
      } else if (roll < 94) {
        format::MetadataChanges changes;
        changes.title = "Title " + std::to_string(random_() % 100);
        add(dev, make_event<EventKind::MetadataUpdated>({random_() % 2 ? ebook : print, changes}));
      } else {
        add(dev, make_event<EventKind::FileApplied>({"Book.md", {}, std::string(64, 'b'), {}}));
      }
    }
    return std::move(events_);
  }

 private:
  std::mt19937_64 random_;
  format::TimeMs time_ = 1'700'000'000'000;
  std::uint64_t phone_sequence_ = 0;
  std::uint64_t laptop_sequence_ = 0;
  std::vector<core::EventLine> events_;
};

void BM_FoldBook1000(benchmark::State &state) {
  std::vector<core::EventLine> events = BookEvents(42).generate(1000);
  for (auto _ : state) {
    core::Book book;
    for (const auto &e : events) core::apply_book_event(book, e);
    benchmark::DoNotOptimize(book);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_FoldBook1000)->Unit(benchmark::kMicrosecond);

void BM_FoldLibrary10000(benchmark::State &state) {
  std::vector<std::vector<core::EventLine>> books;
  std::size_t total = 0;
  for (std::uint64_t i = 0; i < 10'000; ++i) {
    books.push_back(BookEvents(i).generate(24));
    total += books.back().size();
  }
  for (auto _ : state) {
    std::vector<core::Book> folded(books.size());
    for (std::size_t i = 0; i < books.size(); ++i)
      for (const auto &e : books[i]) core::apply_book_event(folded[i], e);
    benchmark::DoNotOptimize(folded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_FoldLibrary10000)->Unit(benchmark::kMillisecond);

}  // namespace
