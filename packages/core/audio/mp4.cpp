#include "core/audio/mp4.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/platform/file.h"
#include "core/platform/path.h"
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

  // Sample sizes and chunk offsets, each count bounded by its table's size;
  // samples of one size have no table, and as many of them as the file can
  // hold at most.
  const std::uint32_t uniform_size = be32(stsz, 4);
  std::uint64_t sample_count = stsz.size() >= 12 ? be32(stsz, 8) : 0;
  if (uniform_size == 0) sample_count = std::min<std::uint64_t>(sample_count, (stsz.size() - 12) / 4);
  else sample_count = std::min<std::uint64_t>(sample_count, src.size() / uniform_size);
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


// ---- Writing chapters ----

namespace {

constexpr std::uint64_t kMaxMovieBox = 32 * 1024 * 1024;
constexpr std::uint64_t kChapterTimescale = 1000;

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}
void set32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
void set64(std::string& b, std::size_t at, std::uint64_t v) {
  set32(b, at, static_cast<std::uint32_t>(v >> 32));
  set32(b, at + 4, static_cast<std::uint32_t>(v));
}

// A box of the movie box held in memory: a container's children, or a
// leaf's payload (as read, or made here).
struct Node {
  std::string type;
  bool large = false;  // written with a 64-bit size
  std::string payload;
  std::vector<Node> children;
  bool container = false;

  std::uint64_t size() const {
    std::uint64_t body = payload.size();
    for (const Node& c : children) body += c.size();
    return body + ((large || body + 8 > 0xFFFFFFFFull) ? 16 : 8);
  }
  Node* child(std::string_view t) {
    for (Node& c : children)
      if (c.type == t) return &c;
    return nullptr;
  }
  const Node* child(std::string_view t) const {
    for (const Node& c : children)
      if (c.type == t) return &c;
    return nullptr;
  }
  const Node* find(std::initializer_list<std::string_view> path) const {
    const Node* at = this;
    for (std::string_view t : path) {
      at = at->child(t);
      if (at == nullptr) return nullptr;
    }
    return at;
  }
};

bool is_container(std::string_view type) {
  for (std::string_view t : {"moov", "trak", "tref", "udta", "mdia", "minf", "stbl"})
    if (type == t) return true;
  return false;
}

// Parses the boxes of `bytes`; every size must fit inside its parent.
bool parse_children(std::string_view bytes, std::vector<Node>& out) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) return false;
    std::uint64_t size = be32(bytes, at);
    std::size_t header = 8;
    bool large = false;
    if (size == 1) {
      if (bytes.size() - at < 16) return false;
      size = be64(bytes, at + 8);
      header = 16;
      large = true;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    if (size < header || size > bytes.size() - at) return false;
    Node node;
    node.type = std::string(bytes.substr(at + 4, 4));
    node.large = large;
    const std::string_view body = bytes.substr(at + header, size - header);
    if (is_container(node.type)) {
      node.container = true;
      if (!parse_children(body, node.children)) return false;
    } else {
      node.payload = std::string(body);
    }
    out.push_back(std::move(node));
    at += size;
  }
  return true;
}

void serialize(const Node& node, std::string& out) {
  const std::uint64_t size = node.size();
  if (size > 0xFFFFFFFFull || node.large) {
    put32(out, 1);
    out += node.type;
    put64(out, size);
  } else {
    put32(out, static_cast<std::uint32_t>(size));
    out += node.type;
  }
  out += node.payload;
  for (const Node& c : node.children) serialize(c, out);
}

Node leaf(std::string type, std::string payload) {
  Node n;
  n.type = std::move(type);
  n.payload = std::move(payload);
  return n;
}
Node container(std::string type, std::vector<Node> children) {
  Node n;
  n.type = std::move(type);
  n.container = true;
  n.children = std::move(children);
  return n;
}

std::optional<std::uint32_t> node_track_id(const Node& trak) {
  const Node* tkhd = trak.child("tkhd");
  if (tkhd == nullptr || tkhd->payload.size() < 24) return std::nullopt;
  if (tkhd->payload[0] == 1) return tkhd->payload.size() >= 24 ? std::optional(be32(tkhd->payload, 20)) : std::nullopt;
  return be32(tkhd->payload, 12);
}

std::string handler_type(const Node& trak) {
  const Node* hdlr = trak.find({"mdia", "hdlr"});
  if (hdlr == nullptr || hdlr->payload.size() < 12) return {};
  return hdlr->payload.substr(8, 4);
}

