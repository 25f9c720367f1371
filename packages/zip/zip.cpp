#include "zip/zip.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace quelp::zip {
namespace {

constexpr std::uint64_t kReadChunk = 64 * 1024;

// Random access to the archive's bytes, for our own walk of its headers.
struct RawBytes {
  const std::string* memory = nullptr;  // set for an archive in memory
  int fd = -1;                          // set for an archive over a file
  std::uint64_t size = 0;

  // Reads exactly `length` bytes at `offset`, or fails.
  bool read_at(std::uint64_t offset, std::uint64_t length, std::string& out) const {
    if (offset > size || length > size - offset) return false;
    out.resize(length);
    if (memory != nullptr) {
      std::memcpy(out.data(), memory->data() + offset, length);
      return true;
    }
    std::uint64_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  // The `length` bytes at `offset`: a view into the archive's memory, or for
  // an archive over a file the bytes read into `scratch`; none when they
  // are not all there.
  std::optional<std::string_view> view_at(std::uint64_t offset, std::uint64_t length, std::string& scratch) const {
    if (offset > size || length > size - offset) return std::nullopt;
    if (memory != nullptr) return std::string_view(*memory).substr(offset, length);
    if (!read_at(offset, length, scratch)) return std::nullopt;
    return std::string_view(scratch);
  }
};

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

constexpr std::string_view kLocalSig{"PK\x03\x04", 4};
constexpr std::string_view kCentralSig{"PK\x01\x02", 4};
constexpr std::string_view kEndSig{"PK\x05\x06", 4};
constexpr std::string_view kEnd64LocatorSig{"PK\x06\x07", 4};
constexpr std::string_view kEnd64Sig{"PK\x06\x06", 4};

struct CentralEntry {
  std::string name;
  std::uint64_t local_offset = 0;
  std::uint64_t compressed_size = 0;
  // For copying the entry raw: its central record as stored, where in that
  // record the local header offset stands (8 bytes wide when it sits in the
  // zip64 extra field), and the span of its local header, data and data
  // descriptor in the archive.
  std::string record;
  std::size_t offset_at = 42;
  bool offset_64 = false;
  std::uint64_t span_length = 0;
};

struct CentralDirectory {
  std::uint64_t offset = 0;  // where the central directory starts
  std::uint64_t end = 0;     // where its end record (or zip64 end record) starts
  std::vector<CentralEntry> entries;
};

const char* const kInconsistent = "Zip archive inconsistent";

std::expected<CentralDirectory, ZipError> read_central_directory(const RawBytes& raw) {
  const std::uint64_t tail_length = std::min<std::uint64_t>(raw.size, 22 + 65535);
  // The end of an archive in memory is looked at where it lies, not copied.
  std::string tail_room;
  const std::optional<std::string_view> tail_view = raw.view_at(raw.size - tail_length, tail_length, tail_room);
  if (!tail_view) return std::unexpected(ZipError{"Read error"});
  const std::string_view tail = *tail_view;
  // The end record: the last signature whose comment runs exactly to the end
  // of the file, else the last one that fits at all.
  std::optional<std::size_t> found;
  std::optional<std::size_t> fallback;
  for (std::size_t p = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; p-- > 0;) {
    if (tail.substr(p, 4) != kEndSig) continue;
    if (!fallback) fallback = p;
    if (p + 22 + le16(tail, p + 20) == tail.size()) {
      found = p;
      break;
    }
  }
  if (!found) found = fallback;
  if (!found) return std::unexpected(ZipError{"Not a zip archive"});
  const std::size_t p = *found;
  const std::uint64_t end_pos = raw.size - tail_length + p;
  std::uint64_t count = le16(tail, p + 10);
  std::uint64_t cd_size = le32(tail, p + 12);
  std::uint64_t cd_offset = le32(tail, p + 16);
  std::uint64_t cd_end = end_pos;
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    std::string locator;
    if (end_pos >= 20 && raw.read_at(end_pos - 20, 20, locator) && locator.substr(0, 4) == kEnd64LocatorSig) {
      const std::uint64_t record_pos = le64(locator, 8);
      std::string record;
      if (!raw.read_at(record_pos, 56, record) || record.substr(0, 4) != kEnd64Sig)
        return std::unexpected(ZipError{kInconsistent});
      count = le64(record, 32);
      cd_size = le64(record, 40);
      cd_offset = le64(record, 48);
      cd_end = record_pos;
    }
  }
  if (cd_offset > cd_end || cd_size > cd_end - cd_offset) return std::unexpected(ZipError{kInconsistent});
  std::string cd_room;
  const std::optional<std::string_view> cd_view = raw.view_at(cd_offset, cd_size, cd_room);
  if (!cd_view) return std::unexpected(ZipError{"Read error"});
  const std::string_view cd = *cd_view;

