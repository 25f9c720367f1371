#include "core/library/index/launch_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/library/index/cache_test_support.h"
#include "core/library/disk/fs.h"
#include "core/platform/clock.h"

namespace quelp::core {
namespace {

using testing::exists;

using namespace testing;

const std::string required_keys =
    R"("version":3,"root":"/lib","folders":{},"book_files_seen":{},"edition_files_seen":{})";

LaunchCache sample_cache() {
  LaunchCache cache;
  cache.root = "/lib";
  cache.folders[RelPath::from_text("A/B")] = {Entry{"/dev.jsonl", 12, FileTime{1700000000, 5}, {7, 8}},
                                              Entry{"Book.md", 3, std::nullopt, {9, 0}}};
  cache.book_files_seen[book_1] = hash_a;
  cache.edition_files_seen[edition_1] = hash_b;
  cache.wall_times = {{0, 4}, {10, 2}, {9, 3}};
  cache.had_files = {edition_2, edition_1};
  cache.missing[{book_1, edition_1}] = "A/B/Ebook/x.epub";
  cache.missing[{book_1, std::nullopt}] = "A/B";
  cache.sequence = 42;
  cache.covers[edition_2] = CoverSource{hash_a, true};
  cache.covers[edition_1] = CoverSource{hash_b, false};
  cache.settings_file = SettingsFileIdentity{2049, 131, FileTime{1700000002, 7}};
  return cache;
}

TEST(LaunchCacheText, IsCompactInItsFixedOrderAndReadsBack) {
  LaunchCache cache = sample_cache();
  auto text = launch_cache_text(cache);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"version":3,"root":"/lib","folders":{"A/B":[{"name":"/dev.jsonl","size":12,)"
            R"("modified":{"secs_since_epoch":1700000000,"nanos_since_epoch":5},"id":[7,8]},)"
            R"({"name":"Book.md","size":3,"modified":null,"id":[9,0]}]},)"
            R"("book_files_seen":{"01j00000000000000000000b01":")" +
                hash_a + R"("},"edition_files_seen":{"01j00000000000000000000e01":")" + hash_b +
                R"("},"wall_times":{"0":4,"9":3,"10":2},)"
                R"("had_files":["01j00000000000000000000e01","01j00000000000000000000e02"],)"
                R"("missing":[["01j00000000000000000000b01",null,"A/B"],)"
                R"(["01j00000000000000000000b01","01j00000000000000000000e01","A/B/Ebook/x.epub"]],)"
                R"("sequence":42,"covers":{"01j00000000000000000000e01":[")" +
                hash_b + R"(",false],"01j00000000000000000000e02":[")" + hash_a + R"(",true]},)"
                R"("settings_file":{"device":2049,"inode":131,)"
                R"("modified":{"secs_since_epoch":1700000002,"nanos_since_epoch":7}}})");
  EXPECT_EQ(parse_launch_cache(*text), cache);
  cache.settings_file.reset();
  text = launch_cache_text(cache);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with(R"(,"settings_file":null})")) << *text;
  EXPECT_EQ(parse_launch_cache(*text), cache);
}

