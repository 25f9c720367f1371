// Writing Nickel's database `.kobo/KoboReader.sqlite` in one go: Nickel's
// write lock taken with BEGIN IMMEDIATE, a byte copy of the database put
// aside under that lock, the rows of books the send removed deleted, the
// main pass run, and a commit only when something changed, after which the
// copy becomes a dated backup (five kept per Kobo). Any failure rolls the
// whole transaction back. The add-on's files follow once the database is
// closed: the highlights given to Nickel, the collections snapshot, and the
// renewed books Nickel has now seen taken off `renewed.json`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/kobo/addon_records.h"
#include "core/kobo/collections_merge.h"
#include "core/kobo/library_index.h"
#include "core/kobo/nickel_pass.h"
#include "core/library/disk/lock.h"
#include "format/format_error.h"

namespace quelp::core {

inline constexpr std::string_view kNickelPendingCopy = "KoboReader.pending.sqlite";

// "KoboReader-{YYYY-MM-DDTHH-MM-SSZ}.sqlite" of a time (before 1970 counts
// as 1970).
std::string nickel_backup_name(std::int64_t unix_millis);

// The pending copy renamed to a dated backup in `folder`, and all but the
// five newest backups there removed.
std::expected<void, format::FormatError> backup_nickel_database(const std::string &pending, const std::string &folder);

// `.adds/quelp/highlights.json`: the IDs in ascending order, one to a line.
std::string given_highlights_text(const GivenHighlights &given);
std::expected<void, format::FormatError> write_given_highlights(const std::string &kobo_root,
                                                                const GivenHighlights &given);

// Takes the paths off the Kobo's `renewed.json`; the file is rewritten only
// when one of them was there.
std::expected<void, format::FormatError> forget_renewed(const std::string &kobo_root,
                                                        const std::set<std::string> &paths);

// `backups`: this Kobo's own backups folder. `removed`: the Kobo paths of
// the book files the send took off the Kobo. `held`: the sync's hold of the
// Kobo's lock.
std::expected<NickelSyncResult, format::FormatError> write_nickel_database(const std::string &library_root,
                                                                           const KoboLibraryIndex &index,
                                                                           const std::string &kobo_root,
                                                                           const std::string &backups,
                                                                           const std::vector<std::string> &removed,
                                                                           LibraryLock *held = nullptr);

}  // namespace quelp::core