  CentralDirectory dir;
  dir.offset = cd_offset;
  dir.end = cd_end;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd.size() - at < 46 || cd.substr(at, 4) != kCentralSig)
      return std::unexpected(ZipError{kInconsistent});
    const std::size_t name_length = le16(cd, at + 28);
    const std::size_t extra_length = le16(cd, at + 30);
    const std::size_t comment_length = le16(cd, at + 32);
    if (cd.size() - at - 46 < name_length + extra_length + comment_length)
      return std::unexpected(ZipError{kInconsistent});
    CentralEntry entry;
    entry.name = std::string(cd.substr(at + 46, name_length));
    std::uint64_t compressed = le32(cd, at + 20);
    std::uint64_t uncompressed = le32(cd, at + 24);
    std::uint64_t offset = le32(cd, at + 42);
    // Zip64 values stand in the extra field, in this order, for each field
    // that the fixed header marks as too large.
    std::string_view extra = cd.substr(at + 46 + name_length, extra_length);
    while (extra.size() >= 4) {
      const std::uint16_t id = le16(extra, 0);
      const std::size_t length = le16(extra, 2);
      if (extra.size() - 4 < length) break;
      if (id == 0x0001) {
        std::string_view data = extra.substr(4, length);
        std::size_t q = 0;
        auto take = [&](std::uint64_t& field) {
          if (field != 0xFFFFFFFF) return false;
          if (data.size() - q < 8) return false;
          field = le64(data, q);
          q += 8;
          return true;
        };
        take(uncompressed);
        take(compressed);
        const std::size_t offset_in_data = q;
        if (take(offset)) {
          entry.offset_64 = true;
          entry.offset_at = 46 + name_length +
                            static_cast<std::size_t>(data.data() - (cd.data() + at + 46 + name_length)) +
                            offset_in_data;
        }
      }
      extra.remove_prefix(4 + length);
    }
    entry.local_offset = offset;
    entry.compressed_size = compressed;
    entry.record = std::string(cd.substr(at, 46 + name_length + extra_length + comment_length));
    dir.entries.push_back(std::move(entry));
    at += 46 + name_length + extra_length + comment_length;
  }
  return dir;
}

bool holds_local_signature(const RawBytes& raw, std::uint64_t from, std::uint64_t to) {
  std::string chunk;
  while (to - from >= 4) {
    const std::uint64_t length = std::min<std::uint64_t>(to - from, kReadChunk);
    if (!raw.read_at(from, length, chunk)) return true;
    if (chunk.find(kLocalSig) != std::string::npos) return true;
    if (length < 4) break;
    from += length - 3;  // keep a signature that straddles two chunks
    if (to - from < 4) break;
  }
  return false;
}

