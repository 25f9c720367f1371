// The command tree as constant data. Arguments, subcommands and groups are
// listed in declaration order, which is also the order of help, completions,
// man pages and MCP tools.
#include "cli/grammar/command_table.h"

#include <cstdint>

#include "cli/grammar/value_lists.h"

namespace quelp::cli {
namespace {

// ---- Arguments that many commands share ----

constexpr ArgDef dry_run(std::string_view help) { return flag("dry_run", "dry-run", help).short_form('n'); }
constexpr ArgDef force(std::string_view help) { return flag("force", "force", help).short_form('f'); }
constexpr ArgDef book_positional(std::string_view help = "The book, by its ID or its title") {
  return positional("book", "BOOK", help);
}
constexpr ArgDef edition_positional(std::string_view help) { return positional("edition", "EDITION", help); }
constexpr ArgDef edition_option(std::string_view help) {
  return option("edition", "edition", "EDITION", help).short_form('e');
}

constexpr std::string_view kChangeNothing = "Say what would change, and change nothing";
constexpr std::string_view kDoNothing = "Say what would be done, and change nothing";
constexpr std::string_view kGoAhead = "Go ahead without asking";

// ---- DeleteArgs: the flags of `delete` and `remove` ----

#define QUELP_DELETE_ARGS                                                                     \
  force(kGoAhead), dry_run("Say what would go, and change nothing"),                          \
      flag("permanently", "permanently",                                                      \
           "Delete it for good rather than move it to the trash, as on a drive that has none")

constexpr GroupDef kDeleteArgsGroup{"DeleteArgs", "force dry_run permanently"};

// ---- NamesArgs: the sort of the name lists ----

constexpr ArgDef kNamesSort =
    option("sort", "sort", "SORT", "By name, or with the most books first")
        .short_form('s')
        .choice(kNamesSortValues)
        .defaults_to(kNamesSortValues[0].name);
constexpr ArgDef kNamesArgs[] = {kNamesSort};
constexpr GroupDef kNamesArgsGroups[] = {{"NamesArgs", "sort"}};

// ---- 1 init ----

constexpr ArgDef kInitArgs[] = {
    positional("folder", "FOLDER", "The folder; the one you're in when left out").path(),
};
constexpr GroupDef kInitGroups[] = {{"Init", "folder"}};

// ---- 2 import ----

constexpr ArgDef kImportArgs[] = {
    positional("paths", "PATH", "EPUB files, folders to import every EPUB in, or a Calibre library's folder")
        .path()
        .many()
        .required_unless_present("audiobookshelf apple_books"),
    flag("new", "new", "Import every file as a new book, even one that looks like an edition of a book here")
        .conflicts_with("edition_of"),
    option("edition_of", "edition-of", "BOOK", "Import the files as editions of this book, by its ID or title"),
    dry_run("Say what would be imported, without importing anything"),
    option("read_column", "read-column", "COLUMN",
           "The yes-or-no column that says a book was read, such as #read, or `none`")
        .under("Calibre"),
    option("status_column", "status-column", "COLUMN",
           "The column whose values are read statuses, such as #status, or `none`")
        .under("Calibre"),
    option("date_read_column", "date-read-column", "COLUMN",
           "The date column for when a book was read, such as #date_read, or `none`")
        .under("Calibre"),
    option("percent_read_column", "percent-read-column", "COLUMN",
           "The column for how far a book was read, in percent, such as Kobo Utilities' #percent_read, or `none`")
        .under("Calibre"),
    option("last_read_column", "last-read-column", "COLUMN",
           "The date column for when a book was last opened, such as Kobo Utilities' #last_read, or `none`")
        .under("Calibre"),
    option("location_column", "location-column", "COLUMN",
           "The column for where on the Kobo a book is, such as Kobo Utilities' #reading_location, or `none`")
        .under("Calibre"),
    option("time_spent_column", "time-spent-column", "COLUMN",
           "The column for how long a book was read, in seconds, such as Kobo Utilities' #time_spent_reading, or "
           "`none`")
        .under("Calibre"),
    option("subtitle_column", "subtitle-column", "COLUMN", "The text column for subtitles, such as #subtitle, or `none`")
        .under("Calibre"),
    option("status_value", "status-value", "VALUE=STATUS",
           "What a value of the status column means, such as `Someday=unread`, or `none` to leave books with it as "
           "they are. Repeatable")
        .repeatable()
        .under("Calibre"),
    option("audiobookshelf", "audiobookshelf", "URL",
           "The URL of an Audiobookshelf server to import the books of, with the progress, bookmarks, and listening "
           "sessions of the account signed in")
        .under("Audiobookshelf"),
    option("api_key", "api-key", "KEY", "For Audiobookshelf: an API key, made in the server's settings")
        .from_env("AUDIOBOOKSHELF_API_KEY", true)
        .under("Audiobookshelf"),
    option("username", "username", "NAME",
           "For Audiobookshelf: the username to sign in with, its password in AUDIOBOOKSHELF_PASSWORD or on standard "
           "input")
        .under("Audiobookshelf"),
    flag("apple_books", "apple-books",
         "The books added to Apple Books on this Mac, with their highlights, notes, bookmarks, and reading. macOS "
         "asks for Full Disk Access for the terminal to read its library")
        .under("Apple Books"),
    option("apple_books_data", "apple-books-data", "FOLDER",
           "For Apple Books: its library's folder, or a copy of it, rather than its container's Documents folder")
        .path()
        .needs("apple_books")
        .under("Apple Books"),
    option("apple_books_files", "apple-books-files", "FOLDER",
           "For Apple Books: the folder of its books, rather than iCloud Drive's Books folder")
        .path()
        .needs("apple_books")
        .under("Apple Books"),
    option("leave_out", "leave-out", "ID",
           "A book that looks like one in the library but isn't, by its ID in the source as --dry-run lists it: left "
           "out, rather than bringing its reading into that book. Repeatable")
        .repeatable(),
    option("from_library", "from-library", "LIBRARY",
           "For Audiobookshelf: a library to import, by name, rather than all of them. Repeatable")
        .repeatable()
        .under("Audiobookshelf"),
};
constexpr GroupDef kImportGroups[] = {
    {"ImportArgs",
     "paths new edition_of dry_run read_column status_column date_read_column percent_read_column last_read_column "
     "location_column time_spent_column subtitle_column status_value audiobookshelf api_key username apple_books "
     "apple_books_data apple_books_files leave_out from_library"},
};

// ---- 3 add ----

constexpr ArgDef kAddArgs[] = {
    option("kind", "kind", "KIND", "What it is: print, unless it's an ebook or audiobook you no longer have")
        .choice(kKindValues)
        .defaults_to("print"),
    option("isbn", "isbn", "ISBN", "Its ISBN, with or without dashes"),
    option("title", "title", "TITLE", "Its title; needed unless --look-up finds it"),
    option("authors", "author", "NAME", "Its authors, one --author each").repeatable(),
    option("book", "book", "BOOK", "Add it to this book, by its ID or title, rather than as a new book"),
    flag("look_up", "look-up", "Look it up online, with the library's providers, and take what's found surely"),
    dry_run(kDoNothing),
};
constexpr GroupDef kAddGroups[] = {{"AddArgs", "kind isbn title authors book look_up dry_run"}};

// ---- 4 attach ----

constexpr ArgDef kAttachArgs[] = {
    book_positional().required(),
    edition_positional("The edition without a file, by its folder in the book's, such as \"Ebook\", or its ID")
        .required(),
    positional("file", "FILE", "Its EPUB, or its audiobook's file").path().required(),
    dry_run(kDoNothing),
};
constexpr GroupDef kAttachGroups[] = {{"AttachArgs", "book edition file dry_run"}};

// ---- 5 kind ----

constexpr ArgDef kKindArgs[] = {
    book_positional().required(),
    edition_positional("The edition without a file, by its folder in the book's, such as \"Print\", or its ID")
        .required(),
    positional("kind", "KIND", "What it is now").choice(kKindValues).required(),
    dry_run(kDoNothing),
};
constexpr GroupDef kKindGroups[] = {{"KindArgs", "book edition kind dry_run"}};

// ---- 6 books ----

constexpr ArgDef kBooksArgs[] = {
    option("author", "author", "AUTHOR", "Only this author's books").short_form('a'),
    option("series", "series", "SERIES", "Only this series' books, in reading order").short_form('S'),
    option("collection", "collection", "COLLECTION", "Only the books in this collection").short_form('c'),
    option("location", "location", "LOCATION",
           "Only books set in this place, or anywhere in it: \"United Kingdom\" finds a book set in \"London, "
           "England, United Kingdom\""),
    option("genre", "genre", "GENRE", "Only books with this genre; repeat for any of several")
        .short_form('g')
        .repeatable(),
    option("status", "status", "STATUS", "").choice(kReadingStatusValues),
    option("rating", "rating", "RATING", "").short_form('r').choice(kStarsFilterValues),
    option("language", "language", "LANGUAGE", "Only books in this language, by its code: en, nl"),
    option("publisher", "publisher", "PUBLISHER", ""),
    option("decade", "decade", "DECADE", "Only books published in this decade, by its first year: 1890")
        .number(ValueKind::Signed32),
    flag("annotated", "annotated", "Only books with highlights or notes"),
    option("kind", "kind", "KIND", "Only books with an edition of this kind").choice(kKindValues),
    option("search", "search", "TEXT",
           "Only books whose title, subtitle, series, or authors contain this, ignoring case and accents")
        .short_form('q'),
    option("sort", "sort", "SORT", "").short_form('s').choice(kBooksSortValues).defaults_to(kBooksSortValues[0].name),
};
constexpr GroupDef kBooksGroups[] = {
    {"BooksArgs",
     "author series collection location genre status rating language publisher decade annotated kind search sort"},
    {"list", "author series collection location", false, false},
};

// ---- 7 search ----

constexpr ArgDef kSearchArgs[] = {
    positional("text", "TEXT", "What to look for, ignoring case and accents").required(),
};
constexpr GroupDef kSearchGroups[] = {{"Search", "text"}};

// ---- 8 status ----

constexpr ArgDef kStatusArgs[] = {
    book_positional().required(),
    positional("status", "STATUS", "").choice(kReadingStatusValues).required(),
    dry_run(kChangeNothing),
};
constexpr GroupDef kStatusGroups[] = {{"Status", "book status dry_run"}};

// ---- 9 rate ----

constexpr ArgDef kRateArgs[] = {
    book_positional().required(),
    positional("stars", "STARS", "1 to 5, or none").number(ValueKind::Stars).required(),
    dry_run(kChangeNothing),
};
constexpr GroupDef kRateGroups[] = {{"Rate", "book stars dry_run"}};

// ---- 10 edit ----

constexpr ArgDef kEditArgs[] = {
    book_positional().required(),
    edition_option("The edition, by its folder in the book's, such as \"Ebook (fr)\", or its ID; the primary edition "
                   "when left out"),
    option("title", "title", "TITLE", ""),
    option("title_sort", "title-sort", "TEXT", "How the title sorts, such as \"Hobbit, The\""),
    option("subtitle", "subtitle", "SUBTITLE", ""),
    option("authors", "author", "NAME", "Its authors, one --author each, replacing the authors it has").repeatable(),
    option("narrators", "narrator", "NAME", "Its narrators, one each, replacing the narrators it has").repeatable(),
    option("translators", "translator", "NAME", "Its translators, one each, replacing the translators it has")
        .repeatable(),
    option("editors", "editor", "NAME", "Its editors, one each, replacing the editors it has").repeatable(),
    option("illustrators", "illustrator", "NAME", "Its illustrators, one each, replacing the illustrators it has")
        .repeatable(),
    option("series", "series", "NAME", "A series it's in, replacing those it's in; one --series each").repeatable(),
    option("series_positions", "series-position", "N", "Its place in the series given before it, such as 3 or 2.5")
        .number(ValueKind::Real)
        .repeatable(),
    option("genres", "genre", "NAME", "Its genres, one --genre each, replacing those it has").repeatable(),
    option("locations", "location", "NAME",
           "Where it's set, from the most specific part to the country, such as \"London, England, United "
           "Kingdom\"; one --location each, replacing those it has")
        .repeatable(),
    option("isbn", "isbn", "ISBN", "Its ISBN"),
    option("identifiers", "identifier", "SCHEME=VALUE", "An identifier, such as asin=B00B7NPRY8; one --identifier each")
        .repeatable(),
    option("description", "description", "DESCRIPTION", "").conflicts_with("description_file"),
    option("description_file", "description-file", "FILE", "The description from a file, or - for standard input")
        .path()
        .conflicts_with("description"),
    option("publisher", "publisher", "PUBLISHER", ""),
    option("published", "published", "DATE",
           "When it was published: a year, a month, or a day, such as 1965, 1965-08, or 1965-08-01"),
    option("language", "language", "TAG", "Its language, as a tag such as en or pt-BR"),
    option("cover", "cover", "IMAGE", "Its cover, from a JPEG, PNG, GIF, or WebP image, or - for standard input").path(),
    option("clear", "clear", "FIELD", "Empty a field; one --clear each").choice(kClearableFieldValues).repeatable(),
    option("json_input", "json-input", "FILE",
           "Changes as a JSON object in the format's names (title, creators, series, \u2026), from a file or - for "
           "standard input, for what the options can't say")
        .path(),
    dry_run(kChangeNothing),
};
constexpr GroupDef kEditGroups[] = {
    {"EditArgs",
     "book edition title title_sort subtitle authors narrators translators editors illustrators series "
     "series_positions genres locations isbn identifiers description description_file publisher published language "
     "cover clear json_input dry_run"},
};

// ---- 11 lookup ----

constexpr ArgDef kLookupArgs[] = {
    book_positional().required(),
    edition_option("The edition, by its folder in the book's, such as \"Ebook (fr)\", or its ID; the primary edition "
                   "when left out"),
    option("fields", "field", "FIELD", "Take only this field; one --field each")
        .choice(kMetadataFieldValues)
        .repeatable(),
    flag("replace", "replace", "Let what's found replace values the edition has"),
    flag("any", "any", "Take values from an edition that wasn't found surely, or from another edition of the book, too"),
    flag("cover", "cover", "Take the cover found too, replacing the edition's"),
    dry_run("List what's found and what would be taken, and change nothing"),
};
constexpr GroupDef kLookupGroups[] = {{"LookupArgs", "book edition fields replace any cover dry_run"}};

// ---- 12 primary ----

constexpr ArgDef kPrimaryArgs[] = {
    book_positional().required(),
    edition_positional("The edition, by its folder in the book's, such as \"Ebook (fr)\", or its ID").required(),
    dry_run(kChangeNothing),
};
constexpr GroupDef kPrimaryGroups[] = {{"PrimaryArgs", "book edition dry_run"}};

// ---- 13 transform ----

constexpr ArgDef kTransformArgs[] = {
    book_positional().required_unless_present("list"),
    edition_positional("The edition, by its folder in the book's, such as \"Ebook\", or its ID")
        .required_unless_present("list"),
    positional("name", "NAME", "The transform, such as epub3").required_unless_present("list"),
    flag("list", "list", "List the transforms there are").conflicts_with("book edition name"),
    dry_run("Say whether it would run, and change nothing"),
};
constexpr GroupDef kTransformGroups[] = {{"TransformArgs", "book edition name list dry_run"}};

// ---- 14 review ----

constexpr ArgDef kReviewArgs[] = {
    book_positional().required(),
    positional("text", "TEXT", "The review; without it, the review is printed").conflicts_with("file clear"),
    option("file", "file", "FILE", "The review from a file, or - for standard input").path().conflicts_with("clear"),
    flag("clear", "clear", "Take the review away"),
    dry_run(kChangeNothing),
};
constexpr GroupDef kReviewGroups[] = {{"ReviewArgs", "book text file clear dry_run"}};

// ---- 15 annotations ----

constexpr ArgDef kAnnotationsAddArgs[] = {
    book_positional().required(),
    option("text", "text", "TEXT", "The passage, as it is in the book; case and spacing aside"),
    option("locator", "locator", "JSON", "A Readium Locator in JSON, as scripts that have one give it"),
    option("occurrence", "occurrence", "N",
           "Which of the places the passage is found, from 1, when it's in the book more than once")
        .number(ValueKind::Count),
    option("color", "color", "COLOR", "").choice(kAnnotationColorValues).defaults_to("yellow"),
    option("note", "note", "NOTE", ""),
    edition_option("The edition, by its folder or ID; the primary edition when left out"),
    dry_run("Say what would be highlighted, and change nothing"),
};
constexpr GroupDef kAnnotationsAddGroups[] = {
    {"Add", ""},
    {"Place", "text locator", true, false},
};
constexpr ArgDef kAnnotationsEditArgs[] = {
    book_positional().required(),
    positional("annotation", "ANNOTATION", "The highlight, by its ID or the start of it").required(),
    option("color", "color", "COLOR", "").choice(kAnnotationColorValues),
    option("note", "note", "NOTE", ""),
    dry_run(kChangeNothing),
};
constexpr GroupDef kAnnotationsEditGroups[] = {{"Edit", "book annotation color note dry_run"}};
constexpr ArgDef kAnnotationsDeleteArgs[] = {
    book_positional().required(),
    positional("annotations", "ANNOTATIONS", "The annotations, by their IDs or the start of them").many().required(),
    force(kGoAhead),
    dry_run("Say what would go, and change nothing"),
};
constexpr GroupDef kAnnotationsDeleteGroups[] = {{"Delete", "book annotations force dry_run"}};
constexpr ArgDef kAnnotationsBookmarkArgs[] = {
    book_positional().required(),
    option("text", "text", "TEXT", "A passage on the page").conflicts_with("progression locator"),
    option("progression", "progression", "PROGRESSION", "How far through the book, from 0 to 1, such as 0.42")
        .number(ValueKind::Real)
        .conflicts_with("locator"),
    option("locator", "locator", "JSON", "A Readium Locator in JSON").conflicts_with("text progression"),
    option("occurrence", "occurrence", "N", "Which of the places the passage is found, from 1")
        .number(ValueKind::Count),
    edition_option("The edition, by its folder or ID; the primary edition when left out"),
    dry_run("Say where the bookmark would go, and change nothing"),
};
constexpr GroupDef kAnnotationsBookmarkGroups[] = {
    {"Bookmark", "book text progression locator occurrence edition dry_run"},
};
constexpr CommandDef kAnnotationsSubcommands[] = {
    {.name = "add",
     .about = "Highlight a passage, with a note if you like",
     .args = kAnnotationsAddArgs,
     .groups = kAnnotationsAddGroups},
    {.name = "edit",
     .about = "Change a highlight's color or note; an empty note takes it away",
     .args = kAnnotationsEditArgs,
     .groups = kAnnotationsEditGroups},
    {.name = "delete",
     .about = "Delete highlights, notes, or bookmarks",
     .args = kAnnotationsDeleteArgs,
     .groups = kAnnotationsDeleteGroups},
    {.name = "bookmark",
     .about = "Bookmark a page, by a passage on it or how far through the book it is",
     .args = kAnnotationsBookmarkArgs,
     .groups = kAnnotationsBookmarkGroups},
};
constexpr ArgDef kAnnotationsArgs[] = {book_positional()};
constexpr GroupDef kAnnotationsGroups[] = {{"AnnotationsArgs", "book"}};

// ---- 16 readthroughs ----

constexpr ArgDef kReadthroughsEditArgs[] = {
    book_positional().required(),
    positional("readthrough", "READTHROUGH", "The read-through, by its ID or the start of it, or latest for the newest")
        .required(),
    option("started", "started", "DATE", "When it started: a year, a month, or a day, such as 2019, 2019-05, or 2019-05-12"),
    option("finished", "finished", "DATE", "When it was finished"),
    option("stopped", "stopped", "DATE", "When it was stopped"),
    dry_run(kChangeNothing),
};
constexpr GroupDef kReadthroughsEditGroups[] = {{"Edit", "book readthrough started finished stopped dry_run"}};
constexpr CommandDef kReadthroughsSubcommands[] = {
    {.name = "edit",
     .about = "Correct when a read-through started, finished, or stopped",
     .after_help = "Examples:\n"
                   "  quelp readthroughs Dune                                   Its read-throughs, with their IDs\n"
                   "  quelp readthroughs edit Dune latest --finished 2019-06\n"
                   "  quelp readthroughs edit Dune 01j9 --started 2019 --dry-run\n"
                   "\n"
                   "A date is a year, a month, or a day. An end a read-through doesn't have isn't added: finish or\n"
                   "stop the book with quelp status.",
     .args = kReadthroughsEditArgs,
     .groups = kReadthroughsEditGroups},
};
constexpr ArgDef kReadthroughsArgs[] = {book_positional()};
constexpr GroupDef kReadthroughsGroups[] = {{"ReadthroughsArgs", "book"}};

// ---- 17 history ----

constexpr ArgDef kHistoryArgs[] = {
    book_positional("The book, by its ID or its title; every book's when left out"),
    option("from", "from", "DATE", "From this date on"),
    option("to", "to", "DATE", "Until the end of this date"),
};
constexpr GroupDef kHistoryGroups[] = {{"HistoryArgs", "book from to"}};

// ---- 18 insights ----

constexpr ArgDef kInsightsArgs[] = {
    option("year", "year", "YEAR", "The year; this one when left out").number(ValueKind::Unsigned16),
    option("book", "book", "BOOK", "Only this book, by its ID or its title").conflicts_with("author series"),
    option("author", "author", "AUTHOR", "Only this author's books").conflicts_with("series"),
    option("series", "series", "SERIES", "Only this series' books"),
};
constexpr GroupDef kInsightsGroups[] = {{"InsightsArgs", "year book author series"}};

// ---- 19 show ----

constexpr ArgDef kShowArgs[] = {book_positional("The book's ID, or its title").required()};
constexpr GroupDef kShowGroups[] = {{"Show", "book"}};

// ---- 26 collections ----

constexpr ArgDef kCollectionsRenameArgs[] = {
    positional("name", "NAME", "").required(),
    positional("new_name", "NEW_NAME", "").required(),
    force("Merge without asking, when the new name is another collection's"),
    dry_run(kChangeNothing),
};
constexpr GroupDef kCollectionsRenameGroups[] = {{"Rename", "name new_name force dry_run"}};
constexpr ArgDef kCollectionsDeleteArgs[] = {
    positional("name", "NAME", "").required(),
    force("Delete without asking"),
    dry_run(kChangeNothing),
};
constexpr GroupDef kCollectionsDeleteGroups[] = {{"Delete", "name force dry_run"}};
constexpr ArgDef kCollectionsBooksArgs[] = {
    positional("name", "NAME", "").required(),
    positional("books", "BOOK", "The books, by their IDs or titles").many().required(),
    dry_run(kChangeNothing),
};
constexpr GroupDef kCollectionsAddGroups[] = {{"Add", "name books dry_run"}};
constexpr GroupDef kCollectionsRemoveGroups[] = {{"Remove", "name books dry_run"}};
constexpr CommandDef kCollectionsSubcommands[] = {
    {.name = "rename",
     .about = "Rename a collection; renaming it to another's name merges the two",
     .args = kCollectionsRenameArgs,
     .groups = kCollectionsRenameGroups},
    {.name = "delete",
     .about = "Delete a collection; its books stay in the library",
     .args = kCollectionsDeleteArgs,
     .groups = kCollectionsDeleteGroups},
    {.name = "add",
     .about = "Add books to a collection, making it if there's none by that name",
     .args = kCollectionsBooksArgs,
     .groups = kCollectionsAddGroups},
    {.name = "remove",
     .about = "Take books out of a collection; they stay in the library",
     .args = kCollectionsBooksArgs,
     .groups = kCollectionsRemoveGroups},
};
constexpr GroupDef kCollectionsGroups[] = {{"Collections", ""}, {"NamesArgs", "sort"}};

// ---- 27 devices ----

constexpr ArgDef kKoboFolder = option("kobo", "kobo", "FOLDER", "Where the Kobo's drive is, when it isn't found by itself")
                                    .path()
                                    .from_env("QUELP_KOBO");
constexpr std::string_view kConnectedKobo = "The Kobo, by its name or ID; the one connected when left out";
constexpr ArgDef kDevicesSyncArgs[] = {positional("device", "DEVICE", kConnectedKobo), kKoboFolder};
constexpr GroupDef kDevicesSyncGroups[] = {{"Sync", "device kobo"}};
constexpr ArgDef kDevicesForgetArgs[] = {
    positional("device", "DEVICE", "The device, by its name or ID").required(),
    force(kGoAhead),
    dry_run("Say which device would be forgotten, and change nothing"),
};
constexpr GroupDef kDevicesForgetGroups[] = {{"Forget", "device force dry_run"}};
constexpr ArgDef kDevicesRemoveArgs[] = {positional("device", "DEVICE", kConnectedKobo), kKoboFolder, force(kGoAhead)};
constexpr GroupDef kDevicesRemoveGroups[] = {{"Remove", "device kobo force"}};
constexpr CommandDef kDevicesSubcommands[] = {
    {.name = "sync",
     .about = "Sync a Kobo connected over USB, as the app does: its reading comes into the library, other devices' "
              "reading and annotations go to it, and so do the library's books",
     .args = kDevicesSyncArgs,
     .groups = kDevicesSyncGroups},
    {.name = "forget",
     .about = "Forget a device you no longer have, such as a Kobo you sold: it's no longer listed, and can't sync "
              "directly any more. Its reading stays",
     .args = kDevicesForgetArgs,
     .groups = kDevicesForgetGroups},
    {.name = "remove",
     .about = "Remove Quelp from a Kobo connected over USB, as before selling it: the books Quelp sent, the "
              "library's copy, and the mod, which removes itself as the Kobo restarts. The Kobo is forgotten too",
     .args = kDevicesRemoveArgs,
     .groups = kDevicesRemoveGroups},
};
constexpr GroupDef kDevicesGroups[] = {{"Devices", ""}};

// ---- 28 tidy ----

constexpr std::string_view kSuggestionIds = "The suggestions' IDs, or a start of one that's unique";
constexpr std::string_view kEverySuggestion = "Every suggestion listed now, or with --rule that rule's";
constexpr ArgDef kTidyAcceptArgs[] = {
    positional("ids", "IDS", kSuggestionIds).many().required_unless_present("all").conflicts_with("all"),
    flag("all", "all", kEverySuggestion),
    dry_run(kChangeNothing),
};
constexpr GroupDef kTidyAcceptGroups[] = {{"Accept", "ids all dry_run"}};
constexpr ArgDef kTidyDismissArgs[] = {
    positional("ids", "IDS", kSuggestionIds).many().required_unless_present("all").conflicts_with("all"),
    flag("all", "all", kEverySuggestion),
    dry_run("Say what would be dismissed, and change nothing"),
};
constexpr GroupDef kTidyDismissGroups[] = {{"Dismiss", "ids all dry_run"}};
constexpr CommandDef kTidySubcommands[] = {
    {.name = "accept",
     .about = "Accept suggestions: log their changes as edits, written into the files",
     .args = kTidyAcceptArgs,
     .groups = kTidyAcceptGroups},
    {.name = "dismiss",
     .about = "Dismiss suggestions, on every device, so they aren't suggested again",
     .args = kTidyDismissArgs,
     .groups = kTidyDismissGroups},
};
constexpr ArgDef kTidyArgs[] = {
    option("rules", "rule", "RULE", "Only this rule's suggestions, such as name-order; repeat for several")
        .repeatable()
        .global(),
};
constexpr GroupDef kTidyGroups[] = {{"TidyArgs", ""}, {"Filter", "rules"}};

// ---- 29 settings ----

constexpr ArgDef kSettingsProvidersArgs[] = {
    positional("names", "NAMES", "The providers: openlibrary, inventaire, applebooks")
        .many()
        .required_unless_present("none"),
    flag("none", "none", "Look nothing up online").conflicts_with("names"),
    dry_run(kChangeNothing),
};
constexpr GroupDef kSettingsProvidersGroups[] = {{"Providers", "names none dry_run"}};
constexpr ArgDef kSettingsGenresArgs[] = {
    option("limit", "limit", "LIMIT", "The most taken from a provider").number(ValueKind::Unsigned32),
    option("exclude", "exclude", "GENRE", "A genre never taken; one --exclude each, replacing those excluded")
        .repeatable(),
    flag("no_exclude", "no-exclude", "Exclude no genres").conflicts_with("exclude"),
    option("rename", "rename", "FROM=TO", "A genre taken under another name; one --rename each, replacing those renamed")
        .repeatable(),
    flag("no_rename", "no-rename", "Rename no genres").conflicts_with("rename"),
    dry_run(kChangeNothing),
};
constexpr GroupDef kSettingsGenresGroups[] = {{"Genres", "limit exclude no_exclude rename no_rename dry_run"}};
constexpr ArgDef kSettingsTransformsArgs[] = {
    positional("names", "NAMES", "The transforms, such as epub3").many().required_unless_present("none"),
    flag("none", "none", "Run none").conflicts_with("names"),
    dry_run(kChangeNothing),
};
constexpr GroupDef kSettingsTransformsGroups[] = {{"Transforms", "names none dry_run"}};
constexpr ArgDef kSettingsSkillArgs[] = {
    positional("state", "STATE", "on or off").choice(kSkillStateValues).required(),
    dry_run(kChangeNothing),
};
constexpr GroupDef kSettingsSkillGroups[] = {{"Skill", "state dry_run"}};
constexpr CommandDef kSettingsSubcommands[] = {
    {.name = "providers",
     .about = "Look metadata up with these providers, in this order, and no others",
     .after_help = "Examples:\n"
                   "  quelp settings providers openlibrary inventaire\n"
                   "  quelp settings providers --none",
     .args = kSettingsProvidersArgs,
     .groups = kSettingsProvidersGroups},
    {.name = "genres",
     .about = "How a provider's genres are taken: how many, which never, and which under another name",
     .after_help = "Examples:\n"
                   "  quelp settings genres --limit 3 --exclude Fiction --exclude General\n"
                   "  quelp settings genres --rename 'SF=Science Fiction'\n"
                   "  quelp settings genres --no-exclude\n"
                   "\n"
                   "Each option given replaces that rule, and the others stay.",
     .args = kSettingsGenresArgs,
     .groups = kSettingsGenresGroups},
    {.name = "transforms",
     .about = "Run these transforms on every book imported, in this order",
     .after_help = "Examples:\n"
                   "  quelp settings transforms epub3\n"
                   "  quelp settings transforms --none",
     .args = kSettingsTransformsArgs,
     .groups = kSettingsTransformsGroups},
    {.name = "skill",
     .about = "Keep the skill for AI assistants in the library, or take it away, on every device",
     .after_help = "Examples:\n"
                   "  quelp settings skill off\n"
                   "  quelp settings skill on\n"
                   "\n"
                   "The skill is in .agents/skills/quelp/ and .claude/skills/quelp/: instructions that tell an\n"
                   "assistant started in the library's folder how to read and change it.",
     .args = kSettingsSkillArgs,
     .groups = kSettingsSkillGroups},
};
constexpr GroupDef kSettingsGroups[] = {{"Settings", ""}};

// ---- 31 config ----

constexpr ArgDef kConfigSetArgs[] = {
    positional("setting", "SETTING", "").choice(kConfigSettingValues).required(),
    positional("value", "VALUE", "").required(),
};
constexpr GroupDef kConfigSetGroups[] = {{"Set", "setting value"}};
constexpr ArgDef kConfigUnsetArgs[] = {positional("setting", "SETTING", "").choice(kConfigSettingValues).required()};
constexpr GroupDef kConfigUnsetGroups[] = {{"Unset", "setting"}};
constexpr CommandDef kConfigSubcommands[] = {
    {.name = "set", .about = "Set a setting", .args = kConfigSetArgs, .groups = kConfigSetGroups},
    {.name = "unset",
     .about = "Take a setting away, back to its default",
     .args = kConfigUnsetArgs,
     .groups = kConfigUnsetGroups},
};
constexpr GroupDef kConfigGroups[] = {{"Config", ""}};

// ---- 32 to 38 ----

constexpr ArgDef kCompletionsArgs[] = {positional("shell", "SHELL", "").choice(kCompletionShellValues).required()};
constexpr GroupDef kCompletionsGroups[] = {{"Completions", "shell"}};

constexpr ArgDef kManArgs[] = {positional("folder", "FOLDER", "").path().required()};
constexpr GroupDef kManGroups[] = {{"Man", "folder"}};

constexpr ArgDef kDeleteArgs[] = {
    positional("books", "BOOKS", "The books, by their IDs or titles").many().required_unless_present("missing"),
    flag("missing", "missing",
         "Delete the books and editions `quelp check` reports as no longer in the library folder, as when they were "
         "deleted in a file browser")
        .conflicts_with("books"),
    QUELP_DELETE_ARGS,
};
constexpr GroupDef kDeleteGroups[] = {{"Delete", ""}, kDeleteArgsGroup};

constexpr ArgDef kRemoveArgs[] = {
    book_positional().required(),
    edition_positional("The edition, by its folder in the book's, such as \"Ebook (nl)\", or its ID").required(),
    QUELP_DELETE_ARGS,
};
constexpr GroupDef kRemoveGroups[] = {{"Remove", ""}, kDeleteArgsGroup};

constexpr ArgDef kMergeArgs[] = {
    book_positional("The book to merge, by its ID or its title; it goes").required(),
    positional("into", "INTO", "The book to merge it into, by its ID or its title; it keeps its title, cover, and status")
        .required(),
    dry_run("Say what would move, and change nothing"),
};
constexpr GroupDef kMergeGroups[] = {{"Merge", "book into dry_run"}};

constexpr ArgDef kMcpArgs[] = {
    flag("list_tools", "list-tools", "Print the tools, as `tools/list` answers them").hidden(),
    option("call", "call", "PARAMS", "Run one tool, from a `tools/call`'s params as JSON, and print its result").hidden(),
};
constexpr GroupDef kMcpGroups[] = {{"McpArgs", "list_tools call"}};

constexpr ArgDef kUpdateArgs[] = {
    flag("check", "check", "Only say whether there's a newer version, and change nothing"),
};
constexpr GroupDef kUpdateGroups[] = {{"UpdateArgs", "check"}};

#undef QUELP_DELETE_ARGS

// ---- The 38 subcommands ----

#define QUELP_UPDATE_ABOUT "Update quelp to the newest version, from " QUELP_UPDATE_SERVER_HOST

constexpr CommandDef kSubcommands[] = {
    {.name = "init",
     .about = "Make a new library in a folder, which may already hold books",
     .args = kInitArgs,
     .groups = kInitGroups},
    {.name = "import",
     .about = "Add EPUBs as new books, or as editions of books already here",
     .after_help = "The Calibre options are for importing a Calibre library. A column not given is found by its\n"
                   "name, and where a book is on the Kobo and how long it was read, also from Kobo Utilities'\n"
                   "settings.",
     .args = kImportArgs,
     .groups = kImportGroups},
    {.name = "add",
     .about = "Add a book without its file, such as one on paper, to keep track of reading it",
     .after_help = "Examples:\n"
                   "  quelp add --isbn 9780441013593 --look-up     A paperback, by its ISBN, filled in online\n"
                   "  quelp add --title Dune --author 'Ada Marlow'\n"
                   "  quelp add --kind ebook --title Dune --book Dune   An ebook of Dune you no longer have\n"
                   "\n"
                   "Give it its file later with quelp attach.",
     .args = kAddArgs,
     .groups = kAddGroups},
    {.name = "attach",
     .about = "Give an ebook or audiobook added without a file its file",
     .after_help = "Examples:\n"
                   "  quelp attach Dune Ebook ~/Downloads/Dune.epub\n"
                   "\n"
                   "Only an ebook or audiobook added without a file gets one: a print edition's details are a print\n"
                   "edition's. An EPUB of a book you have on paper is an edition of its own: add it with\n"
                   "quelp import --edition-of.",
     .args = kAttachArgs,
     .groups = kAttachGroups},
    {.name = "kind",
     .about = "Make an edition without a file another kind: print, ebook, or audiobook",
     .args = kKindArgs,
     .groups = kKindGroups},
    {.name = "books", .about = "List books, narrowed and sorted", .args = kBooksArgs, .groups = kBooksGroups},
    {.name = "search",
     .about = "Find books, authors, series, collections, genres, and locations",
     .args = kSearchArgs,
     .groups = kSearchGroups},
    {.name = "status",
     .about = "Set a book's reading status, as the app does: reading starts a read-through, and read or stopped "
              "ends it",
     .args = kStatusArgs,
     .groups = kStatusGroups},
    {.name = "rate",
     .about = "Rate a book 1 to 5 stars, or take its rating away with none",
     .args = kRateArgs,
     .groups = kRateGroups},
    {.name = "edit",
     .about = "Edit an edition's metadata and cover: title, authors, series, genres, and so on",
     .after_help =
         "Examples:\n"
         "  quelp edit Dune --series Dune --series-position 1\n"
         "  quelp edit 'The Hobbit' --genre Fantasy --genre Classics --dry-run\n"
         "  quelp edit Dune --author 'Ada Marlow' --translator 'Jean Ferrand' --edition 'Ebook (fr)'\n"
         "  quelp edit Dune --cover ~/Downloads/dune.jpg\n"
         "  quelp edit Dune --clear subtitle\n"
         "  echo '{\"creators\": [{\"name\": \"Ada Marlow\", \"roles\": [\"aut\"], \"fileAs\": \"Marlow, Ada\"}]}' "
         "| quelp edit Dune --json-input -\n"
         "\n"
         "Each role given replaces that role's names and leaves the others. The book's own fields, such as\n"
         "its title, authors, series, and genres, also change in its other editions that had the same.",
     .args = kEditArgs,
     .groups = kEditGroups},
    {.name = "lookup",
     .about = "Look an edition up online and fill in what's found surely, or more when told to",
     .after_help = "Examples:\n"
                   "  quelp lookup Dune --dry-run                   What's found, and what would be taken\n"
                   "  quelp lookup Dune                             Fill in the empty fields found surely\n"
                   "  quelp lookup Dune --field description --replace\n"
                   "  quelp lookup Dune --cover                     Take the edition's cover too\n"
                   "\n"
                   "Without options, it takes only values from an edition found surely, by an identifier or as the\n"
                   "only match for its title and author, and only into fields that are empty.",
     .args = kLookupArgs,
     .groups = kLookupGroups},
    {.name = "primary",
     .about = "Make an edition the one that gives its book its title, names, and cover",
     .args = kPrimaryArgs,
     .groups = kPrimaryGroups},
    {.name = "transform",
     .about = "Run a transform on an edition's file, such as epub3, keeping its text",
     .after_help = "Examples:\n"
                   "  quelp transform Dune Ebook epub3     Upgrade an EPUB 2 file to EPUB 3\n"
                   "  quelp transform --list               The transforms there are\n"
                   "\n"
                   "A transform keeps the text and changes how the file is made. It's logged, as edits are, so\n"
                   "every device's copy of the file changes alike.",
     .args = kTransformArgs,
     .groups = kTransformGroups},
    {.name = "review",
     .about = "Print a book's review, or write or take it away",
     .after_help = "Examples:\n"
                   "  quelp review Dune                          Print the review\n"
                   "  quelp review Dune 'Better the second time.'\n"
                   "  quelp review Dune --file review.md         From a file, or - for standard input\n"
                   "  quelp review Dune --clear                  Take the review away",
     .args = kReviewArgs,
     .groups = kReviewGroups},
    {.name = "annotations",
     .about = "A book's highlights, notes, and bookmarks, or make, change, or delete them",
     .after_help =
         "Examples:\n"
         "  quelp annotations Dune                                     Its highlights, notes, and bookmarks\n"
         "  quelp annotations add Dune --text 'Fear is the mind-killer' --note 'The litany'\n"
         "  quelp annotations add Dune --text 'the spice' --occurrence 3 --color green\n"
         "  quelp annotations edit Dune 01j9 --note ''                 Take a note away\n"
         "  quelp annotations delete Dune 01j9\n"
         "  quelp annotations bookmark Dune --progression 0.42         A bookmark 42% of the way in\n"
         "\n"
         "A passage found more than once in the book is listed with where each is: pick one with\n"
         "--occurrence.",
     .args = kAnnotationsArgs,
     .groups = kAnnotationsGroups,
     .subcommands = kAnnotationsSubcommands,
     .args_conflict_with_subcommands = true},
    {.name = "readthroughs",
     .about = "A book's read-throughs, or correct their dates",
     .args = kReadthroughsArgs,
     .groups = kReadthroughsGroups,
     .subcommands = kReadthroughsSubcommands,
     .args_conflict_with_subcommands = true},
    {.name = "history",
     .about = "When books were read: sessions, and read-throughs started, finished, and stopped",
     .after_help = "Examples:\n"
                   "  quelp history Dune                            A book's history, newest first\n"
                   "  quelp history --from 2026-01 --to 2026-03     Every book's, in those months\n"
                   "  quelp history --json | jq '.[] | select(.kind == \"finished\")'\n"
                   "\n"
                   "Dates are a year, a month, or a day, in UTC. --to includes all of the day, month, or year it\n"
                   "names. Without a book, the history is this year's unless --from says otherwise.",
     .args = kHistoryArgs,
     .groups = kHistoryGroups},
    {.name = "insights",
     .about = "Time spent reading in a year, against the year before",
     .after_help = "Examples:\n"
                   "  quelp insights                          This year against last year\n"
                   "  quelp insights --year 2025 --json\n"
                   "  quelp insights --author 'Ada Marlow'    Time spent on her books\n"
                   "  quelp insights --book Dune\n"
                   "\n"
                   "Where one book's sessions overlap, as when reading along to its audiobook, the time counts\n"
                   "once. Years are in UTC.",
     .args = kInsightsArgs,
     .groups = kInsightsGroups},
    {.name = "show", .about = "A book's details", .args = kShowArgs, .groups = kShowGroups},
    {.name = "authors",
     .about = "The authors, with how many books each has",
     .args = kNamesArgs,
     .groups = kNamesArgsGroups},
    {.name = "series", .about = "The series, with how many books each has", .args = kNamesArgs, .groups = kNamesArgsGroups},
    {.name = "genres", .about = "The genres, with how many books each has", .args = kNamesArgs, .groups = kNamesArgsGroups},
    {.name = "locations",
     .about = "Where the books are set, with how many books each location has",
     .args = kNamesArgs,
     .groups = kNamesArgsGroups},
    {.name = "publishers",
     .about = "The publishers, with how many books each has",
     .args = kNamesArgs,
     .groups = kNamesArgsGroups},
    {.name = "languages",
     .about = "The languages, by their codes, with how many books are in each",
     .args = kNamesArgs,
     .groups = kNamesArgsGroups},
    {.name = "collections",
     .about = "The collections, with how many books each has, or change them",
     .long_about = "The collections, with how many books each has, or change them\n\n"
                   "With a command, makes, renames, or deletes a collection, or adds books to it and takes them out.",
     .args = kNamesArgs,
     .groups = kCollectionsGroups,
     .subcommands = kCollectionsSubcommands,
     .args_conflict_with_subcommands = true},
    {.name = "devices",
     .about = "The devices that use the library, the most recently active first, or sync a Kobo",
     .long_about = "The devices that use the library, the most recently active first, or sync a Kobo\n\n"
                   "With a command, syncs a Kobo connected over USB.",
     .groups = kDevicesGroups,
     .subcommands = kDevicesSubcommands},
    {.name = "tidy",
     .about = "Suggestions for tidying the library's metadata, or accept or dismiss them",
     .long_about = "Suggestions for tidying the library's metadata, or accept or dismiss them\n\n"
                   "Rules find names written last name first, subtitles left in titles, numbers and download sites' "
                   "tags in titles, series in titles, spellings the library writes another way, and more. Nothing is "
                   "asked online.",
     .after_help = "Examples:\n"
                   "  quelp tidy\n"
                   "  quelp tidy --rule name-order\n"
                   "  quelp tidy accept --all --rule name-order --dry-run\n"
                   "  quelp tidy accept 3f2a9c01b7de\n"
                   "  quelp tidy dismiss 3f2a9c01b7de",
     .args = kTidyArgs,
     .groups = kTidyGroups,
     .subcommands = kTidySubcommands},
    {.name = "settings",
     .about = "The library's own settings, the same on every device, or change them",
     .long_about = "The library's own settings, the same on every device, or change them\n\n"
                   "Which providers metadata is looked up with, how their genres are taken, and the transforms run on "
                   "import. This machine's own settings are in quelp config.",
     .groups = kSettingsGroups,
     .subcommands = kSettingsSubcommands},
    {.name = "check", .about = "Report anything in the library that needs attention"},
    {.name = "config",
     .about = "The settings, such as the default library, or change them",
     .long_about = "The settings, such as the default library, or change them\n\n"
                   "They're kept in ~/.config/quelp/config.json, in JSON.",
     .groups = kConfigGroups,
     .subcommands = kConfigSubcommands},
    {.name = "completions",
     .about = "Print completions for a shell, to tab through commands, options, and values",
     .long_about = "Print completions for a shell, to tab through commands, options, and values\n\n"
                   "For zsh: `quelp completions zsh > ~/.zfunc/_quelp`, with `fpath+=~/.zfunc` before `compinit` in "
                   "~/.zshrc. For bash: `quelp completions bash > ~/.local/share/bash-completion/completions/quelp`. "
                   "For fish: `quelp completions fish > ~/.config/fish/completions/quelp.fish`.",
     .args = kCompletionsArgs,
     .groups = kCompletionsGroups},
    {.name = "man",
     .about = "Write the man pages into a folder, for packaging",
     .args = kManArgs,
     .groups = kManGroups,
     .is_hidden = true},
    {.name = "delete",
     .about = "Delete books: their folders, with their progress and annotations, go to the trash",
     .long_about = "Delete books: their folders, with their progress and annotations, go to the trash\n\n"
                   "Other devices delete them too as they sync. A book in the trash can be put back, with its reading, "
                   "and the library takes it in again.",
     .args = kDeleteArgs,
     .groups = kDeleteGroups},
    {.name = "remove",
     .about = "Remove an edition from its book: its folder goes to the trash, and its reading stays with the book",
     .after_help = "Examples:\n"
                   "  quelp remove 'Twenty Thousand' 'Ebook (fr)' --dry-run   What would go\n"
                   "  quelp show 'Twenty Thousand'                             Its editions, by folder\n"
                   "\n"
                   "A book's only edition is the book: delete it with quelp delete.",
     .args = kRemoveArgs,
     .groups = kRemoveGroups},
    {.name = "merge",
     .about = "Make one book's editions editions of another, with its progress and annotations",
     .after_help = "Examples:\n"
                   "  quelp merge 'Vingt mille' 'Twenty Thousand' --dry-run   What would move\n"
                   "  quelp merge 01j9\u2026 01j8\u2026                                  Merge by IDs\n"
                   "\n"
                   "Its editions' files move into the other book's folder, on every device once they sync.",
     .args = kMergeArgs,
     .groups = kMergeGroups},
    {.name = "mcp",
     .about = "Serve the library to an agent: an MCP server over standard input and output",
     .long_about = "Serve the library to an agent: an MCP server over standard input and output\n\n"
                   "Each command is a tool, with its arguments as the tool's input and its --json output as the "
                   "result, and the library's skill is the server's instructions. Tools that delete, merge, or change "
                   "many books are marked destructive, and every one that changes something takes dry_run. Add it to "
                   "an agent as the command `quelp mcp`, with --library FOLDER for a library other than the default.",
     .args = kMcpArgs,
     .groups = kMcpGroups},
    {.name = "update",
     .about = QUELP_UPDATE_ABOUT,
     .long_about = QUELP_UPDATE_ABOUT "\n\n"
                                      "With --check, only says whether there's a newer version. Installed with "
                                      "Homebrew, it's updated with `brew upgrade quelp` instead.",
     .args = kUpdateArgs,
     .groups = kUpdateGroups},
};

#undef QUELP_UPDATE_ABOUT

// ---- The top-level command ----

constexpr ArgDef kGlobalArgs[] = {
    option("library", "library", "FOLDER", "The library's folder").short_form('L').path().from_env("QUELP_LIBRARY").global(),
    flag("json", "json", "Print JSON, for scripts").global().conflicts_with("plain"),
    flag("plain", "plain", "Print one tab-separated line per row, without headings, for grep and awk").global(),
    flag("no_input", "no-input", "Never ask; what would need an answer is skipped").global(),
};
constexpr GroupDef kTopGroups[] = {{"Cli", ""}, {"Global", "library json plain no_input"}};

#define QUELP_DOCUMENTATION_LINE "More at " QUELP_DOCUMENTATION_ADDRESS "."

constexpr CommandDef kTop{
    .name = "quelp",
    .about = "Your Quelp library from the terminal",
    .after_help =
        "Examples:\n"
        "  quelp init ~/Books                  Make a library in ~/Books\n"
        "  quelp import ~/Downloads            Add every EPUB in ~/Downloads\n"
        "  quelp import ~/Calibre              Add a Calibre library, with its details\n"
        "  quelp import --audiobookshelf https://example.com/audiobookshelf --api-key KEY\n"
        "                                      Add an Audiobookshelf server's books\n"
        "  quelp import --apple-books          Add the books added to Apple Books on this Mac\n"
        "  quelp books --status reading        The books being read\n"
        "  quelp books --author 'De Vries'     An author's books, by title\n"
        "  quelp books --sort read --json      Every book, the most recently read first, as JSON\n"
        "  quelp search holmes                 Books, authors, series, collections, genres, and locations\n"
        "  quelp authors --sort books          Authors, the most books first\n"
        "  quelp show 'The Hobbit'             A book's details\n"
        "  quelp status 'The Hobbit' read      Mark a book read\n"
        "  quelp rate 'The Hobbit' 5           Give it five stars\n"
        "  quelp collections add SF Dune       Add a book to a collection\n"
        "  quelp devices sync                  Sync the Kobo connected over USB\n"
        "  quelp merge 'Vingt mille' Twenty    Make a translation an edition of its book\n"
        "  quelp edit Dune --series Dune --series-position 1\n"
        "                                      Edit a book's details\n"
        "  quelp annotations add Dune --text 'Fear is the mind-killer'\n"
        "                                      Highlight a passage\n"
        "  quelp mcp                           Serve the library to an agent\n"
        "\n"
        "The library is the folder given with --library or QUELP_LIBRARY, else the one you're in\n"
        "(or above), else the default, set with `quelp config set library FOLDER`.\n"
        "\n" QUELP_DOCUMENTATION_LINE,
    .args = kGlobalArgs,
    .groups = kTopGroups,
    .subcommands = kSubcommands,
    .version = QUELP_VERSION,
    .subcommand_required = true,
    .help_when_no_arguments = true,
};

#undef QUELP_DOCUMENTATION_LINE

static_assert(std::size(kSubcommands) == 38);

}  // namespace

const CommandDef& build_cli_command() { return kTop; }

const CommandDef* find_subcommand(const CommandDef& command, std::string_view name) {
  for (const CommandDef& sub : command.subcommands)
    if (sub.name == name) return &sub;
  return nullptr;
}

const ArgDef* find_arg(const CommandDef& command, std::string_view id) {
  for (const ArgDef& arg : command.args)
    if (arg.id == id) return &arg;
  return nullptr;
}

std::size_t positional_index(const CommandDef& command, const ArgDef& arg) {
  if (!arg.is_positional) return 0;
  std::size_t index = 0;
  for (const ArgDef& a : command.args) {
    if (a.is_positional) ++index;
    if (&a == &arg) return index;
  }
  return 0;
}

bool id_in_list(std::string_view list, std::string_view id) {
  while (!list.empty()) {
    std::size_t space = list.find(' ');
    if (list.substr(0, space) == id) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

ValueCount value_count(const ArgDef& arg) {
  if (arg.kind == ValueKind::None) return {0, 0};
  if (arg.takes_many) return {1, SIZE_MAX};
  return {1, 1};
}

}  // namespace quelp::cli
