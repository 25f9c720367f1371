#include "core/library/changes/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/library/model/change_test_support.h"
#include "core/library/open/edition_folders.h"
#include "core/library/model/lookup.h"
#include "core/fetch/lookup_add.h"
#include "core/library/files/test_epub.h"

namespace quelp::core {
namespace {

using format::EventKind;
using testing::book_1;
using testing::edition_1;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

format::MetadataChanges titled(std::string title) {
  format::MetadataChanges changes;
  changes.title = std::move(title);
  return changes;
}
format::MetadataChanges with_isbn(format::MetadataChanges changes, std::string isbn) {
  changes.identifiers = format::TextMap{{"isbn", std::move(isbn)}};
  return changes;
}
format::MetadataChanges published_by(std::string publisher) {
  format::MetadataChanges changes;
  changes.publisher = std::move(publisher);
  return changes;
}

// A library with two empty books and a folder of files to import from.
class Importing : public testing::LibraryForChanges {
 protected:
  std::string source = dir / "source";

  void SetUp() override {
    LibraryForChanges::SetUp();
    fs::create_directories(source);
    model.index.version = 1;
  }

  std::string epub(const std::string &name, const std::string &title, const std::string &author) {
    const std::string path = source + "/" + name;
    write_file(path, testing::small_epub(title, author));
    return path;
  }
  ImportCandidate candidate(const std::string &path) {
    auto made = hash_import_file(path);
    EXPECT_TRUE(made) << (made ? "" : format::display_format_error(made.error()));
    return made ? std::move(*made) : ImportCandidate{};
  }
  AddedEdition add(const std::string &path, ImportTarget target = NewBookTarget{},
                   std::vector<format::Event> follow_ups = {}) {
    auto added = add_file_as_edition(model, candidate(path), target, std::move(follow_ups), {});
    EXPECT_TRUE(added) << (added ? "" : format::display_format_error(added.error()));
    return added ? *added : AddedEdition{};
  }
  std::vector<std::string> types_in(const std::string &folder) {
    std::vector<std::string> types;
    for (const EventLine &line : log_of(folder))
      types.emplace_back(format::event_type_name(format::event_kind(line.event)));
    return types;
  }
  std::string error_of(const std::expected<AddedEdition, format::FormatError> &result) {
    return result ? "" : format::display_format_error(result.error());
  }
};

TEST_F(Importing, AnEpubBecomesANewBookOnceAndItsCopyEqualsTheSource) {
  const std::string path = epub("any name.epub", "The Title", "Ann Author");
  const AddedEdition added = add(path);
  ASSERT_FALSE(added.existed);
  const Book &book = model.books.at(added.book);
  EXPECT_EQ(book.folder, "Ann Author/The Title");
  const Edition &edition = book.editions.at(added.edition);
  EXPECT_EQ(edition.file, "Ebook/The Title - Ann Author.epub");
  const std::string copy = root + "/Ann Author/The Title/Ebook/The Title - Ann Author.epub";
  EXPECT_EQ(read_file(copy), read_file(path));
  EXPECT_EQ(edition.hash, candidate(copy).hash);
  EXPECT_FALSE(fs::exists(root + "/Ann Author/The Title/Ebook/.The Title - Ann Author.epub.dev-a.quelp-import"));
  EXPECT_EQ(types_in(root + "/Ann Author/The Title"),
            (std::vector<std::string>{"log.started", "book.imported", "edition.added", "book.updated",
                                      "status.updated"}));
  EXPECT_EQ(book.status, format::ReadingStatus::Unread);
  EXPECT_EQ(book.primary_edition, added.edition);
  EXPECT_EQ(edition_view(model, added.book, added.edition)->title, "The Title");

  // The same bytes again, under any name: the edition that has them.
  fs::copy_file(path, source + "/again.epub");
  const AddedEdition again = add(source + "/again.epub");
  EXPECT_TRUE(again.existed);
  EXPECT_EQ(again.book, added.book);
  EXPECT_EQ(again.edition, added.edition);
  EXPECT_EQ(find_edition_by_hash(model, *edition.hash), (EditionAt{added.book, added.edition}));
  EXPECT_EQ(find_matching_book(model, metadata_from_title_author("the title", "ann author")),
            std::vector<BookId>{added.book});
}

TEST_F(Importing, AHashBeforeAMetadataWriteStillFindsItsEdition) {
  add_edition(edition_1, "Ebook/a.epub");
  record(format::make_event<EventKind::MetadataApplied>(
      format::MetadataApplied{edition_1, testing::hash_b, testing::hash_a, {}, {}}));
  EXPECT_EQ(find_edition_by_hash(model, testing::hash_b), (EditionAt{book_1, edition_1}));
  EXPECT_EQ(find_edition_by_hash(model, testing::hash_a), (EditionAt{book_1, edition_1}));
  EXPECT_FALSE(find_edition_by_hash(model, std::string(64, 'c')));
}

TEST_F(Importing, TheLookupsOfAnImportGiveWhatTheLibrarysSearchesGive) {
  // An edition whose file a metadata write changed, and an author's folder
  // spelled decomposed.
  add_edition(edition_1, "Ebook/a.epub");
  record(format::make_event<EventKind::MetadataApplied>(
      format::MetadataApplied{edition_1, testing::hash_b, testing::hash_a, {}, {}}));
  fs::create_directories(root + "/Rene\u0301 Roe/Old");
  ImportLookups lookups(model);
  // The books keyed before the files come, so those added are keyed as noted.
  EXPECT_TRUE(lookups.matching_books(model, metadata_from_title_author("One", "Ann Author")).empty());

  // Files added through the lookups: a new author's two books, one the same
  // file again, one a book of the decomposed author, one another edition.
  const std::string first = epub("one.epub", "One", "Ann Author");
  const std::string second = epub("two.epub", "Two", "Ann Author");
  auto through = [&](const std::string &path, ImportTarget target = NewBookTarget{}) {
    auto added = add_file_as_edition(model, candidate(path), target, {}, {}, &lookups);
    EXPECT_TRUE(added) << error_of(added);
    return added ? *added : AddedEdition{};
  };
  const AddedEdition one = through(first);
  const AddedEdition two = through(second);
  const AddedEdition again = through(first);
  const AddedEdition rene = through(epub("r.epub", "Three", "Ren\u00e9 Roe"));
  const AddedEdition other = through(epub("o.epub", "One, Again", "Ann Author"), ExistingBookTarget{one.book});
  EXPECT_TRUE(again.existed);
  EXPECT_EQ(again.edition, one.edition);
  EXPECT_EQ(model.books.at(one.book).folder, "Ann Author/One");
  EXPECT_EQ(model.books.at(two.book).folder, "Ann Author/Two");
  EXPECT_EQ(model.books.at(rene.book).folder, "Rene\u0301 Roe/Three");

  std::vector<std::string> hashes{testing::hash_a, testing::hash_b, std::string(64, 'c')};
  for (const AddedEdition &added : {one, two, rene, other})
    hashes.push_back(*model.books.at(added.book).editions.at(added.edition).hash);
  for (const std::string &hash : hashes)
    EXPECT_EQ(lookups.edition_with_hash(model, hash), find_edition_by_hash(model, hash)) << hash;
  EXPECT_EQ(lookups.edition_with_hash(model, hashes[3]), (EditionAt{one.book, one.edition}));

  for (const auto &[title, author] : std::vector<std::pair<std::string, std::string>>{
           {"One", "Ann Author"}, {"one: a subtitle", "author, ann"}, {"Two", "Ann Author"},
           {"Three", "Rene Roe"}, {"One, Again", "Ann Author"}, {"Four", "Ann Author"}}) {
    const format::Metadata metadata = metadata_from_title_author(title, author);
    EXPECT_EQ(lookups.matching_books(model, metadata), find_matching_book(model, metadata)) << title;
  }
  EXPECT_EQ(lookups.matching_books(model, metadata_from_title_author("Two", "Ann Author")),
            std::vector<BookId>{two.book});

  // An edition the library no longer shows with a hash is not found by it.
  model.books.at(two.book).editions.erase(two.edition);
  EXPECT_FALSE(lookups.edition_with_hash(model, hashes[4]));
  EXPECT_EQ(lookups.edition_with_hash(model, hashes[4]), find_edition_by_hash(model, hashes[4]));
}

TEST_F(Importing, ClashingBookFoldersTakeTheYearThenANumber) {
  // Names that differ only in composition clash; letter case tells apart.
  fs::create_directories(root + "/Ann/Cafe\u0301");
  format::Metadata metadata = metadata_from_title_author("Caf\u00e9", "Ann");
  metadata.published = "1999-04";
  auto first = create_new_book(model, metadata);
  ASSERT_TRUE(first);
  EXPECT_EQ(model.books.at(*first).folder, "Ann/Caf\u00e9 (1999)");
  auto second = create_new_book(model, metadata);
  ASSERT_TRUE(second);
  EXPECT_EQ(model.books.at(*second).folder, "Ann/Caf\u00e9 (2)");
  auto other_case = create_new_book(model, metadata_from_title_author("CAF\u00c9", "Ann"));
  ASSERT_TRUE(other_case);
  EXPECT_EQ(model.books.at(*other_case).folder, "Ann/CAF\u00c9");
}

TEST_F(Importing, AnAudiobookFolderTakesItsTracksAndCoversOnly) {
  const std::string folder = source + "/Book";
  for (const char *name : {"01.mp3", "02.MP3", "cover.jpg", "FOLDER.PNG", "notes.txt", ".hidden.mp3"})
    write_file(folder + "/" + name, name);
  write_file(folder + "/sub/03.mp3", "inner");
  ImportCandidate made = candidate(folder);
  made.metadata = testing::indexed_edition("", made.hash, metadata_from_title_author("Heard", "Voice"));
  auto added = add_file_as_edition(model, std::move(made), NewBookTarget{}, {}, {});
  ASSERT_TRUE(added) << error_of(added);
  const Edition &edition = model.books.at(added->book).editions.at(added->edition);
  EXPECT_EQ(edition.file, "Audiobook/");
  std::vector<std::string> copied;
  for (const auto &entry : fs::directory_iterator(root + "/Voice/Heard/Audiobook"))
    copied.push_back(entry.path().filename().string());
  std::ranges::sort(copied);
  EXPECT_EQ(copied, (std::vector<std::string>{"01.mp3", "02.MP3", "FOLDER.PNG", "cover.jpg"}));
}

TEST_F(Importing, AttachingChecksTheKindsAndReplacesAFile) {
  const std::string audio = source + "/book.m4b";
  write_file(audio, "not really audio");
  // An ebook edition without a file refuses audio; a print edition any file.
  record(format::make_event<EventKind::EditionAdded>(
      format::EditionAdded{edition_1, std::nullopt, std::nullopt, EditionKind::Ebook, {}}));
  ImportCandidate sound = candidate(audio);
  sound.metadata = testing::indexed_edition("", sound.hash, metadata_from_title_author("T", "A"));
  EXPECT_EQ(error_of(attach_file_to_edition(model, std::move(sound), ExistingEditionTarget{book_1, edition_1})),
            "invalid file for this edition: a Audiobook file for a Ebook edition");
  add_edition(testing::edition_2, std::nullopt);
  EXPECT_EQ(error_of(attach_file_to_edition(model, candidate(epub("p.epub", "T", "A")),
                                            ExistingEditionTarget{book_1, testing::edition_2})),
            "invalid file for this edition: a Ebook file for a Print edition");

  auto attached =
      attach_file_to_edition(model, candidate(epub("e.epub", "T", "A")), ExistingEditionTarget{book_1, edition_1});
  ASSERT_TRUE(attached) << error_of(attached);
  const std::string file = *model.books.at(book_1).editions.at(edition_1).file;
  EXPECT_EQ(file, "Ebook/T - A.epub");
  // A new file for the edition that has one takes its path.
  auto replaced = attach_file_to_edition(model, candidate(epub("e2.epub", "T2", "A")),
                                         ExistingEditionTarget{book_1, edition_1});
  ASSERT_TRUE(replaced) << error_of(replaced);
  EXPECT_EQ(model.books.at(book_1).editions.at(edition_1).file, file);
  EXPECT_EQ(read_file(folder + "/" + file), read_file(source + "/e2.epub"));
  EXPECT_EQ(logged<EventKind::EditionUpdated>(folder).size(), 2u);
  // An audio file for an edition whose file is an EPUB is refused too.
  ImportCandidate again = candidate(audio);
  again.metadata = testing::indexed_edition("", again.hash, metadata_from_title_author("T", "A"));
  EXPECT_EQ(error_of(attach_file_to_edition(model, std::move(again), ExistingEditionTarget{book_1, edition_1})),
            "invalid file for this edition: a Audiobook file for a Ebook edition");
}

TEST_F(Importing, FollowUpsCountOnlyForANewBook) {
  std::vector<format::Event> follow_ups{
      format::make_event<EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Read})};
  const AddedEdition into = add(epub("x.epub", "X", "Y"), ExistingBookTarget{book_1}, follow_ups);
  EXPECT_EQ(into.book, book_1);
  EXPECT_TRUE(logged<EventKind::StatusUpdated>(folder).empty());
  const AddedEdition fresh = add(epub("z.epub", "Z", "Y"), NewBookTarget{}, follow_ups);
  EXPECT_EQ(model.books.at(fresh.book).status, format::ReadingStatus::Read);
}

