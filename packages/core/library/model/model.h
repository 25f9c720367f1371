// The library in memory: every book as the fold of its events, the
// library-wide state folded from the library's own logs, and the model that
// holds both with the counters and sets of this process.
//
// A Book holds nothing of its own making: it is made empty and every event of
// its logs is applied to it in log order (apply.h), so two devices that hold
// the same logs hold equal books. Every map and set is ordered by its key and
// that order is relied upon (ties are broken by it, lists follow it).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/library/model/compact_values.h"
#include "core/library/disk/folder_entry.h"
#include "core/library/disk/fs.h"
#include "core/library/disk/index_file.h"
#include "core/library/disk/lock.h"
#include "core/library/disk/rel_path.h"
#include "core/library/disk/settings.h"
#include "core/library/disk/walk.h"
#include "core/library/model/sorted_map.h"
#include "core/library/model/sparse.h"
#include "core/platform/kept_threads.h"
#include "core/trace.h"
#include "format/event_line.h"

namespace quelp::core {

struct LaunchCache;  // launch_cache.h

using format::AnnotationId;
using format::BookId;
using format::DeviceId;
using format::EditionId;
using format::EditionKind;
using format::EventLine;
using format::ReadthroughId;
using format::SessionId;
using format::TimeMs;

// Who made a change and when. Ordered as events are in a log: timestamp,
// then device compared bytewise, then sequence.
struct EventStamp {
  DeviceId device;
  TimeMs timestamp = 0;
  std::uint64_t sequence = 0;

