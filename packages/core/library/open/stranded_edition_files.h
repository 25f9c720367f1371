// Edition files that arrived in a folder without logs. A device that
// renames a book moves its folder, logs and files together; the syncing
// service delivers the small files first, so another device can find the
// new folder holding only the renamer's log while its book's older folder
// holds the book's other logs and an edition a merge moved in there. That
// device empties the new folder's log into the older one, and the edition
// file arriving afterwards lies in a folder that no log names any more.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/library/model/model.h"

namespace quelp::core {

struct BroughtEditionFiles {
  std::set<BookId> books;        // the books an edition file was brought to
  std::set<std::string> emptied;  // the folders (full paths) that went with it
  // The books whose check looks for an edition's rewritten file under the
  // name its writer gave it (LibraryModel::named_at_earlier_rewrite);
  // nothing was moved for them.
  std::set<BookId> to_check;
};

// Moves each EPUB of `epub_files` that lies in one of `folders` (folders
// without logs, full paths) into the folder of the book it belongs to,
// under the name the book's logs give the edition's file: the EPUB is named
// as the edition's file is or was, holds the bytes last recorded for it (of
// that one edition alone), and none of the book's folders holds them. A file
// the book's folder holds under that name with the bytes of an earlier
// rewrite of the edition is kept beside it as a conflict copy. The folder
// the EPUB leaves goes when nothing is left in it, and the book's folder
// record is listed again so that the book's check sees the file. An EPUB
// under the name an edition's file has, with the bytes of an earlier
// rewrite of it, stays where it is; the edition is noted in
// `named_at_earlier_rewrite` for its book's check. Only in a library that
// may be written.
BroughtEditionFiles bring_stranded_edition_files(LibraryModel &library, const std::vector<std::string> &folders,
                                                 const std::vector<std::string> &epub_files);

}  // namespace quelp::core
