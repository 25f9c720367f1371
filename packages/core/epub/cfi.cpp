#include "core/epub/cfi.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/epub/mod.h"
#include "core/epub/text.h"
#include "core/epub/opf.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/utf8.h"
#include "format/xml.h"

namespace quelp::core {

namespace {

constexpr std::uint64_t kResourceCap = 128ull * 1024 * 1024;

// An unsigned decimal with an optional leading "+", the whole text; none for
// a sign alone, any other character, or a value beyond 64 bits.
std::optional<std::uint64_t> cfi_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The non-empty pieces of a text between '/' characters.
std::vector<std::string_view> cfi_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace

std::optional<CfiContentPath> parse_cfi_content_path(std::string_view text) {
  CfiContentPath path;
  std::string_view steps = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    const auto offset = cfi_number(text.substr(colon + 1));
    if (!offset) return std::nullopt;
    path.offset = *offset;
    steps = text.substr(0, colon);
  }
  for (std::string_view piece : cfi_pieces(steps)) {
    // An assertion after the number is not looked at.
    const auto step = cfi_number(piece.substr(0, piece.find('[')));
    if (!step) return std::nullopt;
    path.steps.push_back(*step);
  }
  return path;
}

std::optional<EpubCfi> parse_epub_cfi(std::string_view text) {
  text = format::trim_white_space(text);
  constexpr std::string_view kOpen = "epubcfi(";
  if (!text.starts_with(kOpen) || !text.ends_with(')') || text.size() <= kOpen.size()) return std::nullopt;
  std::string inner(text.substr(kOpen.size(), text.size() - kOpen.size() - 1));

  // A range: the common parent and its start; the end is not needed.
  if (std::count(inner.begin(), inner.end(), ',') == 2) {
    const std::size_t first = inner.find(',');
    const std::size_t second = inner.find(',', first + 1);
    inner = inner.substr(0, first) + inner.substr(first + 1, second - first - 1);
  }

  const std::size_t bang = inner.find('!');
  if (bang == std::string::npos) return std::nullopt;
  const std::string_view package = std::string_view(inner).substr(0, bang);
  const std::string_view content = std::string_view(inner).substr(bang + 1);

  const std::vector<std::string_view> pieces = cfi_pieces(package);
  if (pieces.size() != 2) return std::nullopt;
  EpubCfi cfi;
  std::string_view item = pieces[1];
  const std::size_t bracket = item.find('[');
  if (bracket != std::string_view::npos && item.ends_with(']'))
    cfi.assertion = std::string(item.substr(bracket + 1, item.size() - bracket - 2));
  const auto step = cfi_number(item.substr(0, bracket));
  if (!step || *step < 2 || *step % 2 != 0) return std::nullopt;
  cfi.spine_step = *step;

  // The content path counts from the document, whose root element is step 2.
  auto path = parse_cfi_content_path("/2" + std::string(content));
  if (!path) return std::nullopt;
  cfi.content = std::move(*path);
  return cfi;
}

namespace {

// Walks a document's elements, numbering them as CFI steps do (the n-th
// child element of a parent is step 2n; the character data before, between
// and after them the odd steps), while counting the body's characters.
class CfiWalk {
 public:
  explicit CfiWalk(const CfiContentPath& target) : target_(target) {}

  std::optional<double> run(std::string_view xhtml) {
    if (target_.steps.empty()) return std::nullopt;
    format::XmlReader reader(xhtml);
    for (;;) {
      auto event = reader.next();
      if (!event) return std::nullopt;
      switch (event->kind) {
        case format::XmlEventKind::Eof:
          if (!found_) return std::nullopt;
          return static_cast<double>(found_offset_) / static_cast<double>(std::max<std::uint64_t>(body_count_, 1));
        case format::XmlEventKind::Start:
        case format::XmlEventKind::Empty:
          element(*event);
          break;
        case format::XmlEventKind::End:
          end_node();
          if (!path_.empty()) path_.pop_back();
          if (!counters_.empty()) counters_.pop_back();
          if (event->local_name() == "body") in_body_ = false;
          break;
        case format::XmlEventKind::Text:
          start_node();
          count_text(event->raw);
          break;
        case format::XmlEventKind::CData:
          start_node();
          count_text(event->body);
          break;
        case format::XmlEventKind::Reference:
          // A reference stands for one character that is not white space.
          start_node();
          count_char(U'x');
          break;
        default:
          break;
      }
    }
  }

 private:
  void element(const format::XmlEvent& tag) {
    end_node();
    if (counters_.empty()) counters_.push_back(0);
    const std::uint64_t c = ++counters_.back();
    path_.push_back(2 * c);
    if (!found_ && path_ == target_.steps && target_.steps.back() % 2 == 0) {
      found_ = true;
      found_offset_ = body_count_;
    }
    if (tag.kind == format::XmlEventKind::Empty) {
      path_.pop_back();
      return;
    }
    counters_.push_back(0);
    if (tag.local_name() == "body") in_body_ = true;
  }

  // The first piece of character data after a tag: the text node that the
  // path may name. Its offset counts on through the references and further
  // runs of the same node, up to the next tag.
  void start_node() {
    if (node_open_) return;
    node_open_ = true;
    if (found_) return;
    const std::vector<std::uint64_t>& s = target_.steps;
    const std::uint64_t last = s.back();
    if (last % 2 == 0 || path_.size() + 1 != s.size() || counters_.empty()) return;
    if (!std::equal(path_.begin(), path_.end(), s.begin())) return;
    if (last != 2 * counters_.back() + 1) return;
    found_ = true;
    found_offset_ = body_count_;
    remaining_ = target_.offset;
  }
  void end_node() {
    node_open_ = false;
    remaining_ = 0;
  }