  friend bool operator==(const EventStamp &, const EventStamp &) = default;
  friend std::strong_ordering operator<=>(const EventStamp &a, const EventStamp &b) {
    if (auto c = a.timestamp <=> b.timestamp; c != 0) return c;
    if (auto c = a.device <=> b.device; c != 0) return c;
    return a.sequence <=> b.sequence;
  }
};

EventStamp stamp_of(const EventLine &event);

// A run of one device's events that carried the same UTC offset.
struct OffsetSpan {
  TimeMs first = 0;
  TimeMs last = 0;
  std::int16_t offset = 0;  // minutes east of UTC
  friend bool operator==(const OffsetSpan &, const OffsetSpan &) = default;
};

using OffsetSpans = SortedMap<DeviceId, std::vector<OffsetSpan>>;

// Extends the device's last span to `timestamp` when the offset is the same
// and time did not go back; otherwise opens a new span of one instant.
void record_offset_span(OffsetSpans &spans, const DeviceId &device, TimeMs timestamp,
                        std::int16_t offset);

// The date of a read-through step: none, a time (Unix milliseconds) or a
// partial date.
using ReadthroughDate = std::variant<std::monostate, TimeMs, format::PartialDate>;

inline bool is_none(const ReadthroughDate &date) { return date.index() == 0; }

struct MetadataEdit {
  EventStamp stamp;
  format::MetadataChanges changes;
  friend bool operator==(const MetadataEdit &, const MetadataEdit &) = default;
};

struct TransformRequest {
  EventStamp stamp;
  EditionId edition;
  std::string name;
  friend bool operator==(const TransformRequest &, const TransformRequest &) = default;
};

// One metadata.applied: the file's hash before and after the write, and the
// events written into it (its edits, then each transform's request).
struct AppliedChanges {
  std::string base;
  std::string hash;
  std::vector<format::EventRef> edits;
  friend bool operator==(const AppliedChanges &, const AppliedChanges &) = default;
};

// An edition of a book. Its bibliographic metadata is not here: it is read
// from the file into the library index and overlaid with the pending edits.
struct Edition {
  std::vector<MetadataEdit> metadata_edits;
  std::vector<TransformRequest> transform_requests;
  std::vector<AppliedChanges> applied_changes;
  std::optional<std::string> file;  // within the book folder; none for print
  std::optional<std::string> hash;  // of the current file; none for print
  DeviceId added_by;
  Sparse<std::set<std::string>> former_names;  // never holds the current name
  TimeMs added_at = 0;
  Sparse<format::TextMap> imported;  // importers' records of the source
  // The (scheme, value) pairs a later record replaced: a source merged into
  // the edition after another one stays known as imported. Never holds a
  // current pair.
  Sparse<std::set<std::pair<std::string, std::string>>> former_imported;
  EditionKind kind = EditionKind::Ebook;  // Other is never stored
  TimeMs removed_at = 0;  // while removed: the timestamp of its removal
  friend bool operator==(const Edition &, const Edition &) = default;
};

// One reading of the book. At most one of finished and stopped is set; with
// neither it is open (also when paused).
struct Readthrough {
  std::optional<EditionId> edition;
  ReadthroughDate started;
  ReadthroughDate finished;
  ReadthroughDate stopped;
  std::vector<ReadthroughDate> pauses;
  EventStamp last_changed;
  SortedMap<TimeMs, DeviceId> step_devices;  // dated step -> device that recorded it
  // The start is not known; `started` then holds a date put in its place.
  bool undated = false;
  friend bool operator==(const Readthrough &, const Readthrough &) = default;
};

inline bool is_open(const Readthrough &r) { return is_none(r.finished) && is_none(r.stopped); }

struct Annotation {
  EditionId edition;
  format::Locator target;
  EventStamp last_changed;  // the greatest stamp of the events that changed it
  std::optional<std::string> note;
  TimeMs created = 0;
  format::Motivation motivation = format::Motivation::Highlighting;
  std::optional<format::AnnotationColor> color;  // none for a bookmark
  friend bool operator==(const Annotation &, const Annotation &) = default;
};

struct ProgressRecord {
  format::Locator locator;
  DeviceId device;
  TimeMs timestamp = 0;
  std::uint64_t sequence = 0;
  TimeMs at = 0;  // the event's `at`, else its timestamp
  friend bool operator==(const ProgressRecord &, const ProgressRecord &) = default;
};

// One progress update as recorded, kept in the order the book's events were
// applied: the edition, the point it reached, the device and its time (the
// event's `at`, else its timestamp).
struct ProgressPointRecord {
  EditionId edition;
  format::ProgressPoint point;
  DeviceId device;
  TimeMs time = 0;
  friend bool operator==(const ProgressPointRecord &, const ProgressPointRecord &) = default;
};

struct SessionRecord {
  EditionId edition;
  format::ProgressPoint start;
  format::ProgressPoint end;
  DeviceId device;
  TimeMs started = 0;
  TimeMs ended = 0;
  bool total = false;
  friend bool operator==(const SessionRecord &, const SessionRecord &) = default;
};

struct FileDeletion {
  std::string hash;
  EventStamp stamp;
  // When the device that wrote the deleted version recorded a deletion of
  // it: that version is gone where it was made, not only where a device
  // found it missing (as while another device moves the book's files).
  std::optional<EventStamp> by_writer;
  friend bool operator==(const FileDeletion &, const FileDeletion &) = default;
};

// One device's write of a file: when, the values written and, of an
// Edition.md, the hash of the bytes.
struct AppliedVersion {
  EventStamp written;
  CompactJsonObject values;
  std::string hash;
  friend bool operator==(const AppliedVersion &, const AppliedVersion &) = default;
};

// The record of one of the book's files as this library last wrote it.
struct AppliedFile {
  std::string hash;  // of the last write
  EventStamp written;
  SparseValue<FileDeletion> deleted;  // a file.deleted since that write
  CompactJsonObject values;  // the values the file was written from
  HashSet hashes;  // every hash written so far, the current one too
  // Of a Book.md, the writes before the last, oldest first: the last write
  // of each other device that wrote it and the few latest of any device. A
  // file that comes before the record of its write was most likely written
  // over one of them (its own device's last version, or the version that
  // device last had), not over the last one here. Of an Edition.md, the last
  // write of each device other than the last writer: a device that had not
  // yet heard of the last write edits its own version.
  std::vector<AppliedVersion> others;
  friend bool operator==(const AppliedFile &, const AppliedFile &) = default;
};

// A book's membership of one collection, as the last event for its key left it.
struct CollectionMembership {
  std::string name;  // as the last event spelled it
  EventStamp stamp;
  bool member = false;
  friend bool operator==(const CollectionMembership &, const CollectionMembership &) = default;
};

struct DismissedSuggestion {
  EditionId edition;
  std::string rule;
  std::string field;
  std::string value;  // compact JSON text of the dismissed value
  friend auto operator<=>(const DismissedSuggestion &, const DismissedSuggestion &) = default;
  friend bool operator==(const DismissedSuggestion &, const DismissedSuggestion &) = default;
};

// What a held-back event waits for.
enum class DeferralKind : std::uint8_t { Annotation, Readthrough, Edition };
using DeferralKey = std::pair<DeferralKind, format::Id128>;

// A text's length and SHA-256, which stand for the text where keeping the
// text itself would cost as much memory as it takes.
struct TextDigest {
  std::uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
  friend bool operator==(const TextDigest &, const TextDigest &) = default;
};

// What tells the settings file of one library from that of another made at
// the same path: the file's device, file number and modification time. A
// library made anew has a new settings file, which never has all three of
// the old one's.
struct SettingsFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileTime modified;
  friend bool operator==(const SettingsFileIdentity &, const SettingsFileIdentity &) = default;
};