TEST(ParseLaunchCache, ReadsEveryLayoutOfTheCompactTextAlike) {
  LaunchCache cache = sample_cache();
  cache.folders[RelPath::from_text("A/\u00e9")] = {Entry{"say \"hi\"\\x", 1, FileTime{1, 999999999}, {1, 2}}};
  const std::string text = launch_cache_text(cache).value();
  const std::string entry = R"({"name":"x","size":1,"modified":null,"id":[1,2]})";
  auto with_folders = [&](const std::string &folders) {
    return R"({"version":3,"root":"/lib","folders":{)" + folders +
           R"(},"book_files_seen":{},"edition_files_seen":{},"wall_times":{},"had_files":[],"missing":[],)"
           R"("sequence":0,"covers":{}})";
  };
  struct Case {
    std::string text;
    std::optional<std::size_t> entries_of_a;  // none: refused
  };
  for (const Case &c : std::vector<Case>{
           {with_folders(R"("A":[])"), 0},
           {with_folders(R"("A":[],"A":[)" + entry + "]"), 1},  // a key twice: the later value
           // Two spellings of one folder: the later in key order.
           {with_folders(R"("A/":[)" + entry + R"(],"A":[])"), 1},
           {with_folders(R"("A":[)" + entry + "," + entry + "]") + " \n", 2},
           {with_folders(R"("A":[{"name":"x","size":01,"modified":null,"id":[1,2]}])"), std::nullopt},
           {with_folders(R"("A":[{"name":"\u0001","size":1,"modified":null,"id":[1,2]}])"), 1},
           {with_folders(R"("A":[{"name":"\u0001)" "\x01" R"(","size":1,"modified":null,"id":[1,2]}])"), std::nullopt},
           {with_folders(R"("A":[{"name":"\xC3","size":1,"modified":null,"id":[1,2]}])"), std::nullopt},
       }) {
    auto parsed = parse_launch_cache(c.text);
    ASSERT_EQ(parsed.has_value(), c.entries_of_a.has_value()) << c.text;
    if (parsed) EXPECT_EQ(parsed->folders.at(RelPath::from_text("A")).size(), *c.entries_of_a) << c.text;
  }
  // Escaped and non-ASCII text, and the same text laid out with white space.
  EXPECT_EQ(parse_launch_cache(text), cache);
  std::string spaced = text;
  spaced.insert(1, " ");
  EXPECT_EQ(parse_launch_cache(spaced), cache);
  std::string bad_id = text;
  bad_id.replace(bad_id.find("01j00000000000000000000b01"), 3, "zz!");
  EXPECT_FALSE(parse_launch_cache(bad_id));
}

// Whatever the direct reading takes of the written text a byte shorter or a
// byte longer, the general reading reads the same; the rest is the general
// reading's alone.
TEST(ParseLaunchCache, TheDirectReadingReadsWhatItTakesAsTheGeneralReadingDoes) {
  for (bool with_settings_file : {true, false}) {
    LaunchCache cache = sample_cache();
    // Taken directly only without escapes in its texts.
    cache.folders[RelPath::from_text("A/\u00e9")] = {Entry{"/say hi.jsonl", 1, FileTime{1, 999999999}, {1, 2}}};
    if (!with_settings_file) cache.settings_file.reset();
    const std::string text = launch_cache_text(cache).value();
    ASSERT_EQ(parse_launch_cache_layout(text), cache);
    ASSERT_EQ(parse_launch_cache_json(text), cache);
    std::size_t direct = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
      const std::string cut = text.substr(0, at) + text.substr(at + 1);
      const std::string doubled = text.substr(0, at + 1) + text.substr(at);
      for (const std::string &changed : {cut, doubled}) {
        const std::optional<LaunchCache> general = parse_launch_cache_json(changed);
        if (std::optional<LaunchCache> layout = parse_launch_cache_layout(changed)) {
          ++direct;
          EXPECT_EQ(layout, general) << changed;
        }
        EXPECT_EQ(parse_launch_cache(changed), general) << changed;
      }
    }
    EXPECT_GT(direct, 0u);  // digits and letters of texts, at least
  }
}

// The settings file the cache was written for, in every form the general
// reading takes: its record by name or by place, or null; a record missing
// a member, or without a time, is no cache. A text without it is a cache of
// no library.
TEST(ParseLaunchCache, ReadsTheSettingsFileItWasWrittenFor) {
  const std::string head = "{" + required_keys + R"(,"settings_file":)";
  const SettingsFileIdentity identity{3, 4, FileTime{5, 6}};
  struct Case {
    std::string settings_file;
    std::optional<std::optional<SettingsFileIdentity>> read;  // none: refused
  };
  for (const Case &c : std::vector<Case>{
           {R"({"device":3,"inode":4,"modified":{"secs_since_epoch":5,"nanos_since_epoch":6}})", identity},
           {R"({"modified":[5,6],"inode":4,"device":3,"other":1})", identity},
           {R"([3,4,[5,6]])", identity},
           {"null", std::optional<SettingsFileIdentity>()},
           {R"({"device":3,"inode":4})", std::nullopt},
           {R"({"device":3,"inode":4,"modified":null})", std::nullopt},
           {R"({"device":3,"inode":-4,"modified":[5,6]})", std::nullopt},
           {R"({"device":3,"device":3,"inode":4,"modified":[5,6]})", std::nullopt},
           {R"("3/4")", std::nullopt},
       }) {
    auto parsed = parse_launch_cache(head + c.settings_file + "}");
    ASSERT_EQ(parsed.has_value(), c.read.has_value()) << c.settings_file;
    if (parsed) {
      EXPECT_EQ(parsed->settings_file, *c.read) << c.settings_file;
    }
  }
  EXPECT_EQ(parse_launch_cache("{" + required_keys + "}")->settings_file, std::nullopt);
}

