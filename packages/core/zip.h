// Read-only ZIP archives over an open file or over bytes in memory.
//
// Opening refuses archives whose headers contradict each other: the ZIP
// library's own consistency checks, then our own walk of the central
// directory (a name listed twice, entries whose data overlap, a local header
// that the central directory does not list). Entries are found by their exact
// stored name, and read whole under a cap with our own check that an entry
// inflates to exactly the size it declares.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::core {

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
  struct Impl;
  static std::expected<ZipArchive, ZipError> open(std::unique_ptr<Impl> impl, std::uint64_t size);
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelp::core
