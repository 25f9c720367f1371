#include "core/library/changes/edition_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include "core/epub/mod.h"
#include "core/epub/test_epub.h"
#include "core/test_zip.h"
#include "core/library/model/change_test_support.h"
#include "core/library/changes/file_write_back.h"
#include "core/library/model/scan.h"
#include "core/library/changes/write_back.h"
#include "format/alignment.h"

namespace quelp::core {
namespace {

using format::EventKind;
using format::make_event;
using testing::book_1;
using testing::edition_1;
using testing::edition_2;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class EditionWork : public testing::LibraryForChanges {
 protected:
  std::string epub = folder + "/Ebook/Title.epub";

  void SetUp() override {
    LibraryForChanges::SetUp();
    add_edition(edition_1, "Ebook/Title.epub");
    write_file(epub, testing::make_test_epub({{"c.xhtml", testing::test_chapter("<p>One</p>")}},
                                             "<dc:publisher>Old House</dc:publisher>"));
    model.index.books[book_1].path = "Author/Title";
    model.index.books[book_1].editions[edition_1].file = "Ebook/Title.epub";
  }
  void update(format::MetadataChanges changes, format::EditionId edition = edition_1) {
    record(make_event<EventKind::MetadataUpdated>(format::MetadataUpdated{edition, std::move(changes)}));
  }
  const Edition &edition() { return model.books.at(book_1).editions.at(edition_1); }
};

TEST_F(EditionWork, AMetadataChangeIsWrittenIntoTheEpubAndRecordedWithBothHashes) {
  format::MetadataChanges changes;
  changes.publisher = "New House";
  update(changes);
  const std::string before = read_file(epub);

  ASSERT_TRUE(apply_pending_edition_work(model, book_1, edition_1));
  const std::string after = read_file(epub);
  ASSERT_NE(after, before);
  auto opened = open_epub_for_reading(epub);
  ASSERT_TRUE(opened);
  auto applied = logged<EventKind::MetadataApplied>(folder);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].edition, edition_1);
  EXPECT_EQ(applied[0].base, testing::hash_a);
  EXPECT_EQ(applied[0].hash, sha256_hex(after));
  EXPECT_EQ(applied[0].edits.size(), 1u);
  EXPECT_TRUE(applied[0].transforms.empty());
  // Folded in: the recorded hash follows the file, nothing is left to do,
  // and the index holds the file as it is now.
  EXPECT_EQ(edition().hash, sha256_hex(after));
  EXPECT_FALSE(pending_edition_work(edition()));
  EXPECT_EQ(model.index.books.at(book_1).editions.at(edition_1).hash, sha256_hex(after));
  EXPECT_EQ(model.index.books.at(book_1).editions.at(edition_1).metadata.publisher, "New House");
  EXPECT_TRUE(model.index_dirty);

  ASSERT_TRUE(apply_pending_edition_work(model, book_1, edition_1));
  EXPECT_EQ(logged<EventKind::MetadataApplied>(folder).size(), 1u);
  EXPECT_EQ(read_file(epub), after);
}

// Each entry's local header, data and descriptor as the archive's central
// directory places them (an archive without a comment, as written here).
std::map<std::string, std::string_view> entry_spans(std::string_view zip) {
  auto le = [&](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(zip[at + i]);
    return v;
  };
  const std::size_t end = zip.size() - 22;
  const std::size_t cd = le(end + 16, 4);
  std::vector<std::pair<std::size_t, std::string>> starts;
  for (std::size_t at = cd, i = 0; i < le(end + 10, 2); ++i) {
    const std::size_t name = le(at + 28, 2);
    starts.emplace_back(le(at + 42, 4), std::string(zip.substr(at + 46, name)));
    at += 46 + name + le(at + 30, 2) + le(at + 32, 2);
  }
  std::sort(starts.begin(), starts.end());
  std::map<std::string, std::string_view> spans;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t next = i + 1 < starts.size() ? starts[i + 1].first : cd;
    spans[starts[i].second] = zip.substr(starts[i].first, next - starts[i].first);
  }
  return spans;
}

