#include "core/library/files/edition_edits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/epub/test_epub.h"
#include "core/library/model/apply.h"
#include "core/library/files/book_file_ahead.h"
#include "core/library/model/model_test_support.h"
#include "core/library/model/scan.h"
#include "format/event.h"

namespace quelp::core {
namespace {

using namespace testing;
using format::AnnotationAnchor;
using format::EventKind;
using format::make_event;

constexpr TimeMs created_at = 1704153600000;   // 2024-01-02: the annotations are made
constexpr TimeMs written_at = 1704200000000;   // the library writes Edition.md
constexpr TimeMs modified_at = 1717200000000;  // 2024-06-01: the user's edit
constexpr TimeMs later = 1719792000000;        // 2024-07-01: after the edit
constexpr std::string_view this_device = "cli-abc";

const std::string kGarden = std::string(QUELP_FIXTURES) + "/positions/garden.epub";
const AnnotationId annotation_2 = id<AnnotationId>("01j00000000000000000000a02");

// A library with one book whose ebook edition is the garden fixture, and a
// write path that applies each event to the book in memory.
struct Library {
  TempDir dir;
  LibraryModel model = empty_library_model(dir.path(), device(this_device));
  std::vector<std::string> recorded;
  TimeMs now = later + 1000000;
  std::uint64_t sequence = 100;
  bool fail_writes = false;

  Library() {
    Book book = empty_book("Fenn/Garden");
    book.own_ids.insert(book_1);
    model.books.emplace(book_1, std::move(book));
    apply(created_at, this_device,
          make_event<EventKind::EditionAdded>(
              format::EditionAdded{edition_1, std::string("Ebook/Garden.epub"), hash_a, std::nullopt, {}}));
    apply(created_at, this_device,
          make_event<EventKind::EditionAdded>(
              format::EditionAdded{edition_2, std::nullopt, std::nullopt, format::EditionKind::Print, {}}));
    std::filesystem::create_directories(dir / "Fenn/Garden/Ebook");
    std::filesystem::copy_file(kGarden, dir / "Fenn/Garden/Ebook/Garden.epub");
  }

  std::string path() const { return dir / "Fenn/Garden/Ebook/Edition.md"; }
  Book &book() { return model.books.at(book_1); }

  void apply(TimeMs at, std::string_view dev, format::Event event) {
    apply_book_event(book(), line(at, dev, ++sequence, std::move(event)));
  }

  // An annotation made by a command, with the text around its passage.
  void highlight(AnnotationId id, std::string before, std::string passage, std::string after,
                 format::AnnotationColor color = format::AnnotationColor::Yellow, EditionId edition = edition_1) {
    format::Locator target;
    target.href = "OEBPS/Text/chapter-1.xhtml";
    target.text = format::Text{std::move(before), std::move(passage), std::move(after)};
    apply(created_at, this_device,
          make_event<EventKind::AnnotationCreated>(format::AnnotationCreated{
              id, edition, format::Motivation::Highlighting, target, color, std::nullopt, std::nullopt}));
  }

  BookEventWriter writer() {
    BookEventWriter w;
    w.record = [this](LibraryModel &library, BookId id, std::vector<format::Event> events) -> RecordResult {
      if (fail_writes) return std::unexpected(format::FormatError::io_errno("log", EACCES));
      for (format::Event &event : events) {
        recorded.push_back(describe_event(event));
        apply_book_event(library.books.at(id), line(++now, this_device, ++sequence, std::move(event)));
      }
      return {};
    };
    return w;
  }

  // Edition.md rendered from the library, as the write-back does, recorded
  // with file.applied by `by`.
  std::string write_from_state(std::string_view by = this_device, std::optional<std::string> old = {}) {
    const std::vector<AnnotationAnchor> anchors = edition_annotations_in_order(model.books, book_1, edition_1);
    std::string text = format::write_edition_file(anchors, old).value_or("");
    write_file(path(), text);
    apply(written_at, by,
          make_event<EventKind::FileApplied>(format::FileApplied{"Ebook/Edition.md", edition_1, sha256_hex(text),
                                                                 format::annotation_anchors_json(anchors)}));
    return text;
  }

  void edit(std::string_view text, TimeMs mtime = modified_at) {
    write_file(path(), text);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime / 1000);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path().c_str(), times, 0);
  }

