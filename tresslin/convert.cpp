// tresslin_convert: an EPUB in, a KEPUB out.
//
// The output has the input's entries in the input's order ("mimetype" first
// and stored). Every entry but the spine's content documents is copied as
// its bytes stand; each content document is read whole, made well-formed
// UTF-8 XHTML and given sentence spans, and written with the entry's own
// header fields. The package document, navigation and every other part are
// untouched. The archive is written to a new file beside the output, which
// replaces the output only once it is complete and on disk.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "convert.h"

#include "chapter.h"
#include "package.h"
#include "spans.h"
#include "tresslin.h"
#include "zip/zip.h"

namespace tresslin {

namespace {

using quelp::zip::ZipArchive;
using quelp::zip::ZipWriter;

constexpr std::uint64_t kEntryCap = 128 * 1024 * 1024;
// A content document larger than this is copied as it is, without spans.
constexpr std::uint64_t kChapterCap = 16 * 1024 * 1024;

std::string os_error(int error) { return std::strerror(error); }

// One content document's new bytes, or why it couldn't be made.
std::expected<std::string, std::string> convert_chapter(const ZipArchive& archive, std::mutex& reading,
                                                        std::size_t index, const std::string& language) {
  const std::string& name = archive.entry(index).name;
  // The ZIP library reads one entry at a time from an archive.
  std::unique_lock lock(reading);
  auto bytes = archive.read(index, kEntryCap);
  lock.unlock();
  if (!bytes) return std::unexpected(name + ": " + bytes.error().message);
  auto xhtml = chapter_as_xhtml(*bytes);
  if (!xhtml) return std::unexpected(name + ": " + xhtml.error());
  bytes->clear();
  bytes->shrink_to_fit();
  auto spanned = add_kobo_spans(*xhtml, language);
  if (!spanned) return std::unexpected(name + ": " + spanned.error());
  return std::move(*spanned);
}

// Converts the content documents on up to `workers` threads, a few ahead of
// the writer, and hands them out in archive order. The result of a document
// never depends on which thread made it or when.
class ChapterQueue {
 public:
  ChapterQueue(const ZipArchive& archive, std::vector<std::size_t> indices, std::string language,
               unsigned workers)
      : archive_(archive), indices_(std::move(indices)), language_(std::move(language)),
        results_(indices_.size()), window_(workers * 2) {
    for (unsigned i = 0; i < std::min<std::size_t>(workers, indices_.size()); ++i)
      threads_.emplace_back([this] { work(); });
  }

  ~ChapterQueue() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // The next document's result, in order.
  std::expected<std::string, std::string> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return results_[taken_].has_value(); });
    auto result = std::move(*results_[taken_]);
    results_[taken_].reset();
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    return result;
  }

 private:
  void work() {
    for (;;) {
      std::size_t job = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || next_job_ >= indices_.size() || next_job_ < taken_ + window_; });
        if (stop_ || next_job_ >= indices_.size()) return;
        job = next_job_++;
      }
      std::expected<std::string, std::string> result = std::unexpected(std::string());
      try {
        result = convert_chapter(archive_, reading_, indices_[job], language_);
      } catch (const std::bad_alloc&) {
        result = std::unexpected(archive_.entry(indices_[job]).name + ": out of memory");
      } catch (const std::exception& e) {
        result = std::unexpected(archive_.entry(indices_[job]).name + ": " + e.what());
      }
      {
        std::lock_guard lock(mutex_);
        results_[job] = std::move(result);
      }
      changed_.notify_all();
    }
  }

  const ZipArchive& archive_;
  const std::vector<std::size_t> indices_;
  const std::string language_;
  std::vector<std::optional<std::expected<std::string, std::string>>> results_;
  const std::size_t window_;
  std::mutex mutex_;
  std::mutex reading_;
  std::condition_variable changed_;
  std::size_t next_job_ = 0;
  std::size_t taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};


