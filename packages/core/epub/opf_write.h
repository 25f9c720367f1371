// Writing an edition's metadata back into its package document, and marking
// its cover there. Both stream the document as XML events and copy every
// event they do not change byte for byte.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/epub/opf.h"
#include "core/epub/xml_writer.h"
#include "format/format_error.h"
#include "format/metadata.h"

namespace quelp::format {
struct XmlEvent;
}

namespace quelp::core {

// A package whose version begins with "2" is written in EPUB 2's forms.
bool is_epub2_package(const OpfPackage& package);

// The `id` values of the metadata elements and of the manifest items.
std::set<std::string> package_ids_in_use(const OpfPackage& package);

// The indices (in the package's metadata list, ascending) of the elements a
// change of these fields drops, with the metas that refine one of them.
std::vector<std::size_t> removed_metadata_elements(const OpfPackage& package,
                                                   const format::MetadataChanges& changes);

// The elements that carry the changed fields of `target`, in writing order.
std::vector<NewElement> new_metadata_elements(const OpfPackage& package, const format::Metadata& target,
                                              const format::MetadataChanges& changes);

// The package text with the changed fields' old elements dropped and the new
// ones written before the end tag of the metadata, each on its own line.
std::expected<std::string, format::FormatError> write_package_metadata(const OpfPackage& package,
                                                                       const format::Metadata& target,
                                                                       const format::MetadataChanges& changes);

// ---- Marking the cover ----

// The id of the manifest item a package should mark as its cover: none when
// an image item is already marked (by property or by the cover meta), or
// when no cover image is found.
std::optional<std::string> find_opf_cover_item(const OpfPackage& package);

struct CoverItemToAdd {
  std::string href;
  std::string media_type;
};

// The package text with `cover_id` marked as the cover: the cover meta made
// or pointed at it, "cover-image" moved to it (EPUB 3), and with `add` a new
// manifest item for the image.
std::expected<std::string, format::FormatError> mark_cover_in_package(const OpfPackage& package,
                                                                      std::string_view cover_id,
                                                                      const std::optional<CoverItemToAdd>& add);

// The tag with "cover-image" added last to its properties.
std::expected<std::string, format::FormatError> add_cover_image_property(const format::XmlEvent& tag);

}  // namespace quelp::core
