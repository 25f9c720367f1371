// Collections: names that books are put into. The library keeps no list of
// them: a collection exists while a book is a member, and each book holds
// its memberships, keyed by the trimmed NFC name (format/collections.h).
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "core/library/model/model.h"

namespace quelp::core {

// Every collection with a member: its key, and the name to show, which is
// the trimmed name of the most recent joining among all books (by event
// stamp). Keys in byte order.
std::map<std::string, std::string> collections_with_books(const LibraryModel &library);

// The event by which a book joins or leaves a collection, under the
// spelling the library already uses for the name's key, else the name
// trimmed. An empty name is Invalid "collection" with the name as passed.
std::expected<format::Event, format::FormatError> collection_event(const LibraryModel &library, std::string_view name,
                                                                   bool join);

// Records that the book joins or leaves a collection (collection_event).
// Recorded even when it changes nothing, for the book the identifier
// resolves to.
std::expected<void, format::FormatError> add_book_to_collection(LibraryModel &library, BookId id,
                                                                std::string_view name, bool join);

// Records the event for the book the identifier resolves to after merges.
std::expected<void, format::FormatError> append_event_for_book(LibraryModel &library, BookId id,
                                                               format::Event event);

}  // namespace quelp::core
