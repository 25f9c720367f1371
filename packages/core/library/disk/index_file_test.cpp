#include "core/library/disk/index_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "core/library/read/folder_walk.h"

namespace quelp::core {
namespace {

constexpr const char* kBook = "01hq0000000000000000000001";
constexpr const char* kEpub = "01hq0000000000000000000002";
constexpr const char* kAudio = "01hq0000000000000000000003";

Index sample() {
  IndexedEdition epub;
  epub.file = "The Book - Ann.epub";
  epub.hash = std::string(64, 'a');
  epub.metadata.title = "The \"Book\"\n";
  epub.metadata.title_file_as = "";
  epub.metadata.creators = {{"Ann", {"aut"}, "Ann, A."}, {"Bob", {}, std::nullopt}};
  epub.metadata.series = {{"Saga", 3.0}, {"Other", 2.5}, {"Odd", NAN}, {"Plain", std::nullopt}};
  epub.metadata.identifiers = {{"isbn", "9780306406157"}, {"asin", "B0"}};
  epub.metadata.genres = {"Sea"};
  epub.metadata.locations = {{"Paris", "Q90"}, {"Nowhere", std::nullopt}};
  epub.epub = "3.0";
  IndexedEdition audio;
  audio.file = "Audio/";
  audio.hash = std::string(64, 'b');
  audio.drm = std::nullopt;
  audio.duration = 61000;
  audio.tracks = {{"1.mp3", "One", 30000}, {"2.mp3", std::nullopt, 31000}};
  IndexedBook book;
  book.path = "Ann/The Book";
  book.editions.emplace(*format::parse_edition_id(kAudio), audio);
  book.editions.emplace(*format::parse_edition_id(kEpub), epub);
  Index index;
  index.version = 1;
  index.books.emplace(*format::parse_book_id(kBook), book);
  return index;
}

TEST(IndexFile, ExactText) {
  const std::string expected = std::string(R"({
  "version": 1,
  "books": {
    "01hq0000000000000000000001": {
      "path": "Ann/The Book",
      "editions": {
        "01hq0000000000000000000002": {
          "file": "The Book - Ann.epub",
          "hash": ")") + std::string(64, 'a') + R"(",
          "metadata": {
            "title": "The \"Book\"\n",
            "titleFileAs": "",
            "creators": [
              {
                "name": "Ann",
                "roles": [
                  "aut"
                ],
                "fileAs": "Ann, A."
              },
              {
                "name": "Bob"
              }
            ],
            "series": [
              {
                "name": "Saga",
                "position": 3.0
              },
              {
                "name": "Other",
                "position": 2.5
              },
              {
                "name": "Odd",
                "position": null
              },
              {
                "name": "Plain"
              }
            ],
            "identifiers": {
              "asin": "B0",
              "isbn": "9780306406157"
            },
            "genres": [
              "Sea"
            ],
            "locations": [
              {
                "name": "Paris",
                "wikidata": "Q90"
              },
              {
                "name": "Nowhere"
              }
            ]
          },
          "epub": "3.0"
        },
        "01hq0000000000000000000003": {
          "file": "Audio/",
          "hash": ")" + std::string(64, 'b') + R"(",
          "metadata": {
            "title": ""
          },
          "duration": 61000,
          "tracks": [
            {
              "file": "1.mp3",
              "title": "One",
              "duration": 30000
            },
            {
              "file": "2.mp3",
              "duration": 31000
            }
          ]
        }
      }
    }
  }
}
)";
  EXPECT_EQ(index_file_text(sample()), expected);
  EXPECT_EQ(index_file_text(Index{1, {}}), "{\n  \"version\": 1,\n  \"books\": {}\n}\n");
}

TEST(IndexFile, ReadsBackWhatItWrites) {
  Index index = sample();
  auto read = parse_index_text(index_file_text(index));
  ASSERT_TRUE(read);
  // A position that is not finite is written as null and read as absent.
  auto& series = index.books.begin()->second.editions.at(*format::parse_edition_id(kEpub)).metadata.series;
  series[2].position = std::nullopt;
  EXPECT_EQ(*read, index);
}

