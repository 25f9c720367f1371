#include "core/naming.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace quelp::core {
namespace {

using format::Creator;
using format::EditionId;
using format::EditionKind;

EditionId edition_id(std::uint64_t n) { return EditionId{format::Id128{0, n}}; }

TEST(SanitizeFileName, Table) {
  std::pair<std::string, std::string> cases[] = {
      {"a/b\\c|d", "a-b-c-d"},
      {"\"Quoted\"", "'Quoted'"},
      {"What? *Really*", "What Really"},
      {"Title: Subtitle", "Title - Subtitle"},
      {"  two   spaces  ", "two spaces"},
      {"line\nbreak", "linebreak"},
      {"no\u00A0break\u3000space", "no break space"},
      {"...", ""},
      {" . ", ""},
      {".hidden", "hidden"},
      {"Title.", "Title"},
      {"aux", "aux_"},
      {"Aux.Docs", "Aux_.Docs"},
      {"Nul.txt", "Nul_.txt"},
      {"COM1.tar.gz", "COM1_.tar.gz"},
      {"LPT\u00B9", "LPT\u00B9_"},
      {"<CON>", "CON_"},
      {"CONSOLE", "CONSOLE"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"Cafe\u0301", "Caf\u00E9"},
      {"bell\x07\xC2\x85", "bell"},  // C0 and C1 controls are dropped
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sanitize_file_name(text), expected) << text;
}

TEST(SanitizeFileName, CutsToOneHundredBytesAtCharacterBoundaries) {
  EXPECT_EQ(sanitize_file_name(std::string(150, 'a')), std::string(100, 'a'));
  // The 100th byte falls inside "é": the cut comes before it.
  EXPECT_EQ(sanitize_file_name(std::string(99, 'a') + "\u00E9"), std::string(99, 'a'));
  // Cut to 100 bytes, then the '.' and ' ' at its end go too.
  EXPECT_EQ(sanitize_file_name(std::string(98, 'a') + ". b"), std::string(98, 'a'));
}

TEST(TruncateNameToFit, Table) {
  EXPECT_EQ(truncate_name_to_fit("Ends with dots...", " (2)"), "Ends with dots (2)");
  EXPECT_EQ(truncate_name_to_fit(std::string(120, 'x'), " (2)"), std::string(96, 'x') + " (2)");
  const std::string long_suffix(100, 's');
  EXPECT_EQ(truncate_name_to_fit("stem", long_suffix), long_suffix);
}

TEST(PrimaryAuthorName, PrefersAuthorsThenEditorsThenCreatorsWithoutRole) {
  std::vector<Creator> creators = {{"No Role", {}, {}}, {"Ed Itor", {"edt"}, {}}, {"Au: Thor", {"ill", "aut"}, {}}};
  EXPECT_EQ(primary_author_name({.title = "T", .creators = creators}), "Au - Thor");
  std::span<const Creator> without_author(creators.data(), 2);
  EXPECT_EQ(primary_author_name({.title = "T", .creators = without_author}), "Ed Itor");
  EXPECT_EQ(primary_author_name({.title = "T", .creators = std::span(creators.data(), 1)}), "No Role");
  std::vector<Creator> narrator_only = {{"Reader", {"nrt"}, {}}};
  EXPECT_EQ(primary_author_name({.title = "T", .creators = narrator_only}), "Unknown Author");
  std::vector<Creator> blank = {{"???", {"aut"}, {}}};
  EXPECT_EQ(primary_author_name({.title = "T", .creators = blank}), "Unknown Author");
}

TEST(ComposeEditionFileName, TitleAuthorQualifierExtension) {
  std::vector<Creator> tolkien = {{"J.R.R. Tolkien", {"aut"}, {}}};
  EXPECT_EQ(compose_edition_file_name({.title = "The Hobbit", .creators = tolkien}, {}, "epub"),
            "The Hobbit - J.R.R. Tolkien.epub");
  EXPECT_EQ(compose_edition_file_name({.title = "The Hobbit", .creators = tolkien}, "1965", "epub"),
            "The Hobbit - J.R.R. Tolkien (1965).epub");
  EXPECT_EQ(compose_edition_file_name({.title = "Dune"}, {}, "m4b"), "Dune - Unknown Author.m4b");
  EXPECT_EQ(compose_edition_file_name({.title = "", .creators = tolkien}, {}, "epub"),
            "Untitled - J.R.R. Tolkien.epub");

  // A short author: the title is cut and the author kept whole.
  const std::string long_title(200, 't');
  std::string name = compose_edition_file_name({.title = long_title, .creators = tolkien}, {}, "epub");
  EXPECT_EQ(name, std::string(100 - 5 - 17, 't') + " - J.R.R. Tolkien.epub");
  // A 90-byte author makes a 93-byte author part, at least half the budget:
  // title and author are cut as a whole, shortening the author.
  std::vector<Creator> long_author = {{std::string(90, 'a'), {"aut"}, {}}};
  name = compose_edition_file_name({.title = "Short", .creators = long_author}, {}, "epub");
  EXPECT_EQ(name, "Short - " + std::string(87, 'a') + ".epub");
  EXPECT_EQ(name.size(), 100u);
}

TEST(EditionNameParts, QualifiersPerKind) {
  std::vector<Creator> creators = {{"Author", {"aut"}, {}}, {"First", {"nrt"}, {}}, {"Second", {"nrt"}, {}}};
  NamingMetadata metadata{.title = "T", .creators = creators, .language = "pt-BR", .publisher = "",
                          .published = "2019 spring"};
  EXPECT_EQ(ebook_name_parts(metadata), (EditionNameParts{"Ebook", {"pt-BR", "2019", ""}}));
  EXPECT_EQ(audiobook_name_parts(metadata), (EditionNameParts{"Audiobook", {"pt-BR", "First", "2019"}}));
  for (std::string_view published : {"201", "c. 2019"})
    EXPECT_EQ(ebook_name_parts({.title = "T", .published = published}).qualifiers[1], std::nullopt);
  std::vector<Creator> roleless = {{"Someone", {}, {}}};
  EXPECT_EQ(audiobook_name_parts({.title = "T", .creators = roleless}).qualifiers[1], std::nullopt);
}

struct Planned {
  EditionKind kind;
  std::optional<std::string> language = {}, year = {}, publisher = {}, narrator = {};
  std::optional<std::string> file = {};
  std::int64_t added_at = 0;
};

std::vector<std::string> plan_names(const std::vector<Planned>& editions) {
  std::vector<std::vector<Creator>> creators(editions.size());
  std::vector<EditionForNaming> input;
  for (std::size_t i = 0; i < editions.size(); ++i) {
    const Planned& p = editions[i];
    if (p.narrator) creators[i].push_back({*p.narrator, {"nrt"}, {}});
    NamingMetadata metadata{.title = "T", .creators = creators[i]};
    if (p.language) metadata.language = *p.language;
    if (p.year) metadata.published = *p.year;
    if (p.publisher) metadata.publisher = *p.publisher;
    input.push_back({edition_id(i + 1), p.added_at == 0 ? static_cast<std::int64_t>(i) : p.added_at, p.file, p.kind,
                     metadata});
  }
  std::map<EditionId, std::string> plan = plan_book_file_names(input, nullptr);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < editions.size(); ++i) {
    auto found = plan.find(edition_id(i + 1));
    names.push_back(found == plan.end() ? "-" : found->second);
  }
  return names;
}

