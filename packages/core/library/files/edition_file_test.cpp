#include "core/library/files/edition_file.h"

#include <gtest/gtest.h>

#include "core/library/model/apply.h"
#include "core/library/files/book_file_ahead.h"
#include "core/library/model/model_test_support.h"
#include "core/library/model/scan.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using namespace testing;
using format::EventKind;
using format::make_event;

const AnnotationId annotation_2 = id<AnnotationId>("01j00000000000000000000a02");
const AnnotationId unknown_annotation = id<AnnotationId>("01j00000000000000000000a09");

std::string callout(AnnotationId annotation, std::string_view quote) {
  std::string text = "## Annotations\n\n> [!yellow]\n> ";
  text += quote;
  text += "\n\n^";
  text += format::display_id(annotation);
  text += "\n";
  return text;
}

// A book with an ebook (e1, annotation_1) and an audiobook folder (e2,
// annotation_2), whose Edition.md files this library once wrote.
struct Library {
  TempDir dir;
  LibraryModel model = empty_library_model(dir.path(), device("cli-abc"));
  std::uint64_t sequence = 0;

  Library() {
    model.books.emplace(book_1, empty_book("Author/Title"));
    add(make_event<EventKind::EditionAdded>(
        format::EditionAdded{edition_1, "Ebook/Title - Author.epub", hash_a, std::nullopt, {}}));
    add(make_event<EventKind::EditionAdded>(format::EditionAdded{edition_2, "Audiobook/", hash_b, std::nullopt, {}}));
    annotate(annotation_1, edition_1);
    annotate(annotation_2, edition_2);
    write_file(folder() + "/Ebook/Title - Author.epub", "epub");
    write_file(folder() + "/Audiobook/01.mp3", "mp3");
  }

  void add(format::Event event) {
    apply_book_event(model.books.at(book_1), line(1000 + sequence, "cli-abc", sequence + 1, std::move(event)));
    ++sequence;
  }
  void annotate(AnnotationId annotation, EditionId edition) {
    add(make_event<EventKind::AnnotationCreated>(format::AnnotationCreated{
        annotation, edition, format::Motivation::Highlighting, locator("c.xhtml", 0.5),
        format::AnnotationColor::Yellow, std::nullopt, std::nullopt}));
  }
  void record_written(EditionId edition, std::string_view text) {
    add(make_event<EventKind::FileApplied>(
        format::FileApplied{format::edition_md_path(*model.books.at(book_1).editions.at(edition).file), edition,
                            sha256_hex(text), {}}));
  }

  std::string folder() const { return dir / "Author/Title"; }
  std::string at(std::string_view relative) const { return folder() + "/" + std::string(relative); }
  std::set<EditionId> reconcile() { return reconcile_edition_md_files(model, book_1, folder()); }
};

TEST(EditionMdFiles, ConflictCopies) {
  Library library;
  const std::string current = callout(annotation_1, "current");
  const std::string older = callout(annotation_1, "older");
  library.record_written(edition_1, older);
  library.record_written(edition_1, current);
  write_file(library.at("Ebook/Edition.md"), current);
  write_file(library.at("Ebook/Edition (1).md"), current);
  write_file(library.at("Ebook/Edition.sync-conflict-20250102-101010-ABC.md"), older);
  write_file(library.at("Ebook/Edition 2.md"), callout(annotation_1, "the user's edit"));
  // A copy of a version the library wrote is removed even when the
  // Edition.md itself is gone.
  write_file(library.at("Audiobook/Edition (1).md"), "written once\n");
  library.record_written(edition_2, "written once\n");

  EXPECT_TRUE(library.reconcile().empty());
  EXPECT_TRUE(exists(library.at("Ebook/Edition.md")));
  EXPECT_FALSE(exists(library.at("Ebook/Edition (1).md")));
  EXPECT_FALSE(exists(library.at("Ebook/Edition.sync-conflict-20250102-101010-ABC.md")));
  EXPECT_TRUE(exists(library.at("Ebook/Edition 2.md")));
  EXPECT_FALSE(exists(library.at("Audiobook/Edition (1).md")));
  ASSERT_EQ(library.model.issues.size(), 1u);
  EXPECT_EQ(library.model.issues[0].kind, LibraryIssueKind::UnresolvedConflict);
  EXPECT_EQ(library.model.issues[0].path, "Author/Title/Ebook/Edition 2.md");
  EXPECT_EQ(library.model.held_back_edition_files, std::set<EditionId>{edition_1});
}