TEST(LaunchCacheText, RefusesPathsThatAreNotTextAndTimesBefore1970) {
  LaunchCache cache = sample_cache();
  cache.folders[RelPath::from_text("A/\xFF")] = {};
  EXPECT_EQ(format::display_format_error(launch_cache_text(cache).error()), "path contains invalid UTF-8 characters");
  cache = sample_cache();
  cache.folders.begin()->second[0].modified = FileTime{-1, 0};
  EXPECT_EQ(format::display_format_error(launch_cache_text(cache).error()),
            "SystemTime must be later than UNIX_EPOCH");
}

// A large cache is read in stretches at once; whatever the text, the
// result is the one of reading it in one go (the same text with white space
// in front, which only the general reading takes).
TEST(ParseLaunchCache, ALargeCacheReadsAsItWouldInOneGo) {
  LaunchCache cache = sample_cache();
  for (int n = 0; n < 4000; ++n) {
    // Names that hold what ends a folder's entries, inside their strings.
    const std::string name = n % 3 == 0 ? "x]}]," : "Ebook/T" + std::to_string(n) + ".epub";
    cache.folders[RelPath::from_text("A/" + std::to_string(n))] = {
        Entry{".quelp", 4096, FileTime{1700000000, 5}, {7, 8}}, Entry{name, 12, std::nullopt, {9, 10}},
        Entry{"Book.md", 3, FileTime{1700000001, 999999999}, {9, static_cast<std::uint64_t>(n)}}};
  }
  const std::string text = launch_cache_text(cache).value();
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  ASSERT_EQ(parse_launch_cache(text), cache);

  auto replaced = [&](std::size_t near, std::string_view from, std::string_view to) {
    std::string other = text;
    other.replace(other.find(from, near), from.size(), to);
    return other;
  };
  const std::size_t late = text.size() * 7 / 10;
  for (const std::string &other : {
           replaced(late, R"("A/)", R"("A/1",)"),             // not a folder any more
           replaced(late, R"("size":12)", R"("size":1x)"),    // a byte off
           replaced(late, R"("Book.md")", R"("Bo\"ok.md")"),  // an escaped quote
           replaced(late, R"("A/)", R"("A/1":[],"A/)"),      // a folder given twice
           text.substr(0, late) + "]}],\"" + text.substr(late),
       })
    EXPECT_EQ(parse_launch_cache(other), parse_launch_cache(" " + other));
}

TEST(ParseLaunchCache, FillsWhatMayBeMissingAndSkipsUnknownKeys) {
  auto minimal = parse_launch_cache("{" + required_keys + "}");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->wall_times.empty());
  EXPECT_TRUE(minimal->had_files.empty());
  EXPECT_TRUE(minimal->missing.empty());
  EXPECT_EQ(minimal->sequence, 0u);

  auto extra = parse_launch_cache("{" + required_keys +
                                  R"(,"mine":[{"a":1,"a":2}],"folders2":{},"had_files":["01j00000000000000000000e01",)"
                                  R"("01j00000000000000000000e01"],"wall_times":{"7":100,"7":200},)"
                                  R"("missing":[["01j00000000000000000000b01",null,"a"],)"
                                  R"(["01j00000000000000000000b01",null,"b"]]})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->had_files.size(), 1u);
  EXPECT_EQ(extra->wall_times, (std::map<TimeMs, TimeMs>{{7, 200}}));
  EXPECT_EQ(extra->missing.begin()->second, "b");

  auto times = parse_launch_cache(
      R"({"version":3,"root":"/lib","book_files_seen":{},"edition_files_seen":{},"folders":{"A/":[)"
      R"({"name":"x","size":1,"id":[1,2],"other":5},)"
      R"({"name":"y","size":1,"id":[1,2],"modified":{"secs_since_epoch":1,"nanos_since_epoch":1500000000}}]}})");
  ASSERT_TRUE(times);
  const auto &entries = times->folders.at(RelPath::from_text("A"));
  EXPECT_EQ(entries[0].modified, std::nullopt);
  EXPECT_EQ(entries[1].modified, (FileTime{2, 500000000}));
}

