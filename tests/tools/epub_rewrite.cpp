// Test-only program: rewrites an EPUB as the library's write-back does.
//   epub_rewrite IN OUT [--changes JSON] [--cover IMAGE MEDIA-TYPE] [--epub3 MILLIS]
// JSON is a file holding a metadata changes record; --epub3 asks for the
// epub3 transform, run at that time. Each skipped transform is printed as
// "skipped {name} {reason byte}"; when nothing had to be written, OUT is not
// written and "unchanged" is printed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/epub/mod.h"
#include "core/epub/transform/epub3.h"
#include "format/json.h"
#include "format/records.h"

namespace {

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: epub_rewrite IN OUT [--changes JSON] [--cover IMAGE MEDIA-TYPE] [--epub3 MILLIS]\n");
    return 2;
  }
  std::string bytes;
  if (!read_file(argv[1], bytes)) return fail(std::string("can't read ") + argv[1]);
  quelp::format::MetadataChanges changes;
  std::optional<quelp::core::CoverImage> cover;
  std::vector<quelp::core::EpubTransformRun> transforms;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--changes" && i + 1 < argc) {
      std::string text;
      if (!read_file(argv[++i], text)) return fail(std::string("can't read ") + argv[i]);
      auto json = quelp::format::parse_json(text);
      if (!json) return fail("changes are not JSON");
      auto parsed = quelp::format::metadata_changes_from_json(*json);
      if (!parsed) return fail("changes are not a metadata changes record");
      changes = std::move(*parsed);
    } else if (option == "--cover" && i + 2 < argc) {
      quelp::core::CoverImage image;
      if (!read_file(argv[++i], image.bytes)) return fail(std::string("can't read ") + argv[i]);
      image.media_type = argv[++i];
      cover = std::move(image);
    } else if (option == "--epub3" && i + 1 < argc) {
      transforms.push_back({quelp::core::epub3_transform(), std::strtoull(argv[++i], nullptr, 10)});
    } else {
      return fail("unknown option " + option);
    }
  }
  auto result = quelp::core::rewrite_epub_metadata(std::move(bytes), transforms, changes, cover);
  if (!result) return fail(quelp::format::display_format_error(result.error()));
  for (const auto& skipped : result->skipped)
    std::printf("skipped %s %d\n", skipped.name.c_str(), static_cast<int>(skipped.reason));
  if (!result->bytes) {
    std::printf("unchanged\n");
    return 0;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(result->bytes->data(), static_cast<std::streamsize>(result->bytes->size()));
  if (!out) return fail(std::string("can't write ") + argv[2]);
  return 0;
}
