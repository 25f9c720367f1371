#include "cli/metadata_json.h"

#include <gtest/gtest.h>

#include "cli/golden_test_support.h"
#include "cli/output.h"
#include "core/library/disk/settings.h"

namespace quelp::cli {
namespace {

using format::MetadataChanges;

std::string compact(const format::JsonValue& value) { return format::to_json(value); }

TEST(MetadataJson, TheMetadataObject) {
  format::Metadata title_only;
  title_only.title = "Dune";
  EXPECT_EQ(compact(metadata_json_value(title_only)), R"({"title":"Dune"})");
  // An empty text is a value; an empty list is none.
  title_only.subtitle = "";
  title_only.genres = {};
  EXPECT_EQ(compact(metadata_json_value(title_only)), R"({"subtitle":"","title":"Dune"})");

  format::Metadata full;
  full.title = "Dune";
  full.title_file_as = "Dune";
  full.subtitle = "Book one";
  full.creators = {{"Frank Herbert", {"aut"}, "Herbert, Frank"}, {"Simon Vance", {"nrt"}, std::nullopt}};
  full.series = {{"Dune", 1.0}};
  full.identifiers = {{"isbn", "9780441013593"}, {"asin", "B00B7NPRY8"}};
  full.language = "en";
  full.publisher = "Chilton";
  full.published = "1965-08";
  full.description = "Desert planet.";
  full.genres = {"Science fiction"};
  full.locations = {{"Arrakis", std::nullopt}};
  testing::expect_golden_record("metadata.json", format::to_json(metadata_json_value(full), output_json_options()));
}

struct InputCase {
  const char* name;
  const char* input;
  // The changes read, or the message of the refusal.
  MetadataChanges changes;
  const char* error = nullptr;
};

MetadataChanges title(std::string text) {
  MetadataChanges c;
  c.title = std::move(text);
  return c;
}

TEST(MetadataJson, ReadingEditsInput) {
  MetadataChanges array_form;
  array_form.title = "T";
  array_form.subtitle = "Sub";
  MetadataChanges nested;
  nested.creators = std::vector<format::Creator>{{"A", {}, "A, B"}, {"C", {"aut"}, std::nullopt}};
  nested.series = std::vector<format::Series>{{"S", -1.5}, {"U", std::nullopt}};
  nested.locations = std::vector<format::Location>{{"London", std::nullopt}};
  nested.identifiers = format::TextMap{{"isbn", "2"}};
  nested.genres = std::vector<std::string>{};
  nested.cover = "cover.jpg";
  std::string deep_127 = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"title\":\"T\"}";
  std::string deep_128 = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  const InputCase cases[] = {
      {"one field", R"({"title": "Dune"})", title("Dune")},
      {"null leaves a field", R"({"title": null, "cover": null})", {}},
      {"the empty object", " \n\t{}\r\n", {}},
      {"keys are compared exactly", R"({"Title": "Dune"})", {}},
      {"unknown values are skipped", R"({"x": {"a": [1, [2, {"b": null}]]}, "title": "T"})", title("T")},
      {"array form", R"(["T", null, "Sub"])", array_form},
      {"the empty array", "[]", {}},
      {"nested records in both forms",
       R"({"creators": [["A", [], "A, B"], {"name": "C", "roles": ["aut"], "fileAs": null, "x": 1}],
           "series": [{"name": "S", "position": -1.5}, {"name": "U", "position": null}],
           "locations": [{"name": "London", "wikidata": null}],
           "identifiers": {"isbn": "1", "isbn": "2"}, "genres": [], "cover": "cover.jpg"})",
       nested},
      {"127 levels", deep_127.c_str(), title("T")},
      {"a key twice", R"({"title": "a",
  "title": "b"})", {}, "duplicate field `title` at line 2 column 9"},
      {"a creator's name twice", R"({"creators": [{"name": "A", "name": "B"}]})", {},
       "duplicate field `name` at line 1 column 34"},
      {"a creator without a name", R"({"creators": [{"x": "A"}]})", {}, "missing field `name` at line 1 column 25"},
      {"roles must not be null", R"({"creators": [{"name": "A", "roles": null}]})", {},
       "invalid type: null, expected a sequence at line 1 column 43"},
      {"a wrong type", R"({"title": 5})", {}, "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"genres of numbers", R"({"genres": [1]})", {}, "invalid type: integer `1`, expected a string at line 1 column 14"},
      {"the first fault in the text", R"({"subtitle": 1, "title": 2})", {},
       "invalid type: integer `1`, expected a string at line 1 column 14"},
      {"a second object", "{} {}", {}, "trailing characters at line 1 column 4"},
      {"a string", R"("Dune")", {}, "invalid type: string \"Dune\", expected struct MetadataChanges at line 1 column 6"},
      {"a number", "42", {}, "invalid type: integer `42`, expected struct MetadataChanges at line 1 column 2"},
      {"nothing", "  ", {}, "EOF while parsing a value at line 1 column 2"},
      {"too many elements", R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null])", {},
       "invalid length 14, expected 13 elements in sequence at line 1 column 66"},
      {"malformed", R"({"title": "a",})", {}, "trailing comma at line 1 column 15"},
      {"128 levels", deep_128.c_str(), {}, "recursion limit exceeded at line 1 column 132"},
  };
  for (const InputCase& c : cases) {
    auto read = deserialize_metadata_input(c.input);
    if (c.error) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(format::display_json_error(read.error()), c.error) << c.name;
    } else {
      ASSERT_TRUE(read) << c.name << ": " << format::display_json_error(read.error());
      EXPECT_EQ(*read, c.changes) << c.name;
    }
  }
}

