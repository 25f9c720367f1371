// Test helper: writes small ZIP archives byte by byte, so tests can make
// archives that no well-behaved writer makes (lying sizes, overlapping or
// unlisted entries, bad checksums). Header-only; used by the tests alone.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelp::zip::testing {

struct TestZipEntry {
  TestZipEntry(std::string n, std::string d, bool deflated = false, std::optional<std::uint32_t> declared = {},
               std::optional<std::uint32_t> checksum = {})
      : name(std::move(n)), data(std::move(d)), deflate(deflated), declared_size(declared), crc(checksum) {}
  std::string name;
  std::string data;
  bool deflate = false;
  std::optional<std::uint32_t> declared_size;  // instead of data.size()
  std::optional<std::uint32_t> crc;            // instead of the real CRC-32
  std::string extra;                           // local and central extra field
  bool descriptor = false;                     // sizes and CRC in a signed data descriptor
  bool flag_only = false;                      // the descriptor flag set, no descriptor written
  std::uint32_t dos_time = 0;
  std::uint32_t dos_date = 0x21;
  std::string comment;                         // the central record's comment
};

struct TestZipLayout {
  // Central directory: indices into the entries, in order (all by default).
  std::optional<std::vector<std::size_t>> listed;
  // Local header offsets to write in the central directory, by listed place.
  std::vector<std::optional<std::uint32_t>> offsets;
  // Bytes placed before the first local header.
  std::string prefix;

  static TestZipLayout listing(std::vector<std::size_t> indices) {
    TestZipLayout layout;
    layout.listed = std::move(indices);
    return layout;
  }
  static TestZipLayout with_offsets(std::vector<std::optional<std::uint32_t>> offsets) {
    TestZipLayout layout;
    layout.offsets = std::move(offsets);
    return layout;
  }
};

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Stored entries by default; a local header and central record for each.
inline std::string make_test_zip(const std::vector<TestZipEntry>& entries, const TestZipLayout& layout = {}) {
  std::string out = layout.prefix;
  struct Written {
    std::uint32_t offset, crc, csize, usize;
    std::uint16_t method;
  };
  std::vector<Written> written;
  for (const TestZipEntry& e : entries) {
    const std::string stored = e.deflate ? raw_deflate(e.data) : e.data;
    Written w;
    w.offset = static_cast<std::uint32_t>(out.size());
    w.crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    w.csize = static_cast<std::uint32_t>(stored.size());
    w.usize = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    w.method = e.deflate ? 8 : 0;
    out += std::string("PK\x03\x04", 4);
    put16(out, 20);
    put16(out, e.descriptor || e.flag_only ? 0x0808 : 0x0800);  // names are UTF-8
    put16(out, w.method);
    put16(out, e.dos_time);
    put16(out, e.dos_date);
    put32(out, e.descriptor ? 0 : w.crc);
    put32(out, e.descriptor ? 0 : w.csize);
    put32(out, e.descriptor ? 0 : w.usize);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(e.extra.size()));
    out += e.name;
    out += e.extra;
    out += stored;
    if (e.descriptor) {
      out += std::string("PK\x07\x08", 4);
      put32(out, w.crc);
      put32(out, w.csize);
      put32(out, w.usize);
    }
    written.push_back(w);
  }
  std::vector<std::size_t> listed;
  if (layout.listed) listed = *layout.listed;
  else
    for (std::size_t i = 0; i < entries.size(); ++i) listed.push_back(i);
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  for (std::size_t place = 0; place < listed.size(); ++place) {
    const TestZipEntry& e = entries[listed[place]];
    const Written& w = written[listed[place]];
    std::uint32_t offset = w.offset;
    if (place < layout.offsets.size() && layout.offsets[place]) offset = *layout.offsets[place];
    out += std::string("PK\x01\x02", 4);
    put16(out, 0x031E);
    put16(out, 20);
    put16(out, e.descriptor || e.flag_only ? 0x0808 : 0x0800);
    put16(out, w.method);
    put16(out, e.dos_time);
    put16(out, e.dos_date);
    put32(out, w.crc);
    put32(out, w.csize);
    put32(out, w.usize);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(e.extra.size()));
    put16(out, static_cast<std::uint32_t>(e.comment.size()));
    put16(out, 0);
    put16(out, 0);
    put32(out, 0100644u << 16);
    put32(out, offset);
    out += e.name;
    out += e.extra;
    out += e.comment;
  }
  const std::uint32_t cd_size = static_cast<std::uint32_t>(out.size()) - cd_offset;
  out += std::string("PK\x05\x06", 4);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(listed.size()));
  put16(out, static_cast<std::uint32_t>(listed.size()));
  put32(out, cd_size);
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace quelp::zip::testing
