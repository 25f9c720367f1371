// The KEPUB cache: KEPUBs made from library EPUBs, kept on this machine under
// a key that names what went into them, so that each is converted once.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/library/model/metadata_merge.h"
#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// The cached KEPUB `{key}.kepub.epub` in `cache_folder`, converted from
// `source` first when no regular file is there. The conversion writes
// `.{key}.kepub.epub.part` and renames it into place, so an interrupted one
// leaves no KEPUB behind. Fails with "{key} isn't a kepub's key." for a key
// that is empty, starts with "." or holds anything but ASCII letters,
// digits, "-" and "."; with the I/O error at the folder when it can't be
// made; and with the converter's message.
std::expected<std::string, format::FormatError> ensure_cached_kepub(const std::string& cache_folder,
                                                                  const std::string& source,
                                                                  const std::string& key);

// "{hash}{cover}.tresslin-{version}", or with a pending update
// "{hash}-{sequence}.edits-2{cover}.tresslin-{version}": the sequence the
// update's newest event has (edits and transforms), the cover part
// ".cover-1" when the file's cover is undeclared.
std::string kepub_cache_key(std::string_view file_hash, const std::optional<PendingFileChanges>& pending,
                            bool cover_undeclared, std::string_view converter_version);

// Whether the EPUB leaves its cover image undeclared, kept in
// `{hash}.cover` ("declared" or "undeclared") in the cache folder. A file
// there is believed; an EPUB that can't be read counts as declared and is
// checked again next time; a result that can't be kept is no error.
bool check_cover_declared(const std::string& cache_folder, std::string_view file_hash, const std::string& epub_path);
// What check_cover_declared keeps for the hash, when the cache folder holds
// it; none when that has yet to be looked for in the EPUB. Only reads.
std::optional<bool> kept_cover_undeclared(const std::string& cache_folder, std::string_view file_hash);

// The hashes of the files whose KEPUB counts as the edition's current book:
// none when the cover is undeclared or a pending update carries transforms
// or a cover; else the file's hash and those of the files it was made from
// by writing metadata edits that left the cover alone.
std::set<std::string> equivalent_hashes(const Edition& edition, const std::optional<PendingFileChanges>& pending,
                                        bool cover_undeclared);

// Both keys hold ".tresslin-" and agree up to its first place.
bool same_kepub_but_version(std::string_view a, std::string_view b);

}  // namespace quelp::core
