#include "cli/grammar/convert.h"

#include "format/result.h"

namespace quelp::cli {
namespace {

using Failure = std::unexpected<ParseError>;

Failure missing(std::string_view id) {
  return Failure(raw_parse_error(build_cli_command(), ParseErrorKind::MissingRequiredArgument,
                                 "the following required argument was not provided: " + std::string(id)));
}

Failure no_subcommand() {
  return Failure(raw_parse_error(build_cli_command(), ParseErrorKind::MissingSubcommand,
                                 "a subcommand is required but one was not provided"));
}

Failure unrecognized(std::string_view name) {
  return Failure(raw_parse_error(build_cli_command(), ParseErrorKind::InvalidSubcommand,
                                 "the subcommand '" + std::string(name) + "' wasn't recognized"));
}

// ---- Taking values out of the matches ----

std::optional<MatchedArg> take(ArgMatches& m, std::string_view id) {
  for (auto it = m.args.begin(); it != m.args.end(); ++it) {
    if (it->def->id != id) continue;
    MatchedArg taken = std::move(*it);
    m.args.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::optional<std::string> optional_value(ArgMatches& m, std::string_view id) {
  std::optional<MatchedArg> a = take(m, id);
  if (!a || a->values.empty()) return std::nullopt;
  return std::move(a->values.front());
}

std::expected<std::string, ParseError> required_value(ArgMatches& m, std::string_view id) {
  std::optional<std::string> v = optional_value(m, id);
  if (!v) return missing(id);
  return std::move(*v);
}

std::vector<std::string> values(ArgMatches& m, std::string_view id) {
  std::optional<MatchedArg> a = take(m, id);
  return a ? std::move(a->values) : std::vector<std::string>{};
}

// A flag is true when given; not given, it is false if the command has it.
std::expected<bool, ParseError> flag_value(ArgMatches& m, std::string_view id) {
  if (take(m, id)) return true;
  const ArgDef* def = m.command ? find_arg(*m.command, id) : nullptr;
  if (def && def->kind == ValueKind::None) return false;
  return missing(id);
}

template <class E> std::expected<std::optional<E>, ParseError> optional_word(ArgMatches& m, std::string_view id) {
  std::optional<std::string> v = optional_value(m, id);
  if (!v) return std::optional<E>{};
  std::optional<E> e = match_word<E>(*v);
  if (!e) return missing(id);
  return e;
}

template <class E> std::expected<E, ParseError> required_word(ArgMatches& m, std::string_view id) {
  std::optional<E> e = TRY(optional_word<E>(m, id));
  if (!e) return missing(id);
  return *e;
}

template <class E> std::expected<std::vector<E>, ParseError> word_list(ArgMatches& m, std::string_view id) {
  std::vector<E> out;
  for (const std::string& v : values(m, id)) {
    std::optional<E> e = match_word<E>(v);
    if (!e) return missing(id);
    out.push_back(*e);
  }
  return out;
}

template <class T>
std::expected<std::optional<T>, ParseError> optional_bounded(ArgMatches& m, std::string_view id, ValueKind kind) {
  std::optional<std::string> v = optional_value(m, id);
  if (!v) return std::optional<T>{};
  auto n = parse_bounded_value(*v, kind);
  if (!n) return missing(id);
  return std::optional<T>{static_cast<T>(*n)};
}

std::expected<std::optional<std::uint64_t>, ParseError> optional_count(ArgMatches& m, std::string_view id) {
  std::optional<std::string> v = optional_value(m, id);
  if (!v) return std::optional<std::uint64_t>{};
  auto n = parse_count_value(*v);
  if (!n) return missing(id);
  return std::optional<std::uint64_t>{*n};
}

std::expected<std::optional<double>, ParseError> optional_real(ArgMatches& m, std::string_view id) {
  std::optional<std::string> v = optional_value(m, id);
  if (!v) return std::optional<double>{};
  auto n = parse_real_value(*v);
  if (!n) return missing(id);
  return std::optional<double>{*n};
}

std::expected<std::vector<double>, ParseError> real_list(ArgMatches& m, std::string_view id) {
  std::vector<double> out;
  for (const std::string& v : values(m, id)) {
    auto n = parse_real_value(v);
    if (!n) return missing(id);
    out.push_back(*n);
  }
  return out;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// ---- Records of this file's commands ----

std::expected<ImportArgs, ParseError> parse_import_args(ArgMatches& m) {
  ImportArgs a;
  a.paths = values(m, "paths");
  a.new_ = TRY(flag_value(m, "new"));
  a.edition_of = optional_value(m, "edition_of");
  a.dry_run = TRY(flag_value(m, "dry_run"));
  a.read_column = optional_value(m, "read_column");
  a.status_column = optional_value(m, "status_column");
  a.date_read_column = optional_value(m, "date_read_column");
  a.percent_read_column = optional_value(m, "percent_read_column");
  a.last_read_column = optional_value(m, "last_read_column");
  a.location_column = optional_value(m, "location_column");
  a.time_spent_column = optional_value(m, "time_spent_column");
  a.subtitle_column = optional_value(m, "subtitle_column");
  a.status_value = values(m, "status_value");
  a.audiobookshelf = optional_value(m, "audiobookshelf");
  a.api_key = optional_value(m, "api_key");
  a.username = optional_value(m, "username");
  a.apple_books = TRY(flag_value(m, "apple_books"));
  a.apple_books_data = optional_value(m, "apple_books_data");
  a.apple_books_files = optional_value(m, "apple_books_files");
  a.leave_out = values(m, "leave_out");
  a.from_library = values(m, "from_library");
  return a;
}

std::expected<AddArgs, ParseError> parse_add_args(ArgMatches& m) {
  AddArgs a;
  a.kind = edition_kind_of(TRY(required_word<KindValue>(m, "kind")));
  a.isbn = optional_value(m, "isbn");
  a.title = optional_value(m, "title");
  a.authors = values(m, "authors");
  a.book = optional_value(m, "book");
  a.look_up = TRY(flag_value(m, "look_up"));
  a.dry_run = TRY(flag_value(m, "dry_run"));
  return a;
}

std::expected<AttachArgs, ParseError> parse_attach_args(ArgMatches& m) {
  AttachArgs a;
  a.book = TRY(required_value(m, "book"));
  a.edition = TRY(required_value(m, "edition"));
  a.file = TRY(required_value(m, "file"));
  a.dry_run = TRY(flag_value(m, "dry_run"));
  return a;
}

std::expected<KindArgs, ParseError> parse_kind_args(ArgMatches& m) {
  KindArgs a;
  a.book = TRY(required_value(m, "book"));
  a.edition = TRY(required_value(m, "edition"));
  a.kind = edition_kind_of(TRY(required_word<KindValue>(m, "kind")));
  a.dry_run = TRY(flag_value(m, "dry_run"));
  return a;
}

std::expected<BooksArgs, ParseError> parse_books_args(ArgMatches& m) {
  BooksArgs a;
  a.author = optional_value(m, "author");
  a.series = optional_value(m, "series");
  a.collection = optional_value(m, "collection");
  a.location = optional_value(m, "location");
  a.genre = values(m, "genre");
  a.status = TRY(optional_word<ReadingStatus>(m, "status"));
  a.rating = TRY(optional_word<StarsFilter>(m, "rating"));
  a.language = optional_value(m, "language");
  a.publisher = optional_value(m, "publisher");
  a.decade = TRY(optional_bounded<std::int32_t>(m, "decade", ValueKind::Signed32));
  a.annotated = TRY(flag_value(m, "annotated"));
  if (std::optional<KindValue> kind = TRY(optional_word<KindValue>(m, "kind"))) a.kind = edition_kind_of(*kind);
  a.search = optional_value(m, "search");
  a.sort = TRY(required_word<BooksSort>(m, "sort"));
  return a;
}

std::expected<EditArgs, ParseError> parse_edit_args(ArgMatches& m) {
  EditArgs a;
  a.book = TRY(required_value(m, "book"));
  a.edition = optional_value(m, "edition");
  a.title = optional_value(m, "title");
  a.title_sort = optional_value(m, "title_sort");
  a.subtitle = optional_value(m, "subtitle");
  a.authors = values(m, "authors");
  a.narrators = values(m, "narrators");
  a.translators = values(m, "translators");
  a.editors = values(m, "editors");
  a.illustrators = values(m, "illustrators");
  a.series = values(m, "series");
  a.series_positions = TRY(real_list(m, "series_positions"));
  a.genres = values(m, "genres");
  a.locations = values(m, "locations");
  a.isbn = optional_value(m, "isbn");
  a.identifiers = values(m, "identifiers");
  a.description = optional_value(m, "description");
  a.description_file = optional_value(m, "description_file");
  a.publisher = optional_value(m, "publisher");
  a.published = optional_value(m, "published");
  a.language = optional_value(m, "language");
  a.cover = optional_value(m, "cover");
  a.clear = TRY(word_list<ClearableField>(m, "clear"));
  a.json_input = optional_value(m, "json_input");
  a.dry_run = TRY(flag_value(m, "dry_run"));
  return a;
}

std::expected<LookupArgs, ParseError> parse_lookup_args(ArgMatches& m) {
  LookupArgs a;
  a.book = TRY(required_value(m, "book"));
  a.edition = optional_value(m, "edition");
  a.fields = TRY(word_list<MetadataField>(m, "fields"));
  a.replace = TRY(flag_value(m, "replace"));
  a.any = TRY(flag_value(m, "any"));
  a.cover = TRY(flag_value(m, "cover"));
  a.dry_run = TRY(flag_value(m, "dry_run"));
  return a;
}

// The subcommand of `m`, taken out, or none.
std::unique_ptr<ArgMatches> take_subcommand(ArgMatches& m) { return std::move(m.subcommand); }

std::expected<CliCommand, ParseError> convert(CommandKind kind, ArgMatches& m) {
  using K = CommandKind;
  switch (kind) {
    case K::Init: return CliCommand{cmd::Init{optional_value(m, "folder")}};
    case K::Import: {
      ImportArgs a = TRY(parse_import_args(m));
      return CliCommand{cmd::Import{std::make_unique<ImportArgs>(std::move(a))}};
    }
    case K::Add: return CliCommand{cmd::Add{TRY(parse_add_args(m))}};
    case K::Attach: return CliCommand{cmd::Attach{TRY(parse_attach_args(m))}};
    case K::Kind: return CliCommand{cmd::Kind{TRY(parse_kind_args(m))}};
    case K::Books: return CliCommand{cmd::Books{TRY(parse_books_args(m))}};
    case K::Search: return CliCommand{cmd::Search{TRY(required_value(m, "text"))}};
    case K::Status: {
      cmd::Status s;
      s.book = TRY(required_value(m, "book"));
      s.status = TRY(required_word<ReadingStatus>(m, "status"));
      s.dry_run = TRY(flag_value(m, "dry_run"));
      return CliCommand{std::move(s)};
    }
    case K::Rate: {
      cmd::Rate r;
      r.book = TRY(required_value(m, "book"));
      std::string stars = TRY(required_value(m, "stars"));
      auto count = parse_stars_value(stars);
      if (!count) return missing("stars");
      r.stars = *count;
      r.dry_run = TRY(flag_value(m, "dry_run"));
      return CliCommand{std::move(r)};
    }
    case K::Edit: {
      EditArgs a = TRY(parse_edit_args(m));
      return CliCommand{cmd::Edit{std::make_unique<EditArgs>(std::move(a))}};
    }
    case K::Lookup: return CliCommand{cmd::Lookup{TRY(parse_lookup_args(m))}};
    case K::Primary: return CliCommand{cmd::Primary{TRY(parse_primary_args(m))}};
    case K::Transform: return CliCommand{cmd::Transform{TRY(parse_transform_args(m))}};
    case K::Review: return CliCommand{cmd::Review{TRY(parse_review_args(m))}};
    case K::Annotations: return CliCommand{cmd::Annotations{TRY(parse_annotations_args(m))}};
    case K::Readthroughs: return CliCommand{cmd::Readthroughs{TRY(parse_readthroughs_args(m))}};
    case K::History: return CliCommand{cmd::History{parse_history_args(m)}};
    case K::Insights: return CliCommand{cmd::Insights{parse_insights_args(m)}};
    case K::Show: return CliCommand{cmd::Show{TRY(required_value(m, "book"))}};
    case K::Authors: return CliCommand{cmd::Authors{TRY(parse_names_args(m))}};
    case K::Series: return CliCommand{cmd::Series{TRY(parse_names_args(m))}};
    case K::Genres: return CliCommand{cmd::Genres{TRY(parse_names_args(m))}};
    case K::Locations: return CliCommand{cmd::Locations{TRY(parse_names_args(m))}};
    case K::Publishers: return CliCommand{cmd::Publishers{TRY(parse_names_args(m))}};
    case K::Languages: return CliCommand{cmd::Languages{TRY(parse_names_args(m))}};
    case K::Collections: {
      cmd::Collections c;
      c.names = TRY(parse_names_args(m));
      if (collections_command_has_subcommand(m.subcommand_name())) c.command = TRY(parse_collections_command(m));
      return CliCommand{std::move(c)};
    }
    case K::Devices: {
      cmd::Devices d;
      if (devices_command_has_subcommand(m.subcommand_name())) d.command = TRY(parse_devices_command(m));
      return CliCommand{std::move(d)};
    }
    case K::Tidy: return CliCommand{cmd::Tidy{TRY(parse_tidy_args(m))}};
    case K::Settings: {
      cmd::Settings s;
      if (settings_command_has_subcommand(m.subcommand_name())) s.command = TRY(parse_settings_command(m));
      return CliCommand{std::move(s)};
    }
    case K::Check: return CliCommand{cmd::Check{}};
    case K::Config: {
      cmd::Config c;
      if (config_command_has_subcommand(m.subcommand_name())) c.command = TRY(parse_config_command(m));
      return CliCommand{std::move(c)};
    }
    case K::Completions: return CliCommand{cmd::Completions{TRY(required_word<CompletionShell>(m, "shell"))}};
    case K::Man: return CliCommand{cmd::Man{TRY(required_value(m, "folder"))}};
    case K::Delete: {
      cmd::Delete d;
      d.books = values(m, "books");
      d.missing = TRY(flag_value(m, "missing"));
      d.flags = TRY(parse_delete_args(m));
      return CliCommand{std::move(d)};
    }
    case K::Remove: {
      cmd::Remove r;
      r.book = TRY(required_value(m, "book"));
      r.edition = TRY(required_value(m, "edition"));
      r.flags = TRY(parse_delete_args(m));
      return CliCommand{std::move(r)};
    }
    case K::Merge: {
      cmd::Merge g;
      g.book = TRY(required_value(m, "book"));
      g.into = TRY(required_value(m, "into"));
      g.dry_run = TRY(flag_value(m, "dry_run"));
      return CliCommand{std::move(g)};
    }
    case K::Mcp: return CliCommand{cmd::Mcp{TRY(parse_mcp_args(m))}};
    case K::Update: return CliCommand{cmd::Update{TRY(parse_update_args(m))}};
  }
  return unrecognized(m.command->name);
}

}  // namespace

std::string_view command_word(CommandKind kind) {
  return build_cli_command().subcommands[static_cast<std::size_t>(kind)].name;
}

std::expected<DeleteArgs, ParseError> parse_delete_args(ArgMatches& m) {
  DeleteArgs a;
  a.force = TRY(flag_value(m, "force"));
  a.dry_run = TRY(flag_value(m, "dry_run"));
  a.permanently = TRY(flag_value(m, "permanently"));
  return a;
}

std::expected<NamesArgs, ParseError> parse_names_args(ArgMatches& m) {
  return NamesArgs{TRY(required_word<NamesSort>(m, "sort"))};
}

std::expected<TidyArgs, ParseError> parse_tidy_args(ArgMatches& m) {
  TidyArgs a;
  std::string_view name = m.subcommand_name();
  if (name == "accept" || name == "dismiss") {
    std::unique_ptr<ArgMatches> sub = take_subcommand(m);
    std::vector<std::string> ids = values(*sub, "ids");
    bool all = TRY(flag_value(*sub, "all"));
    bool dry_run = TRY(flag_value(*sub, "dry_run"));
    if (name == "accept")
      a.command = TidyAccept{std::move(ids), all, dry_run};
    else
      a.command = TidyDismiss{std::move(ids), all, dry_run};
  }
  a.filter.rules = values(m, "rules");
  return a;
}

std::expected<PrimaryArgs, ParseError> parse_primary_args(ArgMatches& m) {
  PrimaryArgs a;
  a.book = TRY(required_value(m, "book"));
  a.edition = TRY(required_value(m, "edition"));
  a.dry_run = TRY(flag_value(m, "dry_run"));
  return a;
}

std::expected<ReviewArgs, ParseError> parse_review_args(ArgMatches& m) {
  ReviewArgs a;
  a.book = TRY(required_value(m, "book"));
  a.text = optional_value(m, "text");
  a.file = optional_value(m, "file");
  a.clear = TRY(flag_value(m, "clear"));
  a.dry_run = TRY(flag_value(m, "dry_run"));
  return a;
}

HistoryArgs parse_history_args(ArgMatches& m) {
  HistoryArgs a;
  a.book = optional_value(m, "book");
  a.from = optional_value(m, "from");
  a.to = optional_value(m, "to");
  return a;
}

std::expected<UpdateArgs, ParseError> parse_update_args(ArgMatches& m) {
  return UpdateArgs{TRY(flag_value(m, "check"))};
}

std::expected<AnnotationsArgs, ParseError> parse_annotations_args(ArgMatches& m) {
  AnnotationsArgs a;
  std::string_view name = m.subcommand_name();
  if (one_of(name, {"add", "edit", "delete", "bookmark"})) {
    std::unique_ptr<ArgMatches> sub = take_subcommand(m);
    ArgMatches& s = *sub;
    if (name == "add") {
      AnnotationsAdd c;
      c.book = TRY(required_value(s, "book"));
      c.place.text = optional_value(s, "text");
      c.place.locator = optional_value(s, "locator");
      c.occurrence = TRY(optional_count(s, "occurrence"));
      c.color = TRY(required_word<AnnotationColor>(s, "color"));
      c.note = optional_value(s, "note");
      c.edition = optional_value(s, "edition");
      c.dry_run = TRY(flag_value(s, "dry_run"));
      a.command = std::move(c);
    } else if (name == "edit") {
      AnnotationsEdit c;
      c.book = TRY(required_value(s, "book"));
      c.annotation = TRY(required_value(s, "annotation"));
      c.color = TRY(optional_word<AnnotationColor>(s, "color"));
      c.note = optional_value(s, "note");
      c.dry_run = TRY(flag_value(s, "dry_run"));
      a.command = std::move(c);
    } else if (name == "delete") {
      AnnotationsDelete c;
      c.book = TRY(required_value(s, "book"));
      c.annotations = values(s, "annotations");
      c.force = TRY(flag_value(s, "force"));
      c.dry_run = TRY(flag_value(s, "dry_run"));
      a.command = std::move(c);
    } else {
      AnnotationsBookmark c;
      c.book = TRY(required_value(s, "book"));
      c.text = optional_value(s, "text");
      c.progression = TRY(optional_real(s, "progression"));
      c.locator = optional_value(s, "locator");
      c.occurrence = TRY(optional_count(s, "occurrence"));
      c.edition = optional_value(s, "edition");
      c.dry_run = TRY(flag_value(s, "dry_run"));
      a.command = std::move(c);
    }
  }
  a.book = optional_value(m, "book");
  return a;
}

std::expected<ReadthroughsArgs, ParseError> parse_readthroughs_args(ArgMatches& m) {
  ReadthroughsArgs a;
  if (m.subcommand_name() == "edit") {
    std::unique_ptr<ArgMatches> sub = take_subcommand(m);
    ReadthroughsEdit e;
    e.book = TRY(required_value(*sub, "book"));
    e.readthrough = TRY(required_value(*sub, "readthrough"));
    e.started = optional_value(*sub, "started");
    e.finished = optional_value(*sub, "finished");
    e.stopped = optional_value(*sub, "stopped");
    e.dry_run = TRY(flag_value(*sub, "dry_run"));
    a.command = std::move(e);
  }
  a.book = optional_value(m, "book");
  return a;
}

InsightsArgs parse_insights_args(ArgMatches& m) {
  InsightsArgs a;
  // The parser has checked the year's range; a value it let through reads.
  auto year = optional_bounded<std::uint16_t>(m, "year", ValueKind::Unsigned16);
  if (year) a.year = *year;
  a.book = optional_value(m, "book");
  a.author = optional_value(m, "author");
  a.series = optional_value(m, "series");
  return a;
}

std::expected<TransformArgs, ParseError> parse_transform_args(ArgMatches& m) {
  TransformArgs a;
  a.book = optional_value(m, "book");
  a.edition = optional_value(m, "edition");
  a.name = optional_value(m, "name");
  a.list = TRY(flag_value(m, "list"));
  a.dry_run = TRY(flag_value(m, "dry_run"));
  return a;
}

std::expected<McpArgs, ParseError> parse_mcp_args(ArgMatches& m) {
  McpArgs a;
  a.list_tools = TRY(flag_value(m, "list_tools"));
  a.call = optional_value(m, "call");
  return a;
}

bool settings_command_has_subcommand(std::string_view name) {
  return one_of(name, {"providers", "genres", "transforms", "skill"});
}

std::expected<SettingsCommand, ParseError> parse_settings_command(ArgMatches& m) {
  std::unique_ptr<ArgMatches> sub = take_subcommand(m);
  if (!sub) return no_subcommand();
  ArgMatches& s = *sub;
  std::string_view name = s.command->name;
  if (name == "genres") {
    SettingsGenres g;
    g.limit = TRY(optional_bounded<std::uint32_t>(s, "limit", ValueKind::Unsigned32));
    g.exclude = values(s, "exclude");
    g.no_exclude = TRY(flag_value(s, "no_exclude"));
    g.rename = values(s, "rename");
    g.no_rename = TRY(flag_value(s, "no_rename"));
    g.dry_run = TRY(flag_value(s, "dry_run"));
    return g;
  }
  if (name == "skill") {
    SettingsSkill k;
    k.state = TRY(required_word<SkillState>(s, "state"));
    k.dry_run = TRY(flag_value(s, "dry_run"));
    return k;
  }
  if (name == "providers" || name == "transforms") {
    std::vector<std::string> names = values(s, "names");
    bool none = TRY(flag_value(s, "none"));
    bool dry_run = TRY(flag_value(s, "dry_run"));
    if (name == "providers") return SettingsProviders{std::move(names), none, dry_run};
    return SettingsTransforms{std::move(names), none, dry_run};
  }
  return unrecognized(name);
}

bool devices_command_has_subcommand(std::string_view name) { return one_of(name, {"sync", "forget", "remove"}); }

std::expected<DevicesCommand, ParseError> parse_devices_command(ArgMatches& m) {
  std::unique_ptr<ArgMatches> sub = take_subcommand(m);
  if (!sub) return no_subcommand();
  ArgMatches& s = *sub;
  std::string_view name = s.command->name;
  if (name == "sync") {
    DevicesSync d;
    d.device = optional_value(s, "device");
    d.kobo = optional_value(s, "kobo");
    return d;
  }
  if (name == "forget") {
    DevicesForget d;
    d.device = TRY(required_value(s, "device"));
    d.force = TRY(flag_value(s, "force"));
    d.dry_run = TRY(flag_value(s, "dry_run"));
    return d;
  }
  if (name == "remove") {
    DevicesRemove d;
    d.device = optional_value(s, "device");
    d.kobo = optional_value(s, "kobo");
    d.force = TRY(flag_value(s, "force"));
    return d;
  }
  return unrecognized(name);
}

bool collections_command_has_subcommand(std::string_view name) {
  return one_of(name, {"rename", "delete", "remove", "add"});
}

std::expected<CollectionsCommand, ParseError> parse_collections_command(ArgMatches& m) {
  std::unique_ptr<ArgMatches> sub = take_subcommand(m);
  if (!sub) return no_subcommand();
  ArgMatches& s = *sub;
  std::string_view name = s.command->name;
  if (name == "rename") {
    CollectionsRename c;
    c.name = TRY(required_value(s, "name"));
    c.new_name = TRY(required_value(s, "new_name"));
    c.force = TRY(flag_value(s, "force"));
    c.dry_run = TRY(flag_value(s, "dry_run"));
    return c;
  }
  if (name == "delete") {
    CollectionsDelete c;
    c.name = TRY(required_value(s, "name"));
    c.force = TRY(flag_value(s, "force"));
    c.dry_run = TRY(flag_value(s, "dry_run"));
    return c;
  }
  if (name == "add" || name == "remove") {
    std::string collection = TRY(required_value(s, "name"));
    std::vector<std::string> books = values(s, "books");
    bool dry_run = TRY(flag_value(s, "dry_run"));
    if (name == "add") return CollectionsAdd{std::move(collection), std::move(books), dry_run};
    return CollectionsRemove{std::move(collection), std::move(books), dry_run};
  }
  return unrecognized(name);
}

bool config_command_has_subcommand(std::string_view name) { return one_of(name, {"set", "unset"}); }

std::expected<ConfigCommand, ParseError> parse_config_command(ArgMatches& m) {
  std::unique_ptr<ArgMatches> sub = take_subcommand(m);
  if (!sub) return no_subcommand();
  ArgMatches& s = *sub;
  std::string_view name = s.command->name;
  if (name == "set") {
    ConfigSet c;
    c.setting = TRY(required_word<ConfigSetting>(s, "setting"));
    c.value = TRY(required_value(s, "value"));
    return c;
  }
  if (name == "unset") return ConfigUnset{TRY(required_word<ConfigSetting>(s, "setting"))};
  return unrecognized(name);
}

std::expected<CliCommand, ParseError> parse_command_from_matches(ArgMatches& matches) {
  std::unique_ptr<ArgMatches> sub = take_subcommand(matches);
  if (!sub) return no_subcommand();
  std::string_view name = sub->command->name;
  const auto& commands = build_cli_command().subcommands;
  for (std::size_t i = 0; i < commands.size(); ++i)
    if (commands[i].name == name) return convert(static_cast<CommandKind>(i), *sub);
  return unrecognized(name);
}

std::expected<Global, ParseError> parse_global(ArgMatches& matches) {
  Global g;
  g.library = optional_value(matches, "library");
  g.json = TRY(flag_value(matches, "json"));
  g.plain = TRY(flag_value(matches, "plain"));
  g.no_input = TRY(flag_value(matches, "no_input"));
  return g;
}

std::expected<Cli, ParseError> parse_command_line(std::span<const std::string> words, const EnvLookup& env) {
  ArgMatches matches = TRY(parse_arguments(build_cli_command(), words, env));
  CliCommand command = TRY(parse_command_from_matches(matches));
  Global global = TRY(parse_global(matches));
  return Cli{std::move(command), std::move(global)};
}

}  // namespace quelp::cli
