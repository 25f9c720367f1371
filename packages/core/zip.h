// The ZIP archives of the library code: reading with our own consistency
// checks, and writing that copies entries byte for byte. They live in their
// own small library (zip/zip.h), which the converter links as well.
#pragma once

#include "zip/zip.h"

namespace quelp::core {
using zip::write_epub_zip;
using zip::write_epub_zip_to;
using zip::ZipArchive;
using zip::ZipEntryInfo;
using zip::ZipError;
using zip::ZipSink;
using zip::ZipWriter;
}  // namespace quelp::core
