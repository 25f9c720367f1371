#include "core/kobo/library_index.h"

#include <gtest/gtest.h>

#include "core/kobo/collection_reader.h"
#include "core/kobo/library_books.h"
#include "core/library/model/model_test_support.h"
#include "core/platform/test_support.h"
#include "format/event.h"
#include "format/event_line.h"

namespace quelp::core {
namespace {

using format::EventKind;
using testing::TempDir;

// A book folder whose log adds editions at the given files, with a Calibre
// identifier when given, and puts the book in collections.
void write_book(const std::string &folder, format::BookId book,
                const std::vector<std::tuple<format::EditionId, std::string, std::string>> &editions,
                const std::vector<std::pair<std::string, TimeMs>> &collections = {}) {
  std::string text;
  std::uint64_t sequence = 0;
  auto add = [&](TimeMs at, format::Event event) {
    text += format::write_event_line(testing::line(at, "mac-1", ++sequence, std::move(event))).value() + "\n";
  };
  add(1000, format::make_event<EventKind::LogStarted>({book}));
  add(1001, format::make_event<EventKind::BookImported>({book}));
  for (const auto &[edition, file, calibre] : editions) {
    format::EditionAdded added;
    added.id = edition;
    added.file = file;
    added.hash = testing::hash_a;
    if (!calibre.empty()) added.imported["calibre"] = calibre;
    add(1002, format::make_event<EventKind::EditionAdded>(std::move(added)));
  }
  for (const auto &[name, at] : collections)
    add(at, format::make_event<EventKind::CollectionAdded>(format::CollectionNamed{name}));
  testing::write_file(folder + "/.quelp/mac-1.jsonl", text);
}

TEST(KoboLibraryIndex, MatchKeys) {
  EXPECT_EQ(file_name_match_key("Dune (1965).kepub.epub"), "Dune1965");
  EXPECT_EQ(file_name_match_key("Dune 1965.epub"), "Dune1965");
  EXPECT_EQ(file_name_match_key("a.EPUB"), "aEPUB");
  // An ASCII name gives the key the decoding of every character gives: the
  // same name behind a letter that isn't ASCII goes that way.
  for (int c = 1; c < 0x80; ++c)
    for (std::string_view end : {"", ".epub", ".kepub.epub"}) {
      const std::string name = "a" + std::string(1, static_cast<char>(c)) + "b" + std::string(end);
      EXPECT_EQ("\u00e9" + file_name_match_key(name), file_name_match_key("\u00e9" + name)) << c << end;
    }
  EXPECT_EQ(path_match_keys("quelp/A/T/Edition/Title.kepub.epub"),
            (std::pair<std::string, std::string>{"EditionTitle", "Title"}));
  EXPECT_EQ(path_match_keys("Title.epub"), (std::pair<std::string, std::string>{"Title", "Title"}));
}

TEST(KoboLibraryIndex, FindsEditionsByCalibreIdThenFolderAndNameThenName) {
  TempDir dir;
  const auto e1 = testing::edition_1, e2 = testing::edition_2;
  write_book(dir / "A/One", testing::book_1, {{e1, "Edition/Title.epub", ""}});
  write_book(dir / "A/Two", testing::book_2, {{e2, "Other/Title.epub", "42"}});
  testing::write_file(dir / "A/Print/.quelp/mac-1.jsonl", "");
  KoboLibraryIndex index = build_kobo_library_index(dir.path(), testing::device("kobo-1"));
  ASSERT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(find_indexed_edition(index, "quelp/A/One/Edition/Title.kepub.epub")->edition, e1);
  EXPECT_EQ(find_indexed_edition(index, "quelp/A/Two/Other/Title.kepub.epub")->edition, e2);
  // A third folder with the same name: the edition indexed first.
  EXPECT_EQ(find_indexed_edition(index, "x/Third/Title.kepub.epub")->edition, e1);
  EXPECT_FALSE(find_indexed_edition(index, "x/Nothing.kepub.epub"));

  testing::write_file(dir / "drive/metadata.calibre",
                      R"([{"lpath": "/Calibre/Renamed.kepub.epub", "uuid": "42"}, {"lpath": "x", "uuid": ""}])");
  index.calibre = read_calibre_device_metadata(dir / "drive");
  EXPECT_EQ(find_indexed_edition(index, "Calibre/Renamed.kepub.epub")->edition, e2);
  EXPECT_EQ(calibre_uuid_of_path(index.calibre, "file:///mnt/onboard/Calibre/Renamed.kepub.epub"), "42");
  EXPECT_FALSE(calibre_uuid_of_path(index.calibre, "x"));
  testing::write_file(dir / "bad/metadata.calibre", R"([{"lpath": 1}])");
  CalibreDeviceMetadata bad = read_calibre_device_metadata(dir / "bad");
  EXPECT_TRUE(bad.folder);
  EXPECT_TRUE(bad.uuid_by_path.empty());
}

TEST(KoboCollectionReader, BooksOnTheKoboWithTheirCollections) {
  TempDir dir;
  write_book(dir / "A/One", testing::book_1, {{testing::edition_1, "Edition/Title.epub", ""}},
             {{" Shelf ", 5000}, {"Gone", 5001}});
  write_book(dir / "A/Two", testing::book_2, {{testing::edition_2, "Ebook/Other.epub", ""}}, {{"Shelf", 6000}});
  const std::vector<std::string> contents{"file:///mnt/onboard/quelp/A/One/Edition/Title.kepub.epub",
                                          "file:///mnt/onboard/Books/Title.kepub.epub"};
  LibraryCollections read = read_library_for_collections(dir.path(), testing::device("kobo-1"), contents);
  ASSERT_EQ(read.books.size(), 1u);
  EXPECT_EQ(read.books[0].folder, "A/One");
  EXPECT_EQ(read.books[0].contents, contents);
  EXPECT_EQ(read.books[0].collections, (std::set<std::string>{"Gone", "Shelf"}));
  // Shelf's name is the later event's, trimmed; Two isn't on the Kobo but
  // counts for the names.
  EXPECT_EQ(read.names, (std::map<std::string, std::string>{{"Gone", "Gone"}, {"Shelf", "Shelf"}}));
}

TEST(KoboLibraryBooks, StepsShareOneReadingAndAWrittenFolderIsReadAgain) {
  TempDir dir;
  write_book(dir / "A/One", testing::book_1, {{testing::edition_1, "Edition/Title.epub", ""}}, {{"Shelf", 5000}});
  KoboLibraryBooks books(dir.path(), testing::device("kobo-1"));
  KoboLibraryIndex index = build_kobo_library_index(books);
  EXPECT_EQ(index.books, &books);
  ASSERT_EQ(index.entries.size(), 1u);
  EXPECT_EQ(index.entries, build_kobo_library_index(dir.path(), testing::device("kobo-1")).entries);

  // A change the sync itself didn't make is not seen by the later steps
  // until the folder is named as written; then it is read again.
  write_book(dir / "A/One", testing::book_1,
             {{testing::edition_1, "Edition/Title.epub", ""}, {testing::edition_2, "Other/Second.epub", ""}},
             {{"Shelf", 5000}, {"Later", 6000}});
  const std::vector<std::string> contents{"file:///mnt/onboard/quelp/B/Other/Second.kepub.epub"};
  EXPECT_TRUE(read_library_for_collections(books, contents).books.empty());
  books.written({dir / "A/One"});
  LibraryCollections read = read_library_for_collections(books, contents);
  EXPECT_EQ(read, read_library_for_collections(dir.path(), testing::device("kobo-1"), contents));
  ASSERT_EQ(read.books.size(), 1u);
  EXPECT_EQ(read.books[0].collections, (std::set<std::string>{"Later", "Shelf"}));
  EXPECT_EQ(build_kobo_library_index(books).entries.size(), 2u);
}

}  // namespace
}  // namespace quelp::core
