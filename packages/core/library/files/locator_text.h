// Completing a reading position that names only a chapter and a progression
// (a bookmark added from the command line, a position brought in from
// another app) with the text around it, so that it can be found again by
// its text.
#pragma once

#include "core/library/model/model.h"
#include "format/locator.h"

namespace quelp::core {

// The locator with up to 32 characters before and after its place, moved
// forward to the start of the next word, when it carries no text yet and the
// edition's EPUB chapter can be read here. Whatever stands in the way leaves
// the locator as it came; never fails.
format::Locator fill_locator_text_at_progression(const LibraryModel &library, BookId book, EditionId edition,
                                                 format::Locator locator);

}  // namespace quelp::core