TEST(PlanBookFileNames, QualifiersChosenWhereTheySplit) {
  using V = std::vector<std::string>;
  using K = EditionKind;
  EXPECT_EQ(plan_names({{K::Ebook}}), V{"Ebook"});
  EXPECT_EQ(plan_names({{K::Ebook}, {K::Audiobook}}), (V{"Ebook", "Audiobook"}));
  EXPECT_EQ(plan_names({{K::Ebook}, {K::Ebook}}), (V{"Ebook (1)", "Ebook (2)"}));
  EXPECT_EQ(plan_names({{K::Ebook, "en", "2019"}, {K::Ebook, "en", "2019"}, {K::Ebook, "fr"}}),
            (V{"Ebook (en, 1)", "Ebook (en, 2)", "Ebook (fr)"}));
  EXPECT_EQ(plan_names({{K::Ebook, "en"}, {K::Ebook, "fr"}}), (V{"Ebook (en)", "Ebook (fr)"}));
  EXPECT_EQ(plan_names({{K::Ebook, "en"}, {K::Ebook}}), (V{"Ebook (en)", "Ebook"}));
  EXPECT_EQ(plan_names({{K::Ebook, "en", "2019"}, {K::Ebook, "en", "2021"}}), (V{"Ebook (2019)", "Ebook (2021)"}));
  EXPECT_EQ(plan_names({{K::Ebook, "EN"}, {K::Ebook, "en"}}), (V{"Ebook (EN)", "Ebook (en)"}));
  EXPECT_EQ(plan_names({{K::Audiobook, "en", {}, {}, "Ann"}, {K::Audiobook, "en", {}, {}, "Bo"}}),
            (V{"Audiobook (Ann)", "Audiobook (Bo)"}));
  EXPECT_EQ(plan_names({{K::Ebook}, {K::Print}}), (V{"Ebook", "Print"}));
  // A qualifier that sanitises to nothing counts as absent.
  EXPECT_EQ(plan_names({{K::Ebook, "???"}, {K::Ebook, "fr"}}), (V{"Ebook", "Ebook (fr)"}));
  // The file's kind wins over the stored one; other files get no name.
  EXPECT_EQ(plan_names({{K::Ebook, {}, {}, {}, {}, "Audiobook/"}, {K::Ebook, {}, {}, {}, {}, "Ebook/a.PDF"}}),
            (V{"Audiobook", "-"}));
  // Numbers follow the order editions were added.
  EXPECT_EQ(plan_names({{K::Ebook, {}, {}, {}, {}, {}, 20}, {K::Ebook, {}, {}, {}, {}, {}, 10}}),
            (V{"Ebook (2)", "Ebook (1)"}));
}