TEST(EditionMdFiles, StrayFiles) {
  struct Case {
    std::string name;
    std::string text;
    bool ebook_has_edition_md = false;
    std::vector<std::string> problems = {};
    bool moved = false;
    // The ebook's file lay in "Old folder" before (another device renamed
    // its edition folder); the ebook's Edition.md, where there is one, is
    // a version the library wrote; the stray's text is one too.
    bool formerly_there = false;
    bool ebook_edition_md_written = false;
    bool stray_written = false;
  };
  const std::string emptied = "## Annotations\n";
  const Case cases[] = {
      {"a note of the user's", "# My notes\n\nNo callouts.\n"},
      {"one edition's annotations", callout(annotation_1, "q"), false, {}, true},
      {"an edition that has its file", callout(annotation_1, "q"), true,
       {"Its annotations are an edition's that has a file already."}},
      {"two editions' annotations", callout(annotation_1, "q") + "\n" + callout(annotation_2, "r").substr(16), false,
       {"Its annotations belong to more than one edition."}},
      {"no edition's annotations", callout(unknown_annotation, "q"), false, {"Its annotations aren't any edition's."}},
      {"emptied where no edition was", emptied, true, {}, false, false, true},
      // The person's edit in the folder the edition left is its file.
      {"emptied where the edition was, its own written", emptied, true, {}, true, true, true},
      {"emptied where the edition was, it having none", emptied, false, {}, true, true},
      {"edited where the edition was, its own written", callout(annotation_1, "q"), true, {}, true, true, true},
      {"emptied where the edition was, its own the person's", emptied, true, {}, false, true},
      {"written where the edition was", emptied, true, {}, false, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Library library;
    if (c.formerly_there) {
      library.add(make_event<EventKind::EditionUpdated>(
          format::EditionUpdated{edition_1, "Old folder/Title - Author.epub", std::nullopt, std::nullopt, {}}));
      library.add(make_event<EventKind::EditionUpdated>(
          format::EditionUpdated{edition_1, "Ebook/Title - Author.epub", std::nullopt, std::nullopt, {}}));
    }
    if (c.ebook_edition_md_written) library.record_written(edition_1, "mine\n");
    if (c.stray_written) library.record_written(edition_1, c.text);
    write_file(library.at("Old folder/Edition.md"), c.text);
    if (c.ebook_has_edition_md) write_file(library.at("Ebook/Edition.md"), "mine\n");
    EXPECT_TRUE(library.reconcile().empty());
    std::vector<std::vector<std::string>> problems;
    for (const LibraryIssue &issue : library.model.issues) {
      EXPECT_EQ(issue.kind, LibraryIssueKind::InvalidEditionFile);
      EXPECT_EQ(issue.path, "Author/Title/Old folder/Edition.md");
      problems.push_back(issue.details);
    }
    EXPECT_EQ(problems, c.problems.empty() ? decltype(problems){} : decltype(problems){c.problems});
    EXPECT_EQ(exists(library.at("Old folder/Edition.md")), !c.moved);
    if (c.moved) {
      EXPECT_EQ(read_file(library.at("Ebook/Edition.md")), c.text);
    }
  }

  // In a library that may not be written the file stays, and its edition
  // waits.
  Library read_only;
  read_only.model.writable = false;
  write_file(read_only.at("Old folder/Edition.md"), callout(annotation_1, "q"));
  EXPECT_EQ(read_only.reconcile(), std::set<EditionId>{edition_1});
  EXPECT_TRUE(exists(read_only.at("Old folder/Edition.md")));
  EXPECT_TRUE(read_only.model.issues.empty());
}

TEST(EditionMdFiles, AListingTakenAheadHoldsUntilSomethingInTheFoldersChanges) {
  // While the listing holds, it is what is looked at: a stray written after
  // it is not seen; once dropped, the folders are listed again.
  {
    Library library;
    BookFolderListing listing = BookFolderListing::read(library.folder());
    ASSERT_TRUE(listing.usable_for(library.folder()));
    write_file(library.at("Old folder/Edition.md"), callout(annotation_1, "q"));
    EXPECT_TRUE(reconcile_edition_md_files(library.model, book_1, library.folder(), &listing).empty());
    EXPECT_TRUE(exists(library.at("Old folder/Edition.md")));
    EXPECT_TRUE(listing.usable_for(library.folder())) << "nothing changed";
    listing.drop();
    EXPECT_TRUE(reconcile_edition_md_files(library.model, book_1, library.folder(), &listing).empty());
    EXPECT_EQ(read_file(library.at("Ebook/Edition.md")), callout(annotation_1, "q"));
  }
  // Each file reconcile removes or moves drops the listing.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"Ebook/Edition (1).md", "a copy equal to the file"},
      {"Old folder/Edition.md", "a stray"},
  };
  for (const auto &[file, what] : changes) {
    SCOPED_TRACE(what);
    Library library;
    if (file.starts_with("Ebook/")) write_file(library.at("Ebook/Edition.md"), callout(annotation_1, "q"));
    write_file(library.at(file), callout(annotation_1, "q"));
    BookFolderListing listing = BookFolderListing::read(library.folder());
    EXPECT_TRUE(reconcile_edition_md_files(library.model, book_1, library.folder(), &listing).empty());
    EXPECT_FALSE(exists(library.at(file)));
    EXPECT_FALSE(listing.usable_for(library.folder()));
  }
}