// Our own walk of the headers: every entry's local header and data must lie
// before the central directory, no two entries may share bytes or a name, and
// the space between them must not hide a local header that is not listed.
std::expected<void, ZipError> check_tiling(const RawBytes& raw, CentralDirectory& dir) {
  struct Span {
    std::uint64_t start, end;
  };
  std::vector<Span> spans;
  spans.reserve(dir.entries.size());
  std::string header;
  for (CentralEntry& e : dir.entries) {
    if (!raw.read_at(e.local_offset, 30, header) || header.substr(0, 4) != kLocalSig)
      return std::unexpected(ZipError{kInconsistent});
    const std::uint64_t data_start = e.local_offset + 30 + le16(header, 26) + le16(header, 28);
    if (e.compressed_size > dir.offset || data_start > dir.offset - e.compressed_size)
      return std::unexpected(ZipError{kInconsistent});
    const std::uint64_t data_end = data_start + e.compressed_size;
    spans.push_back({e.local_offset, data_end});
    e.span_length = data_end - e.local_offset;
    if (le16(header, 6) & 0x0008) {
      // A data descriptor follows the data: an optional signature, the CRC
      // and both sizes, 8 bytes each when the local header has a zip64 field.
      std::string extra;
      bool zip64 = false;
      if (raw.read_at(e.local_offset + 30 + le16(header, 26), le16(header, 28), extra)) {
        std::string_view rest(extra);
        while (rest.size() >= 4) {
          const std::size_t length = le16(rest, 2);
          if (le16(rest, 0) == 0x0001) zip64 = true;
          if (rest.size() - 4 < length) break;
          rest.remove_prefix(4 + length);
        }
      }
      // It is taken only when it starts with its signature or with the
      // entry's CRC, so a writer that set the flag and left the descriptor
      // out does not make us copy the next entry's first bytes.
      std::uint64_t length = zip64 ? 20 : 12;
      std::string head;
      if (raw.read_at(data_end, 4, head)) {
        if (head == std::string_view("PK\x07\x08", 4)) length += 4;
        else if (le32(head, 0) != le32(e.record, 16)) length = 0;
      } else {
        length = 0;
      }
      if (length <= dir.offset - data_end) e.span_length += length;
    }
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::uint64_t previous_end = 0;
  for (const Span& s : spans) {
    if (s.start < previous_end) return std::unexpected(ZipError{"Zip archive inconsistent: entries overlap"});
    if (holds_local_signature(raw, previous_end, s.start))
      return std::unexpected(ZipError{"Zip archive inconsistent: a local header is not listed in the central directory"});
    previous_end = s.end;
  }
  if (holds_local_signature(raw, previous_end, dir.offset))
    return std::unexpected(ZipError{"Zip archive inconsistent: a local header is not listed in the central directory"});
  return {};
}

}  // namespace

struct ZipArchive::Impl {
  std::string memory;  // the archive's bytes, for an archive in memory
  int fd = -1;
  zip_t* archive = nullptr;
  std::vector<ZipEntryInfo> entries;
  std::unordered_map<std::string_view, std::size_t> by_name;
  std::vector<CentralEntry> raw_entries;  // our walk's view, for raw copies
  std::uint64_t size = 0;

  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
    if (fd >= 0) ::close(fd);
  }

  RawBytes raw(std::uint64_t size) const {
    RawBytes r;
    if (fd >= 0) r.fd = fd;
    else r.memory = &memory;
    r.size = size;
    return r;
  }
};

std::expected<ZipArchive, ZipError> ZipArchive::open(std::unique_ptr<Impl> impl, std::uint64_t size) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = nullptr;
  if (impl->fd >= 0) {
    const int copy = ::dup(impl->fd);
    FILE* file = copy >= 0 ? ::fdopen(copy, "rb") : nullptr;
    if (file == nullptr) {
      if (copy >= 0) ::close(copy);
      return std::unexpected(ZipError{std::strerror(errno)});
    }
    source = zip_source_filep_create(file, 0, -1, &error);
    if (source == nullptr) std::fclose(file);
  } else {
    source = zip_source_buffer_create(impl->memory.data(), impl->memory.size(), 0, &error);
  }
  if (source != nullptr) {
    impl->archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (impl->archive == nullptr) zip_source_free(source);
  }
  if (impl->archive == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(ZipError{std::move(text)});
  }
  zip_error_fini(&error);

  auto dir = read_central_directory(impl->raw(size));
  if (!dir) return std::unexpected(dir.error());
  const zip_int64_t count = zip_get_num_entries(impl->archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != dir->entries.size())
    return std::unexpected(ZipError{kInconsistent});
  if (auto tiled = check_tiling(impl->raw(size), *dir); !tiled) return std::unexpected(tiled.error());

  impl->entries.reserve(dir->entries.size());
  for (std::size_t i = 0; i < dir->entries.size(); ++i) {
    const char* name = zip_get_name(impl->archive, i, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    if (name == nullptr || dir->entries[i].name != name ||
        zip_stat_index(impl->archive, i, ZIP_FL_ENC_RAW, &st) != 0)
      return std::unexpected(ZipError{kInconsistent});
    ZipEntryInfo info;
    info.name = std::move(dir->entries[i].name);
    info.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    info.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    info.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0;
    info.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
    impl->entries.push_back(std::move(info));
  }
  for (std::size_t i = 0; i < impl->entries.size(); ++i) {
    if (!impl->by_name.emplace(impl->entries[i].name, i).second)
      return std::unexpected(ZipError{"Zip archive inconsistent: a name is listed twice"});
  }
  for (CentralEntry& e : dir->entries) e.name.clear();  // kept once, in entries
  impl->raw_entries = std::move(dir->entries);
  impl->size = size;
  return ZipArchive(std::move(impl));
}

