// Files made by copying reach storage before anything names them: the
// copy's bytes are flushed under its temporary name, before it is renamed
// into place or recorded, and the folder that takes its name after. Seen
// from the system calls themselves: this test program's fsync notes the
// path of what it flushes, as it is named at that moment, and the library's
// operations note their renames and log appends in the same order.
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/kobo/converter.h"
#include "core/kobo/kepubs.h"
#include "core/library/model/change_test_support.h"
#include "core/library/disk/fs.h"
#include "core/library/changes/import.h"
#include "core/library/model/model_test_support.h"
#include "core/library/files/test_epub.h"

namespace {

std::mutex steps_mutex;
std::vector<std::string> *noted_steps = nullptr;  // while a test notes them

void note_step(std::string step) {
  std::lock_guard lock(steps_mutex);
  if (noted_steps != nullptr) noted_steps->push_back(std::move(step));
}

}  // namespace

// The system's fsync, made directly, once the flushed file is noted by the
// name it has now (while a test notes steps; never otherwise).
extern "C" int fsync(int fd) {
  bool noting;
  {
    std::lock_guard lock(steps_mutex);
    noting = noted_steps != nullptr;
  }
  if (noting) {
    char path[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    note_step("flush " + (n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("?")));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace quelp::core {
namespace {

namespace fs = std::filesystem;

std::string real(const std::string &path) { return fs::weakly_canonical(path).string(); }

// The plain operations, noting each rename and, for each line appended to
// a log, its event type.
class NotingFs : public PlainLibraryFs {
 public:
  IoResult rename(const std::string &from, const std::string &to) override {
    note_step("rename " + real(from) + " -> " + real(to));
    return PlainLibraryFs::rename(from, to);
  }
  IoResult append(const std::string &path, std::string_view bytes) override {
    static const std::regex type("\"type\":\"([a-z.]+)\"");
    const std::string text(bytes);
    for (std::sregex_iterator it(text.begin(), text.end(), type), end; it != end; ++it)
      note_step("append " + (*it)[1].str());
    return PlainLibraryFs::append(path, bytes);
  }
};

bool noting_fs_installed() {
  static std::shared_ptr<NotingFs> fs = std::make_shared<NotingFs>();
  install_library_fs(fs);
  return &library_fs() == fs.get();
}

// Notes the steps made while it lives.
class Steps {
 public:
  Steps() {
    std::lock_guard lock(steps_mutex);
    noted_steps = &steps_;
  }
  ~Steps() { stop(); }
  // The steps noted so far; no more are noted.
  const std::vector<std::string> &stop() {
    std::lock_guard lock(steps_mutex);
    noted_steps = nullptr;
    return steps_;
  }

 private:
  std::vector<std::string> steps_;
};

// Whether `steps` holds each of `wanted` in this order, with any others
// between them.
::testing::AssertionResult in_order(const std::vector<std::string> &steps, const std::vector<std::string> &wanted) {
  auto at = steps.begin();
  for (const std::string &step : wanted) {
    at = std::find(at, steps.end(), step);
    if (at == steps.end()) {
      std::string all;
      for (const std::string &s : steps) all += "\n  " + s;
      return ::testing::AssertionFailure() << "no \"" << step << "\" in its place among:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Imports the file or folder at `path` as a new book; with `metadata`, read
// as that rather than from the file.
void import_new(LibraryModel &model, const std::string &path, std::optional<format::Metadata> metadata = {}) {
  auto candidate = hash_import_file(path);
  ASSERT_TRUE(candidate) << format::display_format_error(candidate.error());
  if (metadata) candidate->metadata = testing::indexed_edition("", candidate->hash, std::move(*metadata));
  model.index.version = 1;
  auto added = add_file_as_edition(model, std::move(*candidate), NewBookTarget{}, {}, {});
  ASSERT_TRUE(added) << format::display_format_error(added.error());
}

using DurableCopies = testing::LibraryForChanges;

TEST_F(DurableCopies, AnImportedFileIsFlushedBeforeItIsRecordedAndRenamedAndItsFolderAfter) {
  if (!noting_fs_installed()) GTEST_SKIP() << "another set of file operations is in place";
  const std::string path = dir / "source/any.epub";
  testing::write_file(path, testing::small_epub("The Title", "Ann Author"));
  Steps steps;
  import_new(model, path);
  const std::string folder = real(root + "/Ann Author/The Title/Ebook");
  const std::string staged = folder + "/.The Title - Ann Author.epub.dev-a.quelp-import";
  EXPECT_TRUE(in_order(steps.stop(), {"flush " + staged, "append edition.added",
                                      "rename " + staged + " -> " + folder + "/The Title - Ann Author.epub",
                                      "flush " + folder}));
}

TEST_F(DurableCopies, AnAudiobookFolderIsFlushedTrackByTrackThenItsFoldersBeforeItIsRecorded) {
  if (!noting_fs_installed()) GTEST_SKIP() << "another set of file operations is in place";
  const std::string tracks = dir / "source/Book";
  for (const char *name : {"01.mp3", "02.mp3", "cover.jpg"}) testing::write_file(tracks + "/" + name, name);
  Steps steps;
  import_new(model, tracks, metadata_from_title_author("Heard", "Voice"));
  const std::string book = real(root + "/Voice/Heard");
  EXPECT_TRUE(in_order(steps.stop(),
                       {"flush " + book + "/Audiobook/01.mp3", "flush " + book + "/Audiobook/02.mp3",
                        "flush " + book + "/Audiobook/cover.jpg", "flush " + book + "/Audiobook", "flush " + book,
                        "append edition.added"}));
}

char *copying_convert(const char *input, const char *output) {
  fs::copy_file(input, output, fs::copy_options::overwrite_existing);
  return nullptr;
}

// A cached KEPUB is sent as it is by every later sync.
TEST(DurableKepubCache, AConvertedFileIsFlushedBeforeItTakesItsCachedNameAndItsFolderAfter) {
  testing::TempDir dir;
  const std::string source = dir / "book.epub";
  testing::write_file(source, "epub");
  const std::string cache = dir / "kepubs";
  testing::use_converter_calls({&copying_convert, nullptr});
  Steps steps;
  auto cached = ensure_cached_kepub(cache, source, "key");
  const std::vector<std::string> &taken = steps.stop();
  testing::use_converter_calls();
  ASSERT_TRUE(cached) << format::display_format_error(cached.error());
  EXPECT_EQ(testing::read_file(*cached), "epub");
  EXPECT_TRUE(in_order(taken, {"flush " + real(cache) + "/.key.kepub.epub.part", "flush " + real(cache)}));
}

}  // namespace
}  // namespace quelp::core
