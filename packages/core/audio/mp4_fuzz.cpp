// libFuzzer target for our own MP4 box reading (item atoms, chapter list,
// chapter track) and the audio kind sniffer. The input is put in a memory
// file, since the readers take paths. Run with tools/fuzz mp4.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/audio/mod.h"
#include "core/audio/mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  (void)sniff_audio_kind(std::string_view(reinterpret_cast<const char*>(data), size));
  const int fd = memfd_create("mp4", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    (void)read_mp4_atoms(path);
    (void)read_mp4_chapter_list(path);
    (void)read_mp4_chapter_track(path);
  }
  close(fd);
  return 0;
}
