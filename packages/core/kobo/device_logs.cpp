#include "core/kobo/device_logs.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/kobo/cleanup.h"
#include "core/kobo/device_state.h"
#include "core/kobo/drive_fs.h"
#include "core/kobo/drive_listing.h"
#include "core/library/disk/conflict_fold.h"
#include "core/library/disk/folder_entry.h"
#include "core/library/disk/rel_path.h"
#include "core/library/model/model.h"
#include "core/library/model/scan.h"
#include "core/library/read/folder_logs.h"
#include "core/format_helpers.h"
#include "core/library/model/journal.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/platform/workers.h"
#include "format/event.h"
#include "format/event_line.h"
#include "format/json.h"
#include "format/result.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

using format::FormatError;

// The text up to and including the last newline.
std::string_view complete_part(std::string_view text) {
  std::size_t last = text.rfind('\n');
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::vector<std::string_view> non_empty_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_log_lines(text))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// (device, sequence) of a line that is an object with both.
std::optional<std::pair<std::string, std::uint64_t>> line_key(std::string_view line) {
  auto value = format::parse_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  const format::JsonValue *device = value->find("device");
  const format::JsonValue *sequence = value->find("sequence");
  if (device == nullptr || !device->is_string() || sequence == nullptr || !sequence->is_u64()) return std::nullopt;
  return std::make_pair(device->as_string(), sequence->as_u64());
}

// Why a Kobo line is not taken, or nothing when it is.
std::optional<std::string> refusal(std::string_view line, std::size_t number, std::string_view device,
                                   bool root_log) {
  auto parsed = format::parse_event_line(line);
  if (!parsed) return "line " + std::to_string(number) + " isn't an event: " + parsed.error();
  if (!*parsed) return std::nullopt;
  const format::EventLine &event = **parsed;
  if (event.device.view() != device)
    return "line " + std::to_string(number) + " is an event of " + std::string(event.device.view()) + ", not of " +
           std::string(device);
  if (!root_log) return std::nullopt;
  format::EventKind kind = format::event_kind(event.event);
  if (kind == format::EventKind::LogStarted) return std::nullopt;
  if (kind == format::EventKind::DeviceRegistered) {
    const auto &registered = *format::event_if<format::EventKind::DeviceRegistered>(event.event);
    if (registered.platform == "nickel" || registered.platform == "koreader") return std::nullopt;
  }
  return "line " + std::to_string(number) + " is a " + std::string(format::event_type_name(kind)) +
         " event, which a Kobo doesn't write into the library's own log";
}

FormatError at_path(const std::string &path, FormatError error) {
  if (error.kind() == format::FormatErrorKind::Io) return error;
  return FormatError::io(path, format::IoError::other(format::display_format_error(error)));
}

std::expected<void, FormatError> guarded(const std::string &path, FsResult result) {
  if (!result) return std::unexpected(at_path(path, std::move(result).error()));
  return {};
}