namespace {

// An archive up to this size is read whole and opened from memory: one read
// instead of a seek and a read for every header and entry the archive's
// reader looks at.
constexpr std::uint64_t read_whole_up_to = std::uint64_t{4} << 20;

// The file's bytes from its start to its end (as it is now), or the error
// of a read that failed.
std::expected<std::string, ZipError> read_whole_file(int fd, std::uint64_t size) {
  std::string bytes;
  bytes.resize_and_overwrite(static_cast<std::size_t>(size), [](char*, std::size_t n) { return n; });
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + used, bytes.size() - used, static_cast<off_t>(used));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ZipError{std::strerror(errno)});
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

std::expected<ZipArchive, ZipError> ZipArchive::open_fd(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(ZipError{std::strerror(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ZipError{"Not a zip archive"});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= read_whole_up_to) {
    auto bytes = read_whole_file(fd, size);
    if (!bytes) return std::unexpected(bytes.error());
    ::close(impl->fd);
    impl->fd = -1;
    impl->memory = std::move(*bytes);
    const std::uint64_t read = impl->memory.size();
    return open(std::move(impl), read);
  }
  return open(std::move(impl), size);
}

std::expected<ZipArchive, ZipError> ZipArchive::open_bytes(std::string bytes) {
  auto impl = std::make_unique<Impl>();
  impl->memory = std::move(bytes);
  const std::uint64_t size = impl->memory.size();
  return open(std::move(impl), size);
}

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::size_t ZipArchive::entry_count() const { return impl_->entries.size(); }

std::uint64_t ZipArchive::byte_size() const { return impl_->size; }

const ZipEntryInfo& ZipArchive::entry(std::size_t index) const { return impl_->entries.at(index); }

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  auto it = impl_->by_name.find(name);
  if (it == impl_->by_name.end()) return std::nullopt;
  return it->second;
}

