#include "cli/commands/audiobookshelf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "cli/device.h"
#include "cli/grammar/parser.h"
#include "cli/http.h"
#include "cli/import_report.h"
#include "cli/report_records.h"
#include "core/applebooks/library.h"
#include "core/audiobookshelf/fetch.h"
#include "core/audiobookshelf/import.h"
#include "core/library/changes/book_matching.h"
#include "core/library/changes/import.h"
#include "format/format_error.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::cli {

namespace {

CliError import_error(std::string_view cause) {
  return new_cli_error("Couldn't import from Audiobookshelf. " + std::string(cause));
}

// One line of standard input without its trailing carriage returns and
// line feeds; the system's message when reading fails.
std::expected<std::string, CliError> read_password_line() {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(cli_error_from_io(format::IoError::from_errno(errno)));
    if (n == 0 || c == '\n') break;
    line += c;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

struct Credentials {
  std::optional<std::string> api_key;
  std::optional<std::pair<std::string, std::string>> login;  // user name, password
};

std::expected<Credentials, CliError> settle_credentials(const ImportArgs& args, const EnvLookup& env) {
  Credentials credentials;
  if (args.api_key) {
    std::string key(format::trim_white_space(*args.api_key));
    if (!key.empty()) {
      credentials.api_key = std::move(key);
      return credentials;
    }
  }
  if (!args.username)
    return std::unexpected(new_cli_error(
        "Sign in to Audiobookshelf with --api-key, or with --username and the password in AUDIOBOOKSHELF_PASSWORD or "
        "on standard input"));
  std::optional<std::string> password = env("AUDIOBOOKSHELF_PASSWORD");
  if (!password || password->empty() || !format::is_valid_utf8(*password)) {
    if (stdin_is_terminal())
      return std::unexpected(new_cli_error("Give the password in AUDIOBOOKSHELF_PASSWORD, or on standard input"));
    password = TRY(read_password_line());
  }
  credentials.login = std::pair{*args.username, std::move(*password)};
  return credentials;
}

// The one library book the item looks like, by its title and author with
// its ISBN, else its ASIN.
std::optional<format::BookId> matching_book(const core::LibraryModel& library, const core::AudiobookshelfItem& item,
                                            core::MatchKeyCache& cache) {
  format::Metadata metadata = core::metadata_from_title_author(
      item.title, item.author ? std::optional<std::string_view>(*item.author) : std::nullopt);
  if (item.isbn) metadata.identifiers["isbn"] = *item.isbn;
  else if (item.asin) metadata.identifiers["asin"] = *item.asin;
  std::vector<format::BookId> books = core::find_matching_book(library, metadata, &cache);
  if (books.size() != 1) return std::nullopt;
  return books.front();
}

bool is_importable(const core::AudiobookshelfItem& item) {
  return item.ebook_format == "epub" || item.audio_files > 0;
}

std::string left_out_key(const core::AudiobookshelfItem& item) { return format::to_uppercase(item.ebook_format); }

struct Plan {
  AudiobookshelfPreview preview;
  std::vector<MergeCandidate> merging;
};

Plan plan_import(const core::LibraryModel& library, const std::vector<const core::AudiobookshelfItem*>& items,
                 const core::AudiobookshelfWalk& walk, const core::AudiobookshelfUser& user,
                 const std::map<std::string, format::BookId>& imported) {
  Plan plan;
  AudiobookshelfPreview& p = plan.preview;
  core::MatchKeyCache cache;
  for (const core::AudiobookshelfLibrary& l : walk.libraries) p.libraries.push_back(l.name);
  for (const core::AudiobookshelfItem* item : items) {
    ++p.items;
    if (!is_importable(*item)) {
      ++p.left_out[left_out_key(*item)];
      continue;
    }
    if (imported.contains(item->id)) {
      ++p.already;
      continue;
    }
    if (std::optional<format::BookId> book = matching_book(library, *item, cache)) {
      plan.merging.push_back(MergeCandidate{*book, item->id, item->title});
      continue;
    }
    ++p.importable;
    if (item->ebook_format == "epub" && item->audio_files > 0) ++p.with_both;
    if (auto progress = user.progress.find(item->id); progress != user.progress.end()) {
      const core::AudiobookshelfProgress& at = progress->second;
      if (at.finished) ++p.finished;
      else if (at.progress > 0 || at.current_time > 0 || at.ebook_progress > 0) ++p.in_progress;
    }
    if (auto marks = user.bookmarks.find(item->id); marks != user.bookmarks.end()) p.bookmarks += marks->second.size();
    if (auto groups = walk.groups.find(item->id); groups != walk.groups.end())
      for (const std::string& name : groups->second)
        if (std::ranges::find(p.collections, name) == p.collections.end()) p.collections.push_back(name);
    if (!item->tags.empty()) ++p.tagged;
  }
  p.merging = merging_json_entries(plan.merging);
  return plan;
}

void print_plan(const Plan& plan, OutputMode mode) {
  const AudiobookshelfPreview& p = plan.preview;
  if (mode == OutputMode::Json) {
    write_stdout(audiobookshelf_preview_json(p) + "\n");
    return;
  }
  std::string out = "Would import " + std::to_string(p.importable) + " of the " + std::to_string(p.items) +
                    " items on the Audiobookshelf server.\n";
  auto line = [&](const std::string& text) { out += "- " + text + "\n"; };
  line("The files are downloaded into your library, with the server's details written into them. The server isn't "
       "changed.");
  if (std::optional<std::string> note = merging_note(plan.merging, "the server")) line(*note);
  if (p.already > 0) line(count_text(p.already, "item") + " imported before stay as they are.");
  if (p.with_both > 0)
    line(count_text(p.with_both, "item") + " with both an EPUB and an audiobook each become one book with two editions.");
  if (p.finished + p.in_progress > 0)
    line("Your progress comes over: " + std::to_string(p.finished) + " finished and " +
         std::to_string(p.in_progress) + " being read or listened to, with when.");
  if (p.bookmarks > 0) line("Brings over " + count_text(p.bookmarks, "bookmark") + " in the audiobooks.");
  if (!p.collections.empty()) {
    std::string names;
    for (const std::string& name : p.collections) names += (names.empty() ? "" : ", ") + name;
    line("Collections and playlists become collections: " + names + ".");
  }
  if (p.tagged > 0) line("The tags of " + count_text(p.tagged, "book") + " become collections too.");
  for (const auto& [key, count] : p.left_out)
    line(count_text(count, "item") + " with " + (key.empty() ? std::string("no files") : "only a " + key) +
         " stay on the server: Quelp reads EPUBs and audiobooks.");
  write_stdout(out);
  write_stderr("Nothing was imported: this was a dry run.\n");
}

// The address as the user typed it, without any user name or password in
// it; one typed without a scheme is read as the import reads it, an https
// one.
std::string typed_without_user_info(std::string_view typed) {
  if (typed.find("://") != std::string_view::npos) return url_without_user_info(typed);
  constexpr std::string_view scheme = "https://";
  return url_without_user_info(std::string(scheme) + std::string(typed)).substr(scheme.size());
}

HttpClientOptions client_options(const std::string& base) {
  HttpClientOptions options;
  if (std::optional<UrlParts> parts = parse_url(base); parts && parts->scheme == "http") {
    options.policy.http_host = parts->host;
    options.policy.http_port = parts->port;
  }
  options.proxy = proxy_from_environment(process_environment());
  options.connect_limit_ms = 10'000;
  options.stall_limit_seconds = 60;
  return options;
}

}  // namespace

std::expected<bool, CliError> import_from_audiobookshelf(core::LibraryModel& library, const ImportArgs& args,
                                                         OutputMode mode) {
  const Credentials credentials = TRY(settle_credentials(args, process_environment()));
  const std::string base = core::audiobookshelf_base_address(*args.audiobookshelf);
  const std::string shown_base = url_without_user_info(base);
  // Messages name the address without any user name or password in it.
  auto hide_user_info = [&](std::string& text) {
    for (std::size_t at; base != shown_base && (at = text.find(base)) != std::string::npos;)
      text.replace(at, base.size(), shown_base);
  };
  auto failure = [&](std::string cause) {
    hide_user_info(cause);
    return import_error(cause);
  };
  if (std::optional<UrlParts> parts = parse_url(base); parts && parts->scheme == "http" && !is_loopback_host(parts->host))
    write_stderr("warning: " + shown_base + " is reached over plain http, so the sign-in and your books travel unencrypted\n");

  start_http();
  CurlHttpTransport transport(client_options(base));
  if (auto checked = core::check_audiobookshelf_server(transport, base); !checked)
    return std::unexpected(failure(checked.error()));
  core::AudiobookshelfClient client{.base = base, .transport = &transport};
  if (credentials.api_key) {
    client.access_token = *credentials.api_key;
  } else {
    auto tokens = core::sign_in_audiobookshelf(transport, base, credentials.login->first, credentials.login->second);
    if (!tokens) return std::unexpected(failure(tokens.error()));
    client.access_token = std::move(tokens->access);
    client.refresh_token = std::move(tokens->refresh);
  }
  auto user = core::fetch_audiobookshelf_user(client);
  if (!user) return std::unexpected(failure(user.error()));
  auto walk = core::walk_audiobookshelf_libraries(client);
  if (!walk) return std::unexpected(failure(walk.error()));

  std::set<std::string> selected;
  for (const std::string& wanted : args.from_library) {
    auto found = std::ranges::find_if(walk->libraries, [&](const core::AudiobookshelfLibrary& l) {
      return l.id == wanted || format::equals_ignoring_ascii_case(l.name, wanted);
    });
    if (found == walk->libraries.end()) {
      std::string names;
      for (const core::AudiobookshelfLibrary& l : walk->libraries) names += (names.empty() ? "" : ", ") + l.name;
      return std::unexpected(new_cli_error("The server has no library \u201c" + wanted + "\u201d: it has " + names));
    }
    selected.insert(found->id);
  }
  std::vector<const core::AudiobookshelfItem*> items;
  for (const core::AudiobookshelfItem& item : walk->items)
    if (selected.empty() || selected.contains(item.library_id)) items.push_back(&item);

  if (!user->may_download)
    return std::unexpected(new_cli_error(
        "This Audiobookshelf account isn't allowed to download, so its books can't be imported. An admin can allow "
        "it in the server's user settings."));

  auto imported_index = [&] { return core::editions_by_identifier_scheme(library, "audiobookshelf", false); };
  const Plan plan = plan_import(library, items, *walk, *user, imported_index());
  if (args.dry_run) {
    print_plan(plan, mode);
    return true;
  }

  if (plan.preview.importable > 0) TRY_VOID(register_this_device(library));
  auto staging = core::StagingFolder::make("quelp-audiobookshelf-");
  if (!staging) return std::unexpected(failure(format::display_format_error(staging.error())));
  const std::set<std::string> leave_out(args.leave_out.begin(), args.leave_out.end());

  ImportReport report{.mode = mode};
  core::MatchKeyCache cache;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const core::AudiobookshelfItem& item = *items[k];
    if (client.failed_requests >= 3) {
      report.stop = ImportStop{items.size() - k, typed_without_user_info(*args.audiobookshelf) +
                                                     " stopped answering. Import again to bring over the rest."};
      break;
    }
    const std::map<std::string, format::BookId> imported = imported_index();
    std::optional<format::BookId> match;
    if (!imported.contains(item.id) && is_importable(item)) match = matching_book(library, item, cache);
    if (match && leave_out.contains(item.id)) {
      core::ItemOutcome skipped{.kind = core::ItemOutcomeKind::skipped, .matches = {*match}, .label = item.title};
      record_import_outcome(report, library, std::move(skipped));
      continue;
    }
    if (!is_importable(item) && !imported.contains(item.id)) {
      record_import_outcome(report, library,
                            core::ItemOutcome{.kind = core::ItemOutcomeKind::noFiles, .label = item.title});
      continue;
    }
    core::FetchedAudiobookshelfItem fetched =
        core::fetch_audiobookshelf_item(client, item, staging->path(), k, imported, !match);
    if (auto marks = user->bookmarks.find(item.id); marks != user->bookmarks.end()) fetched.bookmarks = marks->second;
    if (auto groups = walk->groups.find(item.id); groups != walk->groups.end()) fetched.groups = groups->second;
    if (!fetched.progress)
      if (auto progress = user->progress.find(item.id); progress != user->progress.end())
        fetched.progress = progress->second;
    core::ItemOutcome outcome = core::import_audiobookshelf_item(library, fetched, match);
    hide_user_info(outcome.error);
    for (std::string& problem : outcome.problems) hide_user_info(problem);
    record_import_outcome(report, library, std::move(outcome));
    // The item's downloads are in the library now, or not wanted.
    (void)core::remove_tree_at(AT_FDCWD, core::join_path(staging->path(), std::to_string(k)).c_str());
  }
  staging->remove();

  ImportSource source{.name = "Audiobookshelf", .left_phrase = "on the server"};
  for (const auto& [key, count] : plan.preview.left_out) source.left_out[key] = static_cast<std::uint32_t>(count);
  return print_import_summary(report, source);
}

}  // namespace quelp::cli