TEST(BookFolderListing, ListsTheSubfoldersTheChecksList) {
  Library library;
  write_file(library.at(".hidden/a.md"), "x");
  write_file(library.at("Book.sdr/a.md"), "x");
  write_file(library.at("Book.md"), "x");
  const BookFolderListing listing = BookFolderListing::read(library.folder());
  ASSERT_TRUE(listing.usable_for(library.folder()));
  EXPECT_FALSE(listing.usable_for(library.folder() + "/Ebook"));
  std::vector<std::string> names;
  for (const ListedSubfolder &subfolder : listing.subfolders()) names.push_back(subfolder.name);
  EXPECT_EQ(names, list_subfolders_sorted(library.folder()));
  EXPECT_EQ(names, (std::vector<std::string>{"Audiobook", "Ebook"}));
  ASSERT_EQ(listing.subfolders()[1].entries.size(), 1u);
  EXPECT_EQ(listing.subfolders()[1].entries[0].name, "Title - Author.epub");
  EXPECT_EQ(listing.entries().size(), 5u);
  EXPECT_EQ(listing.folders().size(), 4u) << "the book folder, its two subfolders and the .sdr folder";
  BookFolderListing dropped = BookFolderListing::read(library.folder());
  dropped.drop();
  EXPECT_FALSE(dropped.entry(library.folder(), "Book.md"));

  // What it tells of a path, as a status read would find it; none where it
  // can't tell.
  write_file(library.at("Ebook/.Gone.epub.icloud"), "");
  const BookFolderListing evicted = BookFolderListing::read(library.folder());
  const std::vector<std::pair<std::string, std::optional<bool>>> paths = {
      {"Book.md", true},           {"Ebook/Title - Author.epub", true}, {"Ebook/Other.epub", false},
      {"Missing/Title.epub", false}, {"Book.sdr/a.md", std::nullopt},   {".hidden/a.md", std::nullopt},
      {"Audiobook/", std::nullopt}, {"Ebook/../Book.md", std::nullopt}, {"Book.md/x", std::nullopt},
  };
  for (const auto &[relative, there] : paths) {
    SCOPED_TRACE(relative);
    auto entry = evicted.entry(library.folder(), relative);
    EXPECT_EQ(entry.has_value(), there.has_value());
    if (entry && there) EXPECT_EQ(*entry != nullptr, *there);
  }
  // Only what it holds as spelled tells; an absence or an evicted file's
  // placeholder is asked of the disk.
  EXPECT_EQ(listed_present_or_in_icloud(library.folder(), "Ebook/Title - Author.epub", &evicted), true);
  EXPECT_EQ(listed_present_or_in_icloud(library.folder(), "Ebook/Gone.epub", &evicted), std::nullopt);
  EXPECT_EQ(listed_present_or_in_icloud(library.folder(), "Ebook/Other.epub", &evicted), std::nullopt);
  EXPECT_TRUE(present_or_in_icloud(library.folder(), "Ebook/Gone.epub", &evicted));
  EXPECT_FALSE(present_or_in_icloud(library.folder(), "Ebook/Other.epub", &evicted));
  EXPECT_EQ(listed_path(library.folder(), "Ebook/Title - Author.epub", &evicted),
            library.at("Ebook/Title - Author.epub"));
  EXPECT_FALSE(listed_path(library.folder(), "Ebook/Other.epub", &evicted));
  EXPECT_FALSE(evicted.entry(library.at("Ebook"), "Title - Author.epub")) << "another folder";

  // Book.md and the Edition.md files a check will ask for, where the listing
  // shows nothing, are asked of the disk as it is read; what is not there
  // (nor its placeholder) is the listing's answer while it stays usable.
  write_file(library.at("Audiobook/.Edition.md.icloud"), "");
  BookFolderListing asked =
      BookFolderListing::read(library.folder(), {"Ebook/Edition.md", "Audiobook/Edition.md", "Missing/Edition.md"});
  EXPECT_TRUE(asked.noted_absent(library.folder(), "Ebook/Edition.md"));
  EXPECT_FALSE(asked.noted_absent(library.folder(), "Audiobook/Edition.md")) << "evicted";
  EXPECT_FALSE(asked.noted_absent(library.folder(), "Book.md")) << "listed";
  EXPECT_FALSE(asked.noted_absent(library.folder(), "Ebook/Other.md")) << "not asked";
  write_file(library.at("Ebook/Edition.md"), "came later");
  EXPECT_EQ(listed_present_or_in_icloud(library.folder(), "Ebook/Edition.md", &asked), false);
  EXPECT_TRUE(present_or_in_icloud(library.folder(), "Audiobook/Edition.md", &asked));
  asked.drop();
  EXPECT_EQ(listed_present_or_in_icloud(library.folder(), "Ebook/Edition.md", &asked), std::nullopt);
  EXPECT_TRUE(present_or_in_icloud(library.folder(), "Ebook/Edition.md", &asked));
  std::filesystem::remove(library.at("Ebook/Edition.md"));
  std::filesystem::remove(library.at("Audiobook/.Edition.md.icloud"));

  // A subfolder reached through a link is listed at each use instead, and a
  // folder that can't be opened has no listing.
  std::filesystem::create_directory_symlink(library.at("Ebook"), library.at("Linked"));
  EXPECT_FALSE(BookFolderListing::read(library.folder()).usable_for(library.folder()));
  EXPECT_EQ(BookFolderListing::read(library.folder()).folders().size(), 5u);
  const BookFolderListing none = BookFolderListing::read(library.at("Missing"));
  EXPECT_FALSE(none.usable_for(library.at("Missing")));
  EXPECT_TRUE(none.folders().empty());
}

