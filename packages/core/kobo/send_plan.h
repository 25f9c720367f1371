// The send plan of one sync of one Kobo: which of the library's EPUB
// editions go to the Kobo and under which paths, which book files there stay
// as they are, which are replaced and which leave, and whether the Kobo has
// room for it all. Every KEPUB to copy is made ready in the KEPUB cache on
// the way. Nothing on the Kobo is written here.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kobo/book_state.h"
#include "core/library/index/covers.h"
#include "core/library/model/metadata_merge.h"
#include "format/format_error.h"
#include "format/id.h"

namespace quelp::core {

// One EPUB edition of the library as a book for the Kobo.
class KoboLibraryBooks;

struct SendCandidate {
  // What the file doesn't carry yet and the cover stored for it, held apart:
  // few candidates owe anything, and the two take hundreds of bytes each.
  struct Owed {
    std::optional<PendingFileChanges> pending;
    std::optional<CoverImage> stored_cover;
  };
  std::unique_ptr<const Owed> owed;  // none when the file owes nothing
  // The book folder and the edition, as the library's reading the
  // candidate was made from holds them (with a file and its hash).
  const std::string *folder = nullptr;
  const Edition *edition = nullptr;
  std::string kobo_path;  // quelp/{book folder}/{file}.kepub.epub, NFC
  std::string cache_key;
  std::optional<std::string> calibre_id;
  bool needs_cover_declaration = false;
  // The pending changes, none when there are none.
  const std::optional<PendingFileChanges> &pending() const;
  // The edition's file in the library.
  std::string epub_path() const;
  // The hashes of the files whose KEPUB is this one's (equivalent_hashes).
  std::set<std::string> equivalent_hashes() const;
};

struct KoboCopy {
  std::string kobo_path;
  std::string cache_key;
  std::string kepub_path;  // in the KEPUB cache
  bool replaces = false;   // the Kobo holds a recorded file under that path
  friend bool operator==(const KoboCopy &, const KoboCopy &) = default;
};

// A candidate left out because its file would be the same file on the
// Kobo's drive as an earlier one's: the two paths are equal once put in NFC
// and case-folded, as the drive's file system compares names.
struct SendCollision {
  std::string dropped;  // the Kobo path left out
  std::string sent;     // the earlier candidate's, which is sent
  friend bool operator==(const SendCollision &, const SendCollision &) = default;
};

struct KoboSendPlan {
  std::vector<std::string> removals;  // byte order
  std::vector<KoboCopy> copies;       // candidate order
  std::vector<std::string> sent;
  std::vector<std::string> updated;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> failures;  // Kobo path, message
  std::vector<std::string> already_on_kobo;
  std::vector<std::string> other_books;
  std::vector<SendCollision> collisions;
};

// "quelp/{folder}/{file without .epub}.kepub.epub" in NFC.
std::string kobo_send_path(std::string_view book_folder_text, std::string_view edition_file);

// Whether a recorded key was made by a converter of version 5.0.0 or later:
// the text after its first ".tresslin-" is whole numbers below 2^32 joined
// by ".", each with an optional "+".
bool kepub_key_version_is_current(std::string_view key);

// The shortfall message when `needed` bytes don't fit in `available`, none
// when they do.
std::optional<std::string> kobo_room_shortfall(std::uint64_t needed, std::uint64_t available);

// The KEPUB of the candidate in the cache: converted straight from the
// library's file when nothing has to be written into it first; else from a
// `{key}.source.epub` made with the pending metadata and the cover declared,
// removed again afterwards.
std::expected<std::string, format::FormatError> prepare_kepub(const std::string &cache_folder,
                                                              const SendCandidate &candidate);

// The plan for the Kobo whose state is given. Fails only when the converter
// doesn't say its version or the Kobo has no room; a KEPUB that can't be
// made is that book's failure. The library and the Kobo's ID are the
// reading's.
std::expected<KoboSendPlan, format::FormatError> plan_kobo_send(KoboLibraryBooks &books, const KoboBookState &state,
                                                                const std::string &cache_folder);

namespace testing {
// The same with the converter's version given.
std::expected<KoboSendPlan, format::FormatError> plan_kobo_send_with_version(const std::string &library_root,
                                                                             const format::DeviceId &kobo,
                                                                             const KoboBookState &state,
                                                                             const std::string &cache_folder,
                                                                             std::string_view version);
}  // namespace testing

}  // namespace quelp::core