bool is_folder(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of_parent(std::string_view rel) {
  std::size_t last = rel.rfind('/');
  if (last == std::string_view::npos) return {};
  std::size_t before = rel.substr(0, last).rfind('/');
  if (before == std::string_view::npos) return {};
  return std::string(rel.substr(0, before));
}

// The first of the Kobo log's complete lines that isn't taken, with the
// taken ones added to `taken` when given.
MergedLog refusals_of(std::string_view complete, std::string_view device, bool root_log,
                      std::vector<std::string_view> *taken) {
  MergedLog merged;
  std::size_t number = 0;
  for (std::string_view line : split_log_lines(complete)) {
    ++number;
    if (line.empty()) continue;
    if (std::optional<std::string> why = refusal(line, number, device, root_log)) {
      if (!merged.refused) merged.refused = std::move(why);
    } else if (taken != nullptr) {
      taken->push_back(line);
    }
  }
  return merged;
}

// What merge_device_log gives when the library's log already is the Kobo
// log's complete lines, which writes nothing; none otherwise, or when the
// Kobo log can't be read, which merge_device_log then works out.
std::optional<MergedLog> merged_without_writing(const std::string &kobo_log, const std::string &library_log,
                                                std::string_view device, bool root_log) {
  auto kobo_text = read_regular_file(kobo_log, large_file_cap);
  if (!kobo_text) return std::nullopt;
  std::string_view complete = complete_part(*kobo_text);
  if (read_regular_file(library_log, large_file_cap).value_or("") != complete) return std::nullopt;
  return refusals_of(complete, device, root_log, nullptr);
}

// The book folder's `.quelp` as the opened library listed and read it.
struct ListedLogs {
  std::vector<std::string_view> names;  // of its entries
  // Every log there held only events of the device it is named for.
  bool own_events_only = false;
};

// The book folder's `.quelp` as the opened library listed and read it,
// while that reading stands for the folder: this device recorded nothing
// since, the folder wasn't written to since (`changed`), it was read whole
// (every log there read, every line an event), and its names are those
// stored and its `.quelp` a folder. None when it can't stand for listing
// the folder again.
std::optional<ListedLogs> listed_logs(const LibraryModel &opened, const std::string &folder,
                                      const std::set<std::string> &changed) {
  if (!opened.kept_walk || opened.kept_walk->sequence != opened.last_sequence || changed.contains(folder) ||
      !path_at_or_below(folder, opened.root))
    return std::nullopt;
  const std::string relative = path_relative_to(opened.root, folder);
  const RelPath key = RelPath::from_text(relative);
  if (relative.empty() || key.view() != relative) return std::nullopt;
  auto found = opened.folder_records.find(key);
  if (found == opened.folder_records.end() || !found->second.complete || !found->second.entries) return std::nullopt;
  ListedLogs listed;
  bool app_folder = false;
  for (const Entry &entry : *found->second.entries) {
    if (entry.kind == Entry::Kind::Unknown || entry.name.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
    if (entry.name == ".quelp") app_folder = entry.kind == Entry::Kind::Folder;
    if (entry.name.starts_with('/') && entry.name.find('/', 1) == std::string::npos)
      listed.names.push_back(std::string_view(entry.name).substr(1));
  }
  if (!app_folder) return std::nullopt;
  listed.own_events_only = !found->second.logs.others_events;
  return listed;
}

}  // namespace

std::expected<MergedLog, FormatError> merge_device_log(const LibraryRoot &library, const std::string &kobo_log,
                                                       const std::string &library_log, std::string_view device,
                                                       bool root_log) {
  auto kobo_text = read_regular_file(kobo_log, large_file_cap);
  if (!kobo_text) return std::unexpected(FormatError::io(kobo_log, std::move(kobo_text).error()));
  std::string_view complete = complete_part(*kobo_text);
  std::string library_text = read_regular_file(library_log, large_file_cap).value_or("");

  std::vector<std::string_view> lines = non_empty_lines(complete);
  std::vector<std::string_view> taken;
  MergedLog merged = refusals_of(complete, device, root_log, &taken);
  if (library_text == complete) return merged;
  std::optional<std::string> folder = path_parent(library_log);
  if (folder) TRY_VOID(guarded(*folder, create_library_dir(library, *folder)));

  auto append_lines = [&](const std::vector<std::string_view> &add) -> std::expected<MergedLog, FormatError> {
    if (add.empty()) return merged;
    std::string text;
    if (!library_text.empty() && !library_text.ends_with('\n')) text += '\n';
    for (std::string_view line : add) {
      text += line;
      text += '\n';
    }
    TRY_VOID(guarded(library_log, append_library_file(library, library_log, text)));
    merged.changed = true;
    return merged;
  };

  if (complete.starts_with(library_text) && (library_text.empty() || library_text.ends_with('\n'))) {
    if (!merged.refused) {
      TRY_VOID(guarded(library_log,
                       append_library_file(library, library_log, complete.substr(library_text.size()))));
      merged.changed = true;
      return merged;
    }
    std::vector<std::string_view> rest;
    for (std::string_view line : taken)
      if (line.data() >= complete.data() + library_text.size()) rest.push_back(line);
    return append_lines(rest);
  }
  std::vector<std::string_view> library_lines = non_empty_lines(library_text);
  std::set<std::string_view> kobo_set(lines.begin(), lines.end());
  bool library_within = std::ranges::all_of(library_lines, [&](std::string_view l) { return kobo_set.contains(l); });
  if (library_within && !merged.refused) {
    TRY_VOID(guarded(library_log, write_library_text_file(library, library_log, complete)));
    merged.changed = true;
    return merged;
  }
  std::set<std::string_view> library_set(library_lines.begin(), library_lines.end());
  std::set<std::pair<std::string, std::uint64_t>> library_keys;
  for (std::string_view line : library_lines)
    if (auto key = line_key(line)) library_keys.insert(std::move(*key));
  std::vector<std::string_view> fresh;
  for (std::string_view line : taken) {
    if (library_set.contains(line)) continue;
    if (auto key = line_key(line); key && library_keys.contains(*key)) continue;
    fresh.push_back(line);
  }
  return append_lines(fresh);
}

std::optional<std::string> log_book_id(const std::string &path) {
  auto text = read_regular_file(path, large_file_cap);
  if (!text) return std::nullopt;
  std::string_view first(*text);
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  constexpr std::string_view marker = "\"book\":\"";
  std::size_t at = first.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = first.substr(at + marker.size());
  std::size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, quote));
}