// A book: the fold of its events.
struct Book {
  std::optional<EditionId> primary_edition;  // need not name a current edition
  std::optional<std::string> review;
  SortedSet<BookId> own_ids;  // identifiers its events were logged under
  // The own identifiers that editions were moved to (the kept books of
  // merges whose moves these events hold).
  Sparse<std::set<BookId>> moved_into;
  std::map<EditionId, Edition> editions;
  Sparse<std::map<EditionId, Edition>> removed_editions;  // kept for a comeback
  TimeMs editions_changed_at = 0;
  SortedMap<std::string, EventStamp> field_stamps;  // "status", "rating", "review"
  SortedMap<std::string, AppliedFile> files_by_name;
  SortedMap<EditionId, AppliedFile> files_by_edition;
  std::map<std::string, CollectionMembership> collections;  // by trimmed NFC name
  SortedMap<std::pair<EditionId, DeviceId>, ProgressRecord> progress_by_edition_device;
  // The device whose update of each edition's progress was applied last:
  // its record there is the edition's latest (latest_progress).
  SortedMap<EditionId, DeviceId> latest_progress_device;
  std::vector<ProgressPointRecord> progress_points;  // every update, in recorded order
  std::map<AnnotationId, Annotation> annotations;
  SortedMap<EditionId, EventStamp> annotation_stamps;  // latest annotation change per edition
  std::map<ReadthroughId, Readthrough> readthroughs;
  // An absorbed read-through -> the one that holds its history now (one step).
  Sparse<std::map<ReadthroughId, ReadthroughId>> readthrough_redirects;
  Sparse<std::set<ReadthroughId>> deleted_readthroughs;
  OffsetSpans offset_spans;
  // Always empty in a book; with offset_spans they form the same offset
  // record as the library-wide state's, so the two can be merged.
  Sparse<std::set<DeviceId>> reader_devices;
  Sparse<std::set<DeviceId>> ios_devices;
  SortedMap<SessionId, SessionRecord> sessions;
  // The latest end of the sessions a model that keeps no reading history
  // let go (LibraryModel::reading_history); none otherwise.
  std::optional<TimeMs> sessions_ended;
  Sparse<std::set<AnnotationId>> deleted_annotations;
  Sparse<std::map<AnnotationId, Annotation>> deleted_annotation_records;  // kept for a restore
  // Events waiting for their record, in arrival order; never an empty list.
  Sparse<std::map<DeferralKey, std::vector<EventLine>>> deferred;
  Sparse<std::set<DismissedSuggestion>> dismissed_suggestions;
  std::optional<format::Rating> rating;
  std::optional<format::ReadingStatus> status;
  std::string folder;  // relative to the library root
  std::vector<std::string> other_folders;  // where its files may still lie