TEST(PlanBookFileNames, NewEditionComesLastOrReplaces) {
  std::vector<EditionForNaming> editions = {
      {edition_id(1), 5, "Ebook/T - A.epub", EditionKind::Ebook, NamingMetadata{.title = "T", .language = "en"}},
  };
  NewEditionForNaming extra{edition_id(2), EditionKind::Ebook, {.title = "T", .language = "de"}};
  auto plan = plan_book_file_names(editions, &extra);
  EXPECT_EQ(plan[edition_id(1)], "Ebook (en)");
  EXPECT_EQ(plan[edition_id(2)], "Ebook (de)");
  NewEditionForNaming same{edition_id(1), EditionKind::Audiobook, {.title = "T"}};
  plan = plan_book_file_names(editions, &same);
  EXPECT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[edition_id(1)], "Audiobook");

  EXPECT_EQ(edition_folder_name(editions, edition_id(1)), "Ebook");
  editions.push_back({edition_id(3), 9, std::nullopt, EditionKind::Print, NamingMetadata{.title = "T"}});
  editions.push_back({edition_id(4), 9, "Odd/file.pdf", EditionKind::Ebook, NamingMetadata{.title = "T"}});
  EXPECT_EQ(edition_folder_name(editions, edition_id(3)), "Print");
  EXPECT_EQ(edition_folder_name(editions, edition_id(4)), "Odd");
  EXPECT_EQ(edition_folder_name(editions, edition_id(9)), std::nullopt);
}

class NamingOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelp-naming-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void make_folder(const std::string& name) { ASSERT_EQ(::mkdir((root_ + "/" + name).c_str(), 0700), 0); }
  void make_file(const std::string& name) {
    int fd = ::open((root_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  std::string root_;
};

TEST_F(NamingOnDisk, BookFolderReusesTheAuthorFolderOnDisk) {
  std::vector<Creator> creators = {{"Andr\u00E9 Gide", {"aut"}, {}}};
  NamingMetadata metadata{.title = "Les Faux-monnayeurs: roman", .creators = creators};
  EXPECT_EQ(compose_book_folder_path(root_, metadata), "Andr\u00E9 Gide/Les Faux-monnayeurs - roman");
  make_file("Andre\u0301 Gide");  // a file of that name is no author folder
  EXPECT_EQ(compose_book_folder_path(root_, metadata), "Andr\u00E9 Gide/Les Faux-monnayeurs - roman");
  ::unlink((root_ + "/Andre\u0301 Gide").c_str());
  make_folder("Andre\u0301 Gide");  // a folder synced from a Mac, in NFD
  EXPECT_EQ(compose_book_folder_path(root_, metadata), "Andre\u0301 Gide/Les Faux-monnayeurs - roman");
  EXPECT_EQ(compose_book_folder_path(root_ + "/missing", {.title = ""}), "Unknown Author/Untitled");
}

TEST_F(NamingOnDisk, SiblingNamesAndFreeNames) {
  EXPECT_TRUE(list_sibling_names(root_ + "/missing").empty());
  make_folder("Dune");
  make_file("Caf\x65\xCC\x81 \xFF");
  std::vector<std::string> siblings = list_sibling_names(root_);
  std::ranges::sort(siblings);
  EXPECT_EQ(siblings, (std::vector<std::string>{"Caf\u00E9 \uFFFD", "Dune"}));

  EXPECT_EQ(free_book_title_folder_name("Dune", "1965-08-01", {}), "Dune");
  EXPECT_EQ(free_book_title_folder_name("Dune", "1965-08-01", siblings), "Dune (1965)");
  siblings.push_back("Dune (1965)");
  EXPECT_EQ(free_book_title_folder_name("Dune", "1965-08-01", siblings), "Dune (2)");
  EXPECT_EQ(free_book_title_folder_name("Dune", std::nullopt, {siblings.begin() + 1, siblings.end()}), "Dune (2)");
  // Names that differ only in letter case do not clash; NFD ones do.
  EXPECT_EQ(free_edition_folder_name("dune", siblings), "dune");
  EXPECT_EQ(free_edition_folder_name("Cafe\u0301 \uFFFD", siblings), "Cafe\u0301 \uFFFD (2)");
}

}  // namespace
}  // namespace quelp::core