std::expected<BroughtInLogs, FormatError> bring_in_device_logs(const LibraryRoot &library, const std::string &drive,
                                                               const std::vector<format::DeviceId> &ids,
                                                               const DriveTree *walked) {
  BroughtInLogs result;
  const std::string books = join_path(drive, kKoboBooksFolder);
  // Only the logs in the copy: its books' files are as many again.
  std::vector<std::string> listed;
  if (walked == nullptr) listed = list_tree_files(books, is_device_log_candidate);
  const std::vector<std::string> &kobo_files = walked != nullptr ? walked->files : listed;
  std::optional<std::vector<std::string>> library_files;  // listed when a moved book needs them
  for (const format::DeviceId &id : ids) {
    const std::string name = std::string(id.view()) + ".jsonl";
    // The library's deleted books are needed only for a log whose book
    // folder is gone from the library, so its logs are read only when some
    // log is in that case, and then before any log is merged.
    std::optional<std::set<std::string>> deleted;
    auto read_deleted = [&] {
      deleted.emplace();
      for (const BookId &book : fold_events_into_state(read_library_event_logs(library.path)).deleted_books)
        deleted->insert(format::display_id(book));
    };
    std::vector<const std::string *> logs;
    for (const std::string &rel : kobo_files)
      if (last_component(rel) == name && is_device_log_candidate(rel)) logs.push_back(&rel);
    auto folder_of = [&](const std::string &rel) {
      const std::string book = parent_of_parent(rel);
      return book.empty() ? library.path : join_path(library.path, book);
    };
    // Whose book folders are there, and which logs the library already
    // holds as they are, is looked at on worker threads: merging one log
    // writes no other's library log, and no folder there goes.
    std::vector<char> folder_there(logs.size(), 0);
    std::vector<std::optional<MergedLog>> settled(logs.size());
    run_each_in_threads(
        logs.size(), scan_workers(),
        [&](std::size_t i, std::size_t) {
          const std::string &rel = *logs[i];
          folder_there[i] = is_folder(folder_of(rel));
          if (folder_there[i])
            settled[i] = merged_without_writing(join_path(books, rel), join_path(library.path, rel), id.view(),
                                                rel == ".quelp/" + name);
        },
        Descriptors::Own);
    if (std::ranges::find(folder_there, 0) != folder_there.end()) read_deleted();
    for (std::size_t i = 0; i < logs.size(); ++i) {
      const std::string &rel = *logs[i];
      const std::string kobo_log = join_path(books, rel);
      const std::string target = join_path(library.path, rel);
      const std::string folder = folder_of(rel);
      const bool root_log = rel == ".quelp/" + name;
      auto note = [&](const MergedLog &merged, std::string shown) {
        if (merged.changed) result.logs.push_back(std::move(shown));
        if (merged.refused) result.refused.emplace_back(rel, *merged.refused);
      };
      if (settled[i]) {
        note(*settled[i], format::to_utf8_lossy(rel));
        continue;
      }
      if (is_folder(folder)) {
        MergedLog merged = TRY(merge_device_log(library, kobo_log, target, id.view(), root_log));
        note(merged, format::to_utf8_lossy(rel));
        continue;
      }
      std::optional<std::string> book_id = log_book_id(kobo_log);
      if (book_id && !deleted) read_deleted();  // a folder taken away during the sync
      if (book_id && deleted->contains(*book_id)) {
        result.drive_changed = true;
        TRY_VOID(remove_drive_file(books, rel, false));
        std::optional<std::string> quelp_folder = path_parent(kobo_log);
        if (quelp_folder) prune_empty_book_folders(books, *quelp_folder);
        continue;
      }
      if (book_id) {
        if (!library_files) library_files = list_tree_files(library.path, is_device_log_candidate);
        const std::string marker = "\"book\":\"" + *book_id + "\"";
        for (const std::string &candidate : *library_files) {
          if (last_component(candidate) != name || !is_device_log_candidate(candidate)) continue;
          std::string path = join_path(library.path, candidate);
          auto text = read_regular_file(path, large_file_cap);
          if (!text) continue;
          std::string_view first(*text);
          first = first.substr(0, first.find('\n'));
          if (first.find(marker) == std::string_view::npos) continue;
          auto kobo_text = read_regular_file(kobo_log, large_file_cap);
          if (!kobo_text) return std::unexpected(FormatError::io(kobo_log, std::move(kobo_text).error()));
          std::vector<std::string_view> theirs = split_log_lines(*text);
          std::set<std::string_view> held(theirs.begin(), theirs.end());
          std::vector<std::string_view> ours = non_empty_lines(*kobo_text);
          if (std::ranges::all_of(ours, [&](std::string_view l) { return held.contains(l); })) {
            result.drive_changed = true;
            TRY_VOID(remove_drive_file(books, rel, false));
            goto next_log;
          }
          break;
        }
      }
      {
        MergedLog merged = TRY(merge_device_log(library, kobo_log, target, id.view(), root_log));
        note(merged, format::to_utf8_lossy(rel) + " (moved; Quelp will find its new folder)");
      }
    next_log:;
    }
  }
  return result;
}

