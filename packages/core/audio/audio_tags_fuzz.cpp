// libFuzzer target for reading an audiobook file: its kind told from its
// bytes, its tags through the tag library and our mapping to metadata, our
// own MP4 atoms and ID3v2 frames, its chapters and its cover. The input is
// written to a file named as such a file would be (".m4b" for what sniffs
// as MP4, else ".mp3"), since the readers take paths. Run with tools/fuzz
// audio_tags.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/audio/chapters.h"
#include "core/audio/mod.h"
#include "core/fuzz_input.h"
#include "core/library/index/covers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  const std::string_view bytes = fuzz::input_text(data, size);
  const auto kind = sniff_audio_kind(bytes.substr(0, 64));
  const std::string path = fuzz::scratch_path(kind == AudioKind::Mp4 ? "book.m4b" : "book.mp3");
  fuzz::write_whole_file(path, bytes);
  (void)read_audiobook(path);
  (void)read_audio_chapters(path);
  (void)read_audio_cover(path);
  return 0;
}
