#include "core/kobo/send_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/epub/mod.h"
#include "core/epub/opf.h"
#include "core/epub/opf_write.h"
#include "core/kobo/converter.h"
#include "core/kobo/kepubs.h"
#include "core/kobo/library_books.h"
#include "core/kobo/library_index.h"
#include "core/library/disk/fs.h"
#include "core/library/model/scan.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/platform/workers.h"
#include "format/result.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

using format::FormatError;

constexpr std::uint64_t kKoboReserve = 64ull * 1024 * 1024;

// Whole numbers below 2^32 joined by ".", each with an optional "+"; none
// for anything else.
std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text) {
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    parts.push_back(static_cast<std::uint32_t>(value));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::string folder_text(const std::string &library_root, const std::string &folder) {
  std::string relative = path_at_or_below(folder, library_root) ? path_relative_to(library_root, folder) : folder;
  return format::to_utf8_lossy(relative);
}

// Two paths that name one file on the Kobo's drive.
std::string collision_key(std::string_view kobo_path) { return format::case_fold(format::to_nfc(kobo_path)); }

// The recorded key's start up to its first "-" or ".": the hash of the file
// its KEPUB was made from.
std::string_view recorded_hash(std::string_view key) {
  std::size_t end = key.find_first_of("-.");
  return key.substr(0, end);
}

bool stays_unchanged(const SendCandidate &candidate, const KoboBookState &state) {
  auto recorded = state.kepubs.find(candidate.kobo_path);
  if (recorded == state.kepubs.end() || !state.present_sizes.contains(candidate.kobo_path)) return false;
  if (!kepub_key_version_is_current(recorded->second)) return false;
  return same_kepub_but_version(recorded->second, candidate.cache_key) ||
         candidate.equivalent_hashes().contains(std::string(recorded_hash(recorded->second)));
}

std::vector<SendCandidate> list_candidates(KoboLibraryBooks &books, const std::string &cache_folder,
                                           std::string_view version) {
  struct Sendable {
    const std::string *folder;
    const Edition *edition;
  };
  std::vector<Sendable> sendable;
  for (const std::string &folder : books.book_folders()) {
    const KoboFolderBook *book = books.book(folder);
    if (book == nullptr) continue;
    for (const auto &[id, edition] : book->editions) {
      if (!edition.file || !edition.hash) continue;
      const std::string &file = *edition.file;
      if (file.size() <= 4 || !file.ends_with(".epub")) continue;
      sendable.push_back({&folder, &edition});
    }
  }
  // Each candidate is made on a worker from what its folder holds; a
  // cover not yet looked for in its EPUB is looked for after, in order,
  // since what is found is kept in the cache under the file's hash, which
  // two editions may share.
  std::vector<SendCandidate> candidates(sendable.size());
  auto finish = [&](SendCandidate &candidate, const Edition &edition) {
    candidate.cache_key =
        kepub_cache_key(*edition.hash, candidate.pending(), candidate.needs_cover_declaration, version);
  };
  std::vector<char> cover_known(sendable.size(), 0);
  run_each_in_threads(
      sendable.size(), scan_workers(),
      [&](std::size_t i, std::size_t) {
        const std::string &folder = *sendable[i].folder;
        const Edition &edition = *sendable[i].edition;
        SendCandidate &candidate = candidates[i];
        SendCandidate::Owed owed{pending_file_changes(edition), read_stored_cover(folder, edition)};
        if (owed.pending || owed.stored_cover) candidate.owed = std::make_unique<const SendCandidate::Owed>(std::move(owed));
        candidate.folder = &folder;
        candidate.edition = &edition;
        candidate.kobo_path = kobo_send_path(folder_text(books.root(), folder), *edition.file);
        candidate.calibre_id = edition_calibre_id(edition);
        if (std::optional<bool> kept = kept_cover_undeclared(cache_folder, *edition.hash)) {
          candidate.needs_cover_declaration = *kept;
          cover_known[i] = 1;
          finish(candidate, edition);
        }
      },
      Descriptors::Own);
  for (std::size_t i = 0; i < sendable.size(); ++i) {
    if (cover_known[i]) continue;
    SendCandidate &candidate = candidates[i];
    const Edition &edition = *sendable[i].edition;
    candidate.needs_cover_declaration = check_cover_declared(cache_folder, *edition.hash, candidate.epub_path());
    finish(candidate, edition);
  }
  return candidates;
}

// Drops the candidates `drop` is true of, asking it of each in turn, and
// keeps the others in their order.
template <class Drop>
void drop_in_order(std::vector<SendCandidate> &candidates, Drop drop) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (drop(candidates[i])) continue;
    if (kept != i) candidates[kept] = std::move(candidates[i]);
    ++kept;
  }
  candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end());
}