std::expected<std::vector<std::string>, FormatError> fold_kobo_log_conflict_copies(const LibraryRoot &library,
                                                                                   const std::string &drive,
                                                                                   const format::DeviceId &device,
                                                                                   const std::vector<std::string> &book_folders,
                                                                                   std::set<std::string> *folded,
                                                                                   const LibraryModel *opened,
                                                                                   const std::set<std::string> &changed) {
  std::vector<std::string> unresolved;
  std::uint64_t counter = read_last_sequence(drive);
  bool counter_known = false;
  const std::string name = std::string(device.view()) + ".jsonl";
  auto log_in = [&](std::size_t i) {
    return join_path(join_path(i == 0 ? library.path : book_folders[i - 1], ".quelp"), name);
  };
  // Which folders hold copies is looked for in all of them at once, on
  // worker threads: folding one folder's copies touches no other folder.
  std::vector<char> with_copies(book_folders.size() + 1, 0);
  run_each_in_threads(
      with_copies.size(), scan_workers(),
      [&](std::size_t i, std::size_t) {
        // A book folder the opened library listed is looked into as listed.
        // A copy holds a line of the device, which none of its logs does
        // while each held only the events of the device it is named for:
        // every file a copy may be (a name ending in ".jsonl") was read
        // then as a log, and the device's own log isn't one of its copies.
        std::optional<ListedLogs> listed;
        if (opened != nullptr && i > 0) listed = listed_logs(*opened, book_folders[i - 1], changed);
        if (listed && listed->own_events_only) return;
        with_copies[i] = !(listed ? log_conflict_copies_among(log_in(i), device, listed->names)
                                  : log_conflict_copies(log_in(i), device))
                              .empty();
      },
      Descriptors::Own);
  for (std::size_t i = 0; i < with_copies.size(); ++i) {
    if (!with_copies[i]) continue;
    const std::string log = log_in(i);
    // The counter shared with the add-on: above both its record and every
    // sequence the library's logs hold for the device.
    if (!counter_known) {
      counter = std::max(counter, find_last_sequence(library.path, device));
      counter_known = true;
    }
    auto kept = fold_log_conflict_copies(library, log, device, counter);
    if (!kept) return std::unexpected(std::move(kept).error());
    for (std::string &copy : *kept) unresolved.push_back(std::move(copy));
    if (folded && i > 0) folded->insert(book_folders[i - 1]);
  }
  if (read_last_sequence(drive) < counter)
    TRY_VOID(write_kobo_setting(drive, "lastSequence", format::JsonValue(counter)));
  return unresolved;
}

}  // namespace quelp::core
