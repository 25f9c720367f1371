// Small EPUB files for tests and benchmarks: a package document naming the
// title (and an author, when given) and one chapter. Header-only.
#pragma once

#include <string>

#include "core/test_zip.h"

namespace quelp::core::testing {

// `paragraphs` copies of one line of text make the chapter.
inline std::string small_epub(const std::string &title, const std::string &author = {}, int paragraphs = 1) {
  const std::string container =
      "<?xml version=\"1.0\"?><container version=\"1.0\" "
      "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
      "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
  const std::string creator = author.empty() ? std::string() : "<dc:creator>" + author + "</dc:creator>";
  const std::string opf =
      "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" "
      "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" + title +
      "</dc:title>" + creator + "<dc:identifier id=\"id\">" + title +
      "</dc:identifier><dc:language>en</dc:language></metadata><manifest><item id=\"c\" href=\"c.xhtml\" "
      "media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"c\"/></spine></package>";
  std::string text;
  for (int i = 0; i < paragraphs; ++i) text += "<p>" + title + " goes on, page after page.</p>";
  const std::string chapter = "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" +
                              title + "</title></head><body>" + text + "</body></html>";
  return make_test_zip({{"mimetype", "application/epub+zip"},
                        {"META-INF/container.xml", container, true},
                        {"OEBPS/content.opf", opf, true},
                        {"OEBPS/c.xhtml", chapter, true}});
}

}  // namespace quelp::core::testing
