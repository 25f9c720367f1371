#include "core/audio/mp4.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "format/format_error.h"
#include "format/utf8.h"

namespace quelp::core {
namespace {

constexpr std::uint64_t kMaxTextData = 1024 * 1024;

class Source {
 public:
  explicit Source(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~Source() { ::close(fd_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  std::uint64_t size() const { return size_; }
  bool read(std::uint64_t at, std::uint64_t length, std::string& out) const {
    if (at > size_ || length > size_ - at) return false;
    out.resize(length);
    std::uint64_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

std::expected<std::unique_ptr<Source>, std::string> open_source(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(format::display_io_error(format::IoError::from_errno(errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(format::display_io_error(format::IoError::from_errno(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("not a regular file");
  }
  return std::make_unique<Source>(fd, static_cast<std::uint64_t>(st.st_size));
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
std::uint64_t be64(std::string_view b, std::size_t at) {
  return (static_cast<std::uint64_t>(be32(b, at)) << 32) | be32(b, at + 4);
}

struct Box {
  std::string type;
  std::uint64_t begin = 0;  // payload
  std::uint64_t end = 0;
};

// The box at `at`, which must end by `limit`.
std::optional<Box> box_at(const Source& src, std::uint64_t at, std::uint64_t limit) {
  std::string header;
  if (limit < at || limit - at < 8 || !src.read(at, 8, header)) return std::nullopt;
  std::uint64_t size = be32(header, 0);
  std::uint64_t header_size = 8;
  if (size == 1) {
    std::string large;
    if (limit - at < 16 || !src.read(at + 8, 8, large)) return std::nullopt;
    size = be64(large, 0);
    header_size = 16;
  } else if (size == 0) {
    size = limit - at;
  }
  if (size < header_size || size > limit - at) return std::nullopt;
  return Box{header.substr(4, 4), at + header_size, at + size};
}

// Calls f(box) for each child of [begin, end) until it returns false.
template <class F>
void for_each_child(const Source& src, std::uint64_t begin, std::uint64_t end, F&& f) {
  std::uint64_t at = begin;
  while (at < end) {
    auto box = box_at(src, at, end);
    if (!box || !f(*box)) return;
    at = box->end;
  }
}

std::optional<Box> find_child(const Source& src, std::uint64_t begin, std::uint64_t end, std::string_view type) {
  std::optional<Box> found;
  for_each_child(src, begin, end, [&](const Box& b) {
    if (b.type != type) return true;
    found = b;
    return false;
  });
  return found;
}

std::optional<Box> find_path(const Source& src, const Box& from, std::initializer_list<std::string_view> path) {
  Box current = from;
  for (std::string_view type : path) {
    auto next = find_child(src, current.begin, current.end, type);
    if (!next) return std::nullopt;
    current = *next;
  }
  return current;
}

std::optional<Box> find_moov(const Source& src) { return find_child(src, 0, src.size(), "moov"); }

bool read_payload(const Source& src, const Box& box, std::string& out, std::uint64_t cap) {
  if (box.end - box.begin > cap) return false;
  return src.read(box.begin, box.end - box.begin, out);
}

// A "meta" box is a full box in MP4 files (four bytes of version and flags
// before its children) but not in QuickTime files.
std::uint64_t meta_children_begin(const Source& src, const Box& meta) {
  std::string peek;
  if (meta.end - meta.begin >= 8 && src.read(meta.begin, 8, peek) && peek.substr(4, 4) == "hdlr") return meta.begin;
  return meta.begin + 4;
}

std::string utf16be_to_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    format::append_utf8(out, c);
  }
  return out;
}

// The trak's track ID from its tkhd.
std::optional<std::uint32_t> track_id(const Source& src, const Box& trak) {
  auto tkhd = find_child(src, trak.begin, trak.end, "tkhd");
  std::string payload;
  if (!tkhd || !read_payload(src, *tkhd, payload, 1024) || payload.size() < 24) return std::nullopt;
  return payload[0] == 1 ? (payload.size() >= 24 ? std::optional(be32(payload, 20)) : std::nullopt)
                         : std::optional(be32(payload, 12));
}

}  // namespace

std::expected<std::vector<Mp4Atom>, std::string> read_mp4_atoms(const std::string& path) {
  auto src = open_source(path);
  if (!src) return std::unexpected(src.error());
  auto moov = find_moov(**src);
  if (!moov) return std::unexpected("no movie box");
  std::vector<Mp4Atom> atoms;
  auto meta = find_path(**src, *moov, {"udta", "meta"});
  if (!meta) return atoms;
  auto ilst = find_child(**src, meta_children_begin(**src, *meta), meta->end, "ilst");
  if (!ilst) return atoms;
  for_each_child(**src, ilst->begin, ilst->end, [&](const Box& item) {
    Mp4Atom atom;
    atom.name = item.type;
    for_each_child(**src, item.begin, item.end, [&](const Box& part) {
      std::string payload;
      if ((part.type == "mean" || part.type == "name") && atom.name == "----") {
        if (read_payload(**src, part, payload, kMaxTextData) && payload.size() >= 4)
          (part.type == "mean" ? atom.mean : atom.freeform_name) = payload.substr(4);
      } else if (part.type == "data" && !atom.first_data) {
        std::string head;
        if (part.end - part.begin < 8 || !(*src)->read(part.begin, 8, head)) return true;
        Mp4DataValue value;
        value.type = be32(head, 0) & 0xFFFFFF;
        const std::uint64_t length = part.end - part.begin - 8;
        if (length <= kMaxTextData) (*src)->read(part.begin + 8, length, value.bytes);
        atom.first_data = std::move(value);
      }
      return true;
    });
    atoms.push_back(std::move(atom));
    return true;
  });
  return atoms;
}

std::expected<std::vector<Mp4Chapter>, std::string> read_mp4_chapter_list(const std::string& path) {
  auto src = open_source(path);
  if (!src) return std::unexpected(src.error());
  auto moov = find_moov(**src);
  if (!moov) return std::unexpected("no movie box");
  std::vector<Mp4Chapter> chapters;
  auto chpl = find_path(**src, *moov, {"udta", "chpl"});
  std::string p;
  if (!chpl || !read_payload(**src, *chpl, p, 1024 * 1024)) return chapters;
  std::size_t at = 4;
  if (p.size() >= 1 && p[0] != 0) at += 4;
  if (p.size() < at + 1) return chapters;
  const std::size_t count = static_cast<unsigned char>(p[at++]);
  for (std::size_t i = 0; i < count && p.size() >= at + 9; ++i) {
    const std::uint64_t start = be64(p, at);
    const std::size_t length = static_cast<unsigned char>(p[at + 8]);
    at += 9;
    if (p.size() < at + length) break;
    chapters.push_back({format::to_utf8_lossy(std::string_view(p).substr(at, length)), static_cast<double>(start) / 1e7});
    at += length;
  }
  return chapters;
}

std::expected<std::vector<Mp4Chapter>, std::string> read_mp4_chapter_track(const std::string& path) {
  auto src_result = open_source(path);
  if (!src_result) return std::unexpected(src_result.error());
  const Source& src = **src_result;
  auto moov = find_moov(src);
  if (!moov) return std::unexpected("no movie box");
  std::vector<Mp4Chapter> chapters;

  // The first track that names a chapter track in its "chap" reference.
  std::optional<std::uint32_t> chapter_id;
  for_each_child(src, moov->begin, moov->end, [&](const Box& trak) {
    if (trak.type != "trak") return true;
    auto chap = find_path(src, trak, {"tref", "chap"});
    std::string ids;
    if (chap && read_payload(src, *chap, ids, 4096) && ids.size() >= 4) {
      chapter_id = be32(ids, 0);
      return false;
    }
    return true;
  });
  if (!chapter_id) return chapters;
  std::optional<Box> text_trak;
  for_each_child(src, moov->begin, moov->end, [&](const Box& trak) {
    if (trak.type == "trak" && track_id(src, trak) == chapter_id) {
      text_trak = trak;
      return false;
    }
    return true;
  });
  if (!text_trak) return chapters;

  auto mdhd = find_path(src, *text_trak, {"mdia", "mdhd"});
  std::string m;
  if (!mdhd || !read_payload(src, *mdhd, m, 1024) || m.size() < 24) return chapters;
  const std::uint32_t timescale = m[0] == 1 ? (m.size() >= 24 ? be32(m, 20) : 0) : be32(m, 12);
  if (timescale == 0) return chapters;
  auto stbl = find_path(src, *text_trak, {"mdia", "minf", "stbl"});
  if (!stbl) return chapters;
  constexpr std::uint64_t kTableCap = 64 * 1024 * 1024;
  auto table = [&](std::string_view type, std::string& out) {
    auto box = find_child(src, stbl->begin, stbl->end, type);
    return box && read_payload(src, *box, out, kTableCap) && out.size() >= 8;
  };
  std::string stts, stsc, stsz, stco;
  bool large_offsets = false;
  if (!table("stts", stts) || !table("stsc", stsc) || !table("stsz", stsz)) return chapters;
  if (!table("stco", stco)) {
    if (!table("co64", stco)) return chapters;
    large_offsets = true;
  }

  // Sample sizes and chunk offsets, each count bounded by its table's size.
  const std::uint32_t uniform_size = be32(stsz, 4);
  std::uint64_t sample_count = stsz.size() >= 12 ? be32(stsz, 8) : 0;
  if (uniform_size == 0) sample_count = std::min<std::uint64_t>(sample_count, (stsz.size() - 12) / 4);
  auto sample_size = [&](std::uint64_t i) -> std::uint64_t {
    return uniform_size != 0 ? uniform_size : be32(stsz, 12 + 4 * i);
  };
  const std::uint64_t chunk_width = large_offsets ? 8 : 4;
  const std::uint64_t chunk_count = std::min<std::uint64_t>(be32(stco, 4), (stco.size() - 8) / chunk_width);
  const std::uint64_t stsc_count = std::min<std::uint64_t>(be32(stsc, 4), (stsc.size() - 8) / 12);
  const std::uint64_t stts_count = std::min<std::uint64_t>(be32(stts, 4), (stts.size() - 8) / 8);

  std::vector<std::uint64_t> offsets;
  std::uint64_t sample = 0;
  std::uint64_t run = 0;
  for (std::uint64_t chunk = 0; chunk < chunk_count && sample < sample_count; ++chunk) {
    while (run + 1 < stsc_count && be32(stsc, 8 + 12 * (run + 1)) <= chunk + 1) ++run;
    if (stsc_count == 0) break;
    const std::uint64_t per_chunk = be32(stsc, 8 + 12 * run + 4);
    std::uint64_t offset = large_offsets ? be64(stco, 8 + 8 * chunk) : be32(stco, 8 + 4 * chunk);
    for (std::uint64_t k = 0; k < per_chunk && sample < sample_count; ++k, ++sample) {
      offsets.push_back(offset);
      offset += sample_size(sample);
    }
  }

  std::uint64_t ticks = 0;
  std::uint64_t entry = 0;
  std::uint64_t left_in_entry = stts_count > 0 ? be32(stts, 8) : 0;
  for (std::uint64_t i = 0; i < offsets.size(); ++i) {
    std::string length_bytes, text;
    std::string title;
    if (src.read(offsets[i], 2, length_bytes)) {
      const std::uint64_t length = (static_cast<unsigned char>(length_bytes[0]) << 8) | static_cast<unsigned char>(length_bytes[1]);
      if (src.read(offsets[i] + 2, length, text)) {
        if (text.size() >= 2 && text[0] == '\xFE' && text[1] == '\xFF') title = utf16be_to_utf8(std::string_view(text).substr(2));
        else title = format::to_utf8_lossy(text);
      }
    }
    chapters.push_back({std::move(title), static_cast<double>(ticks) / timescale});
    while (left_in_entry == 0 && entry + 1 < stts_count) left_in_entry = be32(stts, 8 + 8 * ++entry);
    if (left_in_entry > 0) {
      ticks += be32(stts, 8 + 8 * entry + 4);
      --left_in_entry;
    }
  }
  return chapters;
}

}  // namespace quelp::core