  std::vector<LibraryIssue> sync() {
    recorded.clear();
    model.issues.clear();
    sync_edition_file(model, book_1, writer());
    return model.issues;
  }
  std::vector<LibraryIssue> sync(const EditionFilesHashedAhead &ahead) {
    recorded.clear();
    model.issues.clear();
    sync_edition_file(model, book_1, ahead, writer());
    return model.issues;
  }

  std::vector<std::string> problems() {
    std::vector<LibraryIssue> issues = sync();
    if (issues.empty()) return {};
    EXPECT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].kind, LibraryIssueKind::InvalidEditionFile);
    EXPECT_EQ(issues[0].path, "Fenn/Garden/Ebook/Edition.md");
    return issues[0].details;
  }
};

TEST(EditionFileSync, NewCalloutsBecomeAnnotationsWithFullLocators) {
  Library library;
  const std::string text =
      "# My notes\n\n## Annotations\n\n> [!green]\n> It's over - isn't\n> it...\" and  smiled\n\nLovely line.\n\n"
      "> [!bookmark]\n> \uFB01rst frost came early\n";
  library.edit(text);
  EXPECT_TRUE(library.sync().empty());
  ASSERT_EQ(library.recorded.size(), 2u);
  EXPECT_EQ(library.model.edition_files_seen.at(edition_1), sha256_hex(text));
  EXPECT_FALSE(library.model.held_back_edition_files.contains(edition_1));

  ASSERT_EQ(library.book().annotations.size(), 2u);
  // Made in one millisecond, their identifiers' order is random.
  std::map<format::Motivation, const Annotation *> made;
  for (const auto &[id, annotation] : library.book().annotations) made[annotation.motivation] = &annotation;
  ASSERT_EQ(made.size(), 2u);
  const Annotation &passage = *made.at(format::Motivation::Highlighting);
  EXPECT_EQ(passage.motivation, format::Motivation::Highlighting);
  EXPECT_EQ(passage.color, format::AnnotationColor::Green);
  EXPECT_EQ(passage.note, "Lovely line.");
  EXPECT_EQ(passage.target.href, "OEBPS/Text/chapter-1.xhtml");
  EXPECT_EQ(passage.target.text.highlight, "It\u2019s over \u2013 isn\u2019t it\u2026\u201D and smiled");
  EXPECT_EQ(passage.target.text.before, "re the garden began. She said, \u201C");
  EXPECT_EQ(passage.target.text.after, " at the river. The lantern burne");
  EXPECT_EQ(passage.target.locations.position, 1u);
  EXPECT_EQ(passage.target.locations.total_progression, 0.0);

  const Annotation &bookmark = *made.at(format::Motivation::Bookmarking);
  EXPECT_EQ(bookmark.motivation, format::Motivation::Bookmarking);
  EXPECT_EQ(bookmark.target.href, "OEBPS/Text/Ch%202.xhtml");
  EXPECT_FALSE(bookmark.target.text.highlight);
  EXPECT_EQ(bookmark.target.text.before, "Two The ");

  // The next write gives the callouts their block identifiers and keeps the
  // user's own text; it reads back with no new callout.
  const std::string rewritten = library.write_from_state(this_device, text);
  for (const auto &[id, annotation] : library.book().annotations)
    EXPECT_NE(rewritten.find("^" + format::display_id(id)), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("# My notes"), std::string::npos);
  const format::AnnotationSection reread = format::parse_annotation_section(rewritten);
  EXPECT_TRUE(reread.problems.empty());
  EXPECT_TRUE(reread.new_annotations.empty());
  EXPECT_EQ(reread.annotations.size(), 2u);
  EXPECT_TRUE(library.sync().empty());
  EXPECT_TRUE(library.recorded.empty());
}

TEST(EditionFileSync, QuotesNotFoundOnceHoldTheFileBack) {
  Library library;
  const std::string text =
      "> [!yellow]\n> The lantern burned low\n\n> [!pink]\n> Elodie walked\n\n> [!blue]\n> smiled at the river\n";
  library.edit(text);
  EXPECT_EQ(library.problems(),
            (std::vector<std::string>{
                "\u201cThe lantern burned low\u201d is in the book more than once; quote more of it to say which.",
                "\u201cElodie walked\u201d isn't in the book."}));
  // Nothing of the file is taken in, and it is left as the user wrote it.
  EXPECT_TRUE(library.recorded.empty());
  EXPECT_TRUE(library.book().annotations.empty());
  EXPECT_TRUE(library.model.held_back_edition_files.contains(edition_1));
  EXPECT_FALSE(library.model.edition_files_seen.contains(edition_1));
  EXPECT_EQ(read_file(library.path()), text);

  // Quoted more fully and spelled as the book has it, all three are taken in.
  library.edit("> [!yellow]\n> The lantern burned low again\n\n> [!pink]\n> \u00C9lodie walked\n\n> [!blue]\n"
               "> smiled at the river\n");
  EXPECT_TRUE(library.sync().empty());
  EXPECT_EQ(library.book().annotations.size(), 3u);
  EXPECT_FALSE(library.model.held_back_edition_files.contains(edition_1));
}