TEST(IndexFile, ParseRules) {
  const std::string book = std::string("\"") + kBook + "\"";
  const std::string edition = std::string("\"") + kEpub + "\"";
  auto with_edition = [&](const std::string& fields) {
    return R"({"version":1,"books":{)" + book + R"(:{"path":"p","editions":{)" + edition + ":{" + fields + "}}}}}";
  };
  const std::string base = R"("file":"f","hash":"h","metadata":{"title":"t")";
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"minimal", with_edition(base + "}"), true},
      {"no version", R"({"books":{}})", false},
      {"version as a string", R"({"version":"1","books":{}})", false},
      {"version with a fraction", R"({"version":1.0,"books":{}})", false},
      {"version too large", R"({"version":4294967296,"books":{}})", false},
      {"newer version", R"({"version":2,"books":{},"future":[1,{"x":null}]})", true},
      {"book key not an id", R"({"version":1,"books":{"nope":{"path":"p","editions":{}}}})", false},
      {"repeated book keeps the later", R"({"version":1,"books":{)" + book + R"(:{"path":"a"},)" + book +
                                            R"(:{"path":"b","editions":{}}}})",
       true},
      {"record key given twice", R"({"version":1,"version":1,"books":{}})", false},
      {"metadata key given twice", with_edition(base + R"(,"title":"u"})"), false},
      {"unknown key twice", with_edition(base + R"(,"cover":1,"cover":2})"), true},
      {"repeated scheme", with_edition(base + R"(,"identifiers":{"isbn":"1","isbn":"2"}})"), true},
      {"drm none", with_edition(base + R"(},"drm":"none")"), false},
      {"drm null", with_edition(base + R"(},"drm":null)"), true},
      {"subtitle null", with_edition(base + R"(,"subtitle":null})"), true},
      {"genres null", with_edition(base + R"(,"genres":null})"), false},
      {"epub null", with_edition(base + R"(},"epub":null)"), false},
      {"negative duration", with_edition(base + R"(},"duration":-1)"), false},
      {"duration with exponent", with_edition(base + R"(},"duration":1e3)"), false},
      {"largest duration", with_edition(base + R"(},"duration":18446744073709551615)"), true},
      {"track without duration", with_edition(base + R"(},"tracks":[{"file":"a"}])"), false},
      {"whole position", with_edition(base + R"(,"series":[{"name":"s","position":2}]})"), true},
      {"missing hash", with_edition(R"("file":"f","metadata":{"title":"t"})"), false},
      {"trailing text", R"({"version":1,"books":{}} x)", false},
      {"white space around", " \t\r\n{\"version\":1,\"books\":{}}\n\n", true},
      {"escaped key counts as the same", R"({"version":1,"vers\u0069on":1,"books":{}})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_index_text(c.text).has_value(), c.readable) << c.what;
    EXPECT_EQ(parse_index_text(c.text), parse_index_json(c.text)) << c.what;
  }
  auto whole = parse_index_text(with_edition(base + R"(,"series":[{"name":"s","position":2}]})"));
  EXPECT_EQ(whole->books.begin()->second.editions.begin()->second.metadata.series[0].position, 2.0);
}

// The direct reading of the writer's layout reads what the general reading
// reads, on the written text and on every text one byte away from it.
TEST(IndexFile, TheWrittenLayoutIsReadDirectlyAsTheGeneralReadingReadsIt) {
  Index index = sample();
  auto& epub = index.books.begin()->second.editions.at(*format::parse_edition_id(kEpub));
  epub.metadata.series[2].position = std::nullopt;
  epub.metadata.description = "Caf\u00e9 \u201cquoted\u201d\ttab";
  epub.drm = DrmKind::Adept;
  IndexedBook other;
  other.path = "\u00c5sa/Book";
  index.books.emplace(*format::parse_book_id("01hq0000000000000000000009"), other);
  const std::string text = index_file_text(index);
  ASSERT_EQ(parse_index_layout(text), index);
  EXPECT_EQ(parse_index_text(text), index);

  std::size_t direct = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::string cut = text.substr(0, at) + text.substr(at + 1);
    const std::string doubled = text.substr(0, at + 1) + text.substr(at);
    for (const std::string& changed : {cut, doubled}) {
      std::optional<Index> layout = parse_index_layout(changed);
      const std::optional<Index> general = parse_index_json(changed);
      if (layout) {
        ++direct;
        EXPECT_EQ(layout, general) << changed;
      }
      EXPECT_EQ(parse_index_text(changed), general) << changed;
    }
  }
  EXPECT_GT(direct, 0u);  // white space and digits, at least

  // Not the writer's layout: the general reading decides.
  for (const char* other_layout : {R"({"books":{},"version":1})", R"({"version":1,"books":{},"x":1})",
                                   R"({"version":1,"vers\u0069on":1,"books":{}})", "{\"version\":1,\"books\":{}}\xff"}) {
    EXPECT_FALSE(parse_index_layout(other_layout)) << other_layout;
    EXPECT_EQ(parse_index_text(other_layout), parse_index_json(other_layout)) << other_layout;
  }
}