TEST_F(Importing, ImportTransformsOfTheSettingsAreRequested) {
  model.settings.transforms = {{"other"}};
  const AddedEdition added = add(epub("x.epub", "X", "Y"));
  const Edition &edition = model.books.at(added.book).editions.at(added.edition);
  ASSERT_EQ(edition.transform_requests.size(), 1u);
  EXPECT_EQ(edition.transform_requests[0].name, "other");
  EXPECT_TRUE(std::ranges::any_of(model.issues, [](const LibraryIssue &issue) {
    return issue.kind == LibraryIssueKind::MissingTransform && issue.details == std::vector<std::string>{"other"};
  }));
}

TEST_F(Importing, AnEditionWithoutAFileChangesKindAndFolder) {
  ASSERT_TRUE(add_new_book(model, true, book_1, EditionKind::Print, titled("T")));
  const EditionId print = model.books.at(book_1).editions.begin()->first;
  EXPECT_TRUE(fs::is_directory(folder + "/Print"));
  ASSERT_TRUE(change_edition_kind(model, book_1, print, EditionKind::Ebook));
  EXPECT_TRUE(fs::is_directory(folder + "/Ebook"));
  EXPECT_FALSE(fs::exists(folder + "/Print"));
  EXPECT_EQ(edition_folder_name(model, book_1, print), "Ebook");
  const std::size_t updates = logged<EventKind::EditionUpdated>(folder).size();
  ASSERT_TRUE(change_edition_kind(model, book_1, print, EditionKind::Ebook));
  EXPECT_EQ(logged<EventKind::EditionUpdated>(folder).size(), updates);

  add_edition(edition_1, "Ebook/a.epub");
  auto refused = change_edition_kind(model, book_1, edition_1, EditionKind::Print);
  ASSERT_FALSE(refused);
  EXPECT_EQ(format::display_format_error(refused.error()),
            "invalid edition to change the kind of: one with a file");
}