std::expected<KoboSendPlan, FormatError> plan_with_version(KoboLibraryBooks &books, const KoboBookState &state,
                                                           const std::string &cache_folder, std::string_view version) {
  if (version.empty()) return std::unexpected(FormatError::message("The tresslin built in doesn't say its version."));
  KoboSendPlan plan;
  // The candidates left out are dropped from the one list as it is gone
  // through, which keeps the others in order: a list per step would hold
  // every candidate two or three times over.
  std::vector<SendCandidate> staying = list_candidates(books, cache_folder, version);

  // One file on the drive per name as the drive compares names: the first
  // candidate keeps it. The kept candidates' keys are kept beside them, in
  // their order, for the files the send keeps.
  // Looked up by hash: the paths of one library share long beginnings.
  // Each key names the candidate sent there by its place among those kept,
  // which is where drop_in_order has moved it by the time a later one
  // comes to the same key.
  std::unordered_map<std::string, std::size_t> taken;  // collision key -> place of the candidate sent there
  taken.reserve(staying.size());
  std::vector<const std::string *> staying_keys;
  staying_keys.reserve(staying.size());
  drop_in_order(staying, [&](const SendCandidate &candidate) {
    auto [slot, fresh] = taken.emplace(collision_key(candidate.kobo_path), staying_keys.size());
    if (!fresh) plan.collisions.push_back({candidate.kobo_path, staying[slot->second].kobo_path});
    else staying_keys.push_back(&slot->first);
    return !fresh;
  });

  // Books the Kobo holds from elsewhere (none to look for without any).
  std::set<std::string> claimed;
  std::size_t at = 0;
  std::size_t kept_keys = 0;
  drop_in_order(staying, [&](const SendCandidate &candidate) {
    const std::string *key = staying_keys[at++];
    std::optional<std::string> found;
    if (candidate.calibre_id)
      if (auto it = state.calibre_map.find(*candidate.calibre_id); it != state.calibre_map.end()) found = it->second;
    if (!found && !state.name_map.empty()) {
      const std::string epub_path = candidate.epub_path();
      std::optional<std::string_view> name = path_file_name(epub_path);
      auto it = state.name_map.find(file_name_match_key(name ? *name : epub_path));
      if (it != state.name_map.end()) found = it->second;
    }
    if (found) {
      claimed.insert(*found);
      if (!state.kepubs.contains(candidate.kobo_path)) {
        plan.already_on_kobo.push_back(*found);
        return true;
      }
    }
    staying_keys[kept_keys++] = key;
    return false;
  });
  staying_keys.resize(kept_keys);
  for (const auto &[key, path] : state.name_map)
    if (!claimed.contains(path)) plan.other_books.push_back(path);

  // Keep or copy.
  // The paths of the candidates kept and their collision keys, held by
  // the candidates and by `taken`.
  std::unordered_set<std::string_view> wanted;
  std::unordered_set<std::string_view> wanted_files;
  wanted.reserve(staying.size());
  wanted_files.reserve(staying.size());
  std::map<std::string, std::uint64_t> sizes;
  for (std::size_t i = 0; i < staying.size(); ++i) {
    const SendCandidate &candidate = staying[i];
    wanted.insert(candidate.kobo_path);
    wanted_files.insert(*staying_keys[i]);
    if (stays_unchanged(candidate, state)) continue;
    auto kepub = prepare_kepub(cache_folder, candidate);
    if (!kepub) {
      plan.failures.emplace_back(candidate.kobo_path, format::display_format_error(kepub.error()));
      continue;
    }
    struct stat st;
    sizes[candidate.kobo_path] = ::stat(kepub->c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    bool present = state.kepubs.contains(candidate.kobo_path) && state.present_sizes.contains(candidate.kobo_path);
    plan.copies.push_back({candidate.kobo_path, candidate.cache_key, std::move(*kepub), present});
  }

  // Recorded books the library no longer sends. A path from the drive that
  // could point anywhere is never a removal, nor one that names the same
  // file as a book being kept or copied.
  for (const auto &[path, key] : state.kepubs)
    if (!wanted.contains(path) && is_send_record_path(path) && !wanted_files.contains(collision_key(path)))
      plan.removals.push_back(path);

  // Room.
  std::uint64_t needed = 0;
  for (const KoboCopy &copy : plan.copies) {
    std::uint64_t size = sizes[copy.kobo_path];
    if (!copy.replaces) {
      needed += size;
    } else {
      std::uint64_t old_size = state.present_sizes.at(copy.kobo_path);
      needed += size > old_size ? size - old_size : 0;
    }
  }
  std::uint64_t freed = 0;
  for (const std::string &path : plan.removals)
    if (auto it = state.present_sizes.find(path); it != state.present_sizes.end()) freed += it->second;
  if (state.free_space) {
    std::uint64_t total = *state.free_space + freed;
    std::uint64_t available = total > kKoboReserve ? total - kKoboReserve : 0;
    if (auto shortfall = kobo_room_shortfall(needed, available)) return std::unexpected(FormatError::message(*shortfall));
  }

  plan.removed = plan.removals;
  for (const KoboCopy &copy : plan.copies) (copy.replaces ? plan.updated : plan.sent).push_back(copy.kobo_path);
  return plan;
}

}  // namespace