TEST(EditionFileSync, EditsOfKnownCalloutsBecomeUpdatesAndDeletions) {
  const AnnotationId other = id<AnnotationId>("01j00000000000000000000a03");
  const AnnotationId gone = id<AnnotationId>("01j00000000000000000000a04");
  const std::string a1 = "^" + format::display_id(annotation_1);
  const std::string a2 = "^" + format::display_id(annotation_2);
  struct Case {
    std::string name;
    std::function<std::string(std::string)> edit;  // of the written text
    std::vector<std::string> events;
    std::vector<std::string> problems = {};
    std::function<void(Library &)> library_changes = {};
  };
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string text) {
      text.replace(text.find(from), from.size(), to);
      return text;
    };
  };
  const Case cases[] = {
      {"colour and note", replace("[!yellow]\n> The lantern", "[!Pink]\n> The lantern"),
       {R"(annotation.updated {"color":"pink"})"}},
      {"a note added", replace(a1 + "\n", a1 + "\n\nA note.\n"), {R"(annotation.updated {"body":"A note."})"}},
      {"callout removed", replace("> [!yellow]\n> The lantern burned low\n\n" + a1 + "\n", ""),
       {"annotation.deleted {}"}},
      {"style word unknown", replace("[!yellow]\n> The lantern", "[!orange]\n> The lantern"),
       {"annotation.deleted {}"}},
      {"highlight made a bookmark", replace("[!yellow]\n> The lantern", "[!bookmark]\n> The lantern"), {},
       {a1 + " changed between a highlight and a bookmark; remove it and add a new one instead."}},
      {"the library changed it after the file", replace("[!yellow]\n> The lantern", "[!green]\n> The lantern"), {},
       {},
       [](Library &l) {
         l.apply(later, "other-device", make_event<EventKind::AnnotationUpdated>(format::AnnotationUpdated{
                                            annotation_1, std::nullopt, format::AnnotationColor::Blue, std::nullopt}));
       }},
      {"another edition's callout", replace(a2, "^" + format::display_id(other)), {},
       {"^" + format::display_id(other) + " is another edition's annotation."}},
      {"no annotation of the book", replace(a2, "^01j00000000000000000000a09"), {},
       {"^01j00000000000000000000a09 isn't one of this edition's annotations."}},
      {"a deleted annotation's callout", replace(a2, "^" + format::display_id(gone)), {"annotation.deleted {}"}},
  };
  for (const Case &c : cases) {
    Library library;
    library.highlight(annotation_1, "She said. ", "The lantern burned low", ".");
    library.highlight(annotation_2, "", "smiled at the river", "", format::AnnotationColor::Green);
    library.highlight(other, "", "x", "", format::AnnotationColor::Green, edition_2);
    library.highlight(gone, "", "y", "");
    library.apply(created_at, this_device, make_event<EventKind::AnnotationDeleted>(format::AnnotationDeleted{gone}));
    const std::string written = library.write_from_state();
    if (c.library_changes) c.library_changes(library);
    library.edit(c.edit(written));
    EXPECT_EQ(library.problems(), c.problems) << c.name;
    EXPECT_EQ(library.recorded, c.events) << c.name;
    EXPECT_EQ(library.model.held_back_edition_files.contains(edition_1), !c.problems.empty()) << c.name;
  }
}