TEST(EditionMdFiles, ANameInAnotherNormalFormIsTheEditionsOwn) {
  Library library;
  library.add(make_event<EventKind::EditionAdded>(format::EditionAdded{
      id<EditionId>("01j00000000000000000000e03"), "Caf\xC3\xA9/Title.epub", hash_b, std::nullopt, {}}));
  write_file(library.at("Cafe\xCC\x81/Edition.md"), callout(annotation_2, "q"));
  EXPECT_TRUE(library.reconcile().empty());
  EXPECT_TRUE(library.model.issues.empty());
  EXPECT_TRUE(exists(library.at("Cafe\xCC\x81/Edition.md")));
}

TEST(EditionMdFiles, ReadingOneFile) {
  Library library;
  const std::string path = library.at("Ebook/Edition.md");
  EXPECT_FALSE(read_edition_md(path, std::nullopt));
  const std::string written = callout(annotation_1, "q") + "\nA note.\n";
  struct Case {
    std::string bytes;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {written, {}},
      {written.substr(0, written.size() - 4),
       {"The file is the start of the one last written, cut off part way, as a sync or a save cut short can leave it."}},
      // The start of the text last written, but ending at a block identifier,
      // so it looks whole and is read.
      {written.substr(0, written.find("\nA note") + 1), {}},
      {"", {"The file is the start of the one last written, cut off part way, as a sync or a save cut short can leave it."}},
      {std::string("a\0b\n", 4), {"The file has bytes no text has, as a sync or a save cut short can leave."}},
      {"\xC3\n", {"The file isn't UTF-8 text."}},
  };
  for (const Case &c : cases) {
    write_file(path, c.bytes);
    auto section = read_edition_md(path, written);
    ASSERT_TRUE(section);
    EXPECT_EQ(section->problems, c.problems) << c.bytes;
  }
}

TEST(AnnotationAnchorsOfTheLibrary, PartsOfAnAnnotation) {
  Annotation bookmark;
  bookmark.motivation = format::Motivation::Bookmarking;
  bookmark.target.text.after = "words at the place";
  bookmark.note = " a note ";
  EXPECT_EQ(annotation_text_parts(bookmark),
            (format::AnnotationTextParts{"words at the place", "a note", format::bookmark_style}));
}

}  // namespace
}  // namespace quelp::core