TEST(ParseLaunchCache, RefusesWhatIsNotOneWellFormedCache) {
  const std::string keys_without_folders =
      R"("version":3,"root":"/lib","book_files_seen":{},"edition_files_seen":{})";
  for (const std::string &text : std::vector<std::string>{
           std::string("{") + required_keys,                                        // syntax
           "{" + keys_without_folders + "}",                                        // required key missing
           R"({"version":3,"root":"/lib","folders":{},"book_files_seen":{}})",     // no edition_files_seen
           "{" + required_keys + R"(,"version":3})",                               // a key twice
           R"({"version":3.0,"root":"/lib","folders":{},"book_files_seen":{},"edition_files_seen":{}})",
           R"({"version":-3,"root":"/lib","folders":{},"book_files_seen":{},"edition_files_seen":{}})",
           R"({"version":3,"root":"/lib","folders":{},"book_files_seen":{"nope":"x"},"edition_files_seen":{}})",
           "{" + required_keys + R"(,"wall_times":{"x7":1}})",
           "{" + required_keys + R"(,"wall_times":{"07":1}})",
           "{" + required_keys + R"(,"missing":[["01j00000000000000000000b01",null]]})",
           "{" + required_keys + R"(,"covers":{"01j00000000000000000000e01":["key"]}})",
           "{" + required_keys + R"(,"covers":{"01j00000000000000000000e01":["key",1]}})",
           "{" + keys_without_folders +
               R"(,"folders":{"A":[{"name":"x","size":1,"id":[1,2],"name":"y"}]}})",  // an entry's key twice
           "{" + keys_without_folders +
               R"(,"folders":{"A":[{"name":"x","size":1,"id":[1,2],)"
               R"("modified":{"secs_since_epoch":1,"nanos_since_epoch":0,"more":1}}]}})",
           "{" + keys_without_folders + R"(,"folders":{"A":[{"name":"x","size":1,"id":[1]}]}})",
       })
    EXPECT_FALSE(parse_launch_cache(text)) << text;
  // A version other than 3 parses; the reader then passes it over.
  EXPECT_TRUE(parse_launch_cache(R"({"version":2,"root":"/lib","folders":{},"book_files_seen":{},)"
                                 R"("edition_files_seen":{}})"));
}

TEST(ParseLaunchCache, RecordsMayBeArraysOfTheirMembersInOrder) {
  // A cache of its five required members, an entry with every member and a
  // time of two numbers.
  auto short_form = parse_launch_cache(
      R"([3,"/lib",{"A":[["x",1,[1,1500000000],[7,8]],["y",2,null,[1,2]]]},{},{}])");
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->root, "/lib");
  const auto &entries = short_form->folders.at(RelPath::from_text("A"));
  EXPECT_EQ(entries[0].modified, (FileTime{2, 500000000}));
  EXPECT_EQ(entries[0].id, (std::pair<std::uint64_t, std::uint64_t>{7, 8}));
  EXPECT_EQ(entries[1].modified, std::nullopt);
  EXPECT_EQ(short_form->sequence, 0u);

  auto full = parse_launch_cache(R"([3,"/lib",{},{},{},{"7":1},["01j00000000000000000000e01"],[],42])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->sequence, 42u);
  EXPECT_EQ(full->had_files.size(), 1u);

  for (const char *refused : {
           R"([3,"/lib",{},{}])",                      // fewer than five
           R"([3,"/lib",{},{},{},{},[],[],0,{},"more"])",  // more members than the cache has
           R"([3,"/lib",{"A":[["x",1,[1,2]]]},{},{}])",  // an entry without its identity
           R"([3,"/lib",{"A":[["x",1,[1],[1,2]]]},{},{}])",  // a time of one number
           R"([3,"/lib",{},{},{},null])",               // null where a map is due
       })
    EXPECT_FALSE(parse_launch_cache(refused)) << refused;
}