std::expected<std::string, ZipError> ZipArchive::read(std::size_t index, std::uint64_t cap) const {
  const ZipEntryInfo& info = impl_->entries.at(index);
  zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
  if (file == nullptr) return std::unexpected(ZipError{zip_strerror(impl_->archive), true});
  const std::uint64_t declared = info.size;
  // One byte past the smaller of the cap and the declared size is enough to
  // tell both refusals apart without reading a lying entry any further.
  const std::uint64_t limit = std::min(cap, declared) + 1;
  std::string out;
  std::string failure;
  while (out.size() < limit) {
    const std::uint64_t want = std::min<std::uint64_t>(kReadChunk, limit - out.size());
    const std::size_t old_size = out.size();
    out.resize(old_size + want);
    const zip_int64_t n = zip_fread(file, out.data() + old_size, want);
    if (n < 0) {
      failure = zip_file_strerror(file);
      out.resize(old_size);
      break;
    }
    out.resize(old_size + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  zip_fclose(file);
  if (!failure.empty()) return std::unexpected(ZipError{std::move(failure)});
  if (out.size() > declared)
    return std::unexpected(ZipError{fmt::format("{} inflates past its declared size", info.name)});
  if (out.size() > cap) return std::unexpected(ZipError{fmt::format("an entry is larger than {} bytes", cap)});
  if (out.size() < declared)
    return std::unexpected(ZipError{fmt::format("{} is shorter than its declared size", info.name)});
  return out;
}

// ---------------------------------------------------------------- writing

namespace {

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

constexpr std::uint32_t kOwnVersionNeeded = 20;
constexpr std::uint32_t kOwnVersionMadeBy = (3 << 8) | 20;  // Unix, ZIP 2.0
constexpr std::uint32_t kOwnDosTime = 0;                     // 00:00:00
constexpr std::uint32_t kOwnDosDate = (1 << 5) | 1;          // 1980-01-01
constexpr std::uint32_t kOwnExternalAttributes = 0100644u << 16;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

bool has_non_ascii(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Raw deflate at zlib's default level; the same bytes for the same input.
std::expected<std::string, ZipError> deflate_raw(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(ZipError{"out of memory"});
  constexpr std::size_t kStep = std::size_t{1} << 30;  // zlib counts in 32 bits
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  std::size_t in_done = 0;
  int status = Z_OK;
  for (;;) {
    const std::size_t in_step = std::min(bytes.size() - in_done, kStep);
    const bool last = in_done + in_step == bytes.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + in_done));
    z.avail_in = static_cast<uInt>(in_step);
    for (;;) {
      if (z.total_out == out.size()) out.resize(out.size() + 65536);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - z.total_out, kStep));
      status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_END || status == Z_STREAM_ERROR) break;
      if (!last && z.avail_in == 0) break;
    }
    in_done += in_step;
    if (last || status == Z_STREAM_ERROR) break;
  }
  out.resize(static_cast<std::size_t>(z.total_out));
  deflateEnd(&z);
  if (status != Z_STREAM_END) return std::unexpected(ZipError{"the data can't be compressed"});
  return out;
}

// An extra field without its zip64 block, whose sizes no longer hold.
std::string without_zip64(std::string_view extra) {
  std::string out;
  while (extra.size() >= 4) {
    const std::size_t length = le16(extra, 2);
    if (extra.size() - 4 < length) break;
    if (le16(extra, 0) != 0x0001) out.append(extra.substr(0, 4 + length));
    extra.remove_prefix(4 + length);
  }
  return out;
}

}  // namespace

ZipWriter::ZipWriter(std::size_t expected_size) { out_.reserve(expected_size); }

ZipWriter ZipWriter::to_file(int fd) {
  ZipWriter writer;
  writer.fd_ = fd;
  return writer;
}

ZipWriter ZipWriter::to_sink(ZipSink sink) {
  ZipWriter writer;
  writer.sink_ = std::move(sink);
  return writer;
}