TEST_F(EditionWork, ALargeEpubIsWrittenAsInMemoryWithItsOtherEntriesCopiedAsTheyStood) {
  // A stored picture past the size that is read whole, so the old book is
  // read from its file as the new one is written.
  std::string picture(6u << 20, '\0');
  std::uint32_t state = 3;
  for (char &c : picture) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  testing::TestZipEntry chapter("c.xhtml", testing::test_chapter("<p>One</p>"), true);
  chapter.descriptor = true;
  chapter.extra = std::string("UT\x05\x00\x01\x12\x34\x56\x78", 9);
  chapter.dos_time = (13 << 11) | (7 << 5);
  chapter.dos_date = ((2021 - 1980) << 9) | (6 << 5) | 2;
  testing::TestZipEntry image("pic.jpg", picture);
  image.dos_date = ((2019 - 1980) << 9) | (1 << 5) | 9;
  const std::string opf =
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Book</dc:title><dc:publisher>Old House"
      "</dc:publisher></metadata><manifest><item id=\"c\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"p\" href=\"pic.jpg\" media-type=\"image/jpeg\"/></manifest><spine><itemref idref=\"c\"/>"
      "</spine></package>";
  const std::string before = testing::make_test_zip(
      {{"mimetype", "application/epub+zip"},
       {"META-INF/container.xml", "<container><rootfiles><rootfile full-path=\"content.opf\"/></rootfiles></container>",
        true},
       chapter,
       {"content.opf", opf, true},
       image});
  write_file(epub, before);
  format::MetadataChanges changes;
  changes.publisher = "New House";
  update(changes);

  ASSERT_TRUE(apply_pending_edition_work(model, book_1, edition_1));
  const std::string after = read_file(epub);
  auto in_memory = rewrite_epub_metadata(before, {}, changes, std::nullopt);
  ASSERT_TRUE(in_memory && in_memory->bytes);
  EXPECT_TRUE(after == *in_memory->bytes) << after.size() << " bytes against " << in_memory->bytes->size();
  const auto old_spans = entry_spans(before);
  const auto new_spans = entry_spans(after);
  ASSERT_EQ(new_spans.size(), old_spans.size());
  for (const char *name : {"META-INF/container.xml", "c.xhtml", "pic.jpg"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(new_spans.contains(name));
    EXPECT_TRUE(new_spans.at(name) == old_spans.at(name));
  }
  EXPECT_NE(new_spans.at("content.opf"), old_spans.at("content.opf"));
  EXPECT_EQ(edition().hash, sha256_hex(after));
  EXPECT_EQ(model.index.books.at(book_1).editions.at(edition_1).metadata.publisher, "New House");
  // The temporary it was written to is gone.
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(fs::path(epub).parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Title.epub"});
}

TEST_F(EditionWork, ARewrittenFileCarriesItsAlignmentRecordsToTheNewHash) {
  const std::string id = format::display_id(edition_1);
  const std::string records = folder + "/.quelp/alignments/";
  auto record = [&](const std::string &hash) {
    return "{\"version\":1,\"audiobook\":[\"" + format::display_id(edition_2) + "\",\"a\"],\"ebook\":[\"" + id +
           "\",\"" + hash + "\"],\"aligner\":\"x\",\"coverage\":1,\"chapters\":[],\"anchors\":[]}";
  };
  write_file(records + "current.json", record(testing::hash_a));
  write_file(records + "older.json", record(testing::hash_b));
  const std::string older = read_file(records + "older.json");
  format::MetadataChanges changes;
  changes.publisher = "New House";
  update(changes);

  ASSERT_TRUE(apply_pending_edition_work(model, book_1, edition_1));
  auto current = format::deserialize_alignment(read_file(records + "current.json"));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->ebook.hash, sha256_hex(read_file(epub)));
  EXPECT_EQ(current->audiobook.hash, "a");
  EXPECT_EQ(read_file(records + "older.json"), older);
}

TEST_F(EditionWork, AnEpub3RequestOnAnEpub3IsAppliedWithoutChangingTheFileAndWarns) {
  record(make_event<EventKind::TransformRequested>(format::TransformRequested{edition_1, "epub3"}));
  record(make_event<EventKind::TransformRequested>(format::TransformRequested{edition_1, "other"}));
  record(make_event<EventKind::TransformRequested>(format::TransformRequested{edition_1, "epub3"}));
  const std::string before = read_file(epub);
  const std::size_t first = model.issues.size();

  ASSERT_TRUE(apply_pending_edition_work(model, book_1, edition_1));
  EXPECT_EQ(read_file(epub), before);
  auto applied = logged<EventKind::MetadataApplied>(folder);
  ASSERT_EQ(applied.size(), 1u);
  // The file as it is: the recorded hash was another's, as after a command
  // cut short once the file held the work.
  EXPECT_EQ(applied[0].base, testing::hash_a);
  EXPECT_EQ(applied[0].hash, sha256_hex(before));
  ASSERT_EQ(applied[0].transforms.size(), 2u);
  for (const format::AppliedTransform &t : applied[0].transforms) {
    EXPECT_EQ(t.name, "epub3");
    EXPECT_EQ(t.version, 2u);
  }
  EXPECT_LT(applied[0].transforms[0].request, applied[0].transforms[1].request);
  EXPECT_FALSE(pending_edition_work(edition()));
  ASSERT_EQ(model.issues.size(), first + 2);
  EXPECT_EQ(model.issues[first].kind, LibraryIssueKind::NotTransformed);
  EXPECT_EQ(model.issues[first].path, "Author/Title/Ebook/Title.epub");
  const auto warnings = write_back_warnings(model, first);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Author/Title/Ebook/Title.epub is already EPUB 3.");
}

TEST_F(EditionWork, ACoverNotHereYetLeavesEverythingPendingAndIsTidiedOnceApplied) {
  const std::string covers = folder + "/.quelp/covers";
  format::MetadataChanges changes;
  changes.cover = std::string(64, 'c');
  update(changes);
  const std::string before = read_file(epub);
  ASSERT_TRUE(apply_pending_edition_work(model, book_1, edition_1));
  EXPECT_EQ(read_file(epub), before);
  EXPECT_TRUE(logged<EventKind::MetadataApplied>(folder).empty());
  EXPECT_TRUE(pending_edition_work(edition()));

  // The cover arrives; another edition still waits for a cover of its own,
  // and a file no change names is someone else's.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  write_file(covers + "/" + std::string(64, 'c') + ".png", png);
  write_file(covers + "/" + std::string(64, 'd') + ".png", png);
  write_file(covers + "/notes.txt", "mine");
  add_edition(edition_2, "Ebook/Other.epub");
  format::MetadataChanges other;
  other.cover = std::string(64, 'd');
  update(other, edition_2);

  ASSERT_TRUE(apply_pending_edition_work(model, book_1, edition_1));
  EXPECT_NE(read_file(epub), before);
  EXPECT_EQ(logged<EventKind::MetadataApplied>(folder).size(), 1u);
  EXPECT_FALSE(fs::exists(covers + "/" + std::string(64, 'c') + ".png"));
  EXPECT_TRUE(fs::exists(covers + "/" + std::string(64, 'd') + ".png"));
  EXPECT_TRUE(fs::exists(covers + "/notes.txt"));
}

TEST_F(EditionWork, AnEditOvertakenByALaterOneInTheFileOwesNothingAndItsCoverGoes) {
  // This device's cover is written into the file; then another device's
  // earlier edit arrives, which set a cover of its own.
  const std::string covers = folder + "/.quelp/covers";
  const std::string earlier(64, 'c'), later(64, 'd');
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  write_file(covers + "/" + later + ".png", png);
  format::MetadataChanges ours;
  ours.cover = later;
  update(ours);
  ASSERT_TRUE(apply_pending_edition_work(model, book_1, edition_1));
  ASSERT_EQ(logged<EventKind::MetadataApplied>(folder).size(), 1u);

  write_file(covers + "/" + earlier + ".png", png);
  format::MetadataChanges theirs;
  theirs.cover = earlier;
  std::vector<MetadataEdit> &edits = model.books.at(book_1).editions.at(edition_1).metadata_edits;
  const EventStamp before_ours{testing::device("dev-b"), edits[0].stamp.timestamp - 1, 1};
  edits.insert(edits.begin(), MetadataEdit{before_ours, theirs});
  EXPECT_FALSE(pending_edition_work(edition()));
  remove_applied_covers(model, book_1);
  EXPECT_FALSE(fs::exists(covers + "/" + earlier + ".png"));
}

TEST_F(EditionWork, TheWriteBackOfACommandRunsTheStepAndAFailureStaysPending) {
  format::MetadataChanges changes;
  changes.title = "Renamed";
  update(changes);
  write_file(epub, "not an EPUB");
  now += 1000;
  EditionFileSteps steps;
  steps.apply_pending_work = apply_pending_edition_work;
  const WriteBackReport report = write_changes_for_book(model, book_1, edition_1, steps);
  EXPECT_TRUE(report.edition_file_pending);
  EXPECT_TRUE(logged<EventKind::MetadataApplied>(folder).empty());
  EXPECT_FALSE(model.held_back.contains(book_1));
  ASSERT_FALSE(model.issues.empty());
  EXPECT_EQ(model.issues.back().kind, LibraryIssueKind::Unreadable);

  // A library of a newer format is not written.
  model.writable = false;
  EXPECT_TRUE(apply_pending_work_for_editions(model, {{book_1, edition_1}}).empty());
}

TEST(AppliedTransformRecords, OnlyEpub3RequestsAreListedInOrder) {
  const format::EventRef a{testing::device("dev-a"), 1};
  const format::EventRef b{testing::device("dev-a"), 2};
  const auto records = applied_transform_records({{a, "epub3", 5}, {b, "epub3x", 6}, {b, "epub3", 7}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (format::AppliedTransform{a, "epub3", 2}));
  EXPECT_EQ(records[1], (format::AppliedTransform{b, "epub3", 2}));
}

}  // namespace
}  // namespace quelp::core
