// What the checks of a book's files read ahead. Checking many books lists
// every book folder and hashes every Book.md and Edition.md on workers
// first; each book's check, with its decisions, events and issues, still
// runs in order on the calling thread. A hash taken ahead is used only while
// the path still names the very file that was hashed (same device, inode,
// size and times), else the file is hashed again at its turn. A listing taken
// ahead is used only until the check renames, creates or removes something
// in the book's folders; after that they are listed again at each use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/library/files/book_file.h"
#include "core/library/disk/folder_entry.h"
#include "format/format_error.h"

struct stat;

namespace quelp::core {

// One file hashed ahead of its sync.
struct FileHashedAhead {
  std::string path;                      // the file hashed (full path)
  std::optional<FileIdentity> identity;  // none: nothing usable was hashed
  std::expected<std::string, format::FormatError> hash{std::string()};
  // Whether the hash holds for the file at `at` whose identity is `now`.
  bool holds_for(const std::string &at, const std::optional<FileIdentity> &now) const {
    return identity && path == at && now == identity;
  }
};
using BookFileHashedAhead = FileHashedAhead;

// Hashes the file; the result is usable only when the file was the same
// before and after the hashing. Only reads: safe on any thread.
FileHashedAhead hash_file_ahead(std::string path);

// Hashes the Book.md of the book folder `folder` (a full path).
BookFileHashedAhead hash_book_file_ahead(const std::string &folder);

// The Edition.md of each edition with a file, hashed where its sync would
// hash it: present, resolved to its spelling on disk, a regular file.
struct EditionFilesHashedAhead {
  std::vector<std::pair<EditionId, FileHashedAhead>> files;
  const FileHashedAhead *find(EditionId edition) const {
    for (const auto &[id, file] : files)
      if (id == edition) return &file;
    return nullptr;
  }
};

// `files` gives each edition's own file, relative to the book folder
// `folder` (a full path). Only reads: safe on any thread.
EditionFilesHashedAhead hash_edition_files_ahead(const std::string &folder,
                                                 const std::vector<std::pair<EditionId, std::string>> &files);

// One entry of a folder as listed: its name and the type the listing gave
// (a `d_type` value).
struct ListedName {
  std::string name;
  unsigned char type = 0;
};

// Whether the listed entry at `path` is a regular file (links followed): the
// listing's type tells, but for a link or a type it didn't give.
bool is_listed_regular_file(const ListedName &entry, const std::string &path);

// A subfolder of a book folder with its entries in listing order.
struct ListedSubfolder {
  std::string name;
  std::vector<ListedName> entries;
};

// A book folder and its visible subfolders, listed once ahead of the
// book's check. Usable only when everything listed cleanly, no subfolder is
// a link (those are listed at each use), and nothing has been changed in
// them since; a step that renames, creates or removes anything there drops
// it, and every later use lists the folders again.
class BookFolderListing {
 public:
  BookFolderListing() = default;
  // Lists the folder (a full path). Only reads: safe on any thread. Its
  // Book.md and the `edition_mds` (relative paths) that the listing does not
  // show as spelled are asked of the disk then (note_absent).
  static BookFolderListing read(std::string folder, const std::vector<std::string> &edition_mds = {});

  bool usable_for(std::string_view folder) const { return usable_ && folder == folder_; }
  void drop() { usable_ = false; }
  // The book folder's entries ("." and ".." left out), in listing order.
  const std::vector<ListedName> &entries() const { return entries_; }
  // The subfolders, as list_subfolders_sorted gives them, with their entries.
  const std::vector<ListedSubfolder> &subfolders() const { return subfolders_; }
  // The entry that `relative` ("name" or "subfolder/name") names, as a
  // status read that follows no link would find it: none when the listing
  // can't tell (not usable for `folder`, a path of another form, a folder it
  // didn't list), a null entry when nothing is there.
  std::optional<const ListedName *> entry(std::string_view folder, std::string_view relative) const;

