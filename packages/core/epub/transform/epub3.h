// The epub3 transform: an EPUB 2 book made an EPUB 3 one, with a navigation
// document written from its NCX and guide, the package upgraded, and the NCX,
// guide and content files left in place for EPUB 2 reading systems.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/epub/mod.h"
#include "core/epub/open_edition.h"
#include "core/epub/opf.h"

namespace quelp::core {

// The version of the transform that an applied transform records.
inline constexpr std::uint32_t kEpub3TransformVersion = 2;

struct Landmark {
  std::string href;   // the guide reference's href as written
  std::string type;   // the EPUB 3 landmark type
  std::string label;  // its title, else the type
  friend bool operator==(const Landmark&, const Landmark&) = default;
};

// The guide references whose types have an EPUB 3 landmark, in order.
std::vector<Landmark> guide_landmarks(const OpfPackage& package);

// The navigation document at archive path `nav_path`.
std::string write_nav_page(std::string_view title, const std::optional<std::string>& language,
                           const std::vector<TocEntry>& entries, const std::vector<Landmark>& landmarks,
                           std::string_view nav_path);
// One ordered list, indented two spaces per level, and its nested lists.
void write_toc_list(std::string& out, const std::vector<TocEntry>& entries, std::string_view nav_path,
                    std::size_t level);
// An archive path (with fragment) as an href from the navigation document,
// percent-encoded before the fragment and escaped for XML.
std::string nav_relative_href(std::string_view nav_path, std::string_view href);

// After leading white space, "http://" or "https://" in any ASCII case.
bool is_remote_url(std::string_view text);

// The part at `path` as text; an error when it is not UTF-8.
std::expected<std::optional<std::string>, format::FormatError> read_epub_text_part(const EpubEdit& edit,
                                                                                   std::string_view path);

class Epub3Transform final : public EpubTransform {
 public:
  std::string_view name() const override { return "epub3"; }
  std::expected<std::optional<UpgradeSkipReason>, format::FormatError> check(const EpubEdit& edit) const override;
  std::expected<void, format::FormatError> run(EpubEdit& edit, std::uint64_t time_millis) const override;
};

// The one shared instance.
std::shared_ptr<const EpubTransform> epub3_transform();

}  // namespace quelp::core
