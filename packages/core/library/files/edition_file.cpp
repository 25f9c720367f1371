#include "core/library/files/edition_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "core/library/files/book_file_ahead.h"
#include "core/library/disk/fs.h"
#include "core/library/model/lookup.h"
#include "core/library/model/scan.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/book_file.h"
#include "format/conflict.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

constexpr std::string_view edition_md = "Edition.md";

// A file name with a stem and the extension "md" in any letter case.
bool is_markdown_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  const std::string_view extension = name.substr(dot + 1);
  return extension.size() == 2 && (extension[0] == 'm' || extension[0] == 'M') &&
         (extension[1] == 'd' || extension[1] == 'D');
}

struct ListedFile {
  std::string path;      // full
  std::string relative;  // to the book folder: "{subfolder}/{name}"
};

// The Markdown files one level inside the book folder's visible subfolders,
// from the listing while it is usable.
std::vector<ListedFile> list_candidates(const std::string &book_folder, const BookFolderListing *listing) {
  std::vector<ListedFile> files;
  auto consider = [&](const std::string &subfolder, const std::string &folder, const ListedName &entry) {
    if (!is_markdown_name(entry.name)) return;
    std::string path = join_path(folder, entry.name);
    if (!is_listed_regular_file(entry, path)) return;
    files.push_back(ListedFile{std::move(path), subfolder + "/" + format::to_utf8_lossy(entry.name)});
  };
  if (listing && listing->usable_for(book_folder)) {
    for (const ListedSubfolder &subfolder : listing->subfolders()) {
      const std::string folder = join_path(book_folder, subfolder.name);
      for (const ListedName &entry : subfolder.entries) consider(subfolder.name, folder, entry);
    }
    return files;
  }
  for (const std::string &subfolder : list_subfolders_sorted(book_folder)) {
    const std::string folder = join_path(book_folder, subfolder);
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) continue;
    // Each file's status is read, as without a listing.
    while (struct dirent *entry = ::readdir(dir)) consider(subfolder, folder, ListedName{entry->d_name, DT_UNKNOWN});
    ::closedir(dir);
  }
  return files;
}

// A copy of an edition's Edition.md: removed when it holds the current
// content, a version the library wrote, or the bytes of a copy kept before
// it (`kept`, the hashes of the copies of this file left for the person:
// two devices that each carried the same file beside the book's own make
// two copies of it), else reported and its hash added to `kept`. A version
// the library wrote that a syncing service set aside beside another
// Edition.md goes into `set_aside`: the one in place was not made from it.
void settle_conflict_copy(LibraryModel &library, const Book &book, EditionId edition, const std::string &book_folder,
                          const std::string &original, const ListedFile &copy, BookFolderListing *listing,
                          std::set<std::string> &kept, std::set<std::string> &set_aside) {
  std::optional<std::string> current;
  if (edition_file_present(book_folder, original))
    if (auto hash = hash_edition_file_traced(join_path(book_folder, original))) current = *hash;
  auto hash = take_ok_or_record_problem(library, copy.path, hash_edition_file_traced(copy.path));
  if (!hash) return;
  bool written = false;
  if (auto applied = book.files_by_edition.find(edition); applied != book.files_by_edition.end())
    written = applied->second.hashes.contains(*hash);
  if (*hash == current || written || kept.contains(*hash)) {
    if (current && *hash != *current && written && format::is_copy_set_aside_by_a_service(copy.relative))
      set_aside.insert(*hash);
    if (listing) listing->drop();
    record_io_problem(library, copy.path, remove_library_file(LibraryRoot{library.root}, copy.path));
    return;
  }
  add_library_issue(library, LibraryIssueKind::UnresolvedConflict, copy.path, {});
  library.held_back_edition_files.insert(edition);
  kept.insert(*hash);
}

// The one edition of the book whose file lay in the edition folder
// `subfolder` under a name it had before; none when no edition or several
// did.
std::optional<EditionId> edition_formerly_in(const Book &book, std::string_view subfolder) {
  std::optional<EditionId> found;
  for (const auto &[id, edition] : book.editions)
    for (const std::string &name : edition.former_names) {
      if (path_parent(name) != subfolder) continue;
      if (found && *found != id) return std::nullopt;
      found = id;
    }
  return found;
}

// Whether the bytes of the file at `path` are a version of the edition's
// Edition.md that the library wrote.
bool written_version(const Book &book, EditionId edition, const std::string &path) {
  auto applied = book.files_by_edition.find(edition);
  if (applied == book.files_by_edition.end()) return false;
  auto hash = hash_edition_file_traced(path);
  return hash && applied->second.hashes.contains(*hash);
}

}  // namespace

format::AnnotationTextParts annotation_text_parts(const Annotation &annotation) {
  return format::annotation_text_parts(annotation.motivation, annotation.target, annotation.color, annotation.note);
}

std::expected<format::AnnotationSection, format::FormatError> read_edition_md(
    const std::string &path, std::optional<std::string_view> last_written) {
  auto bytes = read_regular_file(path, small_file_cap);
  if (!bytes) return std::unexpected(format::FormatError::io(path, std::move(bytes).error()));
  format::AnnotationSection section;
  if (auto damage = format::check_file_damage(*bytes, last_written, format::edition_md_looks_whole)) {
    section.problems.emplace_back(*damage);
    return section;
  }
  if (!format::is_valid_utf8(*bytes)) {
    section.problems.emplace_back("The file isn't UTF-8 text.");
    return section;
  }
  return format::parse_annotation_section(*bytes);
}