// A file beside `out` that no one else can have opened: created with
// O_EXCL under a random name, never through a link.
struct TempFile {
  std::string path;
  int fd = -1;

  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::expected<void, std::string> create_temp(const std::string& out, TempFile& temp) {
  const std::string folder = folder_of(out);
  const std::size_t slash = out.rfind('/');
  const std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return std::unexpected(folder + ": " + os_error(errno));
    std::string suffix;
    for (unsigned char r : random) suffix += kLetters[r % (sizeof kLetters - 1)];
    std::string path = (slash == std::string::npos ? std::string() : out.substr(0, slash + 1)) + "." + base + "." +
                       suffix + ".tmp";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp.path = std::move(path);
      temp.fd = fd;
      return {};
    }
    if (errno != EEXIST) return std::unexpected(folder + ": " + os_error(errno));
  }
  return std::unexpected(folder + ": no unused temporary name");
}

}  // namespace

unsigned default_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

std::expected<void, std::string> convert_epub(const char* input_path, const char* output_path, unsigned workers) {
  if (input_path == nullptr || output_path == nullptr || *output_path == '\0')
    return std::unexpected("no input or output path was given");
  const int in = ::open(input_path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected("it can't be opened: " + os_error(errno));
  auto archive = ZipArchive::open_fd(in);
  if (!archive) return std::unexpected("it isn't a ZIP archive: " + archive.error().message);
  auto parts = read_book_parts(*archive);
  if (!parts) return std::unexpected(parts.error());

  std::vector<bool> converted(archive->entry_count(), false);
  std::vector<std::size_t> jobs;
  for (std::size_t index : parts->content_documents) {
    if (archive->entry(index).size > kChapterCap) continue;
    converted[index] = true;
    jobs.push_back(index);
  }

  const std::string out = output_path;
  TempFile temp;
  if (auto made = create_temp(out, temp); !made) return std::unexpected(made.error());
  const std::string folder = folder_of(out);
  {
    ZipWriter writer = ZipWriter::to_file(temp.fd);
    auto write_failed = [&](const quelp::zip::ZipError& error) {
      return std::unexpected(folder + ": " + error.message);
    };
    const auto mimetype = archive->find("mimetype");
    const bool mimetype_in_place = mimetype == 0 && archive->entry(0).method == 0;
    if (!mimetype_in_place) writer.add_stored("mimetype", "application/epub+zip");
    ChapterQueue queue(*archive, std::move(jobs), parts->language, std::max(workers, 1u));
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
      if (i == mimetype && !mimetype_in_place) continue;
      if (converted[i]) {
        auto chapter = queue.next();
        if (!chapter) return std::unexpected(chapter.error());
        if (auto written = writer.replace_content(*archive, i, *chapter); !written)
          return write_failed(written.error());
      } else if (auto copied = writer.copy_raw(*archive, i); !copied) {
        return copied.error().message == "Read error" || copied.error().message.starts_with("Zip archive")
                   ? std::unexpected(archive->entry(i).name + ": " + copied.error().message)
                   : write_failed(copied.error());
      }
    }
    if (auto finished = writer.finish(); !finished) return write_failed(finished.error());
  }
  if (::fsync(temp.fd) != 0) return std::unexpected(folder + ": " + os_error(errno));
  if (::close(temp.fd) != 0) {
    temp.fd = -1;
    return std::unexpected(folder + ": " + os_error(errno));
  }
  temp.fd = -1;
  if (::rename(temp.path.c_str(), out.c_str()) != 0) return std::unexpected(folder + ": " + os_error(errno));
  temp.path.clear();
  // The rename itself on disk: the folder's entry.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

namespace {

char* copy_text(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

constexpr char kOutOfMemory[] = "out of memory";

}  // namespace

}  // namespace tresslin

extern "C" char* tresslin_convert(const char* input_path, const char* output_path) {
  // Held from the start, so a failure can be told even when memory runs out;
  // a null answer must only ever mean a complete output.
  char* reserve = static_cast<char*>(std::malloc(sizeof tresslin::kOutOfMemory));
  if (reserve != nullptr) std::memcpy(reserve, tresslin::kOutOfMemory, sizeof tresslin::kOutOfMemory);
  char* text = nullptr;
  try {
    auto converted = tresslin::convert_epub(input_path, output_path, tresslin::default_workers());
    if (converted) {
      std::free(reserve);
      return nullptr;
    }
    text = tresslin::copy_text(converted.error());
  } catch (const std::exception& e) {
    try {
      text = tresslin::copy_text(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  if (text == nullptr) return reserve;
  std::free(reserve);
  return text;
}
