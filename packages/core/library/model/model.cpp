#include "core/library/model/model.h"

#include "core/platform/clock.h"

namespace quelp::core {

EventStamp stamp_of(const EventLine &event) {
  return EventStamp{event.device, event.timestamp, event.sequence};
}

void record_offset_span(OffsetSpans &spans, const DeviceId &device, TimeMs timestamp,
                        std::int16_t offset) {
  auto &list = spans[device];
  if (list.empty() || list.back().offset != offset || timestamp < list.back().last) {
    list.push_back(OffsetSpan{timestamp, timestamp, offset});
  } else {
    list.back().last = timestamp;
  }
}

Book empty_book(std::string folder) {
  Book book;
  book.folder = std::move(folder);
  return book;
}

void let_reading_history_go(Book &book) {
  for (const auto &[id, session] : book.sessions)
    if (!book.sessions_ended || session.ended > *book.sessions_ended) book.sessions_ended = session.ended;
  // Fresh ones assigned, so that their memory goes now: emptied, they would keep it.
  book.sessions = decltype(book.sessions){};
  book.progress_points = decltype(book.progress_points){};
}

const ProgressRecord *latest_progress(const Book &book, const EditionId &edition) {
  auto device = book.latest_progress_device.find(edition);
  if (device == book.latest_progress_device.end()) return nullptr;
  auto record = book.progress_by_edition_device.find(std::pair{edition, device->second});
  return record != book.progress_by_edition_device.end() ? &record->second : nullptr;
}

void record_progress(Book &book, const EditionId &edition, ProgressRecord record) {
  book.latest_progress_device.insert_or_assign(edition, record.device);
  book.progress_by_edition_device.insert_or_assign(std::pair{edition, record.device}, std::move(record));
}

std::optional<EditionKind> file_kind_of_path(std::string_view path) {
  if (!path.empty() && path.back() == '/') return EditionKind::Audiobook;
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == path.size()) return std::nullopt;
  std::string ext(path.substr(dot + 1));
  for (char &c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "epub") return EditionKind::Ebook;
  if (ext == "m4b" || ext == "m4a" || ext == "mp3") return EditionKind::Audiobook;
  return std::nullopt;
}

std::optional<EditionId> primary_edition(const Book &book) {
  if (book.primary_edition && book.editions.contains(*book.primary_edition)) return book.primary_edition;
  std::optional<EditionId> best;
  TimeMs best_added = 0;
  // Identifiers come in ascending order, so the first of equal times wins.
  for (const auto &[id, edition] : book.editions) {
    if (!best || edition.added_at < best_added) {
      best = id;
      best_added = edition.added_at;
    }
  }
  return best;
}

LibraryModel empty_library_model(std::string root, DeviceId device) {
  LibraryModel model;
  model.root = std::move(root);
  model.device = std::move(device);
  model.clock = now_epoch_millis;
  return model;
}

}  // namespace quelp::core