const std::optional<PendingFileChanges> &SendCandidate::pending() const {
  static const std::optional<PendingFileChanges> kNone;
  return owed ? owed->pending : kNone;
}

std::string SendCandidate::epub_path() const { return join_path(*folder, *edition->file); }

std::set<std::string> SendCandidate::equivalent_hashes() const {
  return core::equivalent_hashes(*edition, pending(), needs_cover_declaration);
}

std::string kobo_send_path(std::string_view book_folder_text, std::string_view edition_file) {
  std::string_view stem = edition_file.substr(0, edition_file.size() - 5);
  return format::to_nfc(fmt::format("quelp/{}/{}.kepub.epub", book_folder_text, format::to_utf8_lossy(stem)));
}

bool kepub_key_version_is_current(std::string_view key) {
  std::size_t at = key.find(".tresslin-");
  if (at == std::string_view::npos) return false;
  auto version = parse_version(key.substr(at + 10));
  if (!version) return false;
  static const std::vector<std::uint32_t> first_current{5, 0, 0};
  // A shorter version that equals the start of a longer one is the smaller.
  return !std::lexicographical_compare(version->begin(), version->end(), first_current.begin(), first_current.end());
}

std::optional<std::string> kobo_room_shortfall(std::uint64_t needed, std::uint64_t available) {
  if (needed <= available) return std::nullopt;
  std::uint64_t over = needed - available;
  std::uint64_t megabytes = over / 1048576 + (over % 1048576 != 0 ? 1 : 0);
  return fmt::format("The Kobo doesn't have room for the library's books: they need {} MB more than it has free.",
                     megabytes);
}

std::expected<std::string, FormatError> prepare_kepub(const std::string &cache_folder,
                                                      const SendCandidate &candidate) {
  const std::optional<PendingFileChanges> &pending = candidate.pending();
  if (!pending && !candidate.needs_cover_declaration)
    return ensure_cached_kepub(cache_folder, candidate.epub_path(), candidate.cache_key);
  std::string cached = join_path(cache_folder, candidate.cache_key + ".kepub.epub");
  struct stat st;
  if (::stat(cached.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return cached;

  const std::string epub_path = candidate.epub_path();
  auto read = read_regular_file(epub_path, large_file_cap);
  if (!read) return std::unexpected(FormatError::io(epub_path, std::move(read).error()));
  std::string bytes = std::move(*read);
  if (pending) {
    EpubRewriteResult rewritten =
        TRY(rewrite_epub_metadata(std::move(bytes), {}, pending->changes, candidate.owed->stored_cover));
    if (!rewritten.bytes) {
      // Nothing had to be written: read the file again rather than keep a
      // copy of it through the rewrite.
      auto again = read_regular_file(epub_path, large_file_cap);
      if (!again) return std::unexpected(FormatError::io(epub_path, std::move(again).error()));
      bytes = std::move(*again);
    } else {
      bytes = std::move(*rewritten.bytes);
    }
  }
  if (candidate.needs_cover_declaration) {
    EpubForRewrite opened = TRY(open_epub_zip(bytes));
    const OpfPackage package = TRY(read_opf_package(opened.opf_text));
    if (std::optional<std::string> cover = find_opf_cover_item(package)) {
      std::string marked = TRY(mark_cover_in_package(package, *cover, std::nullopt));
      EpubEdit edit{std::move(opened.opf_path), std::move(marked), std::move(opened.archive), {}, {}};
      bytes = TRY(write_epub_edit(edit));
    }
  }
  if (int err = make_folders(cache_folder, 0777)) return std::unexpected(FormatError::io_errno(cache_folder, err));
  std::string source = join_path(cache_folder, candidate.cache_key + ".source.epub");
  if (auto written = PlainLibraryFs().write_atomic(source, bytes); !written)
    return std::unexpected(FormatError::io(source, std::move(written).error()));
  auto kepub = ensure_cached_kepub(cache_folder, source, candidate.cache_key);
  ::unlink(source.c_str());
  return kepub;
}

std::expected<KoboSendPlan, FormatError> plan_kobo_send(KoboLibraryBooks &books, const KoboBookState &state,
                                                        const std::string &cache_folder) {
  return plan_with_version(books, state, cache_folder, converter_version());
}

namespace testing {
std::expected<KoboSendPlan, FormatError> plan_kobo_send_with_version(const std::string &library_root,
                                                                     const format::DeviceId &kobo,
                                                                     const KoboBookState &state,
                                                                     const std::string &cache_folder,
                                                                     std::string_view version) {
  KoboLibraryBooks books(library_root, kobo);
  return plan_with_version(books, state, cache_folder, version);
}
}  // namespace testing

}  // namespace quelp::core
