// Bringing a book's Book.md into the library: conflict copies that add
// nothing are removed and the others reported, damaged or invalid files are
// held back and reported, and every edit the user made by hand becomes the
// events the same change made through a command records. The file itself is
// never written here; the write-back renders it from the library afterwards,
// except for the books held back.
//
// A user's edit of a field wins over the library's change of that field
// only when the change is older than the file's modification time (a new
// open read is an edit of the status), and its events are stamped from that
// time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/model/model.h"
#include "format/book_file.h"

namespace quelp::core {

using RecordResult = std::expected<void, format::FormatError>;

// The library's write path as the readers of the user's files use it. The
// identifier it records for is one as it stands after merges.
struct BookEventWriter {
  // Appends the events, in order and in one write, to this device's log of
  // the book and applies them to the in-memory book.
  std::function<RecordResult(LibraryModel &, BookId, std::vector<format::Event>)> record;
  // The event by which the book joins (true) or leaves (false) the
  // collection, under the spelling the library already uses for it.
  std::function<std::expected<format::Event, format::FormatError>(const LibraryModel &, std::string_view name, bool join)>
      collection;
};

// The library's own write path: record_book_events and collection_event.
BookEventWriter library_event_writer();

// ------------------------------------------------------- dates as shown

// The UTC offsets that devices' events carried, library-wide and from every
// book, with the devices that read on an e-reader and on iOS.
struct OffsetRecord {
  OffsetSpans spans;  // per device, sorted by first and then last timestamp
  std::set<DeviceId> reader_devices;
  std::set<DeviceId> ios_devices;
};

OffsetRecord collect_offset_record(const LibraryModel &library);

// The UTC offset (minutes) the device used at a moment: an e-reader's the
// offset of the iOS devices it syncs with when they have a span then; else
// the device's own span at the moment (the latest reaching it), else its
// first span's; none for a device without spans.
std::optional<std::int16_t> device_offset_at(const OffsetRecord &record, const DeviceId &device, TimeMs moment);

// A read-through's date as Book.md shows it: a partial date unchanged; a
// time to the minute at the UTC offset of the device that recorded it (an
// e-reader's times at the offset of the iOS devices it syncs with, when
// there are such spans), UTC without a device or offset; none for none.
std::optional<format::PartialDate> readthrough_time_for_book_file(
    const ReadthroughDate &time, const SortedMap<TimeMs, DeviceId> &step_devices, const OffsetRecord &offsets);

// The values the library would show in the book's Book.md.
std::expected<format::BookFile, format::FormatError> book_file_state(const LibraryModel &library, BookId id,
                                                                     const OffsetRecord &offsets);

// ------------------------------------------------- edits into events

// When the file was edited, against which the library's changes are weighed.
struct FileEditContext {
  DeviceId device;
  std::map<TimeMs, TimeMs> wall_times;
  TimeMs modified = 0;  // the largest value when the time could not be read
  // The status the file's last read-through ends with, when that read-through
  // is one the file added: a change of the status to it is already shown by
  // the read-through taken from the file and starts no other.
  std::optional<format::ReadingStatus> added_read_ends_as;
};

// `modified_ms` is file_modified_ms's answer; -1 gives the largest value.
FileEditContext file_edit_context(const LibraryModel &library, std::int64_t modified_ms);

// When a change was made: for this device the wall-clock time it was
// written at, when its timestamp ran ahead of the clock, or the time of the
// file it was taken from, when its timestamp had to come after events
// recorded since; else its timestamp.
TimeMs change_time(const FileEditContext &context, const EventStamp &stamp);

// The read-through changes of the file against the values last written, or
// the messages that make the file invalid: a new open read above another,
// or read-throughs that imply another status than the one the user set.
std::expected<std::vector<format::ReadthroughChange>, std::vector<std::string>> check_readthrough_edits(
    const LibraryModel &library, BookId id, const format::BookFile *last_written, const format::BookFile &file);

// Each stops at the first failed append and returns its error; the events
// appended before it stay.
RecordResult apply_readthrough_changes(LibraryModel &library, BookId id,
                                       const std::vector<format::ReadthroughChange> &changes,
                                       const FileEditContext &context, const BookEventWriter &writer);
RecordResult apply_front_matter_edits(LibraryModel &library, BookId id, const format::JsonObject *last_written,
                                      const format::JsonObject &file_values,
                                      const std::vector<std::string> &file_collections,
                                      const FileEditContext &context, const BookEventWriter &writer);
// One key of the flat map ("status", "rating", "review", "collection:{}")
// set to its new value; a collection joined takes the file's own spelling
// from `collection_names`.
RecordResult apply_front_matter_change(LibraryModel &library, BookId id, std::string_view key,
                                       const format::JsonValue &value,
                                       const std::vector<std::string> &collection_names,
                                       const BookEventWriter &writer);
// Which of a brought-back Book.md's values are taken: every one the library
// didn't change after the deletion, or only those that the deletion's own
// resets took out.
enum class RestoredFields { AllUnchangedSince, ResetByTheDeletion };

// A Book.md brought back after its deletion was taken in: its values count as
// edits against an empty file, except where the library changed a field
// after the deletion.
RecordResult apply_restored_book_file(LibraryModel &library, BookId id, const std::string &path,
                                      const EventStamp &deleted, const BookEventWriter &writer,
                                      RestoredFields fields = RestoredFields::AllUnchangedSince);

// --------------------------------------------------------- the file

// Whether the file is here with its contents (not only as an iCloud
// placeholder).
bool file_is_present_locally(std::string_view root, std::string_view relative);

// The modification time in Unix milliseconds, links followed; -1 when it
// cannot be read or lies before 1970.
std::int64_t file_modified_ms(const std::string &path);

// While it lives, the events recorded are the changes of a file last
// modified at `modified_ms` (file_modified_ms's answer), stamped from that
// time (LibraryModel::changes_made_at); -1 leaves them the reading's time.
class ChangesMadeAt {
 public:
  ChangesMadeAt(LibraryModel &library, std::int64_t modified_ms);
  ~ChangesMadeAt();
  ChangesMadeAt(const ChangesMadeAt &) = delete;
  ChangesMadeAt &operator=(const ChangesMadeAt &) = delete;

 private:
  LibraryModel &library_;
  std::optional<TimeMs> before_;
};

// Brings one book's Book.md into the library. Every problem becomes an
// issue of the library; the book must be in the library.
void sync_book_file(LibraryModel &library, BookId id, const BookEventWriter &writer = library_event_writer());

}  // namespace quelp::core