TEST(ReadLaunchCache, TakesOnlyACacheOfVersion3OfThisRootAndOfItsSettingsFile) {
  TestLibrary lib;
  const std::string cache_path = lib.path("cache/launch.json");
  LaunchCache cache = sample_cache();
  cache.root = lib.root() + "/";  // the same root, spelled otherwise
  set_mtime(lib.path(".quelp/quelp.json"), 1'600'000'000);  // the library was made a while ago
  cache.settings_file = library_settings_file_identity(lib.root());
  ASSERT_TRUE(cache.settings_file);
  write_file(cache_path, launch_cache_text(cache).value());

  auto read = read_launch_cache(lib.root(), device("dev"), [] { return TimeMs{5}; }, cache_path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->launch_folders, cache.folders);
  EXPECT_EQ(read->book_files_seen, cache.book_files_seen);
  EXPECT_EQ(read->missing, cache.missing);
  EXPECT_EQ(read->last_sequence, 42u);
  EXPECT_EQ(read->launch_cache_path, cache_path);
  EXPECT_TRUE(read->writable);
  EXPECT_TRUE(read->index_unread);
  EXPECT_EQ(read->clock(), 5u);
  EXPECT_EQ(read->settings_file, cache.settings_file);

  // Another file number or another time is another settings file.
  for (auto change : {+[](LaunchCache &c) { c.version = 2; }, +[](LaunchCache &c) { c.root = "/elsewhere"; },
                      +[](LaunchCache &c) { c.settings_file.reset(); },
                      +[](LaunchCache &c) { c.settings_file->inode += 1; },
                      +[](LaunchCache &c) { c.settings_file->modified.nanoseconds ^= 1; }}) {
    LaunchCache other = cache;
    change(other);
    write_file(cache_path, launch_cache_text(other).value());
    auto ignored = read_launch_cache(lib.root(), device("dev"), now_epoch_millis, cache_path);
    ASSERT_TRUE(ignored);
    EXPECT_TRUE(ignored->launch_folders.empty());
    EXPECT_TRUE(ignored->missing.empty());
    EXPECT_EQ(ignored->last_sequence, 0u);
    EXPECT_FALSE(ignored->launch_cache_last);
    EXPECT_EQ(ignored->settings_file, cache.settings_file);
  }

  // The library made again at the same path: its settings file is a new one,
  // which may well have the old one's file number.
  write_file(cache_path, launch_cache_text(cache).value());
  std::filesystem::remove_all(lib.path(".quelp"));
  write_file(lib.path(".quelp/quelp.json"), R"({"version":1})");
  auto remade = read_launch_cache(lib.root(), device("dev"), now_epoch_millis, cache_path);
  ASSERT_TRUE(remade);
  EXPECT_TRUE(remade->launch_folders.empty());
  EXPECT_TRUE(remade->missing.empty());
  EXPECT_NE(remade->settings_file, cache.settings_file);
  EXPECT_EQ(remade->settings_file, library_settings_file_identity(lib.root()));
  write_file(cache_path, launch_cache_text(cache).value());

  cache.sequence = std::uint64_t{1} << 53;
  cache.settings_file = library_settings_file_identity(lib.root());
  write_file(cache_path, launch_cache_text(cache).value());
  EXPECT_EQ(read_launch_cache(lib.root(), device("dev"), now_epoch_millis, cache_path)->last_sequence, 0u);
}

TEST(ReadLaunchCache, NeedsTheSettingsAndTakesTheLibraryReadOnlyFromVersion2) {
  TestLibrary lib;
  write_file(lib.path(".quelp/quelp.json"), R"({"version":2})");
  auto newer = read_launch_cache(lib.root(), device("dev"), now_epoch_millis, std::nullopt);
  ASSERT_TRUE(newer);
  EXPECT_FALSE(newer->writable);

  TempDir empty;
  auto missing = read_launch_cache(empty.path(), device("dev"), now_epoch_millis, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(format::display_format_error(missing.error()).starts_with("I/O error at " + empty.path() +
                                                                       "/.quelp/quelp.json: "));
}

// A library whose book A/B was read completely, with a launch cache path.
struct CacheLibrary : TestLibrary {
  std::string cache_path = path("cache/quelp/launch.json");
  CacheLibrary() {
    model.launch_cache_path = cache_path;
    model.settings_file = library_settings_file_identity(root());
    add_book(book_1, "A/B", edition_1, "Ebook/T.epub", hash_a);
    FolderRecord record;
    record.book = book_1;
    record.entries = std::vector<Entry>{Entry{"Book.md", 3, FileTime{1, 0}, {1, 1}}};
    record.complete = true;
    model.folder_records[RelPath::from_text("A/B")] = record;
  }
  std::optional<LaunchCache> written() const { return parse_launch_cache(read_file(cache_path)); }
};

TEST(WriteLaunchCache, KeepsOnlyFoldersOfBooksReadWithoutProblems) {
  CacheLibrary lib;
  lib.model.folder_records[RelPath::from_text("A/C")] = lib.model.folder_records.begin()->second;  // same book
  FolderRecord incomplete = lib.model.folder_records.begin()->second;
  incomplete.complete = false;
  lib.model.folder_records[RelPath::from_text("A/D")] = incomplete;
  FolderRecord unknown = lib.model.folder_records.begin()->second;
  unknown.book = book_3;
  lib.model.folder_records[RelPath::from_text("A/E")] = unknown;
  lib.model.book_files_seen[book_1] = hash_b;
  lib.model.last_sequence = 7;

  write_launch_cache(lib.model, false);
  auto cache = lib.written();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->root, lib.root());
  EXPECT_EQ(cache->folders.size(), 2u);
  EXPECT_TRUE(cache->folders.contains(RelPath::from_text("A/B")));
  EXPECT_TRUE(cache->folders.contains(RelPath::from_text("A/C")));
  EXPECT_EQ(cache->book_files_seen, lib.model.book_files_seen);
  EXPECT_EQ(cache->sequence, 7u);

  // Nor does a book with an edition file held back or a file found
  // missing, or whose Book.md had a problem; another book's held-back
  // edition changes nothing.
  lib.model.held_back_edition_files.insert(edition_2);
  write_launch_cache(lib.model, true);
  EXPECT_EQ(lib.written()->folders.size(), 2u);
  lib.model.held_back_edition_files.insert(edition_1);
  write_launch_cache(lib.model, true);
  EXPECT_TRUE(lib.written()->folders.empty());
  lib.model.held_back_edition_files.clear();
  lib.model.missing[{book_1, edition_1}] = "A/B/Ebook/T.epub";
  write_launch_cache(lib.model, true);
  EXPECT_TRUE(lib.written()->folders.empty());
  lib.model.missing.clear();
  lib.model.held_back_book_files.insert(book_1);
  write_launch_cache(lib.model, true);
  EXPECT_TRUE(lib.written()->folders.empty());
}

// The covers of the editions the books hold, each once and in identifier
// order, with whether the cached file is there; what the text holds is what
// launch_cache_of holds.
TEST(WriteLaunchCache, KeepsTheCoverSourcesOfTheEditionsOfTheBooks) {
  CacheLibrary lib;
  const EditionId edition_3 = format::parse_edition_id("01j00000000000000000000e03").value();
  const EditionId edition_0 = format::parse_edition_id("01j00000000000000000000e00").value();
  Book &second = lib.add_book(book_2, "A/C", edition_2, "Ebook/U.epub", hash_b);
  second.editions.emplace(edition_0, Edition{});
  // A book merged into another may name the same edition.
  lib.add_book(book_3, "A/D", edition_1, "Ebook/T.epub", hash_a);
  lib.model.cover_sources = {{edition_0, "zero"}, {edition_1, "one"}, {edition_2, "two"}, {edition_3, "none"}};
  lib.model.cover_files = {{edition_2, "covers/e02.jpg"}, {edition_3, "covers/e03.jpg"}};

  write_launch_cache(lib.model, true);
  EXPECT_EQ(read_file(lib.cache_path), launch_cache_text(launch_cache_of(lib.model)).value());
  const std::map<EditionId, CoverSource> covers{
      {edition_0, {"zero", false}}, {edition_1, {"one", false}}, {edition_2, {"two", true}}};
  EXPECT_EQ(lib.written()->covers, covers);
  EXPECT_EQ(launch_cache_of(lib.model).covers, covers);
}

TEST(WriteLaunchCache, WritesAtMostOnceIn300SecondsUnlessForced) {
  CacheLibrary lib;
  auto written_with_sequence = [&](std::uint64_t sequence, bool force) {
    lib.model.last_sequence = sequence;
    write_launch_cache(lib.model, force);
    return lib.written()->sequence == sequence;
  };
  EXPECT_TRUE(written_with_sequence(1, false));  // the first write in this process
  auto ago = [](std::int64_t seconds) {
    MonotonicTime now = monotonic_now();
    now.seconds -= seconds;
    return now;
  };
  lib.model.launch_cache_written = ago(299);
  EXPECT_FALSE(written_with_sequence(2, false));
  lib.model.launch_cache_written = ago(300);
  EXPECT_TRUE(written_with_sequence(3, false));
  EXPECT_TRUE(written_with_sequence(4, true));

  lib.model.read_guard = std::make_unique<ReadRegistration>(lib.root());
  EXPECT_FALSE(written_with_sequence(5, true));
}

TEST(WriteLaunchCache, TheTextLastReadOrWrittenIsNotWrittenAgain) {
  CacheLibrary lib;
  write_launch_cache(lib.model, true);
  const std::string first = read_file(lib.cache_path);
  set_mtime(lib.cache_path, 1000);
  write_launch_cache(lib.model, true);  // the same text: the file is left alone
  struct stat st;
  ASSERT_EQ(::stat(lib.cache_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  lib.model.last_sequence = 3;
  write_launch_cache(lib.model, true);
  EXPECT_EQ(lib.written()->sequence, 3u);

  // A new process that read the file writes only what differs from it.
  auto reopened = read_launch_cache(lib.root(), device("dev"), now_epoch_millis, lib.cache_path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->launch_cache_last, text_digest(read_file(lib.cache_path)));
  EXPECT_NE(reopened->launch_cache_last, text_digest(first));
}

// The written text is compared with the one last read or written, by length
// and digest: a text of another layout, or one byte off anywhere, is written
// again; the very text is not. So also for a library changed in this
// process, whose text is written as it is made.
TEST(WriteLaunchCache, OnlyTheVeryTextLastReadOrWrittenIsNotWrittenAgain) {
  for (bool changed_here : {false, true}) {
  SCOPED_TRACE(changed_here ? "written as made" : "digested first");
  CacheLibrary lib;
  // Enough folders that the text is compared in several pieces.
  FolderRecord record = lib.model.folder_records.begin()->second;
  for (int n = 0; n < 2000; ++n) lib.model.folder_records[RelPath::from_text("A/B" + std::to_string(n))] = record;
  lib.model.wall_times = {{0, 4}, {10, 2}, {9, 3}};
  lib.model.had_files = {edition_2, edition_1};
  lib.model.last_sequence = 42;
  write_launch_cache(lib.model, true);
  const std::string text = read_file(lib.cache_path);
  ASSERT_GT(text.size(), std::size_t{3} << 15);
  ASSERT_EQ(text, launch_cache_text(launch_cache_of(lib.model)).value());

  auto changed = [&](std::string_view from, std::string_view to) {
    std::string other = text;
    other.replace(other.find(from), from.size(), to);
    return other;
  };
  auto byte_changed = [&](std::size_t at) {
    std::string other = text;
    other[at] = other[at] == 'x' ? 'y' : 'x';
    return other;
  };
  struct Case {
    std::string text;
    bool written;
  };
  for (const Case &c : std::vector<Case>{
           {text, false},
           {" " + text, true},
           {text + " ", true},
           {text.substr(0, text.size() - 1), true},
           {"", true},
           {changed(R"("A/B":)", R"("A/B/":)"), true},  // another spelling of the folder
           {changed(R"({"0":4,"9":3,"10":2})", R"({"0":4,"10":2,"9":3})"), true},  // out of order
           {byte_changed(0), true},
           {byte_changed((std::size_t{1} << 15) - 1), true},
           {byte_changed(std::size_t{1} << 15), true},
           {byte_changed(text.size() / 2), true},
           {byte_changed(text.size() - 1), true},
       }) {
    write_file(lib.cache_path, c.text);
    set_mtime(lib.cache_path, 1000);
    lib.model.launch_cache_last = text_digest(c.text);  // as if read from the file
    write_launch_cache(lib.model, true, changed_here);
    EXPECT_EQ(read_file(lib.cache_path), text);
    struct stat st;
    ASSERT_EQ(::stat(lib.cache_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec != 1000, c.written) << c.text.substr(0, 80);
    EXPECT_EQ(lib.model.launch_cache_last, text_digest(text));
    EXPECT_TRUE(lib.model.launch_cache_matched);
    EXPECT_FALSE(exists(atomic_temp_path(lib.cache_path)));
  }
  }
}

// Every other text, however near, is found to differ: each byte changed and
// each shorter or longer text. Where the cache's folder cannot be made, a
// write does nothing, so only a text found the same counts as written.
TEST(WriteLaunchCache, AnyOtherTextIsFoundToDiffer) {
  CacheLibrary lib;
  FolderRecord &record = lib.model.folder_records.begin()->second;
  record.entries->push_back(Entry{"Ebook/say \"hi\"\\x\x01\t\u00e9", 0, std::nullopt, {0, 18446744073709551615u}});
  record.entries->push_back(Entry{"Ebook/T.epub", 10, FileTime{1700000000, 999999999}, {12, 24}});
  lib.model.book_files_seen[book_1] = hash_a;
  lib.model.edition_files_seen[edition_1] = hash_b;
  lib.model.wall_times = {{0, 4}, {10, 2}};
  lib.model.had_files = {edition_1, edition_2};
  lib.model.missing[{book_2, std::nullopt}] = "A/\"C\"";
  lib.model.missing[{book_2, edition_2}] = "A/C/x.epub";
  lib.model.last_sequence = 7;
  lib.model.cover_sources[edition_1] = hash_a;
  const std::string text = launch_cache_text(launch_cache_of(lib.model)).value();

  write_file(lib.path("cache/quelp"), "a file where the cache's folder would be");
  auto found_same = [&](std::string last) {
    lib.model.launch_cache_last = text_digest(last);
    lib.model.launch_cache_written.reset();
    write_launch_cache(lib.model, true);
    return lib.model.launch_cache_written.has_value();
  };
  EXPECT_TRUE(found_same(text));
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string other = text;
    other[at] = static_cast<char>(other[at] ^ 1);
    EXPECT_FALSE(found_same(other)) << at;
    EXPECT_FALSE(found_same(text.substr(0, at))) << at;
    EXPECT_FALSE(found_same(text.substr(0, at) + text.substr(at + 1))) << at;
  }
  EXPECT_FALSE(found_same(text + "}"));
}

TEST(WriteLaunchCache, ATimeBefore1970LeavesThePreviousFile) {
  for (bool changed_here : {false, true})
  for (int folders : {1, 3000}) {
    SCOPED_TRACE(changed_here ? "written as made" : "digested first");
    CacheLibrary lib;
    FolderRecord record = lib.model.folder_records.begin()->second;
    for (int n = 1; n < folders; ++n) lib.model.folder_records[RelPath::from_text("A/B" + std::to_string(n))] = record;
    write_launch_cache(lib.model, true);
    const std::string before = read_file(lib.cache_path);
    auto late = std::next(lib.model.folder_records.begin(), folders * 2 / 3);
    late->second.entries->front().modified = FileTime{-5, 0};
    lib.model.last_sequence = 9;
    write_launch_cache(lib.model, true, changed_here);
    EXPECT_EQ(read_file(lib.cache_path), before) << folders;
    EXPECT_FALSE(lib.model.launch_cache_matched);
    EXPECT_FALSE(exists(atomic_temp_path(lib.cache_path)));
  }
}

}  // namespace
}  // namespace quelp::core