TEST(MetadataJson, EveryCutOfAnInputReadsOrFails) {
  // Each prefix, and the input with any one byte left out, either reads or
  // is refused with a message; none stops the reader.
  const std::string input =
      R"({"title": "D\u00fcne", "creators": [{"name": "A", "roles": ["aut"]}, ["B"]], "series": [["S", 1.5]],)"
      R"( "x": {"y": [true, null]}, "identifiers": {"isbn": "1"}, "genres": ["g"], "cover": null})";
  ASSERT_TRUE(deserialize_metadata_input(input));
  for (std::size_t n = 0; n <= input.size(); ++n) {
    for (const std::string& cut : {input.substr(0, n), input.substr(0, n) + input.substr(std::min(n + 1, input.size()))}) {
      auto read = deserialize_metadata_input(cut);
      if (!read) {
        EXPECT_FALSE(read.error().description.empty()) << cut;
      }
    }
  }
}

TEST(MetadataJson, KindsAndGenreSettings) {
  EXPECT_EQ(edition_kind_json_value(format::EditionKind::Audiobook), format::JsonValue("audiobook"));
  EXPECT_EQ(edition_kind_json_value(format::EditionKind::Print), format::JsonValue("print"));
  core::Genres genres;
  EXPECT_EQ(compact(genre_settings_json(genres)), R"({"limit":5})");
  genres.limit = 3;
  genres.exclude = {"Fiction"};
  genres.rename = {{"Sci-Fi", "Science fiction"}, {"Fantasy fiction", "Fantasy"}};
  EXPECT_EQ(compact(genre_settings_json(genres)),
            R"({"exclude":["Fiction"],"limit":3,"rename":{"Fantasy fiction":"Fantasy","Sci-Fi":"Science fiction"}})");
}

TEST(MetadataJson, CreatorsFromNames) {
  const std::vector<format::Creator> current{
      {"  Ursula K. Le Guin ", {"aut"}, std::nullopt},
      {"ursula k. le guin", {"aut"}, "Le Guin, Ursula K."},
      {"Frank Herbert", {"aut"}, "Herbert, Frank"},
  };
  std::vector<format::Creator> out{{"kept", {}, std::nullopt}};
  creators_from_names({"  frank herbert\t", "URSULA K. LE GUIN", "Nobody"}, "trl", current, out);
  // The first namesake decides, even without a file-as form of its own.
  EXPECT_EQ(out, (std::vector<format::Creator>{{"kept", {}, std::nullopt},
                                                {"frank herbert", {"trl"}, "Herbert, Frank"},
                                                {"URSULA K. LE GUIN", {"trl"}, std::nullopt},
                                                {"Nobody", {"trl"}, std::nullopt}}));
  format::Metadata metadata;
  metadata.title = "";
  EXPECT_EQ(metadata_title_or(metadata, "Ebook"), "");
  EXPECT_EQ(metadata_title_or(std::nullopt, "Ebook"), "Ebook");
}

}  // namespace
}  // namespace quelp::cli
