// Read-only ZIP archives over an open file or over bytes in memory.
//
// Opening refuses archives whose headers contradict each other: the ZIP
// library's own consistency checks, then our own walk of the central
// directory (a name listed twice, entries whose data overlap, a local header
// that the central directory does not list). Entries are found by their exact
// stored name, and read whole under a cap with our own check that an entry
// inflates to exactly the size it declares.
//
// Writing: `ZipWriter` builds a new archive, in memory or piece by piece as
// it is made, from entries copied byte for byte out of an opened archive and
// entries of its own, and `write_epub_zip` lays out a rewritten EPUB with it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::zip {

// The ZIP layer's failure: a message fit to follow "invalid EPUB: ".
struct ZipError {
  std::string message;
  bool opening = false;  // the entry could not be opened at all
};

// One entry as the central directory lists it.
struct ZipEntryInfo {
  std::string name;  // the stored name, byte for byte
  std::uint64_t size = 0;             // declared uncompressed size
  std::uint64_t compressed_size = 0;  // size of the stored data
  std::uint16_t method = 0;           // 0 stored, 8 deflate, ...
  std::uint32_t crc = 0;
};

class ZipWriter;

// Takes the bytes of a new archive piece by piece, in order; false when they
// could not be taken (the writer then stops).
using ZipSink = std::function<bool(std::string_view)>;

class ZipArchive {
 public:
  // Takes ownership of `fd` (an open, readable, seekable file), also when
  // opening fails.
  static std::expected<ZipArchive, ZipError> open_fd(int fd);
  // The archive keeps the bytes.
  static std::expected<ZipArchive, ZipError> open_bytes(std::string bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  std::size_t entry_count() const;
  // The size of the whole archive in bytes.
  std::uint64_t byte_size() const;
  const ZipEntryInfo& entry(std::size_t index) const;
  // The index of the entry whose stored name equals `name` exactly.
  std::optional<std::size_t> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }

  // Reads the whole decompressed entry. Fails with "an entry is larger than
  // {cap} bytes" when it holds more than `cap` bytes, and with the ZIP
  // library's text for read, decompression and checksum errors. An entry
  // whose data inflates past its declared size is refused as soon as the
  // first extra byte appears, so a lying header never makes us read more
  // than declared + 1 bytes.
  std::expected<std::string, ZipError> read(std::size_t index, std::uint64_t cap) const;

 private:
  friend class ZipWriter;
  struct Impl;
  static std::expected<ZipArchive, ZipError> open(std::unique_ptr<Impl> impl, std::uint64_t size);
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new archive, built in memory or written straight to a file. Copied
// entries keep their local header, data, data descriptor and central record
// as they were read, only the offset in the central record changed; nothing
// is decompressed or re-encoded, so times, extra fields and name bytes
// survive whatever the local time zone. Own entries are dated 1980-01-01
// 00:00, with Unix permissions 0644 and no extra field. No time is ever
// taken from the clock, and the same calls give the same bytes.
class ZipWriter {
 public:
  // `expected_size` only reserves memory.
  explicit ZipWriter(std::size_t expected_size = 0);
  // Writes to `fd` (open for writing, at its start; not taken over) as the
  // entries come, so memory holds one entry at a time. `finish` then gives
  // an empty text, and a failed write fails every later call.
  static ZipWriter to_file(int fd);
  // Gives the bytes to `sink` as they come, the same bytes in the same order
  // as in memory; an entry copied from an archive over a file comes in
  // pieces of at most 1 MiB, so that it is never held whole. `finish` then
  // gives an empty text, and a piece refused fails every later call.
  static ZipWriter to_sink(ZipSink sink);

  void add_stored(std::string_view name, std::string_view bytes);
  // Like `add_stored`, with the data deflated.
  void add_deflated(std::string_view name, std::string_view bytes);
  // Copies the entry at `index` of `archive` as its bytes stand.
  std::expected<void, ZipError> copy_raw(const ZipArchive& archive, std::size_t index);
  // The entry at `index` of `archive` with `bytes` as its content: its name
  // bytes, time, attributes, extra fields and comment as read (zip64 sizes
  // and the data descriptor dropped, since the sizes are new), its data
  // deflated when it was deflated, else stored.
  std::expected<void, ZipError> replace_content(const ZipArchive& archive, std::size_t index,
                                                std::string_view bytes);
  // The central directory and end record; the archive's bytes (empty when
  // writing to a file). The writer is used up.
  std::expected<std::string, ZipError> finish();

 private:
  struct OwnHeader {
    std::uint32_t made_by = 0;
    std::uint32_t flags = 0;
    std::uint32_t method = 0;
    std::uint32_t dos_time = 0;
    std::uint32_t dos_date = 0;
    std::uint32_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::string local_extra;
    std::string central_extra;
    std::string comment;
  };
  static OwnHeader own_header(std::string_view name, std::uint32_t method);
  void add_own(std::string_view name, std::string_view bytes, OwnHeader header);
  std::expected<void, ZipError> check_offset(std::uint64_t offset) const;
  void emit(std::string_view bytes);
  std::string out_;
  std::string central_;
  int fd_ = -1;
  ZipSink sink_;
  std::uint64_t offset_ = 0;  // bytes written so far
  std::uint64_t count_ = 0;
  std::optional<ZipError> failure_;
};

// A rewritten EPUB: "mimetype" first and stored, then every entry of
// `archive` in its order (its own "mimetype" left out), the package document
// with `package_text`, entries named in `replaced` with those bytes, all
// others copied raw; then the `added` parts in byte order of their paths.
// Package, replaced and added parts are written stored. An added path that
// the archive already holds is refused, as the result would name it twice.
std::expected<std::string, ZipError> write_epub_zip(const ZipArchive& archive, std::string_view package_path,
                                                    std::string_view package_text,
                                                    const std::map<std::string, std::string>& added,
                                                    const std::map<std::string, std::string>& replaced);
// The same bytes given to `sink` as they are made (see `ZipWriter::to_sink`):
// of the old archive only the entry being copied is read, a piece at a time.
// The refusal of an added path comes before any byte is given.
std::expected<void, ZipError> write_epub_zip_to(const ZipSink& sink, const ZipArchive& archive,
                                                std::string_view package_path, std::string_view package_text,
                                                const std::map<std::string, std::string>& added,
                                                const std::map<std::string, std::string>& replaced);

}  // namespace quelp::zip