  // Whether `relative` (a name the listing can tell of and does not hold)
  // was asked of the disk as the listing was read and was not there, nor its
  // evicted file's placeholder: while the listing stays usable, that is the
  // answer.
  bool noted_absent(std::string_view folder, std::string_view relative) const {
    return usable_for(folder) && std::find(absent_.begin(), absent_.end(), relative) != absent_.end();
  }

  // Device and inode of the book folder and of every folder in it (links
  // followed), whether or not it was listed: the folders a check of this
  // book may change.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> &folders() const { return folders_; }

  // For tests: a listing made of given parts.
  static BookFolderListing of(std::string folder, std::vector<ListedName> entries,
                              std::vector<ListedSubfolder> subfolders);

 private:
  std::string folder_;
  bool usable_ = false;
  std::vector<ListedName> entries_;
  std::vector<ListedSubfolder> subfolders_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> folders_;
  std::vector<std::string> absent_;
};

// True when the listing holds `relative` below `folder` as spelled (so
// present_or_in_icloud would say so); false when the disk was asked for it
// as the listing was read (note_absent); none otherwise: an absence is asked
// of the disk, whose file system may fold letter case or Unicode forms.
std::optional<bool> listed_present_or_in_icloud(std::string_view folder, std::string_view relative,
                                                const BookFolderListing *listing);
// present_or_in_icloud, told by the listing while it can tell.
bool present_or_in_icloud(std::string_view folder, std::string_view relative, const BookFolderListing *listing);

// This device's last listing of the book folder `relative` (the launch
// cache's) while the open still holds it: none for a folder it didn't list
// then, or once the open's checks are done.
const std::vector<Entry> *listing_at_launch(const LibraryModel &library, const std::string &relative);

// Whether a device's log that this device's last listing of the book folder
// `relative` (at `folder`) held is gone from it: another device moved the
// folder's files away, its view files with them.
bool log_gone_since_launch(const LibraryModel &library, const std::string &relative, const std::string &folder);

// Whether a copy of a deleted view file turning up in a folder this device
// didn't know when it last looked is another device's copy carried there by
// a rename, not the file put back: so when the device that wrote the
// version itself recorded its deletion with nothing left to take out (it
// removed the file, its values all back at their defaults), not when that
// deletion took values out, as a reading of the file missing while another
// device moved the book does. `taken_last` is the latest stamp of what the
// file showed: a deletion's own events come right before it, in one go.
bool carried_copy_of_a_removal(const FileDeletion &deleted, const std::optional<EventStamp> &taken_last);

// The path of `relative` below `folder` as resolve_path_spelling gives it,
// when the listing tells that it is spelled so on disk.
std::optional<std::string> listed_path(std::string_view folder, std::string_view relative,
                                       const BookFolderListing *listing);

// sync_book_file, taking Book.md's hash from `ahead` while it still holds,
// and the book folder's entries from `listing` while it is usable.
void sync_book_file(LibraryModel &library, BookId id, const BookFileHashedAhead &ahead,
                    const BookEventWriter &writer = library_event_writer(), BookFolderListing *listing = nullptr);

// sync_edition_file, taking each Edition.md's hash from `ahead` while it
// still holds, and the subfolders' entries from `listing` while it is usable.
void sync_edition_file(LibraryModel &library, BookId id, const EditionFilesHashedAhead &ahead,
                       const BookEventWriter &writer = library_event_writer(), BookFolderListing *listing = nullptr);

// reconcile_edition_md_files, taking the subfolders' entries from `listing`
// while it is usable; a file renamed or removed drops the listing. When
// `set_aside` is given, it gets, by edition, the versions the library wrote
// that a syncing service set aside beside the edition's Edition.md (the
// copies removed): the file in place was not made from them.
std::set<EditionId> reconcile_edition_md_files(LibraryModel &library, BookId id, const std::string &book_folder,
                                               BookFolderListing *listing,
                                               std::map<EditionId, std::set<std::string>> *set_aside = nullptr);

}  // namespace quelp::core
