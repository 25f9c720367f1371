#include "core/library/edition_edits.h"

#include "core/library/edition_locate.h"
#include "core/library/lookup.h"
#include "core/library/path_spelling.h"
#include "format/result.h"

namespace quelp::core {

std::expected<OpenedEpub, format::FormatError> open_book_edition_epub(const LibraryModel &library, BookId book_id,
                                                                     EditionId edition_id) {
  const Book *book = TRY(book_by_id(library, book_id));
  auto it = book->editions.find(edition_id);
  if (it == book->editions.end())
    return std::unexpected(format::FormatError::invalid("edition", format::display_id(edition_id)));
  if (!it->second.file)
    return std::unexpected(format::FormatError::invalid("edition without a file", format::display_id(edition_id)));
  const std::string folder = locate_edition_file(library.root, *book, *it->second.file);
  return open_epub_for_reading(resolve_path_spelling(folder, *it->second.file));
}

}  // namespace quelp::core