// A large index: written and read in pieces on several workers, it gives
// the same text and records as on one; a book given twice or out of order
// across pieces is read as the general reading reads it.
TEST(IndexFile, ALargeIndexIsWrittenAndReadInPiecesAsInOneGo) {
  Index index;
  index.version = 1;
  const IndexedEdition edition = sample().books.begin()->second.editions.at(*format::parse_edition_id(kEpub));
  for (std::uint64_t n = 0; n < 2000; ++n) {
    IndexedBook book;
    book.path = "Author/Book " + std::to_string(n);
    IndexedEdition e = edition;
    e.metadata.series[2].position = std::nullopt;
    e.metadata.description = std::string(600, 'a' + n % 26) + "\n\u00e9";
    book.editions.emplace(format::EditionId{format::make_id128(n + 1, 2, n)}, std::move(e));
    index.books.emplace(format::BookId{format::make_id128(n + 1, 1, n)}, std::move(book));
  }
  set_scan_workers(1);
  const std::string one = index_file_text(index);
  const std::optional<Index> read_by_one = parse_index_layout(one);
  // Few workers: each room of their ring is written in again and again.
  for (std::size_t workers : {2, 3}) {
    set_scan_workers(workers);
    EXPECT_EQ(index_file_text(index), one) << workers << " workers";
  }
  set_scan_workers(0);
  const std::string text = index_file_text(index);
  ASSERT_GT(text.size(), std::size_t{2} << 20);  // two pieces at least
  EXPECT_EQ(text, one);
  EXPECT_EQ(read_by_one, index);
  EXPECT_EQ(parse_index_layout(text), index);

  const std::string first_id = format::display_id(index.books.begin()->first);
  const std::string last_id = format::display_id(index.books.rbegin()->first);
  const std::string middle_id = format::display_id(std::next(index.books.begin(), 1000)->first);
  auto with_key = [&](std::string changed, const std::string &from, const std::string &to) {
    changed.replace(changed.find("\"" + from + "\""), from.size() + 2, "\"" + to + "\"");
    return changed;
  };
  const std::string twice = with_key(text, last_id, first_id);
  const std::string swapped = with_key(with_key(with_key(text, first_id, "x"), last_id, first_id), "x", last_id);
  const std::string cut_after_comma = text.substr(0, text.find(",\n    \"" + middle_id) + 1) +
                                      text.substr(text.find(",\n    \"" + middle_id) + 2);
  std::string comma_dropped = text;
  comma_dropped.erase(comma_dropped.find(",\n    \"" + middle_id), 1);
  for (const std::string *changed : std::initializer_list<const std::string *>{&twice, &swapped, &cut_after_comma, &comma_dropped}) {
    const std::optional<Index> general = parse_index_json(*changed);
    const std::optional<Index> layout = parse_index_layout(*changed);
    if (layout) {
      EXPECT_EQ(layout, general);
    }
    EXPECT_EQ(parse_index_text(*changed), general);
  }
  EXPECT_FALSE(parse_index_layout(twice));
  EXPECT_EQ(parse_index_json(twice)->books.size(), index.books.size() - 1);
  ASSERT_TRUE(parse_index_layout(swapped));
  EXPECT_EQ(parse_index_layout(swapped)->books.size(), index.books.size());
  EXPECT_TRUE(parse_index_layout(cut_after_comma));
  EXPECT_FALSE(parse_index_text(comma_dropped));
}

TEST(IndexFile, ReadingTheFile) {
  char dir[] = "/tmp/quelp-index-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string folder = dir;
  auto missing = read_index_file(folder + "/library.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  std::ofstream(folder + "/bad.json") << "{";
  EXPECT_FALSE(read_index_file(folder + "/bad.json").value());
  std::ofstream(folder + "/good.json") << index_file_text(sample());
  Index expected = sample();
  expected.books.begin()->second.editions.at(*format::parse_edition_id(kEpub)).metadata.series[2].position =
      std::nullopt;
  EXPECT_EQ(read_index_file_traced(folder + "/good.json").value(), expected);
  auto folder_in_place = read_index_file(folder);
  ASSERT_FALSE(folder_in_place);
  EXPECT_EQ(format::display_format_error(folder_in_place.error()).rfind("I/O error at " + folder + ": ", 0), 0u);
  std::system(("rm -rf " + folder).c_str());
}

}  // namespace
}  // namespace quelp::core
