#include "core/library/changes/import.h"

#include "core/library/model/journal.h"
#include "core/library/model/state.h"
#include "core/library/changes/transform_requests.h"

namespace quelp::core {

std::expected<void, format::FormatError> request_import_transforms(LibraryModel &library, BookId book,
                                                                   EditionId edition) {
  for (const TransformEntry &transform : library.settings.transforms) {
    if (transform.name == epub3_transform_name) {
      // Whether it applies (an EPUB 2 without DRM, not asked for yet) is the
      // request's own decision.
      if (auto requested = request_transform(library, book, edition, transform.name); !requested)
        return std::unexpected(std::move(requested).error());
      continue;
    }
    auto recorded = record_book_event(library, resolve_book_id(library.state, book),
                                      format::make_event<format::EventKind::TransformRequested>(
                                          format::TransformRequested{edition, transform.name}));
    if (!recorded) return recorded;
  }
  return {};
}

}  // namespace quelp::core
