// Bringing one fetched Audiobookshelf item into the library: its EPUB and
// its audiobook as two editions of one new book (or its reading into the
// one library book it looks like), each carrying the item's ID under
// "audiobookshelf" so a later run finds them; then the read status and
// place, the listening sessions and bookmarks on the audiobook, the
// collections, playlists and tags as collections, the server's details as
// one metadata change, the chapters written into the audio, and the cover.
#pragma once

#include <optional>

#include "core/audiobookshelf/fetch.h"
#include "core/library/changes/import_outcome.h"
#include "core/library/model/model.h"

namespace quelp::core {

// The outcome: `duplicate` for an item imported before, `failed` when it
// couldn't be fetched or its first file couldn't be added, `noFiles` when
// it has nothing the library reads, `merged` when its reading went into
// `merge_into` (or into the book that has its file already), else `added`.
// Each part that couldn't be brought over is a problem "{what}: {failure}".
ItemOutcome import_audiobookshelf_item(LibraryModel& library, const FetchedAudiobookshelfItem& fetched,
                                       std::optional<format::BookId> merge_into);

}  // namespace quelp::core
