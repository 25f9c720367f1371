// What the converter reads of a book's package: which entries are the
// spine's content documents, the book's language, and whether any of them
// is encrypted.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zip.h"

namespace tresslin {

struct BookParts {
  std::string package_path;
  std::string language;                     // the first dc:language, trimmed; may be empty
  std::vector<std::size_t> content_documents;  // archive indices, in archive order
};

// Fails with the converter's texts: "it has no META-INF/container.xml",
// "its package document {entry} can't be read: …", and for an encrypted
// content document "{entry}: it is encrypted".
std::expected<BookParts, std::string> read_book_parts(const quelp::zip::ZipArchive& archive);

// Archive paths: `href` (percent-encoded, relative) as seen from the part at
// `base`; "" when it leaves the archive's root.
std::string resolve_href(std::string_view base, std::string_view href);

}  // namespace tresslin