  friend bool operator==(const Book &, const Book &) = default;
};

// An empty book for a folder relative to the library root.
Book empty_book(std::string folder);

// Lets the book's reading sessions and progress points go, keeping the latest
// end of its sessions in `sessions_ended`: what a summary of the book needs
// of them (book_view_source).
void let_reading_history_go(Book &book);

// The edition's latest progress update as applied; none without one.
const ProgressRecord *latest_progress(const Book &book, const EditionId &edition);
// Keeps `record` as its device's latest update of the edition's progress
// and as the edition's latest.
void record_progress(Book &book, const EditionId &edition, ProgressRecord record);

// The chosen primary edition when it is one of the book's editions; else the
// edition added first (the smaller identifier on equal times); none without
// editions.
std::optional<EditionId> primary_edition(const Book &book);

// The kind of edition a file or folder path inside a book folder names: a
// path ending in "/" is an audiobook folder; otherwise the extension decides
// (epub; m4b, m4a, mp3), ignoring ASCII case.
std::optional<EditionKind> file_kind_of_path(std::string_view path);

// ------------------------------------------------------- library-wide state

struct DeviceRecord {
  std::string name;
  std::string platform;  // cli, ios, macos, nickel, koreader, ...
  std::optional<std::string> model;
  std::optional<std::string> key;
  friend bool operator==(const DeviceRecord &, const DeviceRecord &) = default;
};

// The fold of the library's own logs: merges, deletions, devices.
struct LibraryState {
  std::map<DeviceId, DeviceRecord> registered_devices;
  std::set<DeviceId> forgotten_devices;
  std::set<BookId> deleted_books;
  // Of each book ever deleted, its last deletion's timestamp; kept after the
  // book is restored.
  std::map<BookId, TimeMs> deleted_at;
  std::map<BookId, BookId> merge_redirects;  // merged away -> merged into
  std::map<BookId, DeviceId> merged_by;
  OffsetSpans offset_spans;
  std::set<DeviceId> reader_devices;  // latest registration nickel or koreader
  std::set<DeviceId> ios_devices;     // latest registration ios
  friend bool operator==(const LibraryState &, const LibraryState &) = default;
};

// ------------------------------------------------------------ library model

// The kinds of problem that reading a library finds, in their fixed order.
enum class LibraryIssueKind : std::uint8_t {
  UnreadableLine,
  DuplicateFolder,
  UnresolvedConflict,
  UntrackedFile,
  Unreadable,
  InvalidConfig,
  ReadOnly,
  InvalidBookFile,
  InvalidEditionFile,
  MissingAppFolder,
  Missing,
  MissingTransform,
  NotTransformed,
};

// One problem found while reading the library; the check command shows them.
struct LibraryIssue {
  LibraryIssueKind kind = LibraryIssueKind::Unreadable;
  std::string path;  // relative to the library root
  // What the kind carries: problem sentences, an error's text, setting
  // names, candidate folders, a transform's name, a format version.
  std::vector<std::string> details;
  std::optional<std::uint64_t> line;  // of a log line that could not be read
  std::optional<BookId> book;         // of a missing book or edition
  std::optional<EditionId> edition;
  friend bool operator==(const LibraryIssue &, const LibraryIssue &) = default;
};

