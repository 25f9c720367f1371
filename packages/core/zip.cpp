#include "core/zip.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace quelp::core {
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
};

struct CentralDirectory {
  std::uint64_t offset = 0;  // where the central directory starts
  std::uint64_t end = 0;     // where its end record (or zip64 end record) starts
  std::vector<CentralEntry> entries;
};

const char* const kInconsistent = "Zip archive inconsistent";

std::expected<CentralDirectory, ZipError> read_central_directory(const RawBytes& raw) {
  const std::uint64_t tail_length = std::min<std::uint64_t>(raw.size, 22 + 65535);
  std::string tail;
  if (!raw.read_at(raw.size - tail_length, tail_length, tail)) return std::unexpected(ZipError{"Read error"});
  // The end record: the last signature whose comment runs exactly to the end
  // of the file, else the last one that fits at all.
  std::optional<std::size_t> found;
  std::optional<std::size_t> fallback;
  for (std::size_t p = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; p-- > 0;) {
    if (std::string_view(tail).substr(p, 4) != kEndSig) continue;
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
  std::string cd;
  if (!raw.read_at(cd_offset, cd_size, cd)) return std::unexpected(ZipError{"Read error"});

  CentralDirectory dir;
  dir.offset = cd_offset;
  dir.end = cd_end;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd.size() - at < 46 || std::string_view(cd).substr(at, 4) != kCentralSig)
      return std::unexpected(ZipError{kInconsistent});
    const std::size_t name_length = le16(cd, at + 28);
    const std::size_t extra_length = le16(cd, at + 30);
    const std::size_t comment_length = le16(cd, at + 32);
    if (cd.size() - at - 46 < name_length + extra_length + comment_length)
      return std::unexpected(ZipError{kInconsistent});
    CentralEntry entry;
    entry.name = cd.substr(at + 46, name_length);
    std::uint64_t compressed = le32(cd, at + 20);
    std::uint64_t uncompressed = le32(cd, at + 24);
    std::uint64_t offset = le32(cd, at + 42);
    // Zip64 values stand in the extra field, in this order, for each field
    // that the fixed header marks as too large.
    std::string_view extra = std::string_view(cd).substr(at + 46 + name_length, extra_length);
    while (extra.size() >= 4) {
      const std::uint16_t id = le16(extra, 0);
      const std::size_t length = le16(extra, 2);
      if (extra.size() - 4 < length) break;
      if (id == 0x0001) {
        std::string_view data = extra.substr(4, length);
        std::size_t q = 0;
        auto take = [&](std::uint64_t& field) {
          if (field != 0xFFFFFFFF) return;
          if (data.size() - q < 8) return;
          field = le64(data, q);
          q += 8;
        };
        take(uncompressed);
        take(compressed);
        take(offset);
      }
      extra.remove_prefix(4 + length);
    }
    entry.local_offset = offset;
    entry.compressed_size = compressed;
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
std::expected<void, ZipError> check_tiling(const RawBytes& raw, const CentralDirectory& dir) {
  struct Span {
    std::uint64_t start, end;
  };
  std::vector<Span> spans;
  spans.reserve(dir.entries.size());
  std::string header;
  for (const CentralEntry& e : dir.entries) {
    if (!raw.read_at(e.local_offset, 30, header) || header.substr(0, 4) != kLocalSig)
      return std::unexpected(ZipError{kInconsistent});
    const std::uint64_t data_start = e.local_offset + 30 + le16(header, 26) + le16(header, 28);
    if (e.compressed_size > dir.offset || data_start > dir.offset - e.compressed_size)
      return std::unexpected(ZipError{kInconsistent});
    spans.push_back({e.local_offset, data_start + e.compressed_size});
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
  return ZipArchive(std::move(impl));
}

std::expected<ZipArchive, ZipError> ZipArchive::open_fd(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(ZipError{std::strerror(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ZipError{"Not a zip archive"});
  return open(std::move(impl), static_cast<std::uint64_t>(st.st_size));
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

}  // namespace quelp::core