// A title cut to at most `limit` bytes without splitting a character.
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::uint64_t ticks(double seconds, double per_second) {
  if (!(seconds > 0)) return 0;
  const double v = std::round(seconds * per_second);
  return v >= 1.8e19 ? 0xFFFFFFFFFFFFFFFFull : static_cast<std::uint64_t>(v);
}

// The chapter list: version 1, starts in units of 100 ns, at most 255
// chapters with titles of at most 255 bytes.
Node chapter_list(const std::vector<Mp4Chapter>& chapters) {
  std::string p;
  put32(p, 0x01000000);
  put32(p, 0);
  const std::size_t count = std::min<std::size_t>(chapters.size(), 255);
  p.push_back(static_cast<char>(count));
  for (std::size_t i = 0; i < count; ++i) {
    put64(p, ticks(chapters[i].start, 1e7));
    const std::string title = cut_utf8(chapters[i].title, 255);
    p.push_back(static_cast<char>(title.size()));
    p += title;
  }
  return leaf("chpl", std::move(p));
}

// The samples of the chapter track: each title as a text sample (its length,
// its UTF-8 bytes and a box naming the encoding).
std::vector<std::string> chapter_samples(const std::vector<Mp4Chapter>& chapters) {
  std::vector<std::string> samples;
  for (const Mp4Chapter& c : chapters) {
    const std::string title = cut_utf8(c.title, 0xFFFF);
    std::string s;
    s.push_back(static_cast<char>(title.size() >> 8));
    s.push_back(static_cast<char>(title.size() & 0xFF));
    s += title;
    put32(s, 12);
    s += "encd";
    put32(s, 0x00000100);
    samples.push_back(std::move(s));
  }
  return samples;
}

std::string identity_matrix() {
  std::string m;
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) put32(m, v);
  return m;
}

