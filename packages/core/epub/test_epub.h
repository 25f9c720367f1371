// Test helper: a small EPUB made from a list of spine items, written into a
// temporary folder and opened for reading. Header-only; used by the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/epub/open_edition.h"
#include "core/platform/test_support.h"
#include "core/test_zip.h"
#include "format/text_helpers.h"

namespace quelp::core::testing {

struct TestSpineItem {
  std::string path;  // archive path; the package document lies at the root
  std::string content;
  std::string media_type = "application/xhtml+xml";
  bool deflate = true;
  bool stored = true;  // false: listed in the package but absent from the archive
};

// A chapter document holding `body` inside its body element.
inline std::string test_chapter(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
         "<title>T</title></head>\n<body>" +
         std::string(body) + "</body></html>\n";
}

inline std::string make_test_epub(const std::vector<TestSpineItem>& items, std::string_view metadata = "") {
  std::string manifest;
  std::string spine;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string id = "item" + std::to_string(i);
    manifest += "<item id=\"" + id + "\" href=\"" + format::percent_encode_path(items[i].path) +
                "\" media-type=\"" + items[i].media_type + "\"/>";
    spine += "<itemref idref=\"" + id + "\"/>";
  }
  const std::string opf =
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Book</dc:title>" +
      std::string(metadata) + "</metadata><manifest>" + manifest + "</manifest><spine>" + spine +
      "</spine></package>";
  std::vector<TestZipEntry> entries;
  entries.emplace_back("mimetype", "application/epub+zip");
  entries.emplace_back("META-INF/container.xml",
                       "<container><rootfiles><rootfile full-path=\"content.opf\"/></rootfiles></container>");
  entries.emplace_back("content.opf", opf);
  for (const TestSpineItem& item : items)
    if (item.stored) entries.emplace_back(item.path, item.content, item.deflate);
  return make_test_zip(entries);
}

// Writes the EPUB at `path` and opens it; fails the test when it won't open.
inline OpenedEpub open_test_epub(const std::string& path, const std::vector<TestSpineItem>& items,
                                 std::string_view metadata = "") {
  write_file(path, make_test_epub(items, metadata));
  auto opened = open_epub_for_reading(path);
  EXPECT_TRUE(opened) << (opened ? "" : format::display_format_error(opened.error()));
  return std::move(opened.value());
}

}  // namespace quelp::core::testing
