#include "core/library/model/apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <numeric>

#include "core/library/model/model_test_support.h"
#include "format/event_log.h"

namespace quelp::core {
namespace {

using namespace quelp::core::testing;
using format::EventKind;

const std::filesystem::path fixtures = std::filesystem::path(QUELP_FIXTURES) / "model";

// Folds the logs of a folder read in the given order of files.
Book fold_files(const std::vector<std::filesystem::path> &files) {
  std::vector<EventLine> events;
  for (const auto &file : files) {
    auto contents = format::read_event_log_file(file);
    EXPECT_TRUE(contents.has_value()) << file;
    if (!contents) continue;
    EXPECT_TRUE(contents->issues.empty()) << file;
    events.insert(events.end(), contents->events.begin(), contents->events.end());
  }
  format::order_and_remove_repeats(events);
  Book book;
  for (const EventLine &event : events) apply_book_event(book, event);
  return book;
}

EventStamp stamp(TimeMs timestamp, std::string_view dev, std::uint64_t sequence) {
  return EventStamp{device(dev), timestamp, sequence};
}

struct FixtureCase {
  const char *folder;
  std::function<void(const Book &)> check;
};

const FixtureCase fixture_cases[] = {
    {"annotation-out-of-order",
     [](const Book &book) {
       // Both updates came from a device whose clock was behind: they wait
       // for the annotation and then apply in log order.
       ASSERT_TRUE(book.annotations.contains(annotation_1));
       const Annotation &a = book.annotations.at(annotation_1);
       EXPECT_EQ(a.note, "second");
       EXPECT_EQ(a.color, format::AnnotationColor::Blue);
       EXPECT_EQ(a.last_changed, stamp(6000, "phone", 3));
       EXPECT_EQ(book.annotation_stamps.at(edition_1), stamp(6000, "phone", 3));
       EXPECT_TRUE(book.deferred.empty());
       EXPECT_EQ(book.own_ids, SortedSet<BookId>{book_1});
     }},
    {"edition-removed-metadata",
     [](const Book &book) {
       // The edit of a removed edition waits until the edition comes back.
       ASSERT_TRUE(book.editions.contains(edition_1));
       const Edition &e = book.editions.at(edition_1);
       ASSERT_EQ(e.metadata_edits.size(), 1u);
       EXPECT_EQ(e.metadata_edits[0].changes.title, "New title");
       EXPECT_EQ(e.metadata_edits[0].stamp, stamp(4000, "laptop", 1));
       EXPECT_EQ(e.transform_requests.size(), 1u);
       EXPECT_EQ(e.file, "Ebook/New.epub");
       EXPECT_EQ(e.hash, hash_b);
       EXPECT_EQ(e.former_names, std::set<std::string>{"Ebook/Old.epub"});
       EXPECT_EQ(e.added_at, 2000u);
       EXPECT_TRUE(book.removed_editions.empty());
       EXPECT_TRUE(book.deferred.empty());
       EXPECT_EQ(book.editions_changed_at, 6000u);
     }},
    {"readthrough-absorption",
     [](const Book &book) {
       // Two devices started a reading each; the later start absorbed the
       // earlier one, and the finish written for the earlier identifier lands.
       ASSERT_EQ(book.readthroughs.size(), 1u);
       ASSERT_TRUE(book.readthroughs.contains(readthrough_2));
       const Readthrough &r = book.readthroughs.at(readthrough_2);
       EXPECT_EQ(r.started, ReadthroughDate(TimeMs{1000}));
       EXPECT_EQ(r.finished, ReadthroughDate(TimeMs{3000}));
       EXPECT_EQ(r.pauses, (std::vector<ReadthroughDate>{TimeMs{1500}, TimeMs{2500}}));
       EXPECT_EQ(r.edition, edition_1);
       EXPECT_EQ(r.step_devices, (SortedMap<TimeMs, DeviceId>{{1000, device("phone")},
                                                            {1500, device("phone")},
                                                            {2000, device("laptop")},
                                                            {2500, device("laptop")},
                                                            {3000, device("phone")}}));
       EXPECT_EQ(book.readthrough_redirects, (std::map<ReadthroughId, ReadthroughId>{{readthrough_1, readthrough_2}}));
     }},
    {"annotation-deleted-waiting",
     [](const Book &book) {
       // The deletion discards the waiting update; the later creation of the
       // deleted identifier has no effect.
       EXPECT_TRUE(book.annotations.empty());
       EXPECT_EQ(book.deleted_annotations, std::set<AnnotationId>{annotation_1});
       EXPECT_TRUE(book.deferred.empty());
     }},
};

TEST(ApplyBookEvent, FixtureLogsFoldAlikeInEveryOrderOfFiles) {
  for (const FixtureCase &c : fixture_cases) {
    SCOPED_TRACE(c.folder);
    auto listed = format::list_event_log_files(fixtures / c.folder);
    ASSERT_TRUE(listed.has_value());
    std::vector<std::filesystem::path> files = *listed;
    ASSERT_GE(files.size(), 2u);

    auto journal = format::read_and_replay_event_logs<Book>(fixtures / c.folder, device("phone"), 0, apply_book_event);
    ASSERT_TRUE(journal.has_value());
    c.check(journal->state);

    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), 0);
    do {
      std::vector<std::filesystem::path> permuted;
      for (std::size_t i : order) permuted.push_back(files[i]);
      EXPECT_EQ(fold_files(permuted), journal->state);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

format::AnnotationCreated highlight(AnnotationId id) {
  format::AnnotationCreated a;
  a.id = id;
  a.edition = edition_1;
  a.target = locator("c1.xhtml", 0.5);
  a.body = "note";
  return a;
}

format::AnnotationUpdated note_update(std::string body) {
  format::AnnotationUpdated u;
  u.id = annotation_1;
  u.body = std::move(body);
  return u;
}

TEST(ApplyBookEvent, WaitingEventsAreReleasedInLogOrderWhateverTheirArrival) {
  Book book;
  apply_book_event(book, line<EventKind::AnnotationUpdated>(3000, "laptop", 7, note_update("newer")));
  apply_book_event(book, line<EventKind::AnnotationUpdated>(2500, "laptop", 6, note_update("older")));
  ASSERT_EQ(book.deferred.size(), 1u);
  apply_book_event(book, line<EventKind::AnnotationCreated>(4000, "phone", 1, highlight(annotation_1)));
  EXPECT_EQ(book.annotations.at(annotation_1).note, "newer");
  EXPECT_TRUE(book.deferred.empty());
  // Offsets are recorded for waiting events too, in arrival order.
  EXPECT_EQ(book.offset_spans.at(device("laptop")).size(), 2u);
}

TEST(ApplyBookEvent, EmptyTextsClearReviewAndNote) {
  Book book;
  apply_book_event(book, line<EventKind::ReviewUpdated>(1, "phone", 1, {"Loved it"}));
  apply_book_event(book, line<EventKind::AnnotationCreated>(2, "phone", 2, highlight(annotation_1)));
  apply_book_event(book, line<EventKind::ReviewUpdated>(3, "phone", 3, {""}));
  apply_book_event(book, line<EventKind::AnnotationUpdated>(4, "phone", 4, note_update("")));
  EXPECT_EQ(book.review, std::nullopt);
  EXPECT_EQ(book.field_stamps.at("review"), stamp(3, "phone", 3));
  EXPECT_EQ(book.annotations.at(annotation_1).note, std::nullopt);
}

TEST(ApplyBookEvent, AnnotationDeletedAndRestoredKeepsTheRecord) {
  Book book;
  apply_book_event(book, line<EventKind::AnnotationCreated>(1, "phone", 1, highlight(annotation_1)));
  apply_book_event(book, line<EventKind::AnnotationDeleted>(2, "phone", 2, {annotation_1}));
  EXPECT_TRUE(book.annotations.empty());
  apply_book_event(book, line<EventKind::AnnotationRestored>(3, "phone", 3, {annotation_1}));
  ASSERT_TRUE(book.annotations.contains(annotation_1));
  EXPECT_EQ(book.annotations.at(annotation_1).note, "note");
  EXPECT_EQ(book.annotations.at(annotation_1).last_changed, stamp(3, "phone", 3));
  EXPECT_TRUE(book.deleted_annotations.empty());
  EXPECT_TRUE(book.deleted_annotation_records.empty());
}

format::EditionAdded added(std::optional<std::string> file, std::optional<std::string> hash,
                           std::optional<EditionKind> kind, EditionId id = edition_1) {
  return format::EditionAdded{id, std::move(file), std::move(hash), kind, {}};
}

TEST(ApplyBookEvent, EditionEventsOfTheWrongFormOrForUnknownEditions) {
  struct Case {
    const char *name;
    std::vector<EventLine> events;
    std::function<void(const Book &)> check;
  };
  const Case cases[] = {
      {"added with a file and a kind",
       {line<EventKind::EditionAdded>(5, "phone", 1, added("Ebook/T.epub", hash_a, EditionKind::Ebook))},
       [](const Book &b) {
         EXPECT_TRUE(b.editions.empty());
         EXPECT_EQ(b.editions_changed_at, 0u);
       }},
      {"added with a file outside the book folder",
       {line<EventKind::EditionAdded>(5, "phone", 1, added("../T.epub", hash_a, std::nullopt))},
       [](const Book &b) { EXPECT_TRUE(b.editions.empty()); }},
      {"added twice keeps the first",
       {line<EventKind::EditionAdded>(5, "phone", 1, added("Ebook/T.epub", hash_a, std::nullopt)),
        line<EventKind::EditionAdded>(6, "laptop", 1, added("Other/T.m4b", hash_b, std::nullopt))},
       [](const Book &b) {
         EXPECT_EQ(b.editions.at(edition_1).file, "Ebook/T.epub");
         EXPECT_EQ(b.editions.at(edition_1).added_by, device("phone"));
         EXPECT_EQ(b.editions_changed_at, 6u);
       }},
      {"updated for an unknown edition only touches",
       {line<EventKind::EditionUpdated>(7, "phone", 1, {edition_2, std::nullopt, hash_a, std::nullopt, {}})},
       [](const Book &b) {
         EXPECT_TRUE(b.editions.empty());
         EXPECT_EQ(b.editions_changed_at, 7u);
       }},
      {"moved to one of the book's own identifiers stays",
       {line<EventKind::BookImported>(1, "phone", 1, {book_1}),
        line<EventKind::EditionAdded>(2, "phone", 2, added(std::nullopt, std::nullopt, EditionKind::Print)),
        line<EventKind::EditionMoved>(3, "phone", 3, {edition_1, book_1})},
       [](const Book &b) { EXPECT_TRUE(b.editions.contains(edition_1)); }},
      {"moved to another book is gone, not removed",
       {line<EventKind::EditionAdded>(2, "phone", 2, added(std::nullopt, std::nullopt, EditionKind::Print)),
        line<EventKind::EditionMoved>(3, "phone", 3, {edition_1, book_2})},
       [](const Book &b) {
         EXPECT_TRUE(b.editions.empty());
         EXPECT_TRUE(b.removed_editions.empty());
       }},
      {"a print edition takes a kind, then a file of that kind only",
       {line<EventKind::EditionAdded>(1, "phone", 1, added(std::nullopt, std::nullopt, EditionKind::Print)),
        line<EventKind::EditionUpdated>(2, "phone", 2, {edition_1, "Audio/T.m4b", hash_a, std::nullopt, {}}),
        line<EventKind::EditionUpdated>(3, "phone", 3, {edition_1, std::nullopt, std::nullopt, EditionKind::Audiobook, {}}),
        line<EventKind::EditionUpdated>(4, "phone", 4, {edition_1, "Ebook/T.epub", hash_a, std::nullopt, {}}),
        line<EventKind::EditionUpdated>(5, "phone", 5, {edition_1, "Audio/", hash_b, std::nullopt, {{"calibre", "7"}}})},
       [](const Book &b) {
         const Edition &e = b.editions.at(edition_1);
         EXPECT_EQ(e.kind, EditionKind::Audiobook);
         EXPECT_EQ(e.file, "Audio/");
         EXPECT_EQ(e.hash, hash_b);
         EXPECT_TRUE(e.former_names.empty());
         EXPECT_EQ(e.imported, (format::TextMap{{"calibre", "7"}}));
       }},
      {"a rename keeps the old name among the former names",
       {line<EventKind::EditionAdded>(1, "phone", 1, added("Ebook/A.epub", hash_a, std::nullopt)),
        line<EventKind::EditionUpdated>(2, "phone", 2, {edition_1, "Ebook/B.epub", std::nullopt, std::nullopt, {}}),
        line<EventKind::EditionUpdated>(3, "phone", 3, {edition_1, "Ebook/A.epub", std::nullopt, std::nullopt, {}})},
       [](const Book &b) {
         EXPECT_EQ(b.editions.at(edition_1).file, "Ebook/A.epub");
         EXPECT_EQ(b.editions.at(edition_1).former_names, std::set<std::string>{"Ebook/B.epub"});
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Book book;
    for (const EventLine &e : c.events) apply_book_event(book, e);
    c.check(book);
  }
}

TEST(ApplyBookEvent, CollectionNamesDifferingInCompositionOrBlanksShareOneEntry) {
  Book book;
  apply_book_event(book, line<EventKind::CollectionAdded>(1, "phone", 1, {"Caf\u00e9"}));
  apply_book_event(book, line<EventKind::CollectionAdded>(2, "laptop", 1, {" Cafe\u0301 "}));
  ASSERT_EQ(book.collections.size(), 1u);
  const CollectionMembership &m = book.collections.begin()->second;
  EXPECT_EQ(book.collections.begin()->first, "Caf\u00e9");
  EXPECT_EQ(m.name, " Cafe\u0301 ");
  EXPECT_TRUE(m.member);
  apply_book_event(book, line<EventKind::CollectionRemoved>(3, "phone", 2, {"Caf\u00e9"}));
  EXPECT_FALSE(book.collections.begin()->second.member);
}

TEST(ApplyBookEvent, ProgressOfAnUnknownEditionIsKept) {
  Book book;
  apply_book_event(book, line<EventKind::ProgressUpdated>(10, "phone", 1, {edition_2, locator("c2.xhtml", 0.25), std::nullopt}));
  ASSERT_NE(latest_progress(book, edition_2), nullptr);
  EXPECT_EQ(latest_progress(book, edition_2)->at, 10u);
  EXPECT_TRUE(book.progress_by_edition_device.contains(std::pair{edition_2, device("phone")}));
}

TEST(ApplyBookEvent, FileAppliedAfterDeletedClearsTheDeletionAndKeepsEveryHash) {
  Book book;
  auto applied = [](std::string h) { return format::FileApplied{"Book.md", std::nullopt, std::move(h), {}}; };
  apply_book_event(book, line<EventKind::FileApplied>(1, "phone", 1, applied(hash_a)));
  apply_book_event(book, line<EventKind::FileDeleted>(2, "phone", 2, {"Book.md", std::nullopt, hash_a}));
  ASSERT_TRUE(book.files_by_name.at("Book.md").deleted.has_value());
  apply_book_event(book, line<EventKind::FileApplied>(3, "phone", 3, applied(hash_b)));
  const AppliedFile &f = book.files_by_name.at("Book.md");
  EXPECT_FALSE(f.deleted.has_value());
  EXPECT_EQ(f.hash, hash_b);
  const std::set<std::string> every{hash_a, hash_b};
  EXPECT_EQ(f.hashes.texts(), (std::vector<std::string>(every.begin(), every.end())));
}

TEST(ApplyBookEvent, MetadataAppliedMovesTheHashOfAnEditionWithAFile) {
  Book book;
  apply_book_event(book, line<EventKind::EditionAdded>(1, "phone", 1, added("Ebook/T.epub", hash_a, std::nullopt)));
  format::MetadataApplied m{edition_1, hash_a, hash_b, {{device("phone"), 9}}, {}};
  m.transforms.push_back({{device("phone"), 10}, "epub3", 1});
  apply_book_event(book, line<EventKind::MetadataApplied>(2, "phone", 2, m));
  const Edition &e = book.editions.at(edition_1);
  EXPECT_EQ(e.hash, hash_b);
  ASSERT_EQ(e.applied_changes.size(), 1u);
  EXPECT_EQ(e.applied_changes[0].edits,
            (std::vector<format::EventRef>{{device("phone"), 9}, {device("phone"), 10}}));
}

TEST(FileKindOfPath, ExtensionsAndFolders) {
  const std::pair<const char *, std::optional<EditionKind>> cases[] = {
      {"Ebook/Title.EPUB", EditionKind::Ebook}, {"Audio/", EditionKind::Audiobook},
      {"Title.m4b", EditionKind::Audiobook},     {"a/b.Mp3", EditionKind::Audiobook},
      {"Title.", std::nullopt},                  {"Title", std::nullopt},
      {"Title.pdf", std::nullopt},
  };
  for (const auto &[path, kind] : cases) EXPECT_EQ(file_kind_of_path(path), kind) << path;
}

// ------------------------------------------------------------ read-throughs

EventLine started(TimeMs ts, std::string_view dev, std::uint64_t seq, ReadthroughId id,
                  std::optional<TimeMs> at = std::nullopt, bool undated = false) {
  return line<EventKind::ReadthroughStarted>(ts, dev, seq, {id, std::nullopt, at, undated});
}

TEST(Readthroughs, AbsorbedTwiceStillReceivesEventsForEveryIdentifier) {
  Book book;
  apply_book_event(book, started(1000, "phone", 1, readthrough_1));
  apply_book_event(book, started(2000, "phone", 2, readthrough_2));
  apply_book_event(book, started(3000, "phone", 3, readthrough_3));
  EXPECT_EQ(book.readthrough_redirects, (std::map<ReadthroughId, ReadthroughId>{
                                            {readthrough_1, readthrough_3}, {readthrough_2, readthrough_3}}));
  apply_book_event(book, line<EventKind::ReadthroughPaused>(4000, "phone", 4, {readthrough_2, std::nullopt}));
  apply_book_event(book, line<EventKind::ReadthroughFinished>(5000, "phone", 5, {readthrough_1, std::nullopt}));
  const Readthrough &r = book.readthroughs.at(readthrough_3);
  EXPECT_EQ(r.started, ReadthroughDate(TimeMs{1000}));
  EXPECT_EQ(r.pauses, std::vector<ReadthroughDate>{TimeMs{4000}});
  EXPECT_EQ(r.finished, ReadthroughDate(TimeMs{5000}));

  // Deleting the absorbed identifier deletes the read-through that holds it.
  apply_book_event(book, line<EventKind::ReadthroughDeleted>(6000, "phone", 6, {readthrough_1}));
  EXPECT_TRUE(book.readthroughs.empty());
  EXPECT_EQ(book.deleted_readthroughs, (std::set<ReadthroughId>{readthrough_1, readthrough_3}));
  apply_book_event(book, started(7000, "phone", 7, readthrough_3));
  EXPECT_TRUE(book.readthroughs.empty());
}

TEST(Readthroughs, TheEarlierStartWinsAndTheOlderOnEqualStarts) {
  Book earlier;
  apply_book_event(earlier, started(2000, "phone", 1, readthrough_1, std::nullopt, true));
  apply_book_event(earlier, started(3000, "laptop", 1, readthrough_2, TimeMs{1000}));
  EXPECT_EQ(earlier.readthroughs.at(readthrough_2).started, ReadthroughDate(TimeMs{1000}));
  EXPECT_FALSE(earlier.readthroughs.at(readthrough_2).undated);

  Book equal;
  apply_book_event(equal, started(2000, "phone", 1, readthrough_1, std::nullopt, true));
  apply_book_event(equal, started(3000, "laptop", 1, readthrough_2, TimeMs{2000}));
  EXPECT_TRUE(equal.readthroughs.at(readthrough_2).undated);
}

TEST(Readthroughs, ReclassifyAsPausedReopensAndUpdateNeverEnds) {
  Book book;
  apply_book_event(book, started(1000, "phone", 1, readthrough_1));
  apply_book_event(book, line<EventKind::ReadthroughFinished>(2000, "phone", 2, {readthrough_1, std::nullopt}));
  EXPECT_EQ(latest_open_readthrough(book), std::nullopt);
  apply_book_event(book, line<EventKind::ReadthroughReclassified>(3000, "phone", 3, {readthrough_1, format::ReadEnd::Paused}));
  const Readthrough &r = book.readthroughs.at(readthrough_1);
  EXPECT_TRUE(is_open(r));
  EXPECT_EQ(r.pauses, std::vector<ReadthroughDate>{TimeMs{2000}});
  EXPECT_EQ(latest_open_readthrough(book), readthrough_1);

  format::PartialDate may{2019, 5, 12, std::nullopt};
  apply_book_event(book, line<EventKind::ReadthroughUpdated>(4000, "phone", 4, {readthrough_1, std::nullopt, may, std::nullopt}));
  EXPECT_TRUE(is_open(book.readthroughs.at(readthrough_1)));
  EXPECT_EQ(book.readthroughs.at(readthrough_1).last_changed, stamp(4000, "phone", 4));
}

TEST(Readthroughs, CreatedWithOnlyAStopIsUndated) {
  Book book;
  format::PartialDate june{2020, 6, std::nullopt, std::nullopt};
  apply_book_event(book, line<EventKind::ReadthroughCreated>(1, "phone", 1, {readthrough_1, std::nullopt, std::nullopt, june}));
  const Readthrough &r = book.readthroughs.at(readthrough_1);
  EXPECT_EQ(r.stopped, ReadthroughDate(june));
  EXPECT_EQ(r.started, ReadthroughDate(june));
  EXPECT_TRUE(r.undated);
  EXPECT_TRUE(is_none(r.finished));
}

TEST(Readthroughs, InstantOfPartialDates) {
  EXPECT_EQ(readthrough_instant(format::PartialDate{1970, std::nullopt, std::nullopt, std::nullopt}), 0u);
  EXPECT_EQ(readthrough_instant(format::PartialDate{1971, std::nullopt, std::nullopt, std::nullopt}), 365ull * 86'400'000);
  EXPECT_EQ(readthrough_instant(format::PartialDate{1970, 1, 2, format::TimeOfDay{1, 30}}), 86'400'000ull + 90 * 60'000);
  EXPECT_EQ(readthrough_instant(format::PartialDate{1969, 12, 31, std::nullopt}), 0u);
  EXPECT_EQ(readthrough_instant(std::monostate{}), 0u);
}

// ----------------------------------------------------------- status changes

std::vector<EventKind> kinds_of(const std::vector<format::Event> &events) {
  std::vector<EventKind> kinds;
  for (const auto &e : events) kinds.push_back(format::event_kind(e));
  return kinds;
}

TEST(FoldBookEvents, GivesTheBookOfEachEventInTurnWithNoSpareRoom) {
  std::vector<std::vector<EventLine>> cases;
  for (const FixtureCase &c : fixture_cases) {
    auto files = format::list_event_log_files(fixtures / c.folder);
    ASSERT_TRUE(files.has_value());
    std::vector<EventLine> events;
    for (const auto &file : *files) {
      auto contents = format::read_event_log_file(file);
      ASSERT_TRUE(contents.has_value()) << file;
      events.insert(events.end(), contents->events.begin(), contents->events.end());
    }
    format::order_and_remove_repeats(events);
    cases.push_back(std::move(events));
  }
  // Progress, pauses and edits many enough to grow their lists past their length.
  std::vector<EventLine> grown{line<EventKind::EditionAdded>(1, "phone", 1, added("Ebook/T.epub", hash_a, std::nullopt)),
                               started(2, "phone", 2, readthrough_1)};
  for (std::uint64_t i = 0; i < 5; ++i) {
    TimeMs at = 10 + 10 * i;
    grown.push_back(line<EventKind::ProgressUpdated>(at, "phone", 3 + 4 * i, {edition_1, locator("c1.xhtml", 0.1 * i), std::nullopt}));
    grown.push_back(line<EventKind::ProgressUpdated>(at + 1, "desk", 3 + 4 * i, {edition_2, locator("c2.xhtml", 0.1 * i), at}));
    grown.push_back(line<EventKind::ReadthroughPaused>(at + 2, "phone", 4 + 4 * i, {readthrough_1, std::nullopt}));
    grown.push_back(line<EventKind::MetadataApplied>(at + 3, "phone", 5 + 4 * i, {edition_1, hash_a, hash_b, {}, {}}));
  }
  // The values of files written, and an event that waits for its record.
  format::JsonObject values;
  values.insert_or_assign("title", format::JsonValue(std::string("Title")));
  grown.push_back(line<EventKind::FileApplied>(70, "phone", 30, {"Ebook/Edition.md", edition_1, hash_a, values}));
  grown.push_back(line<EventKind::FileApplied>(71, "phone", 31, {"Book.md", std::nullopt, hash_b, values}));
  grown.push_back(line<EventKind::ReadthroughPaused>(72, "phone", 32, {readthrough_2, std::nullopt}));
  // Both files written again, one deleted between its writes, and a write of
  // a name no edition file has, which takes the place of none.
  format::JsonObject later;
  later.insert_or_assign("title", format::JsonValue(std::string("Later")));
  grown.push_back(line<EventKind::FileApplied>(73, "desk", 33, {"Book.md", std::nullopt, hash_a, later}));
  grown.push_back(line<EventKind::FileDeleted>(74, "phone", 34, {"Ebook/Edition.md", edition_1, hash_a}));
  grown.push_back(line<EventKind::FileApplied>(75, "phone", 35, {"Ebook/Edition.md", edition_1, hash_b, later}));
  grown.push_back(line<EventKind::FileApplied>(76, "phone", 36, {"../Book.md", std::nullopt, hash_b, values}));
  cases.push_back(std::move(grown));

  for (const std::vector<EventLine> &events : cases) {
    Book one_by_one;
    for (const EventLine &event : events) apply_book_event(one_by_one, event);
    Book folded;
    std::vector<EventLine> used_up = events;
    fold_book_events(folded, used_up);
    EXPECT_EQ(folded, one_by_one);
    EXPECT_EQ(folded.progress_points.capacity(), folded.progress_points.size());
    for (const auto &[id, r] : folded.readthroughs) EXPECT_EQ(r.pauses.capacity(), r.pauses.size());
    for (const auto &[id, e] : folded.editions) EXPECT_EQ(e.applied_changes.capacity(), e.applied_changes.size());
  }
  EXPECT_EQ(cases.back().size(), 29u);
}

TEST(StatusChangeEvents, ReadThroughEventsThatEachStatusMeans) {
  auto status = [](format::ReadingStatus s) { return line<EventKind::StatusUpdated>(50, "phone", 50, {s}); };
  using S = format::ReadingStatus;
  struct Case {
    const char *name;
    std::vector<EventLine> history;
    S status;
    std::vector<EventKind> expected;
  };
  const Case cases[] = {
      {"the status it already has", {status(S::Reading)}, S::Reading, {EventKind::StatusUpdated}},
      {"reading while paused",
       {started(1, "phone", 1, readthrough_1), line<EventKind::ReadthroughPaused>(2, "phone", 2, {readthrough_1, {}}),
        status(S::Paused)},
       S::Reading,
       {EventKind::StatusUpdated}},
      {"reading after every reading ended",
       {started(1, "phone", 1, readthrough_1), line<EventKind::ReadthroughFinished>(2, "phone", 2, {readthrough_1, {}}),
        status(S::Read)},
       S::Reading,
       {EventKind::StatusUpdated, EventKind::ReadthroughStarted}},
      {"read while reading", {started(1, "phone", 1, readthrough_1), status(S::Reading)}, S::Read,
       {EventKind::StatusUpdated, EventKind::ReadthroughFinished}},
      {"stopped after read",
       {started(1, "phone", 1, readthrough_1), line<EventKind::ReadthroughFinished>(2, "phone", 2, {readthrough_1, {}}),
        status(S::Read)},
       S::Stopped,
       {EventKind::StatusUpdated, EventKind::ReadthroughReclassified}},
      {"read without any reading", {}, S::Read,
       {EventKind::StatusUpdated, EventKind::ReadthroughStarted, EventKind::ReadthroughFinished}},
      {"paused after read with every reading deleted",
       {started(1, "phone", 1, readthrough_1), line<EventKind::ReadthroughDeleted>(2, "phone", 2, {readthrough_1}),
        status(S::Read)},
       S::Paused,
       {EventKind::StatusUpdated, EventKind::ReadthroughStarted, EventKind::ReadthroughPaused}},
      {"unread", {started(1, "phone", 1, readthrough_1), status(S::Reading)}, S::Unread, {EventKind::StatusUpdated}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Book book;
    for (const auto &e : c.history) apply_book_event(book, e);
    std::vector<format::Event> events = status_change_events(book, c.status);
    EXPECT_EQ(kinds_of(events), c.expected);
    EXPECT_EQ(format::event_if<EventKind::StatusUpdated>(events[0])->status, c.status);
  }
}

TEST(StatusChangeEvents, ANewReadingIsForThePrimaryEditionAndEndsUnderItsOwnIdentifier) {
  Book book;
  apply_book_event(book, line<EventKind::EditionAdded>(5, "phone", 1, added(std::nullopt, std::nullopt, EditionKind::Print, edition_2)));
  apply_book_event(book, line<EventKind::EditionAdded>(5, "phone", 2, added(std::nullopt, std::nullopt, EditionKind::Print, edition_1)));
  auto events = status_change_events(book, format::ReadingStatus::Read);
  ASSERT_EQ(events.size(), 3u);
  const auto *start = format::event_if<EventKind::ReadthroughStarted>(events[1]);
  const auto *finish = format::event_if<EventKind::ReadthroughFinished>(events[2]);
  EXPECT_EQ(start->edition, edition_1);  // same time: the smaller identifier
  EXPECT_EQ(finish->id, start->id);
  EXPECT_FALSE(start->at.has_value());

  auto without = status_change_events(Book{}, format::ReadingStatus::Reading);
  EXPECT_EQ(format::event_if<EventKind::ReadthroughStarted>(without[1])->edition, std::nullopt);

  // stopped after read reclassifies the latest reading as stopped
  apply_book_event(book, line<EventKind::ReadthroughCreated>(6, "phone", 3, {readthrough_1, format::PartialDate{2019}, format::PartialDate{2019}, std::nullopt}));
  apply_book_event(book, line<EventKind::StatusUpdated>(7, "phone", 4, {format::ReadingStatus::Read}));
  auto reclassify = status_change_events(book, format::ReadingStatus::Stopped);
  const auto *r = format::event_if<EventKind::ReadthroughReclassified>(reclassify[1]);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, readthrough_1);
  EXPECT_EQ(r->as, format::ReadEnd::Stopped);
}

}  // namespace
}  // namespace quelp::core
