// Writes a synthetic library of N books in the real on-disk format, for
// measuring how long opening a library takes: per book a folder
// "Author {a}/Title {n}" with a small EPUB, Book.md and Edition.md rendered
// by the library's own writers, and two devices' logs of about 30 events
// (import, reading progress, a read-through, highlights, rating and
// collection from a laptop; progress and a highlight from a phone).
//
//   make_library FOLDER N
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/library/model/apply.h"
#include "core/library/files/book_file.h"
#include "core/library/model/model.h"
#include "core/library/model/scan.h"
#include "core/library/files/test_epub.h"
#include "format/book_file.h"
#include "format/edition_file.h"
#include "format/event_line.h"
#include "format/id.h"

namespace {

using namespace quelp;
using format::Event;
using format::EventKind;
using format::make_event;

void write(const std::filesystem::path &path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

format::Locator at(double progression) {
  format::Locator locator;
  locator.href = "OEBPS/c.xhtml";
  locator.locations.progression = progression;
  locator.locations.total_progression = progression;
  return locator;
}

// One device's log of one book: its lines, numbered and stamped.
struct Log {
  format::DeviceId device;
  std::uint64_t *sequence;
  std::string text;
  std::vector<core::EventLine> lines;
  void add(core::TimeMs timestamp, Event event) {
    core::EventLine line{timestamp, 60, device, ++*sequence, std::move(event), nullptr};
    auto written = format::write_event_line(line);
    if (!written) {
      std::fprintf(stderr, "make_library: %s\n", format::display_format_error(written.error()).c_str());
      std::exit(1);
    }
    text += *written + "\n";
    lines.push_back(std::move(line));
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_library FOLDER N\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  write(root / ".quelp/quelp.json", "{\n  \"version\": 1\n}\n");
  const format::DeviceId laptop = format::parse_device_id("laptop-1").value();
  const format::DeviceId phone = format::parse_device_id("phone-1").value();
  std::uint64_t laptop_sequence = 0, phone_sequence = 0;

  for (long n = 0; n < count; ++n) {
    const core::TimeMs start = 1'700'000'000'000 + static_cast<core::TimeMs>(n) * 100'000;
    const auto number = static_cast<std::uint64_t>(n);
    const format::BookId book{format::make_id128(start, 1, number)};
    const format::EditionId edition{format::make_id128(start, 2, number)};
    const format::ReadthroughId readthrough{format::make_id128(start, 3, number)};
    const std::string author = "Author " + std::to_string(n % 997);
    const std::string title = "Title " + std::to_string(n);
    const std::filesystem::path folder = root / author / title;
    const std::string file = "Ebook/" + title + " - " + author + ".epub";
    const std::string epub = core::testing::small_epub(title, author, 40);
    write(folder / file, epub);

    Log own{laptop, &laptop_sequence, {}, {}};
    Log other{phone, &phone_sequence, {}, {}};
    core::TimeMs t = start;
    own.add(t += 1000, make_event<EventKind::LogStarted>(format::LogStarted{book}));
    own.add(t += 1000, make_event<EventKind::BookImported>(format::BookImported{book}));
    format::EditionAdded added;
    added.id = edition;
    added.file = file;
    added.hash = core::sha256_hex(epub);
    own.add(t += 1000, make_event<EventKind::EditionAdded>(std::move(added)));
    own.add(t += 1000, make_event<EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Reading}));
    own.add(t += 1000, make_event<EventKind::ReadthroughStarted>(format::ReadthroughStarted{readthrough, edition, {}, false}));
    other.add(t += 1000, make_event<EventKind::LogStarted>(format::LogStarted{book}));
    std::vector<format::AnnotationAnchor> anchors;
    for (int k = 1; k <= 20; ++k) {
      Log &log = k % 2 == 0 ? own : other;
      log.add(t += 1000, make_event<EventKind::ProgressUpdated>(format::ProgressUpdated{edition, at(k / 25.0), {}}));
      if (k % 7 == 0) {
        format::AnnotationCreated highlight;
        highlight.id = format::AnnotationId{format::make_id128(t, 4, number * 8 + static_cast<std::uint64_t>(k))};
        highlight.edition = edition;
        highlight.target = at(k / 25.0);
        highlight.target.text.highlight = "page after page";
        anchors.push_back(format::AnnotationAnchor{highlight.id, "page after page", "", 0});
        log.add(t += 1000, make_event<EventKind::AnnotationCreated>(std::move(highlight)));
      }
    }
    own.add(t += 1000, make_event<EventKind::RatingUpdated>(format::RatingUpdated{static_cast<format::Rating>(1 + n % 5)}));
    own.add(t += 1000, make_event<EventKind::CollectionAdded>(format::CollectionNamed{n % 3 == 0 ? "Favourites" : "Shelf"}));

    // Book.md and Edition.md as the library renders them, each recorded as
    // written by the laptop.
    core::LibraryModel library = core::empty_library_model(root.string(), laptop);
    core::Book state = core::empty_book(author + "/" + title);
    std::vector<core::EventLine> lines = own.lines;
    lines.insert(lines.end(), other.lines.begin(), other.lines.end());
    core::sort_events_in_log_order(lines);
    for (const core::EventLine &line : lines) core::apply_book_event(state, line);
    library.books.emplace(book, std::move(state));
    auto values = core::book_file_state(library, book, core::collect_offset_record(library));
    if (!values) {
      std::fprintf(stderr, "make_library: %s\n", format::display_format_error(values.error()).c_str());
      return 1;
    }
    if (auto text = format::write_book_file(*values, std::nullopt)) {
      write(folder / "Book.md", *text);
      own.add(t += 1000, make_event<EventKind::FileApplied>(
                             format::FileApplied{"Book.md", std::nullopt, core::sha256_hex(*text),
                                                 format::book_file_values_json(*values)}));
    }
    if (auto text = format::write_edition_file(anchors, std::nullopt)) {
      const std::string name = format::edition_md_path(file);
      write(folder / name, *text);
      own.add(t += 1000, make_event<EventKind::FileApplied>(format::FileApplied{
                             name, edition, core::sha256_hex(*text), format::annotation_anchors_json(anchors)}));
    }
    write(folder / ".quelp" / "laptop-1.jsonl", own.text);
    write(folder / ".quelp" / "phone-1.jsonl", other.text);
  }
  return 0;
}