// What reading one folder's logs adds up besides its events: the problems
// met, and the latest timestamps and highest sequence seen.
struct LogReadState {
  std::vector<LibraryIssue> issues;
  TimeMs own_latest = 0;     // of this device's events, at most a day ahead
  TimeMs others_latest = 0;  // of other devices' events, at most a day ahead
  std::uint64_t own_sequence = 0;  // of this device's events, below 2^53
  // Latest timestamp per device, log.started and device.registered left
  // out, in device order: a folder's logs name a device or two.
  std::vector<std::pair<DeviceId, TimeMs>> device_activity;
  // Whether a log read holds an event of a device other than the one it is
  // named for (`{device}.jsonl`): a syncing service's conflict copy, or
  // lines copied in. While none does, none of the folder's logs is a copy
  // of another device's log.
  bool others_events = false;
  friend bool operator==(const LogReadState &, const LogReadState &) = default;
};

// What the library keeps of one book folder between refreshes.
struct FolderRecord {
  std::optional<BookId> book;  // the smallest of the book ids its logs hold
  // The others, held when a merge moved another book's logs into the folder
  // (folder_book tells which of them the folder belongs to).
  Sparse<std::set<BookId>> further_books;
  std::optional<std::vector<Entry>> entries;  // none when it could not be listed
  LogReadState logs;
  bool complete = false;  // read without a problem
  // Its entries are the launch cache's listing of the folder, moved here
  // from `LibraryModel::launch_folders` when the folder listed the same, so
  // that the library holds one listing of the folder instead of two.
  bool listed_as_at_launch = false;
  friend bool operator==(const FolderRecord &, const FolderRecord &) = default;
};

// What the covers step last made of an edition's cover: the source key it
// worked from, and whether a cached cover file came of it.
struct CoverSource {
  std::string key;
  bool cached = false;
  friend bool operator==(const CoverSource &, const CoverSource &) = default;
};

// Where an EPUB's package put its cover, found while the file was read for
// the index: the archive entry (none when the package names no cover) and
// the file as it was then. The covers step reads the entry directly while
// the file is still that one.
struct EpubCoverFound {
  FileIdentity file;
  std::optional<std::string> entry;
  friend bool operator==(const EpubCoverFound &, const EpubCoverFound &) = default;
};

// Size and modification time of the index file as this process last read or
// wrote it; none when there was no file to examine.
using IndexStamp = std::optional<FileStamp>;

// Stands in edition_files_seen for a removed edition whose files this device
// has seen gone: only then is a file of it found again brought back.
inline constexpr std::string_view edition_files_gone = "gone";

// Stands in book_files_seen or edition_files_seen for a view file this
// device removed itself, nothing left for it to show: the same bytes coming
// back are that removal crossed by another device's copy of the file, not
// put back by the person.
inline constexpr std::string_view view_file_removed = "removed";