void ZipWriter::emit(std::string_view bytes) {
  if (failure_) return;
  offset_ += bytes.size();
  if (sink_) {
    if (!sink_(bytes)) failure_ = ZipError{"the new archive could not be written"};
    return;
  }
  if (fd_ < 0) {
    out_.append(bytes);
    return;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = ZipError{n < 0 ? std::strerror(errno) : "nothing could be written"};
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::expected<void, ZipError> ZipWriter::check_offset(std::uint64_t offset) const {
  if (offset >= kMax32) return std::unexpected(ZipError{"the new archive would be larger than 4 GiB"});
  return {};
}

void ZipWriter::add_own(std::string_view name, std::string_view bytes, OwnHeader header) {
  if (failure_) return;
  const std::uint64_t offset = offset_;
  if (auto ok = check_offset(offset); !ok) {
    failure_ = ok.error();
    return;
  }
  if (bytes.size() >= kMax32) {
    failure_ = ZipError{fmt::format("{} is larger than 4 GiB", name)};
    return;
  }
  const std::uint32_t crc = crc_of(bytes);
  const std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
  std::string deflated;
  std::string_view data = bytes;
  if (header.method == 8) {
    auto packed = deflate_raw(bytes);
    if (!packed) {
      failure_ = packed.error();
      return;
    }
    deflated = std::move(*packed);
    data = deflated;
  }
  const std::uint32_t stored_size = static_cast<std::uint32_t>(data.size());
  std::string local;
  local.append(kLocalSig);
  put16(local, kOwnVersionNeeded);
  put16(local, header.flags);
  put16(local, header.method);
  put16(local, header.dos_time);
  put16(local, header.dos_date);
  put32(local, crc);
  put32(local, stored_size);
  put32(local, size);
  put16(local, static_cast<std::uint32_t>(name.size()));
  put16(local, static_cast<std::uint32_t>(header.local_extra.size()));
  local.append(name);
  local.append(header.local_extra);
  emit(local);
  emit(data);

  central_.append(kCentralSig);
  put16(central_, header.made_by);
  put16(central_, kOwnVersionNeeded);
  put16(central_, header.flags);
  put16(central_, header.method);
  put16(central_, header.dos_time);
  put16(central_, header.dos_date);
  put32(central_, crc);
  put32(central_, stored_size);
  put32(central_, size);
  put16(central_, static_cast<std::uint32_t>(name.size()));
  put16(central_, static_cast<std::uint32_t>(header.central_extra.size()));
  put16(central_, static_cast<std::uint32_t>(header.comment.size()));
  put16(central_, 0);  // disk number
  put16(central_, header.internal_attributes);
  put32(central_, header.external_attributes);
  put32(central_, static_cast<std::uint32_t>(offset));
  central_.append(name);
  central_.append(header.central_extra);
  central_.append(header.comment);
  ++count_;
}

// The header of an entry of our own: stored or deflated, 1980-01-01 00:00,
// made by Unix with permissions 0644.
ZipWriter::OwnHeader ZipWriter::own_header(std::string_view name, std::uint32_t method) {
  OwnHeader header;
  header.made_by = kOwnVersionMadeBy;
  header.flags = has_non_ascii(name) ? 0x0800 : 0;  // the name is UTF-8
  header.method = method;
  header.dos_time = kOwnDosTime;
  header.dos_date = kOwnDosDate;
  header.external_attributes = kOwnExternalAttributes;
  return header;
}

void ZipWriter::add_stored(std::string_view name, std::string_view bytes) { add_own(name, bytes, own_header(name, 0)); }

void ZipWriter::add_deflated(std::string_view name, std::string_view bytes) {
  add_own(name, bytes, own_header(name, 8));
}

std::expected<void, ZipError> ZipWriter::replace_content(const ZipArchive& archive, std::size_t index,
                                                         std::string_view bytes) {
  if (failure_) return std::unexpected(*failure_);
  const ZipArchive::Impl& impl = *archive.impl_;
  const CentralEntry& e = impl.raw_entries.at(index);
  const std::string_view record = e.record;
  const std::size_t name_length = le16(record, 28);
  const std::size_t extra_length = le16(record, 30);
  const std::size_t comment_length = le16(record, 32);
  std::string local;
  if (!impl.raw(impl.size).read_at(e.local_offset, 30, local)) return std::unexpected(ZipError{"Read error"});
  std::string local_extra;
  if (!impl.raw(impl.size).read_at(e.local_offset + 30 + le16(local, 26), le16(local, 28), local_extra))
    return std::unexpected(ZipError{"Read error"});
  OwnHeader header;
  header.made_by = le16(record, 4);
  header.flags = le16(record, 8) & 0x0800;
  header.method = le16(record, 10) == 8 ? 8 : 0;
  header.dos_time = le16(record, 12);
  header.dos_date = le16(record, 14);
  header.internal_attributes = le16(record, 36);
  header.external_attributes = le32(record, 38);
  header.local_extra = without_zip64(local_extra);
  header.central_extra = without_zip64(record.substr(46 + name_length, extra_length));
  header.comment = std::string(record.substr(46 + name_length + extra_length, comment_length));
  add_own(impl.entries.at(index).name, bytes, std::move(header));
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::expected<void, ZipError> ZipWriter::copy_raw(const ZipArchive& archive, std::size_t index) {
  if (failure_) return std::unexpected(*failure_);
  const ZipArchive::Impl& impl = *archive.impl_;
  const CentralEntry& e = impl.raw_entries.at(index);
  const std::uint64_t offset = offset_;
  if (!e.offset_64) {
    if (auto ok = check_offset(offset); !ok) return ok;
  }
  const RawBytes raw = impl.raw(impl.size);
  if (e.local_offset > raw.size || e.span_length > raw.size - e.local_offset)
    return std::unexpected(ZipError{kInconsistent});
  if (raw.memory != nullptr) {
    emit(std::string_view(*raw.memory).substr(e.local_offset, e.span_length));
  } else {
    std::string chunk;
    for (std::uint64_t done = 0; done < e.span_length;) {
      const std::uint64_t length = std::min<std::uint64_t>(e.span_length - done, 16 * kReadChunk);
      if (!raw.read_at(e.local_offset + done, length, chunk)) return std::unexpected(ZipError{"Read error"});
      emit(chunk);
      done += length;
    }
  }
  if (failure_) return std::unexpected(*failure_);
  std::string record = e.record;
  std::string patched;
  if (e.offset_64) put64(patched, offset);
  else put32(patched, static_cast<std::uint32_t>(offset));
  record.replace(e.offset_at, patched.size(), patched);
  central_.append(record);
  ++count_;
  return {};
}

std::expected<std::string, ZipError> ZipWriter::finish() {
  if (failure_) return std::unexpected(*failure_);
  const std::uint64_t cd_offset = offset_;
  const std::uint64_t cd_size = central_.size();
  emit(central_);
  central_.clear();
  central_.shrink_to_fit();
  std::string tail;
  const bool zip64 = count_ >= 0xFFFF || cd_offset >= kMax32 || cd_size >= kMax32;
  if (zip64) {
    const std::uint64_t record_at = offset_;
    tail.append(kEnd64Sig);
    put64(tail, 44);  // size of the rest of this record
    put16(tail, kOwnVersionMadeBy);
    put16(tail, 45);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, count_);
    put64(tail, count_);
    put64(tail, cd_size);
    put64(tail, cd_offset);
    tail.append(kEnd64LocatorSig);
    put32(tail, 0);
    put64(tail, record_at);
    put32(tail, 1);
  }
  tail.append(kEndSig);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, static_cast<std::uint32_t>(std::min<std::uint64_t>(count_, 0xFFFF)));
  put16(tail, static_cast<std::uint32_t>(std::min<std::uint64_t>(count_, 0xFFFF)));
  put32(tail, static_cast<std::uint32_t>(std::min(cd_size, kMax32)));
  put32(tail, static_cast<std::uint32_t>(std::min(cd_offset, kMax32)));
  put16(tail, 0);
  emit(tail);
  if (failure_) return std::unexpected(*failure_);
  return std::move(out_);
}

namespace {

// An added path that the archive already holds, or one the layout writes
// itself, is refused.
std::expected<void, ZipError> check_added_paths(const ZipArchive& archive, std::string_view package_path,
                                                const std::map<std::string, std::string>& added) {
  for (const auto& [path, bytes] : added) {
    if (path == "mimetype" || path == package_path || archive.contains(path))
      return std::unexpected(ZipError{fmt::format("{} is already in the archive", path)});
  }
  return {};
}

// The entries of a rewritten EPUB, in their order, given to `writer`; the
// added paths are checked already.
std::expected<std::string, ZipError> lay_out_epub_zip(ZipWriter& writer, const ZipArchive& archive,
                                                      std::string_view package_path, std::string_view package_text,
                                                      const std::map<std::string, std::string>& added,
                                                      const std::map<std::string, std::string>& replaced) {
  writer.add_stored("mimetype", "application/epub+zip");
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const std::string& name = archive.entry(i).name;
    if (name == "mimetype") continue;
    if (name == package_path) {
      writer.add_stored(name, package_text);
    } else if (auto it = replaced.find(name); it != replaced.end()) {
      writer.add_stored(name, it->second);
    } else if (auto copied = writer.copy_raw(archive, i); !copied) {
      return std::unexpected(copied.error());
    }
  }
  for (const auto& [path, bytes] : added) writer.add_stored(path, bytes);
  return writer.finish();
}

}  // namespace

