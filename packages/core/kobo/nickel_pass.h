// The pass over Nickel's database that brings every sideloaded KEPUB row in
// line with the library, inside the writer's open transaction: databases of
// an unknown version or damaged ones are refused first; then, row by row,
// the reading status and position, the book details of the books this
// system sent, and the edition's highlights as bookmarks; last, the
// collections as shelves.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/kobo/addon_records.h"
#include "core/kobo/collections_merge.h"
#include "core/kobo/highlights_out.h"
#include "core/kobo/library_index.h"
#include "core/kobo/nickel_status.h"
#include "core/library/disk/lock.h"
#include "core/library/model/model.h"
#include "core/sqlite.h"
#include "format/format_error.h"
#include "format/metadata.h"

namespace quelp::core {

struct NickelSyncResult {
  std::vector<std::pair<std::string, std::string>> positions_restored;  // (book file name, chapter id)
  std::vector<std::pair<std::string, std::string>> positions_kept;      // (book file name, reason)
  std::vector<std::string> details_updated;
  std::vector<std::pair<std::string, KoboReadStatus>> statuses_written;
  std::vector<std::string> sync_times_lowered;
  std::vector<std::string> first_reading_cleared;
  std::vector<std::string> removed;  // Kobo paths of removed books whose rows went
  BookmarkWriteCounts bookmarks;
  std::uint64_t shelf_events = 0;   // shelf changes from the Kobo, recorded in the library
  std::uint64_t shelf_changes = 0;  // collection changes made to the Kobo's shelves
  Snapshot collections_snapshot;
  // Book folders (full paths) that got events in the Kobo's name.
  std::set<std::string> touched_folders;
};

// Whether the pass changed the database.
bool nickel_pass_changed(const NickelSyncResult &result);

// The book details shown on the Kobo; each may be absent.
struct KoboBookFields {
  std::optional<std::string> title;
  std::optional<std::string> attribution;
  std::optional<std::string> description;
  std::optional<std::string> publisher;
  std::optional<std::string> series;
  std::optional<std::string> series_number;
  std::optional<std::string> subtitle;
  friend bool operator==(const KoboBookFields &, const KoboBookFields &) = default;
};
KoboBookFields kobo_book_fields(const format::Metadata &metadata);

// The sideloaded KEPUB rows of the content table, each column read as its
// type.
std::expected<std::vector<KoboContentRow>, format::FormatError> read_sideloaded_kepub_rows(const SqliteDb &db);

// Takes from `given` the annotations the book holds in that edition.
void forget_given_for_edition(GivenHighlights &given, const Book &book, const format::EditionId &edition);

// The book folders, relative to the library root, of the renewed paths the
// index knows, in the order of the paths; folders outside the root left out.
std::vector<std::string> seen_renewed_book_folders(const std::set<std::string> &seen, const KoboLibraryIndex &index,
                                                   const std::string &library_root);

struct NickelPassInput {
  const SqliteDb &db;
  const std::string &library_root;
  const KoboLibraryIndex &index;
  const std::string &kobo_root;
  const format::DeviceId &kobo;
  GivenHighlights &given;
  const std::set<std::string> &seen_renewals;
  const std::set<std::string> &unseen_renewals;
  LibraryLock *held = nullptr;  // the sync's hold of the Kobo's lock
};

// The result without its removed list, which the writer adds.
std::expected<NickelSyncResult, format::FormatError> run_nickel_main_pass(const NickelPassInput &input);

}  // namespace quelp::core