std::set<EditionId> reconcile_edition_md_files(LibraryModel &library, BookId id, const std::string &book_folder) {
  return reconcile_edition_md_files(library, id, book_folder, nullptr);
}

std::set<EditionId> reconcile_edition_md_files(LibraryModel &library, BookId id, const std::string &book_folder,
                                               BookFolderListing *listing,
                                               std::map<EditionId, std::set<std::string>> *set_aside) {
  std::set<EditionId> waiting;
  auto found = library.books.find(id);
  if (found == library.books.end()) return waiting;
  const Book &book = found->second;

  // Where each edition's Edition.md lies; of two editions sharing a folder
  // the greater identifier owns it.
  std::map<std::string, EditionId> known;
  for (const auto &[edition_id, edition] : book.editions)
    if (edition.file) known.insert_or_assign(format::edition_md_path(*edition.file), edition_id);
  std::vector<std::string> names{"Book.md"};
  for (const auto &[path, edition] : known) names.push_back(path);

  std::vector<ListedFile> strays;
  // The copies are settled in name order, so that of two with the same
  // bytes every device keeps the same one.
  std::vector<std::pair<ListedFile, const std::string *>> copies;
  for (ListedFile &file : list_candidates(book_folder, listing)) {
    bool is_known = false;
    for (const auto &[path, edition] : known) is_known = is_known || format::nfc_equal(path, file.relative);
    if (is_known) continue;
    if (const std::string *original = format::original_name_of_conflict_copy(file.relative, names)) {
      if (*original != "Book.md") copies.emplace_back(std::move(file), original);
      continue;
    }
    strays.push_back(std::move(file));
  }
  std::ranges::sort(copies, {}, [](const auto &copy) -> const std::string & { return copy.first.relative; });
  std::map<std::string, std::set<std::string>> kept;
  std::map<EditionId, std::set<std::string>> aside;
  for (const auto &[file, original] : copies) {
    const EditionId edition = known.at(*original);
    settle_conflict_copy(library, book, edition, book_folder, *original, file, listing, kept[*original], aside[edition]);
  }
  if (set_aside) *set_aside = std::move(aside);

  for (const ListedFile &stray : strays) {
    auto section = read_edition_md(stray.path, std::nullopt);
    if (!section) continue;
    // An Edition.md left in the edition folder where an edition's file lay
    // before a rename of it (another device moved the file on while the
    // person edited this one here) is that edition's, when it is the only
    // edition that was there and the bytes are the person's: what it shows
    // may no longer name the edition (every callout taken out).
    std::optional<EditionId> formerly_here;
    if (const std::optional<std::string> subfolder = path_parent(stray.relative);
        subfolder && format::nfc_equal(stray.relative, *subfolder + "/" + std::string(edition_md)) &&
        section->problems.empty())
      if (auto edition = edition_formerly_in(book, *subfolder); edition && !written_version(book, *edition, stray.path))
        formerly_here = edition;
    if (section->annotations.empty() && !formerly_here) continue;
    std::set<EditionId> editions;
    for (const format::AnnotationAnchor &anchor : section->annotations)
      if (auto annotation = book.annotations.find(anchor.id); annotation != book.annotations.end())
        editions.insert(annotation->second.edition);
    if (editions.empty() && formerly_here && section->annotations.empty()) editions.insert(*formerly_here);
    if (editions.empty()) {
      add_library_issue(library, LibraryIssueKind::InvalidEditionFile, stray.path, {"Its annotations aren't any edition's."});
      continue;
    }
    if (editions.size() > 1) {
      add_library_issue(library, LibraryIssueKind::InvalidEditionFile, stray.path,
                {"Its annotations belong to more than one edition."});
      continue;
    }
    const EditionId edition_id = *editions.begin();
    auto edition = book.editions.find(edition_id);
    if (edition == book.editions.end() || !edition->second.file) continue;
    const std::string target = format::edition_md_path(*edition->second.file);
    const std::string target_folder = join_path(book_folder, path_parent(target).value_or(""));
    const std::string target_path = join_path(book_folder, target);
    if (exists_or_in_icloud(target_folder, edition_md)) {
      // The edition's own file holding a version the library wrote, the
      // person's edit from the folder the edition left takes its place, to
      // be read against the versions written: what it replaces is in the
      // logs.
      if (formerly_here == edition_id && library.writable && is_regular_file_following_links(target_path) &&
          written_version(book, edition_id, target_path)) {
        if (listing) listing->drop();
        record_io_problem(library, stray.path, guarded_rename(LibraryRoot{library.root}, stray.path, target_path));
        continue;
      }
      if (section->annotations.empty()) continue;  // nothing in it to report
      add_library_issue(library, LibraryIssueKind::InvalidEditionFile, stray.path,
                {"Its annotations are an edition's that has a file already."});
    } else if (library.writable) {
      if (listing) listing->drop();
      record_io_problem(library, stray.path, guarded_rename_no_replace(LibraryRoot{library.root}, stray.path, target_path));
    } else {
      waiting.insert(edition_id);
    }
  }
  return waiting;
}

}  // namespace quelp::core