TEST(EditionFileSync, AnEditedQuoteMovesTheHighlightNearItsPlace) {
  Library library;
  library.highlight(annotation_1, "low again, and the ", "lantern\u2019s glass", " was cold.");
  library.book().annotations.at(annotation_1).target.href = "OEBPS/Text/Ch%202.xhtml";
  const std::string written = library.write_from_state();
  // The new quote stands in both chapters; the highlight's own chapter wins.
  std::string text = written;
  text.replace(text.find("lantern\u2019s glass"), std::string("lantern\u2019s glass").size(), "The lantern burned low");
  library.edit(text);
  EXPECT_TRUE(library.sync().empty());
  ASSERT_EQ(library.recorded.size(), 1u);
  const Annotation &moved = library.book().annotations.at(annotation_1);
  EXPECT_EQ(moved.target.href, "OEBPS/Text/Ch%202.xhtml");
  EXPECT_EQ(moved.target.text.highlight, "The lantern burned low");
  EXPECT_EQ(moved.target.text.after, " again, and the lantern\u2019s glass ");
  EXPECT_EQ(moved.target.locations.position, 3u);

  // A quote that is not in the book holds the file back.
  text.replace(text.find("The lantern burned low"), 22, "lantern burned high");
  library.edit(text, library.now + 1000000);  // after the update just recorded
  EXPECT_EQ(library.problems(), (std::vector<std::string>{"\u201clantern burned high\u201d isn't in the book."}));
}

TEST(EditionFileSync, DeletedFilesAndTheirComeback) {
  Library library;
  library.highlight(annotation_1, "", "The lantern burned low", "");
  library.highlight(annotation_2, "", "smiled at the river", "");
  const std::string written = library.write_from_state();
  // Changed after the write: left alone when the file goes.
  library.apply(later, "other-device", make_event<EventKind::AnnotationUpdated>(format::AnnotationUpdated{
                                           annotation_2, std::string("kept"), std::nullopt, std::nullopt}));
  std::filesystem::remove(library.path());
  EXPECT_TRUE(library.sync().empty());
  EXPECT_EQ(library.recorded,
            (std::vector<std::string>{"annotation.deleted {}",
                                      R"(file.deleted {"edition":"01j00000000000000000000e01","file":"Ebook/Edition.md","hash":")" +
                                          sha256_hex(written) + "\"}"}));
  EXPECT_FALSE(library.book().annotations.contains(annotation_1));
  EXPECT_TRUE(library.sync().empty());  // taken once only
  EXPECT_TRUE(library.recorded.empty());

  write_file(library.path(), written);  // back with the very content deleted
  EXPECT_TRUE(library.sync().empty());
  EXPECT_EQ(library.recorded, (std::vector<std::string>{"annotation.restored {}"}));
  EXPECT_TRUE(library.book().annotations.contains(annotation_1));
  EXPECT_EQ(library.model.edition_files_seen.at(edition_1), sha256_hex(written));
}

TEST(EditionFileSync, AHashTakenAheadHoldsOnlyForTheFileHashed) {
  const std::string folder = "Fenn/Garden";
  const std::string planted(64, 'a');
  auto hashed_ahead = [&](Library &library) {
    EditionFilesHashedAhead ahead =
        hash_edition_files_ahead(library.dir / folder, {{edition_1, "Ebook/Garden.epub"}});
    EXPECT_EQ(ahead.files.size(), 1u);
    EXPECT_TRUE(ahead.find(edition_1) && ahead.find(edition_1)->identity);
    EXPECT_EQ(ahead.find(edition_1)->hash, sha256_hex(read_file(library.path())));
    ahead.files.at(0).second.hash = planted;
    return ahead;
  };

  // While the file is the one hashed, the hash taken ahead is the one used.
  {
    Library library;
    library.highlight(annotation_1, "", "The lantern burned low", "");
    library.write_from_state();
    EXPECT_TRUE(library.sync(hashed_ahead(library)).empty());
    EXPECT_TRUE(library.recorded.empty());
    EXPECT_EQ(library.model.edition_files_seen.at(edition_1), planted);
  }
  // The file hashed ahead is gone when the check starts, and a stray
  // Edition.md with the same callout in another colour is moved into its
  // place: that file is hashed and its edit taken in.
  {
    Library library;
    library.highlight(annotation_1, "", "The lantern burned low", "");
    const std::string written = library.write_from_state();
    const EditionFilesHashedAhead ahead = hashed_ahead(library);
    std::filesystem::remove(library.path());
    std::string stray = written;
    stray.replace(stray.find("[!yellow]"), 9, "[!green]");
    write_file(library.dir / (folder + "/Old/Edition.md"), stray);
    EXPECT_TRUE(library.sync(ahead).empty());
    EXPECT_EQ(read_file(library.path()), stray);
    EXPECT_EQ(library.recorded.size(), 1u);
    EXPECT_EQ(library.model.edition_files_seen.at(edition_1), sha256_hex(stray));
    EXPECT_EQ(library.book().annotations.at(annotation_1).color, format::AnnotationColor::Green);
  }
  // Nothing is hashed ahead of an edition without an Edition.md.
  Library library;
  EXPECT_TRUE(hash_edition_files_ahead(library.dir / folder, {{edition_1, "Ebook/Garden.epub"}}).files.empty());
}