TEST_F(Importing, AddingABookWithoutAFile) {
  auto added = add_new_book(model, false, {}, EditionKind::Print, titled("Paper"));
  ASSERT_TRUE(added);
  const Book &book = model.books.at(added->book);
  EXPECT_EQ(book.status, format::ReadingStatus::Unread);
  EXPECT_EQ(book.primary_edition, added->edition);
  EXPECT_EQ(book.folder, "Unknown Author/Paper");
  EXPECT_TRUE(fs::is_directory(root + "/Unknown Author/Paper/Print"));

  // Into an existing book: the edition and its metadata only.
  auto second = add_new_book(model, true, added->book, EditionKind::Ebook, titled("E"));
  ASSERT_TRUE(second);
  EXPECT_EQ(types_in(root + "/Unknown Author/Paper"),
            (std::vector<std::string>{"log.started", "book.imported", "edition.added", "metadata.updated",
                                      "book.updated", "status.updated", "edition.added", "metadata.updated"}));

  const std::size_t books = model.books.size();
  auto blank = add_new_book(model, false, {}, EditionKind::Print, titled(" \u00a0 "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(format::display_format_error(blank.error()), "invalid title: ");
  EXPECT_EQ(model.books.size(), books);

  // What may be taken without asking replaces the user's field, a later such
  // value of a field winning; a value from a guessed edition never replaces a
  // sure one; an ISBN takes its normal form.
  auto proposal = [](format::MetadataChanges patch, MetadataField field, bool automatic) {
    return Proposal{.field = field, .patch = std::move(patch), .source = "p", .automatic = automatic};
  };
  const std::vector<Proposal> found = {proposal(titled("First"), MetadataField::title, true),
                                       proposal(published_by("Sure House"), MetadataField::publisher, true),
                                       proposal(titled("Found"), MetadataField::title, true),
                                       proposal(published_by("Guessed House"), MetadataField::publisher, false)};
  auto looked = add_book_with_lookup(model, false, {}, EditionKind::Print, with_isbn(titled("Mine"), "0-441-01359-7"),
                                     found);
  ASSERT_TRUE(looked);
  const auto view = edition_view(model, looked->book, looked->edition);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->title, "Found");
  EXPECT_EQ(view->publisher, "Sure House");
  EXPECT_EQ(view->identifiers.at("isbn"), "9780441013593");
  // Not a valid ISBN: kept as given; nothing automatic leaves the user's record.
  EXPECT_EQ(record_with_lookup(with_isbn(titled("Mine"), "0-441-01359-8"), std::vector<Proposal>{found[3]}).identifiers,
            (format::TextMap{{"isbn", "0-441-01359-8"}}));
  EXPECT_EQ(record_with_lookup(titled("Mine"), std::vector<Proposal>{found[3]}), titled("Mine"));
}

TEST_F(Importing, IdentifierMapsByScheme) {
  add_edition(edition_1, "Ebook/a.epub");
  record(format::make_event<EventKind::EditionUpdated>(
      format::EditionUpdated{edition_1, std::nullopt, std::nullopt, std::nullopt, {{"calibre", "u1"}}}));
  format::MetadataChanges apple;
  apple.identifiers = format::TextMap{{"applebooks", "A1"}};
  record(format::make_event<EventKind::MetadataUpdated>(format::MetadataUpdated{edition_1, apple}));
  model.index.books[book_1].editions[edition_1] = testing::indexed_edition("Ebook/a.epub", testing::hash_a, {});
  record(format::make_event<EventKind::EditionAdded>(format::EditionAdded{
             testing::edition_2, "Ebook/b.epub", testing::hash_b, std::nullopt, {{"calibre", "u1"}}}),
         testing::book_2);
  EXPECT_EQ(editions_by_identifier_scheme(model, "calibre", false), (std::map<std::string, BookId>{{"u1", testing::book_2}}));
  EXPECT_TRUE(editions_by_identifier_scheme(model, "applebooks", false).empty());
  EXPECT_EQ(editions_by_identifier_scheme(model, "applebooks", true), (std::map<std::string, BookId>{{"A1", book_1}}));

  // Values that a later record replaced stay in the map, with their book,
  // while an edition that holds one now keeps it for its own book.
  auto imported = [&](EditionId edition, BookId book, const char *value) {
    record(format::make_event<EventKind::EditionUpdated>(
               format::EditionUpdated{edition, std::nullopt, std::nullopt, std::nullopt, {{"calibre", value}}}),
           book);
  };
  imported(testing::edition_2, testing::book_2, "u2");
  EXPECT_EQ(editions_by_identifier_scheme(model, "calibre", false),
            (std::map<std::string, BookId>{{"u1", book_1}, {"u2", testing::book_2}}));
  imported(edition_1, book_1, "u3");
  imported(edition_1, book_1, "u1");
  EXPECT_EQ(editions_by_identifier_scheme(model, "calibre", false),
            (std::map<std::string, BookId>{{"u1", book_1}, {"u2", testing::book_2}, {"u3", book_1}}));
  EXPECT_EQ(model.books.at(book_1).editions.at(edition_1).imported.at("calibre"), "u1");
}

}  // namespace
}  // namespace quelp::core
