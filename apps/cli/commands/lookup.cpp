#include "cli/commands/lookup.h"

#include <algorithm>

#include "cli/commands/frame.h"
#include "cli/device.h"
#include "cli/dirs.h"
#include "cli/http.h"
#include "cli/metadata_json.h"
#include "cli/report_records.h"
#include "core/fetch/isbn.h"
#include "core/fetch/online.h"
#include "core/fetch/registry.h"
#include "core/library/files/edition_locate.h"
#include "core/library/model/lookup.h"
#include "core/metadata_changes.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/model/state.h"
#include "format/result.h"
#include "format/utf8.h"

namespace quelp::cli {

namespace {

using Field = core::MetadataField;

constexpr std::size_t kFoundTextLimit = 60;

// The command line's field names and the look-up's share their order.
Field field_code(cli::MetadataField field) { return static_cast<Field>(static_cast<int>(field)); }
ProposalField report_field(Field field) { return static_cast<ProposalField>(static_cast<int>(field)); }
std::string field_name(Field field) { return std::string(proposal_field_name(report_field(field))); }

const format::JsonValue& member_or_null(const format::JsonValue& object, const std::string& key) {
  static const format::JsonValue null_value;
  if (!object.is_object()) return null_value;
  const format::JsonValue* found = object.find(key);
  return found ? *found : null_value;
}

// The index's record of the edition's file, under the book its smallest own
// identifier leads to.
const core::IndexedEdition* index_record(const core::LibraryModel& library, const core::Book& book,
                                         core::EditionId edition) {
  if (book.own_ids.empty()) return nullptr;
  auto indexed = library.index.books.find(core::resolve_book_id(library.state, *book.own_ids.begin()));
  if (indexed == library.index.books.end()) return nullptr;
  auto entry = indexed->second.editions.find(edition);
  return entry == indexed->second.editions.end() ? nullptr : &entry->second;
}

// The ISBNs printed in the edition's EPUB: none without a file, for a file
// that is gone, not indexed or locked by DRM, or one that can't be read.
std::vector<std::pair<std::string, core::FormatClass>> file_isbns(const core::LibraryModel& library,
                                                                  const core::Book& book, core::EditionId id,
                                                                  const core::Edition& edition) {
  if (!edition.file) return {};
  const std::string folder = core::locate_edition_file(library.root, book, *edition.file);
  if (!core::edition_file_present(folder, *edition.file)) return {};
  const core::IndexedEdition* record = index_record(library, book, id);
  if (record == nullptr || record->drm) return {};
  auto found = core::isbns_in_edition_file(core::resolve_path_spelling(folder, *edition.file));
  if (!found) return {};
  return std::move(*found);
}

std::optional<format::EditionKind> subject_kind(const core::Edition& edition) {
  if (edition.file) return core::file_kind_of_path(*edition.file);
  return edition.kind;
}

// Step 10 of the command: whether one proposal is taken.
bool is_taken(const core::Proposal& proposal, const LookupArgs& args, bool sure) {
  if (!args.fields.empty() &&
      std::none_of(args.fields.begin(), args.fields.end(),
                   [&](cli::MetadataField f) { return field_code(f) == proposal.field; }))
    return false;
  if (proposal.replaces && !args.replace) return false;
  return proposal.automatic || args.any || (sure && !proposal.note);
}

// libcurl is started before the transport is made.
HttpClientOptions fetch_client_options(bool loopback, const EnvLookup& env) {
  start_http();
  HttpClientOptions options;
  options.policy.loopback_http = loopback;
  options.proxy = proxy_from_environment(env);
  options.overall_limit_ms = 30'000;
  return options;
}

std::optional<std::string> answers_cache_folder() {
  if (auto made = make_cache_folder("answers")) return std::move(*made);
  return std::nullopt;
}

std::vector<const core::Provider*> registry_of(const std::vector<std::unique_ptr<const core::Provider>>& stand_ins,
                                               bool stood_in) {
  std::vector<const core::Provider*> registry;
  if (stood_in) {
    for (const auto& p : stand_ins) registry.push_back(p.get());
  } else {
    const auto all = core::all_providers();
    registry.assign(all.begin(), all.end());
  }
  return registry;
}

}  // namespace

OnlineLookup::OnlineLookup(const core::LibraryModel& library, const std::optional<std::string>& test_base,
                           const EnvLookup& env)
    : transport_(fetch_client_options(test_base && test_base->starts_with("http:"), env)),
      client_(transport_, answers_cache_folder(), {std::chrono::seconds(2), std::chrono::seconds(4)}),
      stand_ins_(test_base ? core::providers_at(*test_base) : std::vector<std::unique_ptr<const core::Provider>>{}),
      providers_(core::configured_providers(library.settings, registry_of(stand_ins_, test_base.has_value()))) {}

void take_library_into_subject(core::LookupSubject& subject, const core::LibraryModel& library) {
  const core::Fetch settings = library.settings.fetch.value_or(core::Fetch{});
  subject.genre_exclusions = settings.genres.exclude;
  subject.genre_renames = settings.genres.rename;
  subject.genre_limit = settings.genres.limit;
  subject.library_genres = core::library_genres(library);
  subject.library_locations = core::library_locations(library);
}

std::expected<std::optional<std::string>, CliError> metadata_base_override(const EnvLookup& env) {
  std::optional<std::string> given = env("QUELP_METADATA_URL");
  if (!given || given->empty()) return std::nullopt;
  std::optional<UrlParts> parts = parse_url(*given);
  const bool allowed = format::is_valid_utf8(*given) && parts && (parts->scheme == "http" || parts->scheme == "https") &&
                       is_loopback_host(parts->host) && url_without_user_info(*given) == *given;
  if (!allowed)
    return std::unexpected(
        new_cli_error("QUELP_METADATA_URL must be an address on this machine, such as http://127.0.0.1:8080"));
  std::string base = *given;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string found_value_text(const format::JsonValue& after) {
  if (after.is_null()) return {};
  std::string text = after.is_string() ? plain_field(after.as_string()) : format::to_json(after);
  std::size_t chars = 0, cut = 0;
  for (std::size_t pos = 0; pos < text.size(); ++chars) {
    if (chars == kFoundTextLimit - 1) cut = pos;
    std::optional<format::Utf8Char> c = format::decode_utf8(text, pos);
    pos += c ? c->length : format::invalid_utf8_length(text, pos);
  }
  if (chars > kFoundTextLimit) text = text.substr(0, cut) + "\u2026";
  return text;
}

std::expected<int, CliError> run_lookup_command(core::LibraryModel& library, OutputMode mode, const LookupArgs& args,
                                                const EnvLookup& env) {
  const std::optional<std::string> test_base = TRY(metadata_base_override(env));
  const core::BookId book_id = TRY(resolve_book_argument(library, args.book));
  const core::EditionId edition_id = TRY(resolve_edition_argument(library, book_id, args.edition));
  std::optional<format::Metadata> first_view = core::edition_view(library, book_id, edition_id);
  if (!first_view) return std::unexpected(new_cli_error("The edition's metadata couldn't be read"));
  if (mode != OutputMode::Json)
    write_stderr("Looking up " + in_typographic_quotes(first_view->title) + " online\u2026\n");

  OnlineLookup online(library, test_base, env);

  auto found_book = core::book_by_id(std::as_const(library), book_id);
  if (!found_book) return std::unexpected(cli_error_from_format_error(std::move(found_book).error()));
  const core::Book& book = **found_book;
  std::optional<format::Metadata> view = core::edition_view(library, book_id, edition_id);
  auto edition = book.editions.find(edition_id);
  if (!view || edition == book.editions.end())
    return std::unexpected(new_cli_error("invalid edition: " + format::display_id(edition_id)));
  const format::Metadata before = *view;

  core::LookupSubject subject;
  subject.metadata = before;
  subject.file_isbns = file_isbns(library, book, edition_id, edition->second);
  take_library_into_subject(subject, library);
  subject.kind = subject_kind(edition->second);
  const core::LookupOutcome outcome = core::find_edition_online(online.client(), online.providers(), subject);

  std::vector<bool> taken(outcome.proposals.size());
  std::vector<core::Proposal> taken_proposals;
  std::vector<Field> taken_fields;
  for (std::size_t i = 0; i < outcome.proposals.size(); ++i) {
    taken[i] = is_taken(outcome.proposals[i], args, outcome.sure);
    if (!taken[i]) continue;
    taken_proposals.push_back(outcome.proposals[i]);
    if (std::find(taken_fields.begin(), taken_fields.end(), outcome.proposals[i].field) == taken_fields.end())
      taken_fields.push_back(outcome.proposals[i].field);
  }
  std::optional<core::CoverOption> cover;
  if (args.cover)
    for (const core::CoverOption& option : outcome.covers)
      if (args.any || option.of_edition) {
        cover = option;
        break;
      }

  const format::JsonValue before_json = metadata_json_value(before);
  format::Metadata after = before;
  core::apply_metadata_patch(after, core::merge_taken_proposals(taken_proposals, taken_fields));
  const format::JsonValue after_json = metadata_json_value(after);

  LookupReport report;
  ChangeReport& change = report.change;
  change.id = format::display_id(book_id);
  change.title = before.title;
  change.edition = format::display_id(edition_id);
  change.dry_run = args.dry_run;
  for (const core::Proposal& p : taken_proposals) {
    const std::string name = field_name(p.field);
    const format::JsonValue& was = member_or_null(before_json, name);
    const format::JsonValue& is = member_or_null(after_json, name);
    if (was != is) change.changes.push_back(FieldChange{name, was, is});
  }
  change.changed = !change.changes.empty();
  if (cover) {
    change.changes.push_back(field_change_from_text("cover", std::nullopt, cover->url));
    change.changed = true;
  }

  if (!args.dry_run && change.changed) {
    TRY(register_this_device(library));
    std::optional<std::string> cover_bytes;
    if (cover) {
      auto got = online.client().throttled_get(cover->source, cover->url);
      if (!got) return std::unexpected(cli_error_from_format_error(std::move(got).error()));
      cover_bytes = std::move(*got);
      if (!cover_bytes && mode != OutputMode::Json)
        print_warning_line("The cover at " + url_without_user_info(cover->url) +
                           " wasn't there, so the edition keeps the one it had.");
    }
    if (auto applied = core::apply_lookup_proposals(library, book_id, edition_id, taken_proposals, taken_fields,
                                                    cover_bytes);
        !applied)
      return std::unexpected(cli_error_from_format_error(std::move(applied).error()));
    write_pending_changes(library, book_id, edition_id);
    change.title = metadata_title_or(core::edition_view(library, book_id, edition_id), change.title);
  } else if (!args.dry_run) {
    write_pending_changes(library, book_id, edition_id);
  }

  report.sure = outcome.sure;
  for (std::size_t i = 0; i < outcome.proposals.size(); ++i) {
    const core::Proposal& p = outcome.proposals[i];
    const std::string name = field_name(p.field);
    format::Metadata alone = before;
    core::apply_metadata_patch(alone, p.patch);
    report.proposals.push_back(Proposal{.field = report_field(p.field),
                                        .before = member_or_null(before_json, name),
                                        .after = member_or_null(metadata_json_value(alone), name),
                                        .source = p.source,
                                        .from_edition = p.note,
                                        .automatic = p.automatic,
                                        .replaces = p.replaces,
                                        .taken = taken[i]});
  }
  for (const core::CoverOption& c : outcome.covers)
    report.covers.push_back(
        LookupCover{.source = c.source, .url = c.url, .width = c.width, .height = c.height, .of_edition = c.of_edition});

  if (mode == OutputMode::Json) {
    print_json_text(lookup_report_json(report));
    return 0;
  }
  if (report.proposals.empty() && report.covers.empty()) {
    write_stderr("Nothing was found for " + in_typographic_quotes(change.title) + ".\n");
    return 0;
  }
  const std::string done = "Took what was found for " + in_typographic_quotes(change.title) + ".";
  std::vector<Row> rows;
  for (const Proposal& p : report.proposals)
    rows.push_back(Row{std::string(proposal_field_name(p.field)), found_value_text(p.after), p.source,
                       p.taken ? "yes" : "no"});
  if (mode == OutputMode::Table) {
    if (!report.sure)
      write_stderr("The edition wasn't found surely, so nothing is taken without --any. Check what's found before "
                   "taking it.\n");
    if (rows.empty()) write_stderr("\n");
    else print_rows(mode, {"Field", "Found", "Source", "Taken"}, rows);
    print_change_report(change, mode, done);
    return 0;
  }
  if (args.dry_run) print_rows(mode, {"Field", "Found", "Source", "Taken"}, rows);
  else print_change_report(change, mode, done);
  return 0;
}

}  // namespace quelp::cli