// A disabled text track whose samples are the chapter titles, all in one
// chunk at `data_offset`.
Node chapter_track(std::uint32_t id, const std::vector<Mp4Chapter>& chapters, const std::vector<std::string>& samples,
                   std::uint64_t movie_duration_ms, std::uint32_t movie_timescale, std::uint64_t data_offset,
                   bool large_offsets) {
  std::vector<std::uint64_t> starts;
  for (const Mp4Chapter& c : chapters) starts.push_back(ticks(c.start, kChapterTimescale));
  std::uint64_t duration = std::max<std::uint64_t>(movie_duration_ms, starts.empty() ? 0 : starts.back());
  // Each sample lasts until the next chapter; the first begins at the start.
  std::vector<std::uint32_t> deltas;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::uint64_t from = i == 0 ? 0 : std::max(starts[i], starts[i - 1]);
    const std::uint64_t to = i + 1 < starts.size() ? std::max(starts[i + 1], from) : std::max(duration, from);
    deltas.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(to - from, 0xFFFFFFFF)));
    if (i + 1 < starts.size()) starts[i + 1] = std::max(starts[i + 1], from);
  }
  std::uint64_t track_ms = 0;
  for (std::uint32_t d : deltas) track_ms += d;
  const std::uint64_t movie_units = track_ms * movie_timescale / kChapterTimescale;

  std::string tkhd;
  put32(tkhd, 0x00000002);  // version 0; in the movie, not enabled
  put32(tkhd, 0);
  put32(tkhd, 0);
  put32(tkhd, id);
  put32(tkhd, 0);
  put32(tkhd, static_cast<std::uint32_t>(std::min<std::uint64_t>(movie_units, 0xFFFFFFFF)));
  tkhd += std::string(8, '\0');
  put32(tkhd, 0);  // layer, alternate group
  put32(tkhd, 0);  // volume, reserved
  tkhd += identity_matrix();
  put32(tkhd, 0);
  put32(tkhd, 0);

  std::string mdhd;
  put32(mdhd, 0);
  put32(mdhd, 0);
  put32(mdhd, 0);
  put32(mdhd, kChapterTimescale);
  put32(mdhd, static_cast<std::uint32_t>(std::min<std::uint64_t>(track_ms, 0xFFFFFFFF)));
  put32(mdhd, 0x55C40000);  // language "und"

  std::string hdlr;
  put32(hdlr, 0);
  put32(hdlr, 0);
  hdlr += "text";
  hdlr += std::string(12, '\0');
  hdlr += std::string("Chapters\0", 9);

  std::string gmin;
  put32(gmin, 0);
  put32(gmin, 0x00408000);  // graphics mode copy, opcolor
  put32(gmin, 0x80008000);
  put32(gmin, 0);  // balance, reserved
  std::string text_header;
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) put32(text_header, v);
  Node gmhd = container("gmhd", {leaf("gmin", gmin), leaf("text", text_header)});

  std::string dref;
  put32(dref, 0);
  put32(dref, 1);
  put32(dref, 12);
  dref += "url ";
  put32(dref, 1);  // the data is in this file
  Node dinf = container("dinf", {leaf("dref", dref)});

  // The text sample description: data reference 1, default display and
  // font settings, and a font table naming font 1 without a name.
  static constexpr char kTextEntry[] = "\x00\x00\x00\x3b\x74\x65\x78\x74\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0d\x66\x74\x61\x62\x00\x01\x00\x01\x00";
  const std::string text_entry(kTextEntry, sizeof kTextEntry - 1);
  std::string stsd;
  put32(stsd, 0);
  put32(stsd, 1);
  stsd += text_entry;

  std::string stts;
  put32(stts, 0);
  put32(stts, static_cast<std::uint32_t>(deltas.size()));
  for (std::uint32_t d : deltas) {
    put32(stts, 1);
    put32(stts, d);
  }
  std::string stsc;
  put32(stsc, 0);
  put32(stsc, 1);
  put32(stsc, 1);
  put32(stsc, static_cast<std::uint32_t>(samples.size()));
  put32(stsc, 1);
  std::string stsz;
  put32(stsz, 0);
  put32(stsz, 0);
  put32(stsz, static_cast<std::uint32_t>(samples.size()));
  for (const std::string& sample : samples) put32(stsz, static_cast<std::uint32_t>(sample.size()));
  std::string chunk;
  put32(chunk, 0);
  put32(chunk, 1);
  if (large_offsets) put64(chunk, data_offset);
  else put32(chunk, static_cast<std::uint32_t>(data_offset));

  Node stbl = container("stbl", {leaf("stsd", stsd), leaf("stts", stts), leaf("stsc", stsc), leaf("stsz", stsz),
                                 leaf(large_offsets ? "co64" : "stco", chunk)});
  Node minf = container("minf", {std::move(gmhd), std::move(dinf), std::move(stbl)});
  Node mdia = container("mdia", {leaf("mdhd", mdhd), leaf("hdlr", hdlr), std::move(minf)});
  return container("trak", {leaf("tkhd", tkhd), std::move(mdia)});
}

// Adds `delta` to every chunk offset of the track at or after `from`.
bool shift_chunk_offsets(Node& trak, std::uint64_t from, std::int64_t delta) {
  Node* stbl = trak.child("mdia") ? trak.child("mdia")->child("minf") : nullptr;
  stbl = stbl ? stbl->child("stbl") : nullptr;
  if (stbl == nullptr) return true;
  for (Node& table : stbl->children) {
    const bool large = table.type == "co64";
    if (!large && table.type != "stco") continue;
    std::string& p = table.payload;
    if (p.size() < 8) return false;
    const std::uint64_t width = large ? 8 : 4;
    const std::uint64_t count = std::min<std::uint64_t>(be32(p, 4), (p.size() - 8) / width);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::size_t at = 8 + i * width;
      const std::uint64_t offset = large ? be64(p, at) : be32(p, at);
      if (offset < from) continue;
      const std::uint64_t moved = static_cast<std::uint64_t>(static_cast<std::int64_t>(offset) + delta);
      if (large) set64(p, at, moved);
      else if (moved > 0xFFFFFFFFull) return false;
      else set32(p, at, static_cast<std::uint32_t>(moved));
    }
  }
  return true;
}

std::string errno_text(int err) { return format::display_io_error(format::IoError::from_errno(err)); }

bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies [from, from + length) of `in` to the end of `out`, by the kernel
// where it can, in pieces otherwise; nothing is held in memory.
bool copy_range(int in, int out, std::uint64_t from, std::uint64_t length) {
  off_t in_at = static_cast<off_t>(from);
  bool kernel = true;
  std::string buffer;
  while (length > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30));
    ssize_t n = -1;
    if (kernel) {
      n = ::copy_file_range(in, &in_at, out, nullptr, piece, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) kernel = false;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && kernel) return false;
    }
    if (!kernel) {
      buffer.resize(1 << 20);
      n = ::pread(in, buffer.data(), std::min<std::size_t>(piece, buffer.size()), in_at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all_fd(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
      in_at += n;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

struct TopBox {
  std::string type;
  std::uint64_t begin = 0;
  std::uint64_t size = 0;
  bool to_end = false;  // its size field is 0: it runs to the end of the file
};

}  // namespace

std::expected<void, std::string> write_mp4_chapters(const std::string& path, const std::string& temp,
                                                   const std::vector<Mp4Chapter>& chapters) {
  auto opened = open_source(path);
  if (!opened) return std::unexpected(opened.error());
  const Source& src = **opened;

  // The top-level boxes must tile the file.
  std::vector<TopBox> top;
  for (std::uint64_t at = 0; at < src.size();) {
    std::string header;
    if (src.size() - at < 8 || !src.read(at, 8, header)) return std::unexpected("a box runs past the end of the file");
    auto box = box_at(src, at, src.size());
    if (!box) return std::unexpected("a box runs past the end of the file");
    top.push_back({box->type, at, box->end - at, be32(header, 0) == 0});
    at = box->end;
  }
  const TopBox* moov_box = nullptr;
  for (const TopBox& b : top) {
    if (b.type == "moof") return std::unexpected("fragmented files are not rewritten");
    if (b.type == "moov" && moov_box == nullptr) moov_box = &b;
  }
  if (moov_box == nullptr) return std::unexpected("no movie box");
  if (moov_box->size > kMaxMovieBox)
    return std::unexpected("the movie box is larger than " + std::to_string(kMaxMovieBox) + " bytes");

  std::string moov_bytes;
  if (!src.read(moov_box->begin, moov_box->size, moov_bytes)) return std::unexpected("the movie box could not be read");
  std::vector<Node> parsed;
  if (!parse_children(moov_bytes, parsed) || parsed.size() != 1)
    return std::unexpected("the movie box's sizes do not fit together");
  moov_bytes.clear();
  moov_bytes.shrink_to_fit();
  Node moov = std::move(parsed.front());

  Node* mvhd = moov.child("mvhd");
  if (mvhd == nullptr || mvhd->payload.size() < 100) return std::unexpected("the movie header is missing");
  const bool v1 = mvhd->payload[0] == 1;
  if (v1 && mvhd->payload.size() < 112) return std::unexpected("the movie header is missing");
  const std::uint32_t timescale = be32(mvhd->payload, v1 ? 20 : 12);
  const std::uint64_t movie_duration = v1 ? be64(mvhd->payload, 24) : be32(mvhd->payload, 16);
  const std::size_t next_id_at = v1 ? 108 : 96;
  if (timescale == 0) return std::unexpected("the movie header has no time scale");

  // The chapter tracks named by any track go, with the references.
  std::vector<std::uint32_t> old_chapter_ids;
  for (Node& trak : moov.children) {
    if (trak.type != "trak") continue;
    Node* tref = trak.child("tref");
    if (tref == nullptr) continue;
    for (const Node& ref : tref->children)
      if (ref.type == "chap")
        for (std::size_t i = 0; i + 4 <= ref.payload.size(); i += 4) old_chapter_ids.push_back(be32(ref.payload, i));
    std::erase_if(tref->children, [](const Node& ref) { return ref.type == "chap"; });
    if (tref->children.empty()) std::erase_if(trak.children, [](const Node& c) { return c.type == "tref"; });
  }
  std::erase_if(moov.children, [&](const Node& trak) {
    if (trak.type != "trak") return false;
    const auto id = node_track_id(trak);
    return id && std::find(old_chapter_ids.begin(), old_chapter_ids.end(), *id) != old_chapter_ids.end() &&
           handler_type(trak) == "text";
  });

  Node* audio = nullptr;
  std::uint32_t largest_id = 0;
  for (Node& trak : moov.children) {
    if (trak.type != "trak") continue;
    if (auto id = node_track_id(trak)) largest_id = std::max(largest_id, *id);
    if (audio == nullptr && handler_type(trak) == "soun") audio = &trak;
  }
  if (audio == nullptr) return std::unexpected("the file has no audio track");

  // The chapter list in the movie's user data.
  Node* udta = moov.child("udta");
  if (udta != nullptr) std::erase_if(udta->children, [](const Node& c) { return c.type == "chpl"; });
  if (!chapters.empty()) {
    if (udta == nullptr) {
      moov.children.push_back(container("udta", {}));
      udta = &moov.children.back();
    }
    udta->children.push_back(chapter_list(chapters));
  }

  std::uint32_t chapter_id = be32(mvhd->payload, next_id_at);
  if (chapter_id <= largest_id || chapter_id == 0xFFFFFFFF) chapter_id = largest_id + 1;
  const std::vector<std::string> samples = chapter_samples(chapters);
  if (!chapters.empty()) {
    Node chap = leaf("chap", {});
    put32(chap.payload, chapter_id);
    Node* tref = audio->child("tref");
    if (tref == nullptr) {
      auto at = std::find_if(audio->children.begin(), audio->children.end(), [](const Node& c) { return c.type == "mdia"; });
      tref = &*audio->children.insert(at, container("tref", {}));
    }
    tref->children.push_back(std::move(chap));
    set32(mvhd->payload, next_id_at, chapter_id + 1);
  }

  // Sizes: what follows the movie box moves by the change in its size; the
  // chapter samples go in a media box appended at the end.
  const std::uint64_t old_end = moov_box->begin + moov_box->size;
  const std::uint64_t tail = src.size() - old_end;
  const std::uint64_t movie_ms = movie_duration * kChapterTimescale / timescale;
  std::uint64_t sample_bytes = 0;
  for (const std::string& s : samples) sample_bytes += s.size();
  const std::uint64_t kept_size = moov.size();
  Node with_chapters;
  bool large_offsets = false;
  std::uint64_t new_moov_size = kept_size;
  if (!chapters.empty()) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Node probe = chapter_track(chapter_id, chapters, samples, movie_ms, timescale, 0, large_offsets);
      new_moov_size = kept_size + probe.size();
      const std::uint64_t data_at = moov_box->begin + new_moov_size + tail + 8;
      if (!large_offsets && data_at + sample_bytes > 0xFFFFFFFFull) {
        large_offsets = true;
        continue;
      }
      with_chapters = chapter_track(chapter_id, chapters, samples, movie_ms, timescale, data_at, large_offsets);
      break;
    }
  }
  const std::int64_t delta = static_cast<std::int64_t>(new_moov_size) - static_cast<std::int64_t>(moov_box->size);
  if (delta != 0) {
    for (Node& trak : moov.children)
      if (trak.type == "trak" && !shift_chunk_offsets(trak, old_end, delta))
        return std::unexpected("the audio would move past what 32-bit chunk offsets can reach");
  }
  if (!chapters.empty()) moov.children.push_back(std::move(with_chapters));

  // A box that runs to the end of the file gets its size written, since the
  // file goes on after it now.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> closed_size;
  for (const TopBox& b : top) {
    if (!b.to_end || &b == moov_box || chapters.empty()) continue;
    if (b.size > 0xFFFFFFFFull) return std::unexpected("a box that runs to the end of the file is too large to close");
    const std::uint64_t at = b.begin < moov_box->begin ? b.begin : static_cast<std::uint64_t>(static_cast<std::int64_t>(b.begin) + delta);
    closed_size = {at, static_cast<std::uint32_t>(b.size)};
  }

  std::string moov_out;
  serialize(moov, moov_out);
  moov = Node{};

  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  struct stat st;
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno_text(errno));
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(errno_text(err));
  }
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(errno_text(err));
  }
  bool ok = copy_range(in, out, 0, moov_box->begin) && write_all_fd(out, moov_out) &&
            copy_range(in, out, old_end, tail);
  if (ok && !chapters.empty()) {
    std::string mdat;
    put32(mdat, static_cast<std::uint32_t>(8 + sample_bytes));
    mdat += "mdat";
    for (const std::string& sample : samples) mdat += sample;
    ok = write_all_fd(out, mdat);
  }
  if (ok && closed_size) {
    std::string size;
    put32(size, closed_size->second);
    ok = ::pwrite(out, size.data(), 4, static_cast<off_t>(closed_size->first)) == 4;
  }
  int err = ok ? 0 : (errno != 0 ? errno : EIO);
  if (err == 0) err = fsync_retrying(out);
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  }
  if (std::optional<std::string> folder = path_parent(path)) fsync_folder(*folder);
  return {};
}

}  // namespace quelp::core