  void count_text(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
      if (auto decoded = format::decode_utf8(text, pos)) {
        count_char(decoded->code_point);
        pos += decoded->length;
      } else {
        count_char(U'\uFFFD');
        pos += std::max<std::size_t>(1, format::invalid_utf8_length(text, pos));
      }
    }
  }

  // Runs of white space count once, and none at the start of the body.
  void count_char(char32_t c) {
    if (in_body_) {
      if (c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : format::is_white_space(c)) {
        if (!last_was_space_) ++body_count_;
        last_was_space_ = true;
      } else {
        ++body_count_;
        last_was_space_ = false;
      }
    }
    if (remaining_ > 0) {
      --remaining_;
      found_offset_ = body_count_;
    }
  }

  const CfiContentPath& target_;
  std::vector<std::uint64_t> counters_{0};
  std::vector<std::uint64_t> path_;
  bool in_body_ = false;
  std::uint64_t body_count_ = 0;
  bool last_was_space_ = true;
  bool node_open_ = false;
  bool found_ = false;
  std::uint64_t found_offset_ = 0;
  std::uint64_t remaining_ = 0;
};

}  // namespace

std::optional<double> walk_xhtml_cfi_path(std::string_view xhtml, const CfiContentPath& path) {
  return CfiWalk(path).run(xhtml);
}

std::optional<format::Locator> locator_from_epub_cfi(const OpenedEpub& epub, std::string_view text) {
  const auto cfi = parse_epub_cfi(text);
  if (!cfi) return std::nullopt;
  std::optional<std::size_t> index;
  if (cfi->assertion) {
    for (std::size_t i = 0; i < epub.spine.size() && !index; ++i) {
      const auto& ids = epub.spine[i].ids;
      if (std::find(ids.begin(), ids.end(), *cfi->assertion) != ids.end()) index = i;
    }
  }
  if (!index) index = cfi->spine_step / 2 - 1;
  if (*index >= epub.spine.size()) return std::nullopt;

  format::Locator locator;
  locator.href = format::encode_href_path(epub.spine[*index].path);
  auto resource = read_epub_resource(epub, locator.href);
  if (!resource) return std::nullopt;
  const auto progression = walk_xhtml_cfi_path(format::to_utf8_lossy(resource->bytes), cfi->content);
  if (!progression) return std::nullopt;
  locator.locations.progression = *progression;
  locator.locations.total_progression = total_progression_at(epub, locator);
  return locator;
}

std::optional<double> total_progression_at(const OpenedEpub& epub, const format::Locator& locator) {
  std::string_view href = locator.href;
  while (href.starts_with('/')) href.remove_prefix(1);
  href = href_without_fragment(href);

  const std::vector<format::Locator> positions = edition_positions(epub);
  // Spans: runs of positions of one href, each from its first position's
  // total progression to the next span's start.
  for (std::size_t i = 0; i < positions.size();) {
    std::size_t next = i;
    while (next < positions.size() && positions[next].href == positions[i].href) ++next;
    if (positions[i].href == href) {
      const double start = positions[i].locations.total_progression.value_or(0);
      const double end = next < positions.size() ? positions[next].locations.total_progression.value_or(0) : 1.0;
      const double p = locator.locations.progression;
      const double clamped = std::isnan(p) ? 0 : std::clamp(p, 0.0, 1.0);
      return start + clamped * (end - start);
    }
    i = next;
  }
  return std::nullopt;
}

std::string_view media_type_of_extension(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"xhtml", "application/xhtml+xml"}, {"xht", "application/xhtml+xml"},
      {"html", "text/html"},              {"htm", "text/html"},
      {"css", "text/css"},                {"js", "text/javascript"},
      {"jpg", "image/jpeg"},              {"jpeg", "image/jpeg"},
      {"png", "image/png"},               {"gif", "image/gif"},
      {"webp", "image/webp"},             {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},                {"otf", "font/otf"},
      {"woff", "font/woff"},              {"woff2", "font/woff2"},
      {"ncx", "application/x-dtbncx+xml"}, {"opf", "application/oebps-package+xml"},
      {"xml", "application/xml"},         {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},               {"mp4", "audio/mp4"},
  }};
  const std::size_t dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return type;
  return "application/octet-stream";
}

std::expected<EpubResource, format::FormatError> read_epub_resource(const OpenedEpub& epub, std::string_view href) {
  while (href.starts_with('/')) href.remove_prefix(1);
  const std::string path = format::percent_decode(href_without_fragment(href));
  if (!epub.archive.contains(path)) return std::unexpected(epub_error("resource", path));
  EpubResource resource;
  resource.bytes = TRY(read_epub_entry_capped(epub.archive, path, kResourceCap));
  bool listed = false;
  std::size_t cursor = 0;
  while (auto item = next_manifest_item(epub.package, cursor)) {
    if (resolve_epub_href(epub.opf_path, item->href) != path) continue;
    resource.media_type = item->media_type;
    listed = true;
    break;
  }
  if (!listed) resource.media_type = std::string(media_type_of_extension(path));
  return resource;
}

}  // namespace quelp::core