TEST(EditionFileSync, FilesOfOtherDevicesTheLibraryWroteOrThatCannotBeSearched) {
  {
    // Written by another device and never seen here: its deletion is not ours
    // to take.
    Library library;
    library.highlight(annotation_1, "", "The lantern burned low", "");
    library.write_from_state("other-device");
    std::filesystem::remove(library.path());
    EXPECT_TRUE(library.sync().empty());
    EXPECT_TRUE(library.recorded.empty());
  }
  {
    // A version the library wrote is not read at all, even on a new machine.
    Library library;
    library.highlight(annotation_1, "", "The lantern burned low", "");
    const std::string written = library.write_from_state("other-device");
    library.model.refused_edition_files.insert(edition_1);
    EXPECT_TRUE(library.sync().empty());
    EXPECT_EQ(library.model.edition_files_seen.at(edition_1), sha256_hex(written));
    EXPECT_FALSE(library.model.refused_edition_files.contains(edition_1)) << "read again, no longer refused";
  }
  {
    // The book is needed but not here: held back without an issue; an EPUB
    // that won't open is reported.
    Library library;
    library.edit("> [!yellow]\n> smiled at the river\n");
    std::filesystem::rename(library.dir / "Fenn/Garden/Ebook/Garden.epub", library.dir / "Fenn/Garden/x.epub");
    EXPECT_TRUE(library.sync().empty());
    EXPECT_TRUE(library.model.held_back_edition_files.contains(edition_1));
    write_file(library.dir / "Fenn/Garden/Ebook/Garden.epub", "not a zip");
    EXPECT_EQ(library.problems(), (std::vector<std::string>{"The book can't be opened to find the quotes in it."}));
  }
  {
    // A failed write stops the file's events and leaves it to be read again.
    Library library;
    library.edit("> [!yellow]\n> smiled at the river\n");
    library.fail_writes = true;
    std::vector<LibraryIssue> issues = library.sync();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].kind, LibraryIssueKind::Unreadable);
    EXPECT_FALSE(library.model.edition_files_seen.contains(edition_1));
    EXPECT_FALSE(library.model.held_back_edition_files.contains(edition_1));
  }
}

TEST(OpenBookEditionEpub, FromTheFolderThatHoldsItOrWhyNot) {
  TempDir dir;
  LibraryModel library = empty_library_model(dir.path(), device("mac"));
  Book book = empty_book("Author/Title");
  book.other_folders = {"Author/Old Title"};
  Edition ebook;
  ebook.file = "Ebook/Caf\u00e9.epub";
  book.editions[edition_1] = ebook;
  book.editions[edition_2] = Edition{};
  const EditionId spelled = id<EditionId>("01j00000000000000000000e03");
  ebook.file = "Ebook/Na\u00efve.epub";
  book.editions[spelled] = ebook;
  library.books[book_1] = std::move(book);
  // One in the book's other folder; one spelled in another normal form.
  write_file(dir / "Author/Old Title/Ebook/Caf\u00e9.epub", make_test_epub({{"a.xhtml", test_chapter("a")}}));
  write_file(dir / "Author/Title/Ebook/Nai\u0308ve.epub", make_test_epub({{"a.xhtml", test_chapter("a")}}));

  for (EditionId edition : {edition_1, spelled}) {
    auto opened = open_book_edition_epub(library, book_1, edition);
    ASSERT_TRUE(opened) << format::display_format_error(opened.error());
    EXPECT_EQ(opened->spine.size(), 1u);
  }
  auto message = [&](BookId b, EditionId e) {
    auto result = open_book_edition_epub(library, b, e);
    return result ? std::string("opened") : format::display_format_error(result.error());
  };
  EXPECT_EQ(message(book_1, edition_2), "invalid edition without a file: " + format::display_id(edition_2));
  EXPECT_EQ(message(book_1, id<EditionId>("01j00000000000000000000e09")),
            "invalid edition: 01j00000000000000000000e09");
  EXPECT_EQ(message(book_2, edition_1), "invalid book: " + format::display_id(book_2));
}

}  // namespace
}  // namespace quelp::core
