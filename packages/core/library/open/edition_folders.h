// The names of a book's edition folders inside its book folder, as the
// library holds them: an edition with a file lies in the folder its stored
// path begins with; one without a file is given the folder that the naming
// rules plan for its kind and metadata.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/library/model/model.h"
#include "core/naming.h"

namespace quelp::core {

// Every edition of the book (merges followed) that can be named, by
// identifier; empty for a book the library does not hold.
std::map<EditionId, std::string> edition_folder_names(const LibraryModel &model, BookId book);

// The folder the naming rules plan for each edition of the book (merges
// followed) from its kind and metadata, whatever its file's path is now.
std::map<EditionId, std::string> planned_edition_folder_names(const LibraryModel &model, BookId book);

// The same plan as if the book also had `extra`, an edition about to be
// added (or, under the id of one it has, that edition with another kind or
// metadata). A book the library does not hold plans only `extra`.
std::map<EditionId, std::string> plan_book_file_names(const LibraryModel &model, BookId book,
                                                      const NewEditionForNaming *extra);

// One edition's folder; none when the book or the edition is not found or
// the edition cannot be named.
std::optional<std::string> edition_folder_name(const LibraryModel &model, BookId book, EditionId edition);

}  // namespace quelp::core
