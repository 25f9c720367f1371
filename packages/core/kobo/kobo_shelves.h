// The library's collections and the Kobo's shelves brought in step both
// ways, inside the transaction of the reader's database pass: shelf changes
// made on the Kobo are recorded in the library in the Kobo's name first,
// then the library's collection changes are made to Nickel's Shelf,
// ShelfContent and Activity tables. The snapshot both sides agreed on is
// kept on the Kobo as `.adds/quelp/collections.json` for the next sync.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/kobo/collections_merge.h"
#include "core/library/disk/lock.h"
#include "core/sqlite.h"
#include "format/format_error.h"
#include "format/id.h"

namespace quelp::core {

// One compact JSON line, names and members in byte order, no final newline.
std::string collections_snapshot_text(const Snapshot &snapshot);
// The snapshot of a text: an object with `names` and `members`, or an array
// of the two; anything else is none.
std::optional<Snapshot> parse_collections_snapshot(std::string_view text);
// `.adds/quelp/collections.json`; a missing or damaged file is an empty
// snapshot.
Snapshot read_collections_snapshot(const std::string &kobo_root);
std::expected<void, format::FormatError> write_collections_snapshot(const std::string &kobo_root,
                                                                    const Snapshot &snapshot);

// The Kobo's live shelves of user tags, with their live members.
std::expected<KoboShelves, format::FormatError> read_kobo_shelves(const SqliteDb &db);

struct ShelfSyncResult {
  std::uint64_t events = 0;   // collection events recorded in the library
  std::uint64_t changes = 0;  // shelf changes made on the Kobo
  Snapshot snapshot;
};

// `content_ids`: the book rows the pass keeps; `seen_renewed_folders`: the
// book folders of renewed books that Nickel has seen, which come off the
// snapshot's members first. `held`: the sync's hold of the Kobo's lock.
// The book folders that got events are added to `touched`, as full paths.
// `books`: the sync's reading of the library (of `library_root` for
// `kobo`), when it has one; the library is read anew without it.
std::expected<ShelfSyncResult, format::FormatError> sync_kobo_collections(
    const SqliteDb &db, const std::string &library_root, const std::string &kobo_root, const format::DeviceId &kobo,
    const std::vector<std::string> &content_ids, const std::vector<std::string> &seen_renewed_folders,
    LibraryLock *held, std::set<std::string> *touched = nullptr, KoboLibraryBooks *books = nullptr);

}  // namespace quelp::core
