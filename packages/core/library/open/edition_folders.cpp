#include "core/library/open/edition_folders.h"

#include <vector>

#include "core/library/model/lookup.h"
#include "core/naming.h"

namespace quelp::core {

std::map<EditionId, std::string> planned_edition_folder_names(const LibraryModel &model, BookId id) {
  return plan_book_file_names(model, id, nullptr);
}

std::map<EditionId, std::string> plan_book_file_names(const LibraryModel &model, BookId id,
                                                      const NewEditionForNaming *extra) {
  auto found = book_by_id(model, id);
  if (!found) return core::plan_book_file_names(std::span<const EditionForNaming>(), extra);
  const Book &book = **found;
  // Planning reads every sibling's metadata. The views outlive the naming
  // records, which point into them.
  std::vector<std::optional<format::Metadata>> views;
  views.reserve(book.editions.size());
  std::vector<EditionForNaming> editions;
  editions.reserve(book.editions.size());
  for (const auto &[edition_id, edition] : book.editions) {
    const std::optional<format::Metadata> &view = views.emplace_back(edition_view(model, id, edition_id));
    EditionForNaming entry{edition_id, static_cast<std::int64_t>(edition.added_at), edition.file, edition.kind, {}};
    if (view) entry.metadata = naming_metadata_of(*view);
    editions.push_back(std::move(entry));
  }
  return core::plan_book_file_names(editions, extra);
}

std::map<EditionId, std::string> edition_folder_names(const LibraryModel &model, BookId id) {
  std::map<EditionId, std::string> names;
  auto found = book_by_id(model, id);
  if (!found) return names;
  const Book &book = **found;
  bool unfiled = false;
  for (const auto &[edition_id, edition] : book.editions) {
    if (edition.file) names.emplace(edition_id, edition.file->substr(0, edition.file->find('/')));
    else unfiled = true;
  }
  if (!unfiled) return names;
  std::map<EditionId, std::string> plan = planned_edition_folder_names(model, id);
  for (const auto &[edition_id, edition] : book.editions)
    if (auto planned = plan.find(edition_id); !edition.file && planned != plan.end())
      names.emplace(edition_id, std::move(planned->second));
  return names;
}

std::optional<std::string> edition_folder_name(const LibraryModel &model, BookId book, EditionId edition) {
  std::map<EditionId, std::string> names = edition_folder_names(model, book);
  auto found = names.find(edition);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

}  // namespace quelp::core
