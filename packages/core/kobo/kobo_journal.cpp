#include "core/kobo/kobo_journal.h"

#include "core/library/model/apply.h"
#include "core/platform/clock.h"

namespace quelp::core {

std::expected<BookLogWriter, format::FormatError> read_kobo_folder(const std::string &folder,
                                                                   const format::DeviceId &device,
                                                                   std::uint64_t sequence_floor) {
  return format::read_and_replay_event_logs<Book>(
      folder, device, sequence_floor, [](Book &book, const EventLine &event) { apply_book_event(book, event); });
}

std::expected<BookLogWriter, format::FormatError> kobo_log_writer(const std::string &folder,
                                                                  const format::DeviceId &device,
                                                                  std::uint64_t sequence_floor) {
  auto journal = read_kobo_folder(folder, device, sequence_floor);
  if (!journal) return std::unexpected(std::move(journal).error());
  std::int16_t offset = local_utc_offset_minutes(now_epoch_millis());
  journal->offset = offset < -720 || offset > 840 ? 0 : offset;
  return std::move(*journal);
}

}  // namespace quelp::core
