// Command lines, with their environment, to the command record they parse to
// or to the refusal and exit status the parser gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/convert.h"
#include "cli/version.h"
#include "format/format_error.h"

namespace quelp::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;
using Check = std::function<void(const Cli&)>;

struct Case {
  Strings words;
  Env env;
  Check check;       // set when the line parses
  int status = 2;    // otherwise: the exit status and a part of the text
  std::string text;
};

Case ok(Strings words, Check check) { return {std::move(words), {}, std::move(check), 0, {}}; }
Case ok_env(Strings words, Env env, Check check) { return {std::move(words), std::move(env), std::move(check), 0, {}}; }
Case refused(Strings words, std::string text) { return {std::move(words), {}, {}, 2, std::move(text)}; }
Case stops(Strings words, int status, std::string text) { return {std::move(words), {}, {}, status, std::move(text)}; }

EnvLookup lookup_in(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

template <class T> const T& as(const Cli& c) { return std::get<T>(c.command.value); }
template <class T, class V> const T& sub(const std::optional<V>& v) { return std::get<T>(v.value()); }

const Strings kNone{};
constexpr std::string_view kStars = "give 1 to 5 stars, or none";

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // ---- Global options, at every depth; the library from the environment ----
      ok({"--json", "books"}, [](const Cli& c) { EXPECT_TRUE(c.global.json); EXPECT_FALSE(c.global.plain); }),
      ok({"books", "--json"}, [](const Cli& c) { EXPECT_TRUE(c.global.json); }),
      ok({"books", "--sort", "read", "--json"},
         [](const Cli& c) {
           EXPECT_TRUE(c.global.json);
           EXPECT_EQ(as<cmd::Books>(c).args.sort, BooksSort::read);
         }),
      ok({"-L", "/b", "books"}, [](const Cli& c) { EXPECT_EQ(c.global.library, "/b"); }),
      ok({"books", "--library", "/b"}, [](const Cli& c) { EXPECT_EQ(c.global.library, "/b"); }),
      ok({"show", "Dune", "-L/b"}, [](const Cli& c) { EXPECT_EQ(c.global.library, "/b"); }),
      ok({"show", "Dune", "--library=/b"}, [](const Cli& c) { EXPECT_EQ(c.global.library, "/b"); }),
      ok_env({"books", "--library", "/b"}, {{"QUELP_LIBRARY", "/env"}},
             [](const Cli& c) { EXPECT_EQ(c.global.library, "/b"); }),
      ok_env({"books"}, {{"QUELP_LIBRARY", "/env"}}, [](const Cli& c) { EXPECT_EQ(c.global.library, "/env"); }),
      ok_env({"books"}, {{"QUELP_LIBRARY", ""}}, [](const Cli& c) { EXPECT_FALSE(c.global.library); }),
      ok({"books"},
         [](const Cli& c) {
           EXPECT_FALSE(c.global.library);
           EXPECT_FALSE(c.global.json || c.global.plain || c.global.no_input);
         }),
      ok({"books", "--plain"}, [](const Cli& c) { EXPECT_TRUE(c.global.plain); }),
      ok({"--no-input", "books", "--json"}, [](const Cli& c) { EXPECT_TRUE(c.global.no_input && c.global.json); }),
      ok({"books", "--plain", "--no-input"}, [](const Cli& c) { EXPECT_TRUE(c.global.no_input && c.global.plain); }),
      refused({"books", "--json", "--plain"}, "the argument '--json' cannot be used with '--plain'"),
      refused({"books", "--plain", "--json"}, "the argument '--plain' cannot be used with '--json'"),
      refused({"--json", "--plain", "books"}, "cannot be used with"),
      refused({"--json", "books", "--json"}, "the argument '--json' cannot be used multiple times"),
      // No arguments: the help, on standard error, status 2; with the library
      // variable set, a missing subcommand instead.
      stops(kNone, 2, "Usage: quelp [OPTIONS] <COMMAND>"),
      {kNone, {{"QUELP_LIBRARY", "/env"}}, {}, 2, "error: 'quelp' requires a subcommand but one was not provided"},
      {kNone, {{"QUELP_LIBRARY", ""}}, {}, 2, "Your Quelp library from the terminal"},
      refused({"--json"}, "requires a subcommand"),
      stops({"--version"}, 0, "quelp " + std::string(program_version()) + "\n"),
      stops({"-V"}, 0, "quelp " + std::string(program_version()) + "\n"),
      stops({"--help"}, 0, "Your Quelp library from the terminal"),
      stops({"help", "books"}, 0, "List books, narrowed and sorted"),
      refused({"help", "frobnicate"}, "unrecognized subcommand 'frobnicate'"),
      refused({"update", "--version"}, "unexpected argument '--version' found"),
      refused({"boo"}, "unrecognized subcommand 'boo'"),
      refused({"frobnicate"}, "unrecognized subcommand 'frobnicate'"),

      // ---- Option forms ----
      ok({"books", "--decade", "-500"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Books>(c).args.decade, -500); }),
      ok({"annotations", "edit", "Dune", "01j9", "--note", "-x"},
         [](const Cli& c) {
           EXPECT_EQ(sub<AnnotationsEdit>(as<cmd::Annotations>(c).args.command).note, "-x");
         }),
      ok({"annotations", "edit", "Dune", "01j9", "--note=-x"},
         [](const Cli& c) {
           EXPECT_EQ(sub<AnnotationsEdit>(as<cmd::Annotations>(c).args.command).note, "-x");
         }),
      ok({"collections", "rename", "--dry-run", "--", "-old", "new"},
         [](const Cli& c) {
           const auto& r = sub<CollectionsRename>(as<cmd::Collections>(c).command);
           EXPECT_EQ(r.name, "-old");
           EXPECT_EQ(r.new_name, "new");
           EXPECT_TRUE(r.dry_run);
         }),
      ok({"devices", "forget", "-fn", "kobo-1"},
         [](const Cli& c) {
           const auto& f = sub<DevicesForget>(as<cmd::Devices>(c).command);
           EXPECT_TRUE(f.force && f.dry_run);
         }),
      ok({"books", "-sread"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Books>(c).args.sort, BooksSort::read); }),
      refused({"status", "Dune", "read", "--dry-run=yes"}, "unexpected value 'yes' for '--dry-run'"),
      refused({"status", "Dune", "read", "-n", "--dry-run"}, "cannot be used multiple times"),
      refused({"books", "--author"}, "a value is required for '--author <AUTHOR>' but none was supplied"),
      refused({"books", "-x"}, "unexpected argument '-x' found"),
      refused({"books", "--bogus=1"}, "unexpected argument '--bogus' found"),
      // Words that aren't UTF-8: refused as text, kept as bytes in a path.
      refused({"show", "caf\xE9"}, "invalid value 'caf\xEF\xBF\xBD' for '<BOOK>'"),
      refused({"status", "Dune", "re\xE9"}, "possible values: unread, reading, paused, read, stopped"),
      ok({"init", "/tmp/caf\xE9"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Init>(c).folder, "/tmp/caf\xE9"); }),

      // ---- init, import ----
      ok({"init"}, [](const Cli& c) { EXPECT_FALSE(as<cmd::Init>(c).folder); }),
      ok({"init", "~/Books"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Init>(c).folder, "~/Books"); }),
      refused({"import"}, "the following required arguments were not provided:\n  <PATH>..."),
      ok({"import", "--apple-books"},
         [](const Cli& c) {
           const ImportArgs& a = *as<cmd::Import>(c).args;
           EXPECT_TRUE(a.paths.empty());
           EXPECT_TRUE(a.apple_books);
         }),
      ok({"import", "--audiobookshelf", "https://h/abs"},
         [](const Cli& c) {
           const ImportArgs& a = *as<cmd::Import>(c).args;
           EXPECT_TRUE(a.paths.empty());
           EXPECT_EQ(a.audiobookshelf, "https://h/abs");
           EXPECT_FALSE(a.api_key);
         }),
      refused({"import", "a.epub", "--new", "--edition-of", "Dune"}, "cannot be used with"),
      refused({"import", "--apple-books-data", "/d", "a.epub"},
              "the following required arguments were not provided:\n  --apple-books"),
      refused({"import", "--apple-books-files", "/f", "a.epub"}, "--apple-books"),
      ok({"import", "a.epub", "--status-value", "Someday=unread", "--status-value", "Read,Done=read"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Import>(c).args->status_value, (Strings{"Someday=unread", "Read,Done=read"}));
         }),
      ok_env({"import", "--audiobookshelf", "https://h/abs"}, {{"AUDIOBOOKSHELF_API_KEY", "k1"}},
             [](const Cli& c) { EXPECT_EQ(as<cmd::Import>(c).args->api_key, "k1"); }),
      ok_env({"import", "--audiobookshelf", "https://h/abs", "--api-key", "k2"}, {{"AUDIOBOOKSHELF_API_KEY", "k1"}},
             [](const Cli& c) { EXPECT_EQ(as<cmd::Import>(c).args->api_key, "k2"); }),
      // A key is never echoed, not even in a refusal.
      {{"import", "--audiobookshelf", "https://h/abs", "--api-key", "k\xFFsecret"}, {}, {}, 2,
       "invalid value for '--api-key <KEY>': invalid UTF-8 was detected"},
      {{"import", "--audiobookshelf", "https://h/abs"}, {{"AUDIOBOOKSHELF_API_KEY", "k\xFFsecret"}}, {}, 2,
       "invalid value for '--api-key <KEY>'"},
      ok({"import", "-n", "b.epub", "a.epub", "b.epub", "--read-column", "none", "--username", "me"},
         [](const Cli& c) {
           const ImportArgs& a = *as<cmd::Import>(c).args;
           EXPECT_TRUE(a.dry_run);
           EXPECT_EQ(a.paths, (Strings{"b.epub", "a.epub", "b.epub"}));
           EXPECT_EQ(a.read_column, "none");
           EXPECT_EQ(a.username, "me");
           EXPECT_FALSE(a.new_);
         }),
      ok({"import", "--apple-books", "--apple-books-data", "/d", "--leave-out", "7", "--leave-out", "9"},
         [](const Cli& c) {
           const ImportArgs& a = *as<cmd::Import>(c).args;
           EXPECT_EQ(a.apple_books_data, "/d");
           EXPECT_EQ(a.leave_out, (Strings{"7", "9"}));
         }),

      // ---- add, attach, kind ----
      ok({"add"},
         [](const Cli& c) {
           const AddArgs& a = as<cmd::Add>(c).args;
           EXPECT_EQ(a.kind, EditionKind::Print);
           EXPECT_TRUE(a.authors.empty());
           EXPECT_FALSE(a.isbn || a.title || a.book);
           EXPECT_FALSE(a.look_up || a.dry_run);
         }),
      ok({"add", "--title", "Dune"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Add>(c).args.title, "Dune"); }),
      ok({"add", "--author", "A", "--author", "B"},
         [](const Cli& c) { EXPECT_EQ(as<cmd::Add>(c).args.authors, (Strings{"A", "B"})); }),
      refused({"add", "--title", "A", "--title", "B"}, "the argument '--title <TITLE>' cannot be used multiple times"),
      ok({"add", "--kind", "audiobook", "--title", "Dune", "--book", "Dune", "-n", "--look-up"},
         [](const Cli& c) {
           const AddArgs& a = as<cmd::Add>(c).args;
           EXPECT_EQ(a.kind, EditionKind::Audiobook);
           EXPECT_EQ(a.book, "Dune");
           EXPECT_TRUE(a.dry_run && a.look_up);
         }),
      refused({"add", "--kind", "Ebook"}, "[possible values: print, ebook, audiobook]"),
      refused({"attach", "Dune", "Ebook"}, "<FILE>"),
      ok({"attach", "Dune", "Ebook", "~/Downloads/Dune.epub"},
         [](const Cli& c) {
           const AttachArgs& a = as<cmd::Attach>(c).args;
           EXPECT_EQ(a.book, "Dune");
           EXPECT_EQ(a.edition, "Ebook");
           EXPECT_EQ(a.file, "~/Downloads/Dune.epub");
           EXPECT_FALSE(a.dry_run);
         }),
      ok({"kind", "Dune", "Print", "ebook", "-n"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Kind>(c).args.kind, EditionKind::Ebook);
           EXPECT_TRUE(as<cmd::Kind>(c).args.dry_run);
         }),
      refused({"kind", "Dune", "Print", "Ebook"}, "invalid value 'Ebook' for '<KIND>'"),

      // ---- books ----
      ok({"books"},
         [](const Cli& c) {
           const BooksArgs& b = as<cmd::Books>(c).args;
           EXPECT_FALSE(b.author || b.series || b.collection || b.location || b.language || b.publisher || b.search);
           EXPECT_FALSE(b.status || b.rating || b.decade || b.kind);
           EXPECT_TRUE(b.genre.empty());
           EXPECT_FALSE(b.annotated);
           EXPECT_EQ(b.sort, BooksSort::title);
         }),
      refused({"books", "--author", "A", "--series", "S"}, "the argument '--author <AUTHOR>' cannot be used with"),
      refused({"books", "--collection", "C", "--location", "L"}, "cannot be used with"),
      ok({"books", "--author", "A", "--genre", "G", "--rating", "4+"},
         [](const Cli& c) {
           const BooksArgs& b = as<cmd::Books>(c).args;
           EXPECT_EQ(b.author, "A");
           EXPECT_EQ(b.rating, StarsFilter::four_up);
         }),
      refused({"books", "--rating", "4"}, "[possible values: 5, 4+, 3+, 2+, 1+, unrated]"),
      refused({"books", "-r", "5+"}, "invalid value '5+' for '--rating <RATING>'"),
      ok({"books", "-g", "Fantasy", "-g", "Classics", "-q", "a, b"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Books>(c).args.genre, (Strings{"Fantasy", "Classics"}));
           EXPECT_EQ(as<cmd::Books>(c).args.search, "a, b");
         }),
      refused({"books", "--author", "A", "--author", "B"}, "cannot be used multiple times"),
      refused({"books", "--annotated", "--annotated"}, "cannot be used multiple times"),
      ok({"books", "-S", "Dune"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Books>(c).args.series, "Dune"); }),
      refused({"books", "-s", "Dune"}, "invalid value 'Dune' for '--sort <SORT>'"),
      ok({"books", "-s", "title"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Books>(c).args.sort, BooksSort::title); }),
      ok({"books", "--decade", "1895"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Books>(c).args.decade, 1895); }),
      refused({"books", "--decade", "19x0"}, "invalid digit found in string"),
      refused({"books", "--decade", "2147483648"}, "2147483648 is not in -2147483648..=2147483647"),
      refused({"books", "--status", "Reading"}, "invalid value 'Reading'"),
      ok({"books", "--status", "reading", "--kind", "audiobook", "--annotated", "--location", "London"},
         [](const Cli& c) {
           const BooksArgs& b = as<cmd::Books>(c).args;
           EXPECT_EQ(b.status, ReadingStatus::Reading);
           EXPECT_EQ(b.kind, EditionKind::Audiobook);
           EXPECT_TRUE(b.annotated);
           EXPECT_EQ(b.location, "London");
         }),
      refused({"books", "--kind", "paper"}, "possible values: print, ebook, audiobook"),

      // ---- search, status, rate ----
      refused({"search"}, "<TEXT>"),
      ok({"search", "holmes"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Search>(c).text, "holmes"); }),
      refused({"search", "holmes", "read"}, "unexpected argument 'read' found"),
      ok({"status", "Dune", "read"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Status>(c).book, "Dune");
           EXPECT_EQ(as<cmd::Status>(c).status, ReadingStatus::Read);
         }),
      refused({"status", "Dune", "finished"}, "possible values: unread, reading, paused, read, stopped"),
      refused({"status", "Dune", "read", "--edition", "E"}, "unexpected argument '--edition' found"),
      ok({"rate", "Dune", "none"}, [](const Cli& c) { EXPECT_FALSE(as<cmd::Rate>(c).stars); }),
      ok({"rate", "Dune", "5"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Rate>(c).stars, 5); }),
      ok({"rate", "Dune", "+5", "-n"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Rate>(c).stars, 5);
           EXPECT_TRUE(as<cmd::Rate>(c).dry_run);
         }),
      refused({"rate", "Dune", "0"}, "invalid value '0' for '<STARS>': give 1 to 5 stars, or none"),
      refused({"rate", "Dune", "6"}, std::string(kStars)),
      refused({"rate", "Dune", "--", "-3"}, std::string(kStars)),

      // ---- edit ----
      ok({"edit", "Dune"},
         [](const Cli& c) {
           const EditArgs& e = *as<cmd::Edit>(c).args;
           EXPECT_EQ(e.book, "Dune");
           EXPECT_FALSE(e.edition || e.title || e.title_sort || e.subtitle || e.isbn || e.description ||
                        e.description_file || e.publisher || e.published || e.language || e.cover || e.json_input);
           EXPECT_TRUE(e.authors.empty() && e.series.empty() && e.series_positions.empty() && e.clear.empty());
           EXPECT_FALSE(e.dry_run);
         }),
      refused({"edit"}, "<BOOK>"),
      ok({"edit", "Dune", "--author", "A", "--author", "B", "--narrator", "N"},
         [](const Cli& c) {
           const EditArgs& e = *as<cmd::Edit>(c).args;
           EXPECT_EQ(e.authors, (Strings{"A", "B"}));
           EXPECT_EQ(e.narrators, (Strings{"N"}));
         }),
      ok({"edit", "Dune", "--series-position", "1", "--series", "S1", "--series-position", "2.5", "--series", "S2"},
         [](const Cli& c) {
           const EditArgs& e = *as<cmd::Edit>(c).args;
           EXPECT_EQ(e.series, (Strings{"S1", "S2"}));
           EXPECT_EQ(e.series_positions, (std::vector<double>{1.0, 2.5}));
         }),
      refused({"edit", "Dune", "--series-position", "2,5"}, "invalid float literal"),
      refused({"edit", "Dune", "--series-position", "two"}, "invalid float literal"),
      refused({"edit", "Dune", "--series-position", "nan(1)"}, "invalid float literal"),
      ok({"edit", "Dune", "--series-position", "+3", "--series-position", ".5", "--series-position", "1e1"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Edit>(c).args->series_positions, (std::vector<double>{3.0, 0.5, 10.0}));
         }),
      ok({"edit", "Dune", "--clear", "subtitle", "--clear", "subtitle", "--clear", "title-sort"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Edit>(c).args->clear,
                     (std::vector<ClearableField>{ClearableField::subtitle, ClearableField::subtitle,
                                                  ClearableField::title_sort}));
         }),
      refused({"edit", "Dune", "--clear", "title"}, "invalid value 'title' for '--clear <FIELD>'"),
      refused({"edit", "Dune", "--clear", "title_sort"}, "possible values: title-sort, subtitle"),
      refused({"edit", "Dune", "--description", "d", "--description-file", "f"}, "cannot be used with"),
      ok({"edit", "Dune", "--description-file", "-", "-e", "Ebook (fr)", "--identifier", "asin", "--title-sort", ""},
         [](const Cli& c) {
           const EditArgs& e = *as<cmd::Edit>(c).args;
           EXPECT_EQ(e.description_file, "-");
           EXPECT_EQ(e.edition, "Ebook (fr)");
           EXPECT_EQ(e.identifiers, (Strings{"asin"}));
           EXPECT_EQ(e.title_sort, "");
         }),
      refused({"edit", "Dune", "--title", "A", "--title", "B"}, "cannot be used multiple times"),
      refused({"edit", "Dune", "--dry-run", "--dry-run"}, "cannot be used multiple times"),

      // ---- lookup ----
      ok({"lookup", "Dune", "--field", "description", "--field", "title"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Lookup>(c).args.fields,
                     (std::vector<MetadataField>{MetadataField::description, MetadataField::title}));
         }),
      refused({"lookup", "Dune", "--field", "cover"}, "invalid value 'cover' for '--field <FIELD>'"),
      ok({"lookup", "Dune", "--field", "identifiers"},
         [](const Cli& c) { EXPECT_EQ(as<cmd::Lookup>(c).args.fields.at(0), MetadataField::identifiers); }),
      ok({"lookup", "Dune", "-e", "Ebook (fr)", "--replace", "--any", "--cover", "-n"},
         [](const Cli& c) {
           const LookupArgs& l = as<cmd::Lookup>(c).args;
           EXPECT_EQ(l.edition, "Ebook (fr)");
           EXPECT_TRUE(l.replace && l.any && l.cover && l.dry_run);
         }),
      refused({"lookup"}, "<BOOK>"),

      // ---- primary, transform, review ----
      refused({"primary", "Dune"}, "the following required arguments were not provided:\n  <EDITION>"),
      ok({"primary", "Dune", "Ebook (fr)", "-n"},
         [](const Cli& c) {
           const PrimaryArgs& p = as<cmd::Primary>(c).args;
           EXPECT_EQ(p.edition, "Ebook (fr)");
           EXPECT_TRUE(p.dry_run);
         }),
      ok({"transform", "--list"},
         [](const Cli& c) {
           const TransformArgs& t = as<cmd::Transform>(c).args;
           EXPECT_TRUE(t.list);
           EXPECT_FALSE(t.book || t.edition || t.name);
         }),
      refused({"transform", "--list", "Dune"}, "the argument '--list' cannot be used with"),
      refused({"transform", "Dune", "Ebook"}, "<NAME>"),
      ok({"transform", "Dune", "Ebook", "epub3", "-n"},
         [](const Cli& c) {
           const TransformArgs& t = as<cmd::Transform>(c).args;
           EXPECT_EQ(t.book, "Dune");
           EXPECT_EQ(t.edition, "Ebook");
           EXPECT_EQ(t.name, "epub3");
           EXPECT_TRUE(t.dry_run);
           EXPECT_FALSE(t.list);
         }),
      ok({"review", "Dune"},
         [](const Cli& c) {
           const ReviewArgs& r = as<cmd::Review>(c).args;
           EXPECT_FALSE(r.text || r.file);
           EXPECT_FALSE(r.clear);
         }),
      refused({"review", "Dune", "text", "--clear"}, "cannot be used with"),
      refused({"review", "Dune", "text", "--file", "review.md"}, "cannot be used with"),
      refused({"review", "Dune", "--file", "review.md", "--clear"}, "cannot be used with"),
      ok({"review", "Dune", "--file", "-"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Review>(c).args.file, "-"); }),
      ok({"review", "Dune", "Better the second time.", "-n"},
         [](const Cli& c) { EXPECT_EQ(as<cmd::Review>(c).args.text, "Better the second time."); }),

      // ---- annotations ----
      ok({"annotations"},
         [](const Cli& c) {
           EXPECT_FALSE(as<cmd::Annotations>(c).args.book);
           EXPECT_FALSE(as<cmd::Annotations>(c).args.command);
         }),
      ok({"annotations", "Dune"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Annotations>(c).args.book, "Dune");
           EXPECT_FALSE(as<cmd::Annotations>(c).args.command);
         }),
      ok({"annotations", "add", "Dune", "--text", "the spice"},
         [](const Cli& c) {
           const AnnotationsArgs& a = as<cmd::Annotations>(c).args;
           EXPECT_FALSE(a.book);
           const auto& add = sub<AnnotationsAdd>(a.command);
           EXPECT_EQ(add.book, "Dune");
           EXPECT_EQ(add.place.text, "the spice");
           EXPECT_FALSE(add.place.locator || add.occurrence || add.note || add.edition);
           EXPECT_EQ(add.color, AnnotationColor::Yellow);
           EXPECT_FALSE(add.dry_run);
         }),
      refused({"annotations", "add", "Dune"}, "<--text <TEXT>|--locator <JSON>>"),
      refused({"annotations", "add", "Dune", "--text", "t", "--locator", "{}"}, "cannot be used with"),
      ok({"annotations", "add", "Dune", "--locator", "{}", "--color", "green", "--occurrence", "0", "-e", "E", "-n"},
         [](const Cli& c) {
           const auto& add = sub<AnnotationsAdd>(as<cmd::Annotations>(c).args.command);
           EXPECT_EQ(add.place.locator, "{}");
           EXPECT_EQ(add.color, AnnotationColor::Green);
           EXPECT_EQ(add.occurrence, 0u);
           EXPECT_EQ(add.edition, "E");
           EXPECT_TRUE(add.dry_run);
         }),
      refused({"annotations", "add", "Dune", "--text", "t", "--color", "Yellow"}, "invalid value 'Yellow'"),
      refused({"annotations", "add", "Dune", "--text", "t", "--occurrence", "-1"}, "invalid digit found in string"),
      ok({"annotations", "edit", "Dune", "01j9"},
         [](const Cli& c) {
           const auto& e = sub<AnnotationsEdit>(as<cmd::Annotations>(c).args.command);
           EXPECT_EQ(e.annotation, "01j9");
           EXPECT_FALSE(e.color || e.note);
         }),
      ok({"annotations", "edit", "Dune", "01j9", "--note", ""},
         [](const Cli& c) { EXPECT_EQ(sub<AnnotationsEdit>(as<cmd::Annotations>(c).args.command).note, ""); }),
      ok({"annotations", "delete", "Dune", "a", "b", "c", "-f"},
         [](const Cli& c) {
           const auto& d = sub<AnnotationsDelete>(as<cmd::Annotations>(c).args.command);
           EXPECT_EQ(d.annotations, (Strings{"a", "b", "c"}));
           EXPECT_TRUE(d.force);
         }),
      refused({"annotations", "delete", "Dune"}, "<ANNOTATIONS>..."),
      ok({"annotations", "bookmark", "Dune"},
         [](const Cli& c) {
           const auto& b = sub<AnnotationsBookmark>(as<cmd::Annotations>(c).args.command);
           EXPECT_FALSE(b.text || b.progression || b.locator);
         }),
      refused({"annotations", "bookmark", "Dune", "--text", "t", "--progression", "0.5"}, "cannot be used with"),
      ok({"annotations", "bookmark", "Dune", "--progression", "1.5", "--occurrence", "0"},
         [](const Cli& c) {
           const auto& b = sub<AnnotationsBookmark>(as<cmd::Annotations>(c).args.command);
           EXPECT_EQ(b.progression, 1.5);
           EXPECT_EQ(b.occurrence, 0u);
         }),
      refused({"annotations", "Dune", "add"}, "unexpected argument 'add' found"),
      refused({"annotations", "Dune", "add", "Dune", "--text", "x"}, "unexpected argument 'add' found"),
      refused({"annotations", "--json", "add", "Dune", "--text", "the spice"}, "unexpected argument 'Dune' found"),
      ok({"--json", "annotations", "add", "Dune", "--text", "the spice"},
         [](const Cli& c) { EXPECT_TRUE(c.global.json); }),
      ok({"annotations", "add", "Dune", "--text", "the spice", "--json"},
         [](const Cli& c) { EXPECT_TRUE(c.global.json); }),

      // ---- readthroughs, history, insights, show ----
      ok({"readthroughs", "Dune"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Readthroughs>(c).args.book, "Dune");
           EXPECT_FALSE(as<cmd::Readthroughs>(c).args.command);
         }),
      ok({"readthroughs", "edit", "Dune", "latest", "--finished", "2019-06"},
         [](const Cli& c) {
           const ReadthroughsArgs& r = as<cmd::Readthroughs>(c).args;
           EXPECT_FALSE(r.book);
           const auto& e = sub<ReadthroughsEdit>(r.command);
           EXPECT_EQ(e.readthrough, "latest");
           EXPECT_EQ(e.finished, "2019-06");
           EXPECT_FALSE(e.started || e.stopped);
           EXPECT_FALSE(e.dry_run);
         }),
      ok({"readthroughs", "edit", "Dune", "01j9", "--stopped", "yesterday", "-n"},
         [](const Cli& c) {
           const auto& e = sub<ReadthroughsEdit>(as<cmd::Readthroughs>(c).args.command);
           EXPECT_EQ(e.stopped, "yesterday");
           EXPECT_TRUE(e.dry_run);
         }),
      refused({"readthroughs", "Dune", "edit"}, "unexpected argument 'edit' found"),
      refused({"readthroughs", "edit", "Dune"}, "<READTHROUGH>"),
      ok({"history"},
         [](const Cli& c) {
           const HistoryArgs& h = as<cmd::History>(c).args;
           EXPECT_FALSE(h.book || h.from || h.to);
         }),
      ok({"history", "--from", "2026-01", "--to", "March"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::History>(c).args.from, "2026-01");
           EXPECT_EQ(as<cmd::History>(c).args.to, "March");
         }),
      ok({"insights"},
         [](const Cli& c) {
           const InsightsArgs& i = as<cmd::Insights>(c).args;
           EXPECT_FALSE(i.year || i.book || i.author || i.series);
         }),
      ok({"insights", "--year", "2025"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Insights>(c).args.year, 2025); }),
      ok({"insights", "--year", "65535", "--author", "A"},
         [](const Cli& c) { EXPECT_EQ(as<cmd::Insights>(c).args.year, 65535); }),
      refused({"insights", "--year", "65536"}, "65536 is not in 0..=65535"),
      refused({"insights", "--year", "70000"}, "is not in 0..=65535"),
      refused({"insights", "--year", "-1"}, "invalid value '-1' for '--year <YEAR>'"),
      refused({"insights", "--year", "last"}, "invalid digit found in string"),
      refused({"insights", "--year", "+2025"}, "invalid digit found in string"),
      refused({"insights", "--book", "Dune", "--series", "Dune"}, "cannot be used with"),
      refused({"insights", "--author", "A", "--series", "S"}, "cannot be used with"),
      ok({"show", "Dune"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Show>(c).book, "Dune"); }),
      refused({"show"}, "<BOOK>"),

      // ---- the name lists and collections ----
      ok({"authors"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Authors>(c).args.sort, NamesSort::name); }),
      ok({"authors", "-s", "books"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Authors>(c).args.sort, NamesSort::books); }),
      ok({"languages", "--sort", "books"},
         [](const Cli& c) { EXPECT_EQ(as<cmd::Languages>(c).args.sort, NamesSort::books); }),
      ok({"series"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Series>(c).args.sort, NamesSort::name); }),
      ok({"genres"}, [](const Cli& c) { as<cmd::Genres>(c); }),
      ok({"locations"}, [](const Cli& c) { as<cmd::Locations>(c); }),
      ok({"publishers", "-s", "name"}, [](const Cli& c) { as<cmd::Publishers>(c); }),
      refused({"authors", "--sort", "Books"}, "[possible values: name, books]"),
      refused({"authors", "-s", "books", "-s", "name"}, "cannot be used multiple times"),
      refused({"authors", "Herbert"}, "unexpected argument 'Herbert' found"),
      ok({"collections"},
         [](const Cli& c) {
           EXPECT_FALSE(as<cmd::Collections>(c).command);
           EXPECT_EQ(as<cmd::Collections>(c).names.sort, NamesSort::name);
         }),
      ok({"collections", "--sort", "books"},
         [](const Cli& c) {
           EXPECT_FALSE(as<cmd::Collections>(c).command);
           EXPECT_EQ(as<cmd::Collections>(c).names.sort, NamesSort::books);
         }),
      ok({"collections", "add", "SF", "Dune", "Solaris", "Ubik"},
         [](const Cli& c) {
           const auto& a = sub<CollectionsAdd>(as<cmd::Collections>(c).command);
           EXPECT_EQ(a.name, "SF");
           EXPECT_EQ(a.books, (Strings{"Dune", "Solaris", "Ubik"}));
         }),
      refused({"collections", "--sort", "books", "add", "SF", "Dune"}, "unexpected argument 'add' found"),
      refused({"collections", "-s", "books", "add", "SF", "Dune"}, "unexpected argument 'add' found"),
      refused({"collections", "add", "SF", "Dune", "--sort", "books"}, "unexpected argument '--sort' found"),
      ok({"collections", "rename", "SF", "Science Fiction "},
         [](const Cli& c) {
           const auto& r = sub<CollectionsRename>(as<cmd::Collections>(c).command);
           EXPECT_EQ(r.new_name, "Science Fiction ");
           EXPECT_FALSE(r.force || r.dry_run);
         }),
      refused({"collections", "rename", "SF"}, "<NEW_NAME>"),
      refused({"collections", "remove", "SF"}, "<BOOK>..."),
      ok({"collections", "delete", "SF", "-f", "-n"},
         [](const Cli& c) {
           const auto& d = sub<CollectionsDelete>(as<cmd::Collections>(c).command);
           EXPECT_TRUE(d.force && d.dry_run);
         }),
      refused({"collections", "merge", "SF"}, "unrecognized subcommand 'merge'"),

      // ---- devices, tidy, settings, check, config ----
      ok({"devices"}, [](const Cli& c) { EXPECT_FALSE(as<cmd::Devices>(c).command); }),
      ok({"devices", "sync"},
         [](const Cli& c) {
           const auto& s = sub<DevicesSync>(as<cmd::Devices>(c).command);
           EXPECT_FALSE(s.device || s.kobo);
         }),
      ok_env({"devices", "sync"}, {{"QUELP_KOBO", "/Volumes/KOBO"}},
             [](const Cli& c) { EXPECT_EQ(sub<DevicesSync>(as<cmd::Devices>(c).command).kobo, "/Volumes/KOBO"); }),
      ok_env({"devices", "remove", "--kobo", "/mnt/k"}, {{"QUELP_KOBO", "/Volumes/KOBO"}},
             [](const Cli& c) { EXPECT_EQ(sub<DevicesRemove>(as<cmd::Devices>(c).command).kobo, "/mnt/k"); }),
      refused({"devices", "forget"}, "<DEVICE>"),
      ok({"devices", "forget", "Kobo", "--force", "--dry-run"},
         [](const Cli& c) {
           const auto& f = sub<DevicesForget>(as<cmd::Devices>(c).command);
           EXPECT_EQ(f.device, "Kobo");
           EXPECT_TRUE(f.force && f.dry_run);
         }),
      refused({"devices", "remove", "--dry-run"}, "unexpected argument '--dry-run' found"),
      ok({"tidy"},
         [](const Cli& c) {
           EXPECT_FALSE(as<cmd::Tidy>(c).args.command);
           EXPECT_TRUE(as<cmd::Tidy>(c).args.filter.rules.empty());
         }),
      ok({"tidy", "--rule", "name-order", "--rule", "series-spelling"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Tidy>(c).args.filter.rules, (Strings{"name-order", "series-spelling"}));
         }),
      ok({"tidy", "accept", "--all", "--rule", "name-order", "--dry-run"},
         [](const Cli& c) {
           const TidyArgs& t = as<cmd::Tidy>(c).args;
           const auto& a = sub<TidyAccept>(t.command);
           EXPECT_TRUE(a.ids.empty());
           EXPECT_TRUE(a.all && a.dry_run);
           EXPECT_EQ(t.filter.rules, (Strings{"name-order"}));
         }),
      ok({"tidy", "--rule", "a", "dismiss", "3f2a", "9b01", "--rule", "b"},
         [](const Cli& c) {
           const TidyArgs& t = as<cmd::Tidy>(c).args;
           const auto& d = sub<TidyDismiss>(t.command);
           EXPECT_EQ(d.ids, (Strings{"3f2a", "9b01"}));
           EXPECT_FALSE(d.all);
           EXPECT_EQ(t.filter.rules, (Strings{"a", "b"}));
         }),
      refused({"tidy", "accept"}, "the following required arguments were not provided:\n  <IDS>..."),
      refused({"tidy", "dismiss", "3f2a", "--all"}, "cannot be used with"),
      ok({"settings"}, [](const Cli& c) { EXPECT_FALSE(as<cmd::Settings>(c).command); }),
      refused({"settings", "providers", "openlibrary", "--none"}, "cannot be used with"),
      refused({"settings", "providers"}, "<NAMES>..."),
      ok({"settings", "providers", "--none"},
         [](const Cli& c) {
           const auto& p = sub<SettingsProviders>(as<cmd::Settings>(c).command);
           EXPECT_TRUE(p.names.empty());
           EXPECT_TRUE(p.none);
         }),
      ok({"settings", "providers", "inventaire", "openlibrary", "inventaire", "-n"},
         [](const Cli& c) {
           const auto& p = sub<SettingsProviders>(as<cmd::Settings>(c).command);
           EXPECT_EQ(p.names, (Strings{"inventaire", "openlibrary", "inventaire"}));
           EXPECT_TRUE(p.dry_run);
         }),
      ok({"settings", "genres", "--limit", "0", "--exclude", "Fiction", "--no-rename"},
         [](const Cli& c) {
           const auto& g = sub<SettingsGenres>(as<cmd::Settings>(c).command);
           EXPECT_EQ(g.limit, 0u);
           EXPECT_EQ(g.exclude, (Strings{"Fiction"}));
           EXPECT_TRUE(g.no_rename);
         }),
      ok({"settings", "genres", "--limit", "4294967295", "--rename", "SF=Science Fiction"},
         [](const Cli& c) {
           const auto& g = sub<SettingsGenres>(as<cmd::Settings>(c).command);
           EXPECT_EQ(g.limit, 4294967295u);
           EXPECT_EQ(g.rename, (Strings{"SF=Science Fiction"}));
         }),
      refused({"settings", "genres", "--limit", "4294967296"}, "4294967296 is not in 0..=4294967295"),
      refused({"settings", "genres", "--limit", "-1"}, "invalid value '-1' for '--limit <LIMIT>'"),
      refused({"settings", "genres", "--exclude", "F", "--no-exclude"}, "cannot be used with"),
      ok({"settings", "genres"},
         [](const Cli& c) {
           const auto& g = sub<SettingsGenres>(as<cmd::Settings>(c).command);
           EXPECT_FALSE(g.limit);
           EXPECT_TRUE(g.exclude.empty() && g.rename.empty());
           EXPECT_FALSE(g.no_exclude || g.no_rename || g.dry_run);
         }),
      ok({"settings", "transforms", "epub3"},
         [](const Cli& c) {
           EXPECT_EQ(sub<SettingsTransforms>(as<cmd::Settings>(c).command).names, (Strings{"epub3"}));
         }),
      refused({"settings", "skill"}, "<STATE>"),
      refused({"settings", "skill", "maybe"}, "[possible values: on, off]"),
      ok({"settings", "skill", "off", "--dry-run"},
         [](const Cli& c) {
           const auto& s = sub<SettingsSkill>(as<cmd::Settings>(c).command);
           EXPECT_EQ(s.state, SkillState::off);
           EXPECT_TRUE(s.dry_run);
         }),
      ok({"check"}, [](const Cli& c) { EXPECT_EQ(c.command.kind(), CommandKind::Check); }),
      refused({"check", "--all"}, "unexpected argument '--all' found"),
      ok({"config"}, [](const Cli& c) { EXPECT_FALSE(as<cmd::Config>(c).command); }),
      ok({"config", "unset", "library"},
         [](const Cli& c) { EXPECT_EQ(sub<ConfigUnset>(as<cmd::Config>(c).command).setting, ConfigSetting::library); }),
      ok({"config", "set", "library", "~/Books"},
         [](const Cli& c) { EXPECT_EQ(sub<ConfigSet>(as<cmd::Config>(c).command).value, "~/Books"); }),
      refused({"config", "set", "library"}, "<VALUE>"),
      refused({"config", "set", "colour", "red"}, "[possible values: library]"),

      // ---- completions to update ----
      ok({"completions", "bash"},
         [](const Cli& c) { EXPECT_EQ(as<cmd::Completions>(c).shell, CompletionShell::bash); }),
      ok({"completions", "elvish"},
         [](const Cli& c) { EXPECT_EQ(as<cmd::Completions>(c).shell, CompletionShell::elvish); }),
      ok({"completions", "fish"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Completions>(c).shell, CompletionShell::fish); }),
      ok({"completions", "powershell"},
         [](const Cli& c) { EXPECT_EQ(as<cmd::Completions>(c).shell, CompletionShell::powershell); }),
      ok({"completions", "zsh"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Completions>(c).shell, CompletionShell::zsh); }),
      refused({"completions", "tcsh"}, "[possible values: bash, elvish, fish, powershell, zsh]"),
      ok({"man", "/tmp/man"}, [](const Cli& c) { EXPECT_EQ(as<cmd::Man>(c).folder, "/tmp/man"); }),
      refused({"man"}, "<FOLDER>"),
      ok({"delete", "Dune", "Emma"},
         [](const Cli& c) {
           const cmd::Delete& d = as<cmd::Delete>(c);
           EXPECT_EQ(d.books, (Strings{"Dune", "Emma"}));
           EXPECT_FALSE(d.missing || d.flags.force || d.flags.dry_run || d.flags.permanently);
         }),
      ok({"delete", "--missing", "-f", "-n"},
         [](const Cli& c) {
           const cmd::Delete& d = as<cmd::Delete>(c);
           EXPECT_TRUE(d.books.empty());
           EXPECT_TRUE(d.missing && d.flags.force && d.flags.dry_run);
           EXPECT_FALSE(d.flags.permanently);
         }),
      refused({"delete", "Dune", "--missing"}, "cannot be used with"),
      refused({"delete"}, "<BOOKS>..."),
      refused({"delete", "-p"}, "unexpected argument '-p' found"),
      ok({"remove", "Dune", "Ebook"},
         [](const Cli& c) {
           const cmd::Remove& r = as<cmd::Remove>(c);
           EXPECT_EQ(r.edition, "Ebook");
           EXPECT_FALSE(r.flags.force || r.flags.dry_run || r.flags.permanently);
         }),
      ok({"remove", "Twenty Thousand", "Ebook (fr)", "--permanently", "-fn"},
         [](const Cli& c) {
           const cmd::Remove& r = as<cmd::Remove>(c);
           EXPECT_EQ(r.edition, "Ebook (fr)");
           EXPECT_TRUE(r.flags.force && r.flags.dry_run && r.flags.permanently);
         }),
      refused({"remove", "Dune"}, "<EDITION>"),
      ok({"merge", "Vingt mille", "Twenty", "-n"},
         [](const Cli& c) {
           EXPECT_EQ(as<cmd::Merge>(c).into, "Twenty");
           EXPECT_TRUE(as<cmd::Merge>(c).dry_run);
         }),
      refused({"merge", "A", "B", "--force"}, "unexpected argument '--force' found"),
      ok({"mcp"},
         [](const Cli& c) {
           EXPECT_FALSE(as<cmd::Mcp>(c).args.list_tools);
           EXPECT_FALSE(as<cmd::Mcp>(c).args.call);
         }),
      ok({"mcp", "--list-tools", "--call", "{not json"},
         [](const Cli& c) {
           EXPECT_TRUE(as<cmd::Mcp>(c).args.list_tools);
           EXPECT_EQ(as<cmd::Mcp>(c).args.call, "{not json");
         }),
      refused({"mcp", "--call"}, "a value is required for '--call <PARAMS>'"),
      ok({"update"}, [](const Cli& c) { EXPECT_FALSE(as<cmd::Update>(c).args.check); }),
      ok({"update", "--check"}, [](const Cli& c) { EXPECT_TRUE(as<cmd::Update>(c).args.check); }),
  };
  return all;
}

