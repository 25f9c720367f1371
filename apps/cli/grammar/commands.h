// The parsed command line: the command with its argument record, and the
// global options. Every field bears the id of the argument that fills it. A
// flag not given is false, an optional value not given is absent, a list not
// given is empty. Texts and paths are taken exactly as typed; a path holds
// the bytes as given, which need not be UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/grammar/value_lists.h"

namespace quelp::cli {

struct Global {
  std::optional<std::string> library;  // a path
  bool json = false;
  bool plain = false;
  bool no_input = false;
};

// ---- Records of single commands ----

struct ImportArgs {
  std::vector<std::string> paths;
  bool new_ = false;  // --new
  std::optional<std::string> edition_of;
  bool dry_run = false;
  std::optional<std::string> read_column;
  std::optional<std::string> status_column;
  std::optional<std::string> date_read_column;
  std::optional<std::string> percent_read_column;
  std::optional<std::string> last_read_column;
  std::optional<std::string> location_column;
  std::optional<std::string> time_spent_column;
  std::optional<std::string> subtitle_column;
  std::vector<std::string> status_value;
  std::optional<std::string> audiobookshelf;
  std::optional<std::string> api_key;  // a credential: never to be printed
  std::optional<std::string> username;
  bool apple_books = false;
  std::optional<std::string> apple_books_data;   // a path
  std::optional<std::string> apple_books_files;  // a path
  std::vector<std::string> leave_out;
  std::vector<std::string> from_library;
};

struct AddArgs {
  EditionKind kind = EditionKind::Print;
  std::optional<std::string> isbn;
  std::optional<std::string> title;
  std::vector<std::string> authors;
  std::optional<std::string> book;
  bool look_up = false;
  bool dry_run = false;
};

struct AttachArgs {
  std::string book;
  std::string edition;
  std::string file;  // a path
  bool dry_run = false;
};

struct KindArgs {
  std::string book;
  std::string edition;
  EditionKind kind = EditionKind::Print;
  bool dry_run = false;
};

struct BooksArgs {
  std::optional<std::string> author;
  std::optional<std::string> series;
  std::optional<std::string> collection;
  std::optional<std::string> location;
  std::vector<std::string> genre;
  std::optional<ReadingStatus> status;
  std::optional<StarsFilter> rating;
  std::optional<std::string> language;
  std::optional<std::string> publisher;
  std::optional<std::int32_t> decade;
  bool annotated = false;
  std::optional<EditionKind> kind;
  std::optional<std::string> search;
  BooksSort sort = BooksSort::title;
};

struct EditArgs {
  std::string book;
  std::optional<std::string> edition;
  std::optional<std::string> title;
  std::optional<std::string> title_sort;
  std::optional<std::string> subtitle;
  std::vector<std::string> authors;
  std::vector<std::string> narrators;
  std::vector<std::string> translators;
  std::vector<std::string> editors;
  std::vector<std::string> illustrators;
  std::vector<std::string> series;
  std::vector<double> series_positions;
  std::vector<std::string> genres;
  std::vector<std::string> locations;
  std::optional<std::string> isbn;
  std::vector<std::string> identifiers;
  std::optional<std::string> description;
  std::optional<std::string> description_file;  // a path
  std::optional<std::string> publisher;
  std::optional<std::string> published;
  std::optional<std::string> language;
  std::optional<std::string> cover;  // a path
  std::vector<ClearableField> clear;
  std::optional<std::string> json_input;  // a path
  bool dry_run = false;
};

struct LookupArgs {
  std::string book;
  std::optional<std::string> edition;
  std::vector<MetadataField> fields;
  bool replace = false;
  bool any = false;
  bool cover = false;
  bool dry_run = false;
};

struct PrimaryArgs {
  std::string book;
  std::string edition;
  bool dry_run = false;
};

struct TransformArgs {
  std::optional<std::string> book;
  std::optional<std::string> edition;
  std::optional<std::string> name;
  bool list = false;
  bool dry_run = false;
};

struct ReviewArgs {
  std::string book;
  std::optional<std::string> text;
  std::optional<std::string> file;  // a path; "-" is standard input
  bool clear = false;
  bool dry_run = false;
};

struct HistoryArgs {
  std::optional<std::string> book;
  std::optional<std::string> from;
  std::optional<std::string> to;
};

struct InsightsArgs {
  std::optional<std::uint16_t> year;
  std::optional<std::string> book;
  std::optional<std::string> author;
  std::optional<std::string> series;
};

struct NamesArgs {
  NamesSort sort = NamesSort::name;
};

struct DeleteArgs {
  bool force = false;
  bool dry_run = false;
  bool permanently = false;
};

struct McpArgs {
  bool list_tools = false;
  std::optional<std::string> call;
};

struct UpdateArgs {
  bool check = false;
};

// ---- annotations ----

// Where a new highlight goes: exactly one of the two is given.
struct Place {
  std::optional<std::string> text;
  std::optional<std::string> locator;
};

struct AnnotationsAdd {
  std::string book;
  Place place;
  std::optional<std::uint64_t> occurrence;
  AnnotationColor color = AnnotationColor::Yellow;
  std::optional<std::string> note;
  std::optional<std::string> edition;
  bool dry_run = false;
};
struct AnnotationsEdit {
  std::string book;
  std::string annotation;
  std::optional<AnnotationColor> color;
  std::optional<std::string> note;  // present and empty: take the note away
  bool dry_run = false;
};
struct AnnotationsDelete {
  std::string book;
  std::vector<std::string> annotations;
  bool force = false;
  bool dry_run = false;
};
struct AnnotationsBookmark {
  std::string book;
  std::optional<std::string> text;
  std::optional<double> progression;
  std::optional<std::string> locator;
  std::optional<std::uint64_t> occurrence;
  std::optional<std::string> edition;
  bool dry_run = false;
};
using AnnotationsCommand = std::variant<AnnotationsAdd, AnnotationsEdit, AnnotationsDelete, AnnotationsBookmark>;

struct AnnotationsArgs {
  std::optional<AnnotationsCommand> command;
  std::optional<std::string> book;  // absent whenever `command` is present
};

// ---- readthroughs ----

struct ReadthroughsEdit {
  std::string book;
  std::string readthrough;
  std::optional<std::string> started;
  std::optional<std::string> finished;
  std::optional<std::string> stopped;
  bool dry_run = false;
};
using ReadthroughsCommand = std::variant<ReadthroughsEdit>;

struct ReadthroughsArgs {
  std::optional<ReadthroughsCommand> command;
  std::optional<std::string> book;  // absent whenever `command` is present
};

// ---- collections ----

struct CollectionsRename {
  std::string name;
  std::string new_name;
  bool force = false;
  bool dry_run = false;
};
struct CollectionsDelete {
  std::string name;
  bool force = false;
  bool dry_run = false;
};
struct CollectionsAdd {
  std::string name;
  std::vector<std::string> books;
  bool dry_run = false;
};
struct CollectionsRemove {
  std::string name;
  std::vector<std::string> books;
  bool dry_run = false;
};
using CollectionsCommand = std::variant<CollectionsRename, CollectionsDelete, CollectionsAdd, CollectionsRemove>;

// ---- devices ----

struct DevicesSync {
  std::optional<std::string> device;
  std::optional<std::string> kobo;  // a path, also from QUELP_KOBO
};
struct DevicesForget {
  std::string device;
  bool force = false;
  bool dry_run = false;
};
struct DevicesRemove {
  std::optional<std::string> device;
  std::optional<std::string> kobo;  // a path, also from QUELP_KOBO
  bool force = false;
};
using DevicesCommand = std::variant<DevicesSync, DevicesForget, DevicesRemove>;

// ---- tidy ----

struct TidyAccept {
  std::vector<std::string> ids;
  bool all = false;
  bool dry_run = false;
};
struct TidyDismiss {
  std::vector<std::string> ids;
  bool all = false;
  bool dry_run = false;
};
using TidyCommand = std::variant<TidyAccept, TidyDismiss>;

// The rules given with --rule, wherever they stand after `tidy`.
struct TidyFilter {
  std::vector<std::string> rules;
};

struct TidyArgs {
  std::optional<TidyCommand> command;
  TidyFilter filter;
};

// ---- settings ----

struct SettingsProviders {
  std::vector<std::string> names;
  bool none = false;
  bool dry_run = false;
};
struct SettingsGenres {
  std::optional<std::uint32_t> limit;
  std::vector<std::string> exclude;
  bool no_exclude = false;
  std::vector<std::string> rename;
  bool no_rename = false;
  bool dry_run = false;
};
struct SettingsTransforms {
  std::vector<std::string> names;
  bool none = false;
  bool dry_run = false;
};
struct SettingsSkill {
  SkillState state = SkillState::on;
  bool dry_run = false;
};
using SettingsCommand = std::variant<SettingsProviders, SettingsGenres, SettingsTransforms, SettingsSkill>;

// ---- config ----

struct ConfigSet {
  ConfigSetting setting = ConfigSetting::library;
  std::string value;
};
struct ConfigUnset {
  ConfigSetting setting = ConfigSetting::library;
};
using ConfigCommand = std::variant<ConfigSet, ConfigUnset>;

// ---- The 38 commands, in the order of the command table ----

namespace cmd {
struct Init { std::optional<std::string> folder; };  // a path
struct Import { std::unique_ptr<ImportArgs> args; };
struct Add { AddArgs args; };
struct Attach { AttachArgs args; };
struct Kind { KindArgs args; };
struct Books { BooksArgs args; };
struct Search { std::string text; };
struct Status {
  std::string book;
  ReadingStatus status = ReadingStatus::Unread;
  bool dry_run = false;
};
struct Rate {
  std::string book;
  std::optional<std::uint8_t> stars;  // 1 to 5; absent takes the rating away
  bool dry_run = false;
};
struct Edit { std::unique_ptr<EditArgs> args; };
struct Lookup { LookupArgs args; };
struct Primary { PrimaryArgs args; };
struct Transform { TransformArgs args; };
struct Review { ReviewArgs args; };
struct Annotations { AnnotationsArgs args; };
struct Readthroughs { ReadthroughsArgs args; };
struct History { HistoryArgs args; };
struct Insights { InsightsArgs args; };
struct Show { std::string book; };
struct Authors { NamesArgs args; };
struct Series { NamesArgs args; };
struct Genres { NamesArgs args; };
struct Locations { NamesArgs args; };
struct Publishers { NamesArgs args; };
struct Languages { NamesArgs args; };
struct Collections {
  NamesArgs names;
  std::optional<CollectionsCommand> command;
};
struct Devices { std::optional<DevicesCommand> command; };
struct Tidy { TidyArgs args; };
struct Settings { std::optional<SettingsCommand> command; };
struct Check {};
struct Config { std::optional<ConfigCommand> command; };
struct Completions { CompletionShell shell = CompletionShell::bash; };
struct Man { std::string folder; };  // a path
struct Delete {
  std::vector<std::string> books;
  bool missing = false;
  DeleteArgs flags;
};
struct Remove {
  std::string book;
  std::string edition;
  DeleteArgs flags;
};
struct Merge {
  std::string book;
  std::string into;
  bool dry_run = false;
};
struct Mcp { McpArgs args; };
struct Update { UpdateArgs args; };
}  // namespace cmd

// Which command a CliCommand holds; the same order as its alternatives.
enum class CommandKind : std::uint8_t {
  Init, Import, Add, Attach, Kind, Books, Search, Status, Rate, Edit, Lookup, Primary, Transform, Review,
  Annotations, Readthroughs, History, Insights, Show, Authors, Series, Genres, Locations, Publishers, Languages,
  Collections, Devices, Tidy, Settings, Check, Config, Completions, Man, Delete, Remove, Merge, Mcp, Update,
};

struct CliCommand {
  std::variant<cmd::Init, cmd::Import, cmd::Add, cmd::Attach, cmd::Kind, cmd::Books, cmd::Search, cmd::Status,
               cmd::Rate, cmd::Edit, cmd::Lookup, cmd::Primary, cmd::Transform, cmd::Review, cmd::Annotations,
               cmd::Readthroughs, cmd::History, cmd::Insights, cmd::Show, cmd::Authors, cmd::Series, cmd::Genres,
               cmd::Locations, cmd::Publishers, cmd::Languages, cmd::Collections, cmd::Devices, cmd::Tidy,
               cmd::Settings, cmd::Check, cmd::Config, cmd::Completions, cmd::Man, cmd::Delete, cmd::Remove,
               cmd::Merge, cmd::Mcp, cmd::Update>
      value;

  CommandKind kind() const { return static_cast<CommandKind>(value.index()); }
};

// The command word of a kind, as the command table names it.
std::string_view command_word(CommandKind kind);

// The parsed command line.
struct Cli {
  CliCommand command;
  Global global;
};

}  // namespace quelp::cli