// An opened library in memory. One thread uses it: the thread of the command
// that opened it; the scan's workers only build books and hand them over.
struct LibraryModel {
  std::string root;  // the library folder
  DeviceId device;   // this machine; its logs are {device}.jsonl
  std::vector<LibraryIssue> issues;  // problems found while reading, in order
  // A registration in the registry of libraries being read, released when
  // the model is dropped; none unless a reader registered the library.
  std::unique_ptr<ReadRegistration> read_guard;
  // This device's lock of the library (lock.h), opened at the first write
  // that needs it (journal.h: model_library_root). One per library and
  // device in a process: a second one would wait for the first.
  std::shared_ptr<LibraryLock> lock;
  // The hold of that lock that a command that may change the library takes
  // before it opens it and keeps until the library is let go; none for a
  // command that only reads. After `lock`, so that it ends first.
  std::optional<LibraryLock::Hold> change_hold;
  // A merge that a command of this device began and did not see through
  // (merge_note.h), as the open of a command holding `change_hold` found it
  // noted: settling its kept book records the moves it left unrecorded.
  // `unrecorded` tells that such a move could not be written. None otherwise.
  struct MergeCutShort {
    BookId from;
    BookId into;
    bool unrecorded = false;
  };
  std::optional<MergeCutShort> merge_cut_short;
  // The wall clock in Unix milliseconds (0 before 1970).
  std::function<TimeMs()> clock;
  // The local UTC offset at a time: 0 unless whoever opened the library
  // installed this machine's time zone (LibraryOpenOptions).
  std::function<std::int16_t(TimeMs)> utc_offset_source = [](TimeMs) -> std::int16_t { return 0; };
  TimeMs last_timestamp = 0;    // greatest timestamp of this device's events
  TimeMs others_timestamp = 0;  // greatest timestamp of other devices' events
  std::uint64_t last_sequence = 0;  // greatest sequence of this device's events
  // Devices whose book logs hold events other than log.started and
  // device.registered.
  std::set<DeviceId> active_devices;
  std::map<BookId, Book> books;
  LibraryState state;
  // The library's settings; their version is the library's format version.
  LibrarySettings settings;
  Index index;  // what was read out of every edition's file
  // The cover cache (covers.h): each edition's cached cover file, and the
  // source key its cover was last made from, in this process or (when the
  // cache folder still agrees) in the run that wrote the launch cache.
  std::map<EditionId, std::string> cover_files;
  std::map<EditionId, std::string> cover_sources;
  // The cover sources the launch cache kept, until the first refresh has
  // checked them against the cover cache folder.
  std::map<EditionId, CoverSource> launch_covers;
  // The covers the index update found in the EPUBs it read, for the covers
  // step that follows it in the same refresh, which lets them go.
  std::map<EditionId, EpubCoverFound> epub_covers_found;
  // The books the latest refresh found changed; the covers step adds those
  // whose cached cover it handled.
  std::set<BookId> changed_books;
  std::map<BookId, std::string> book_files_seen;  // hash of the Book.md last read or written
  // Hashes of the Book.md files the latest refresh found, and left, in
  // folders without logs: a book's own lying there is not deleted.
  std::set<std::string> stranded_book_files;
  // The same of the Edition.md files in those folders' edition folders.
  std::set<std::string> stranded_edition_files;
  // Editions whose file, under the name the book's logs now give it, the
  // latest refresh found in a folder without logs with the bytes of an
  // earlier rewrite of the edition: the device that recorded that name had
  // the earlier bytes there, so the rewrite's file lies under the name its
  // writer gave it.
  std::set<EditionId> named_at_earlier_rewrite;
  // Books the latest refresh found in several folders (another device
  // moving them): a view file missing then is on its way with the move.
  std::set<BookId> books_found_in_several_folders;
  // For this device's events stamped later than the change they record
  // (ahead of the wall clock, or a file's change after events already
  // recorded): timestamp -> the wall-clock time they were written, or the
  // file's time; kept for one day.
  std::map<TimeMs, TimeMs> wall_times;
  // Books and editions whose user-edited files are not taken in yet, so the
  // writer leaves them.
  std::set<BookId> held_back_book_files;
  // The hash of each edition's Edition.md last read or written; of a removed
  // edition, `edition_files_gone` once this device has seen its files gone
  // (it removed them, or no longer found the file it had).
  std::map<EditionId, std::string> edition_files_seen;
  std::set<EditionId> held_back_edition_files;
  // Renders refused by the read-back check; emptied at every refresh.
  std::set<BookId> refused_book_files;
  std::set<EditionId> refused_edition_files;
  // Books whose files the write-back pass found in line and skips.
  std::set<BookId> held_back;
  bool writable = true;  // false for a library of a newer format version
  // False for a model opened to list the books' summaries, or for a command
  // that neither shows the books' reading sessions and progress points nor
  // reads them to decide what it writes: the books read from their folders
  // on workers let their sessions and progress points go once folded
  // (let_reading_history_go). Events such a command records are applied as
  // ever; what it gives them is never read.
  bool reading_history = true;
  bool sequence_known = false;  // this device's last sequence has been looked up
  bool changed = false;  // the index must be written when the library is let go
  // This machine's launch cache (launch_cache.h): where it lives, when it
  // was last written in this process (monotonic clock), and the book-folder
  // listings it kept from the last run, used up by the refresh.
  std::optional<std::string> launch_cache_path;
  std::optional<MonotonicTime> launch_cache_written;
  // The settings file as the open read it, or as this process last wrote
  // it: the launch cache is written for that library and read only by it.
  std::optional<SettingsFileIdentity> settings_file;
  // The length and SHA-256 of the text the file was last read with or
  // written, so that the same text is not written again; the text itself,
  // as large as the cache, is not kept.
  std::optional<TextDigest> launch_cache_last;
  // Whether the last write of the launch cache found that text to be the
  // library's or wrote the library's; false after one that was put off or
  // failed. Nothing marks later changes of the library: the flag speaks for
  // the library as it was at that write.
  bool launch_cache_matched = false;
  // The launch cache's listing of each book folder, until the open's
  // checks are done. A folder that listed the same has its listing moved
  // into its record (`FolderRecord::listed_as_at_launch`) and is left out.
  std::map<RelPath, std::vector<Entry>> launch_folders;
  // Whether the launch cache's listings are in use: from its reading until
  // the open's checks are done. A folder without one then is one this device
  // didn't list when it last looked.
  bool launch_listed = false;
  // The refresh's records of the book folders, by folder.
  std::map<RelPath, FolderRecord> folder_records;
  std::map<BookId, std::vector<LibraryIssue>> book_issues;  // of each book's last reading
  std::set<EditionId> had_files;  // editions whose files were found present
  // Files found missing: a book's (no edition) or an edition's, with the
  // path where it was expected.
  std::map<std::pair<BookId, std::optional<EditionId>>, std::string> missing;
  std::optional<MonotonicTime> last_full_check;  // of the last refresh of everything
  // What the last refresh's walk found beside the book folders (its list of
  // book folders left empty: the records hold them), kept while that refresh
  // changed nothing the walk sees, with this device's last sequence then.
  // While no event was recorded since, a change that names the book folders
  // it changed is refreshed from these and those folders' listings alone.
  struct KeptWalk {
    LibraryTree outside;
    std::uint64_t sequence = 0;
  };
  std::optional<KeptWalk> kept_walk;
  // The index file (index_write.h): its stamp, whether memory holds changes
  // the file lacks, whether the file has been loaded yet, whether the index
  // was started afresh for want of a file, and whether another writer's
  // entries were merged in.
  IndexStamp index_stamp;
  bool index_dirty = false;
  bool index_unread = false;
  bool index_rebuilt = false;
  bool index_merged = false;
  // When the index's last write was tried, or the open ended if none was
  // (monotonic clock): the throttled write waits 2 seconds from either.
  std::optional<MonotonicTime> last_index_write;
  // Entries a merged file held for books this library knows as deleted;
  // never written.
  std::map<BookId, IndexedBook> deleted_book_index;
  // Editions whose file could not be read for the index in this process;
  // a fresh index counts them as covered.
  std::set<std::pair<BookId, EditionId>> unindexable_editions;
  bool restoring = false;  // a restored Book.md is being brought in
  // While the edits of a Book.md or Edition.md are recorded: when the file
  // was last modified. Its changes were made then, not when it is read, so
  // their events are stamped with that time (never later than the clock),
  // each after the one before; one stamped later than the file carries the
  // file's time in `wall_times`. A change made anywhere after the file was
  // written sorts after them.
  std::optional<TimeMs> changes_made_at;
  // The launch cache's write going on beside a command that only reads the
  // library (write_launch_cache_beside); the let-go waits for it first.
  // Last, so that a library dropped without a let-go waits for it before any
  // of what it reads goes.
  std::unique_ptr<KeptThreadWork> launch_cache_beside;
};

// The model of a library at `root` for this device, with no books, the wall
// clock and the zero UTC offset.
LibraryModel empty_library_model(std::string root, DeviceId device);

}  // namespace quelp::core
