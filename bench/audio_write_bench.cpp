// Writing tags into a folder of 40 MP3 tracks of about 10 MB each, and
// rewriting the chapters of a 300 MB m4b whose movie box comes first, each
// beside a plain copy of the same bytes (`cp`). The media are made once per
// run with ffmpeg in a temporary folder; the copies are also timed with
// each copy flushed to the disk, as both writers flush what they wrote.
// The process's peak memory is reported with every benchmark (the files are
// never read into memory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/audio/chapters.h"
#include "core/audio/mod.h"
#include "core/library/disk/tagged_copy.h"

namespace {

namespace fs = std::filesystem;
using namespace quelp::core;

struct Media {
  std::string dir;
  std::vector<std::string> tracks;
  std::string m4b;
  bool ok = false;
};

std::string made_dir;  // removed when the process ends

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

const Media& media() {
  static Media m = [] {
    Media made;
    std::string pattern = (fs::temp_directory_path() / "quelp-audio-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return made;
    made.dir = pattern;
    made_dir = pattern;
    const std::string one = made.dir + "/one.mp3", track = made.dir + "/track.mp3";
    const std::string aac = made.dir + "/one.m4a";
    const std::string tone = "-f lavfi -i sine=frequency=330:duration=60:sample_rate=44100";
    // 60 s at 128 kb/s looped to about 10 MB; 60 s at 256 kb/s looped to about 300 MB.
    if (!sh("ffmpeg -y -v error " + tone + " -c:a libmp3lame -b:a 128k -metadata title=T -id3v2_version 4 " + one) ||
        !sh("ffmpeg -y -v error -stream_loop 10 -i " + one + " -c copy -map_metadata 0 " + track) ||
        !sh("ffmpeg -y -v error " + tone + " -ac 2 -c:a aac -b:a 256k " + aac) ||
        !sh("ffmpeg -y -v error -stream_loop 181 -i " + aac + " -c copy -movflags +faststart " + made.dir + "/big.m4b"))
      return made;
    fs::create_directories(made.dir + "/tracks");
    for (int i = 1; i <= 40; ++i) {
      const std::string to = made.dir + "/tracks/" + std::to_string(i) + ".mp3";
      fs::copy_file(track, to);
      made.tracks.push_back(to);
    }
    made.m4b = made.dir + "/big.m4b";
    made.ok = true;
    return made;
  }();
  return m;
}

void report_memory(benchmark::State& state) {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::uint64_t bytes_of(const std::vector<std::string>& paths) {
  std::uint64_t total = 0;
  for (const std::string& p : paths) total += fs::file_size(p);
  return total;
}

void BM_CopyTrackFolder(benchmark::State& state) {
  const Media& m = media();
  if (!m.ok) return state.SkipWithError("ffmpeg could not make the media");
  for (auto _ : state)
    if (!sh("mkdir -p " + m.dir + "/copy-target && cp " + m.dir + "/tracks/*.mp3 " + m.dir + "/copy-target/"))
      state.SkipWithError("cp failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(m.tracks)));
  report_memory(state);
}
BENCHMARK(BM_CopyTrackFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same copies, each flushed to the disk as the tag writer flushes its
// copy before renaming it.
void BM_CopyTrackFolderFlushed(benchmark::State& state) {
  const Media& m = media();
  if (!m.ok) return state.SkipWithError("ffmpeg could not make the media");
  fs::create_directories(m.dir + "/flushed");
  for (auto _ : state) {
    for (const std::string& track : m.tracks) {
      const std::string to = m.dir + "/flushed/" + fs::path(track).filename().string();
      fs::copy_file(track, to, fs::copy_options::overwrite_existing);
      const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("flushing failed");
      if (fd >= 0) ::close(fd);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(m.tracks)));
  report_memory(state);
}
BENCHMARK(BM_CopyTrackFolderFlushed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TagTrackFolder(benchmark::State& state) {
  const Media& m = media();
  if (!m.ok) return state.SkipWithError("ffmpeg could not make the media");
  LibraryRoot library{m.dir};
  int round = 0;
  for (auto _ : state) {
    quelp::format::MetadataChanges patch;
    patch.title = "Bench Book " + std::to_string(++round);
    patch.description = std::string(2000, 'd');
    for (const std::string& track : m.tracks)
      if (!write_audio_tags_atomically(library, track, patch, std::nullopt, true))
        return state.SkipWithError("writing tags failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(m.tracks)));
  report_memory(state);
}
BENCHMARK(BM_TagTrackFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CopyM4b(benchmark::State& state) {
  const Media& m = media();
  if (!m.ok) return state.SkipWithError("ffmpeg could not make the media");
  for (auto _ : state)
    if (!sh("cp " + m.m4b + " " + m.dir + "/copy.m4b")) state.SkipWithError("cp failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(m.m4b)));
  report_memory(state);
}
BENCHMARK(BM_CopyM4b)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CopyM4bFlushed(benchmark::State& state) {
  const Media& m = media();
  if (!m.ok) return state.SkipWithError("ffmpeg could not make the media");
  const std::string to = m.dir + "/flushed.m4b";
  for (auto _ : state) {
    fs::copy_file(m.m4b, to, fs::copy_options::overwrite_existing);
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("flushing failed");
    if (fd >= 0) ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(m.m4b)));
  report_memory(state);
}
BENCHMARK(BM_CopyM4bFlushed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RewriteM4bChapters(benchmark::State& state) {
  const Media& m = media();
  if (!m.ok) return state.SkipWithError("ffmpeg could not make the media");
  const double duration = 182 * 60.0;
  int round = 0;
  for (auto _ : state) {
    // 100 chapters, named anew each round so that every round writes.
    std::vector<AudioChapter> chapters;
    ++round;
    for (int i = 0; i < 100; ++i)
      chapters.push_back({"Chapter " + std::to_string(i + 1) + "." + std::to_string(round), i * duration / 100,
                          (i + 1) * duration / 100});
    std::vector<std::string> warnings;
    if (!write_audio_chapters(chapters, {{m.m4b, duration}}, warnings)) return state.SkipWithError("nothing written");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(m.m4b)));
  report_memory(state);
}
BENCHMARK(BM_RewriteM4bChapters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Removes the media when the process ends.
struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    if (!made_dir.empty()) fs::remove_all(made_dir, ignored);
  }
} cleanup;

}  // namespace