std::string joined(const Strings& words) {
  std::string out = "quelp";
  for (const std::string& w : words) out += " " + w;
  return out;
}

TEST(CommandLine, ParsesToRecordsOrRefuses) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(joined(c.words));
    auto result = parse_command_line(c.words, lookup_in(c.env));
    if (c.check) {
      if (!result) {
        ADD_FAILURE() << result.error().text;
        continue;
      }
      c.check(*result);
    } else {
      if (result) {
        ADD_FAILURE() << "parsed as the command " << command_word(result->command.kind());
        continue;
      }
      EXPECT_EQ(result.error().exit_status(), c.status);
      EXPECT_THAT(result.error().text, HasSubstr(c.text));
      EXPECT_EQ(result.error().to_stdout(), c.status == 0);
      EXPECT_THAT(result.error().text, Not(HasSubstr("secret")));
    }
  }
}

TEST(CommandLine, ConversionFallbacksUseTheirFixedMessages) {
  // Matches that the parser would never hand over: no subcommand, a word that
  // is none of the 38, a command without the flag a record reads.
  ArgMatches none;
  none.command = &build_cli_command();
  auto missing = parse_command_from_matches(none);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text, HasSubstr("error: a subcommand is required but one was not provided"));
  EXPECT_EQ(missing.error().exit_status(), 2);

  static constexpr CommandDef kStranger{.name = "frobnicate"};
  ArgMatches stranger;
  stranger.command = &build_cli_command();
  stranger.subcommand = std::make_unique<ArgMatches>();
  stranger.subcommand->command = &kStranger;
  auto unknown = parse_command_from_matches(stranger);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().text, HasSubstr("the subcommand 'frobnicate' wasn't recognized"));

  ArgMatches check;
  check.command = find_subcommand(build_cli_command(), "check");
  auto flags = parse_delete_args(check);
  ASSERT_FALSE(flags);
  EXPECT_THAT(flags.error().text, HasSubstr("the following required argument was not provided: force"));

  ArgMatches settings;
  settings.command = find_subcommand(build_cli_command(), "settings");
  auto nested = parse_settings_command(settings);
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error().text, HasSubstr("a subcommand is required but one was not provided"));
}