std::expected<std::string, ZipError> write_epub_zip(const ZipArchive& archive, std::string_view package_path,
                                                    std::string_view package_text,
                                                    const std::map<std::string, std::string>& added,
                                                    const std::map<std::string, std::string>& replaced) {
  std::size_t expected = archive.byte_size() + package_text.size() + 1024;
  for (const auto& [path, bytes] : added) expected += bytes.size() + path.size() * 2 + 100;
  for (const auto& [path, bytes] : replaced) expected += bytes.size();
  if (auto checked = check_added_paths(archive, package_path, added); !checked)
    return std::unexpected(checked.error());
  ZipWriter writer(expected);
  return lay_out_epub_zip(writer, archive, package_path, package_text, added, replaced);
}

std::expected<void, ZipError> write_epub_zip_to(const ZipSink& sink, const ZipArchive& archive,
                                                std::string_view package_path, std::string_view package_text,
                                                const std::map<std::string, std::string>& added,
                                                const std::map<std::string, std::string>& replaced) {
  if (auto checked = check_added_paths(archive, package_path, added); !checked) return checked;
  ZipWriter writer = ZipWriter::to_sink(sink);
  auto laid_out = lay_out_epub_zip(writer, archive, package_path, package_text, added, replaced);
  if (!laid_out) return std::unexpected(laid_out.error());
  return {};
}

}  // namespace quelp::zip

