#include "core/library/model/lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/library/model/apply.h"
#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using namespace quelp::core::testing;
using format::EventKind;

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/quelp-lookup-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path &path() const { return path_; }
  void touch(const std::string &relative) const {
    std::filesystem::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative) << "x";
  }

 private:
  std::filesystem::path path_;
};

format::EditionAdded with_file(EditionId id, std::string file) { return {id, std::move(file), hash_a, std::nullopt, {}}; }
format::EditionAdded print(EditionId id) { return {id, std::nullopt, std::nullopt, EditionKind::Print, {}}; }

// A library of one book (book_1) with an EPUB edition and a print edition,
// into which book_2 was merged.
LibraryModel library() {
  LibraryModel model = empty_library_model("/lib", device("phone"));
  Book book = empty_book("Author/Title");
  apply_book_event(book, line<EventKind::LogStarted>(1, "phone", 1, {book_1}));
  apply_book_event(book, line<EventKind::EditionAdded>(5, "phone", 2, with_file(edition_2, "Ebook/Title.epub")));
  apply_book_event(book, line<EventKind::EditionAdded>(5, "phone", 3, print(edition_1)));
  format::MetadataChanges title;
  title.title = "Print title";
  title.cover = hash_b;
  apply_book_event(book, line<EventKind::MetadataUpdated>(6, "phone", 4, {edition_1, title}));
  model.books.emplace(book_1, std::move(book));
  model.state.merge_redirects.emplace(book_2, book_1);
  return model;
}

TEST(BookById, FollowsMergesAndNamesTheIdentifierAsked) {
  LibraryModel model = library();
  auto found = book_by_id(model, book_2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->folder, "Author/Title");

  auto missing = book_by_id(model, book_3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(format::display_format_error(missing.error()), "invalid book: " + format::display_id(book_3));
}

TEST(EditionView, IndexRecordWithPendingChangesAndNoCover) {
  LibraryModel model = library();
  // The print edition: an empty record plus its pending edit.
  auto print_view = edition_view(model, book_1, edition_1);
  ASSERT_TRUE(print_view.has_value());
  EXPECT_EQ(print_view->title, "Print title");
  EXPECT_EQ(edition_pending_cover(model.books.at(book_1).editions.at(edition_1)), hash_b);

  // The EPUB is not indexed yet: no view, and an empty record in the summary.
  EXPECT_EQ(edition_view(model, book_1, edition_2), std::nullopt);
  auto source = book_view_source(model, book_2);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->editions, (std::vector<format::Metadata>{*print_view, format::Metadata{}}));

  IndexedEdition indexed;
  indexed.metadata.title = "From the file";
  model.index.books[book_1].editions[edition_2] = indexed;
  EXPECT_EQ(edition_view(model, book_2, edition_2)->title, "From the file");
}

TEST(PrimaryEdition, FallsBackToTheEarliestAdded) {
  LibraryModel model = library();
  Book &book = model.books.at(book_1);
  // Both were added in the same millisecond: the smaller identifier.
  EXPECT_EQ(primary_edition(book), edition_1);
  apply_book_event(book, line<EventKind::BookUpdated>(7, "phone", 5, {edition_2}));
  EXPECT_EQ(primary_edition(book), edition_2);
  apply_book_event(book, line<EventKind::EditionRemoved>(8, "phone", 6, {edition_2}));
  EXPECT_EQ(primary_edition(book), edition_1);
  EXPECT_EQ(primary_edition(Book{}), std::nullopt);
}

TEST(BookViewSource, GathersTheSummaryFacts) {
  LibraryModel model = library();
  Book &book = model.books.at(book_1);
  apply_book_event(book, line<EventKind::BookUpdated>(7, "phone", 5, {edition_2}));
  apply_book_event(book, line<EventKind::CollectionAdded>(8, "phone", 6, {" To read "}));
  apply_book_event(book, line<EventKind::CollectionAdded>(8, "phone", 7, {"Gone"}));
  apply_book_event(book, line<EventKind::CollectionRemoved>(8, "phone", 8, {"Gone"}));
  format::AnnotationCreated bookmark;
  bookmark.id = annotation_1;
  bookmark.edition = edition_2;
  bookmark.motivation = format::Motivation::Bookmarking;
  bookmark.target = locator("c.xhtml", 0.1);
  apply_book_event(book, line<EventKind::AnnotationCreated>(9, "phone", 9, bookmark));
  apply_book_event(book, line<EventKind::ReadthroughCreated>(
                             10, "phone", 10, {readthrough_1, std::nullopt, format::PartialDate{2001}, std::nullopt}));
  apply_book_event(book, line<EventKind::ProgressUpdated>(11, "phone", 11, {edition_2, locator("c.xhtml", 0.2), 500}));

  auto source = book_view_source(model, book_2);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->id_text, format::display_id(book_2));
  EXPECT_EQ(source->main_edition, 1u);
  EXPECT_EQ(source->kinds, (std::vector<EditionKind>{EditionKind::Print, EditionKind::Ebook}));
  EXPECT_EQ(source->collections, std::vector<std::string>{"To read"});
  EXPECT_FALSE(source->annotated);  // a bookmark is no highlight
  EXPECT_EQ(source->added, 5u);
  // The read-through's date in 2001 is later than the progress at 500 ms.
  EXPECT_EQ(source->last_read, 978307200000u);
  EXPECT_EQ(source->status, std::nullopt);
  EXPECT_EQ(book_view_source(model, book_3), std::nullopt);
}

TEST(EditionFilePresent, FilesFoldersAndEvictedTracks) {
  TempFolder dir;
  dir.touch("Ebook/Caf\u00e9.epub");
  dir.touch("Audio/01.mp3");
  dir.touch("Audio/02.MP3");
  dir.touch("Evicted/01.mp3");
  dir.touch("Evicted/.02.mp3.icloud");
  dir.touch("Hidden/.01.mp3");
  std::string folder = dir.path().string();
  EXPECT_TRUE(edition_file_present(folder, "Ebook/Cafe\u0301.epub"));  // spelled another way on disk
  EXPECT_FALSE(edition_file_present(folder, "Ebook/Other.epub"));
  EXPECT_FALSE(edition_file_present(folder, "Ebook"));  // a folder is no file
  EXPECT_TRUE(edition_file_present(folder, "Audio/"));
  EXPECT_FALSE(edition_file_present(folder, "Evicted/"));
  EXPECT_FALSE(edition_file_present(folder, "Hidden/"));
  EXPECT_FALSE(edition_file_present(folder, "Missing/"));
}

TEST(EditionEpubReadable, NeverWithDrmEvenWhenPresent) {
  TempFolder dir;
  LibraryModel model = library();
  model.root = dir.path().string();
  dir.touch("Author/Title/Ebook/Title.epub");
  EXPECT_TRUE(edition_epub_readable(model, book_1, edition_2));
  EXPECT_FALSE(edition_epub_readable(model, book_1, edition_1));  // print

  IndexedEdition indexed;
  indexed.drm = DrmKind::Lcp;
  model.index.books[book_1].editions[edition_2] = indexed;
  EXPECT_FALSE(edition_epub_readable(model, book_1, edition_2));
}

}  // namespace
}  // namespace quelp::core