TEST(CommandLine, NestedCommandSetsKnowOnlyTheirOwnNames) {
  EXPECT_TRUE(collections_command_has_subcommand("rename"));
  EXPECT_FALSE(collections_command_has_subcommand("edit"));
  EXPECT_FALSE(collections_command_has_subcommand(""));
  EXPECT_TRUE(config_command_has_subcommand("unset"));
  EXPECT_FALSE(config_command_has_subcommand("Set"));
  EXPECT_TRUE(devices_command_has_subcommand("forget"));
  EXPECT_FALSE(devices_command_has_subcommand("sync "));
  EXPECT_TRUE(settings_command_has_subcommand("skill"));
  EXPECT_FALSE(settings_command_has_subcommand("edit"));
}

TEST(ValueWords, StarsAndCalibreStatuses) {
  using Stars = std::expected<std::optional<std::uint8_t>, std::string>;
  for (std::string_view ok : {"3", "+3", "03", "0003"}) EXPECT_EQ(parse_stars_value(ok), Stars(3)) << ok;
  EXPECT_EQ(parse_stars_value("none"), Stars(std::nullopt));
  for (std::string_view bad : {"None", "NONE", "0", "6", "256", "-3", "+", "-", "", "3.0", " 3", "3 "})
    EXPECT_EQ(parse_stars_value(bad), std::unexpected(std::string(kStars))) << bad;

  for (std::string_view read : {"READ", "Read", "read"}) EXPECT_EQ(parse_reading_status_word(read), ReadingStatus::Read);
  EXPECT_EQ(parse_reading_status_word("reading"), ReadingStatus::Reading);
  EXPECT_EQ(parse_reading_status_word("r\xC3\xA9" "ad"), std::unexpected("invalid variant: r\xC3\xA9" "ad"));
  EXPECT_EQ(parse_reading_status_word("read "), std::unexpected(std::string("invalid variant: read ")));

  EXPECT_EQ(default_books_sort_name(), "title");
  EXPECT_EQ(default_names_sort_name(), "name");
  // The lists of the library's own values have its words in its order; the
  // command line's kinds, print first, turn into the library's by name.
  for (std::size_t i = 0; i < std::size(kReadingStatusValues); ++i)
    EXPECT_EQ(kReadingStatusValues[i].name, format::reading_status_word(static_cast<ReadingStatus>(i)));
  for (std::size_t i = 0; i < std::size(kAnnotationColorValues); ++i)
    EXPECT_EQ(kAnnotationColorValues[i].name, format::annotation_color_word(static_cast<AnnotationColor>(i)));
  EXPECT_EQ(edition_kind_of(KindValue::print), EditionKind::Print);
  EXPECT_EQ(edition_kind_of(KindValue::ebook), EditionKind::Ebook);
  EXPECT_EQ(edition_kind_of(KindValue::audiobook), EditionKind::Audiobook);
}

TEST(CliErrors, AFormatErrorKeepsItsOwnTextAndNoHint) {
  CliError e = cli_error_from_format_error(format::FormatError::message("the library is read-only"));
  EXPECT_EQ(e.message, "the library is read-only");
  EXPECT_FALSE(e.hint);
}

TEST(CommandTable, CommandKindsFollowTheTable) {
  const CommandDef& top = build_cli_command();
  ASSERT_EQ(top.subcommands.size(), 38u);
  EXPECT_EQ(command_word(CommandKind::Init), "init");
  EXPECT_EQ(command_word(CommandKind::Man), "man");
  EXPECT_EQ(command_word(CommandKind::Update), "update");
  EXPECT_EQ(command_word(CommandKind::Collections), "collections");
}

}  // namespace
}  // namespace quelp::cli