// ------------------------------------------------- the ZIP library's dates
//
// Opening an archive, the ZIP library turns the date of every entry it
// lists into a time with mktime, and the C library's mktime takes its time
// zone lock several times a call. Threads that open archives side by side
// (a library's EPUBs, read on the scan's workers) then spend much of their
// time waiting for one another at that lock. So this program's mktime, which
// the ZIP library's calls reach as well as ours, answers from the few
// results each thread remembers, for the same broken-down time under the
// same TZ setting, and hands every other call to the C library's own (by its
// other name, timelocal). The answers are the same: the C library too reads
// a time zone's rules once for each TZ setting and keeps them while the
// setting stays.
extern "C" time_t mktime(struct tm* time) {
  struct Remembered {
    int fields[7];
    struct tm result;
    time_t seconds;
  };
  constexpr std::size_t ways = 8;
  // Nothing here has a destructor, so that a call late in a thread's or the
  // process's end finds it all as it was.
  thread_local Remembered remembered[ways];
  thread_local std::size_t count = 0;
  thread_local std::size_t next = 0;
  thread_local char zone_setting[256];
  thread_local bool zone_set = false;

  const char* zone = std::getenv("TZ");
  const std::size_t zone_size = zone != nullptr ? std::strlen(zone) : 0;
  // A setting too long to keep is asked of the C library every time.
  if (zone_size >= sizeof zone_setting) return ::timelocal(time);
  if ((zone != nullptr) != zone_set || (zone != nullptr && std::memcmp(zone_setting, zone, zone_size + 1) != 0)) {
    count = 0;
    next = 0;
    zone_set = zone != nullptr;
    if (zone != nullptr) std::memcpy(zone_setting, zone, zone_size + 1);
  }
  // What mktime reads of the time it is given: the week day, the year day and
  // the zone fields are only written.
  const int fields[7] = {time->tm_sec,  time->tm_min,  time->tm_hour, time->tm_mday,
                         time->tm_mon,  time->tm_year, time->tm_isdst};
  for (std::size_t i = 0; i < count; ++i) {
    if (std::memcmp(remembered[i].fields, fields, sizeof fields) == 0) {
      *time = remembered[i].result;
      return remembered[i].seconds;
    }
  }
  const time_t seconds = ::timelocal(time);
  // A failure (or the one second that reads like it) is not remembered.
  if (seconds == static_cast<time_t>(-1)) return seconds;
  Remembered& kept = remembered[next];
  std::memcpy(kept.fields, fields, sizeof fields);
  kept.result = *time;
  kept.seconds = seconds;
  next = (next + 1) % ways;
  if (count < ways) ++count;
  return seconds;
}
