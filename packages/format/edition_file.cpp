#include "format/edition_file.h"

#include <set>

#include <fmt/format.h>

#include "format/book_file.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::format {

namespace {

// What Windows-1252 gives the bytes 0x80 to 0x9F; 0 where it gives nothing.
constexpr char32_t windows_1252_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The text up to its last space, trailing white space trimmed; none without
// a space.
std::optional<std::string> up_to_last_space(const std::string &text) {
  std::size_t space = text.rfind(' ');
  if (space == std::string::npos) return std::nullopt;
  return std::string(trim_end_white_space(std::string_view(text).substr(0, space)));
}

bool is_bookmark(std::uint8_t style) { return style == bookmark_style; }

// A callout header: "> [!word]" at the start of the line, white space
// allowed before and after ">"; the style of the word, or none.
std::optional<std::uint8_t> callout_header_style(std::string_view line) {
  line = trim_start_white_space(line);
  if (!line.starts_with('>')) return std::nullopt;
  line = trim_start_white_space(line.substr(1));
  if (!line.starts_with("[!")) return std::nullopt;
  line.remove_prefix(2);
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  auto style = parse_annotation_style_name(line.substr(0, close));
  if (!style) return std::nullopt;
  return annotation_style_code(*style);
}

// The text after the first non-blank character when that is ">"; none for
// any other line.
std::optional<std::string_view> quote_line_text(std::string_view line) {
  line = trim_start_white_space(line);
  if (!line.starts_with('>')) return std::nullopt;
  return line.substr(1);
}

std::string trimmed_join(const std::vector<std::string_view> &lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return std::string(trim_white_space(joined));
}

std::string id_text(AnnotationId id) {
  std::string text;
  write_id_lowercase(text, id);
  return text;
}

}  // namespace

// ------------------------------------------------------------- anchors

std::string_view annotation_style_word(std::uint8_t style) {
  if (style <= static_cast<std::uint8_t>(AnnotationColor::Purple))
    return annotation_color_word(static_cast<AnnotationColor>(style));
  return "bookmark";
}

std::uint8_t annotation_style_code(const AnnotationStyle &style) {
  return style.color ? static_cast<std::uint8_t>(*style.color) : bookmark_style;
}

AnnotationTextParts annotation_text_parts(Motivation motivation, const Locator &target,
                                          std::optional<AnnotationColor> color,
                                          const std::optional<std::string> &note) {
  AnnotationTextParts parts;
  if (motivation == Motivation::Bookmarking) {
    const std::string after = target.text.after.value_or(std::string());
    std::string cleaned = clean_and_trim_text(after);
    std::optional<std::string> cut;
    if (count_chars(after) >= 32) cut = up_to_last_space(cleaned);
    parts.label = cut ? std::move(*cut) : std::move(cleaned);
    parts.style = bookmark_style;
  } else {
    parts.label = clean_and_trim_text(target.text.highlight.value_or(std::string()));
    parts.style = color ? static_cast<std::uint8_t>(*color) : bookmark_style;
  }
  if (note) parts.note = std::string(trim_white_space(*note));
  return parts;
}

std::vector<AnnotationAnchor> build_annotation_anchors(const JsonObject &values) {
  std::vector<AnnotationAnchor> anchors;
  for (const JsonMember &member : values) {
    const JsonObject *entry = member.value.if_object();
    if (!entry) continue;
    const JsonValue *type = entry->find("type");
    if (!type || !type->is_string()) continue;
    auto style = parse_annotation_style_name(type->as_string());
    if (!style) continue;
    auto text_at = [&](std::string_view key) {
      const JsonValue *value = entry->find(key);
      return value && value->is_string() ? value->as_string() : std::string();
    };
    auto id = parse_annotation_id(member.key);
    if (!id) continue;
    anchors.push_back(AnnotationAnchor{*id, text_at("quote"), text_at("note"), annotation_style_code(*style)});
  }
  return anchors;
}

JsonObject annotation_anchors_json(const std::vector<AnnotationAnchor> &anchors) {
  JsonObject out;
  for (const AnnotationAnchor &anchor : anchors) {
    JsonObject entry;
    entry.insert_or_assign("type", std::string(annotation_style_word(anchor.style)));
    entry.insert_or_assign("quote", anchor.quote);
    if (!anchor.note.empty()) entry.insert_or_assign("note", anchor.note);
    out.insert_or_assign(id_text(anchor.id), std::move(entry));
  }
  return out;
}

JsonObject annotation_keys(const std::vector<AnnotationAnchor> &anchors) {
  JsonObject out;
  for (const AnnotationAnchor &anchor : anchors) {
    const std::string prefix = "annotation:" + id_text(anchor.id) + ":";
    out.insert_or_assign(prefix + "type", std::string(annotation_style_word(anchor.style)));
    out.insert_or_assign(prefix + "quote", anchor.quote);
    if (!anchor.note.empty()) out.insert_or_assign(prefix + "note", anchor.note);
  }
  return out;
}

std::string clean_text_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto decoded = decode_utf8(text, pos);
    if (!decoded) {
      out += text[pos++];
      continue;
    }
    char32_t c = decoded->code_point;
    if (c >= 0x80 && c <= 0x9F && windows_1252_high[c - 0x80] != 0) c = windows_1252_high[c - 0x80];
    if (is_white_space(c)) {
      if (out.empty() || out.back() != ' ') out += ' ';
    } else {
      append_utf8(out, c);
    }
    pos += decoded->length;
  }
  return out;
}

std::string clean_and_trim_text(std::string_view text) {
  return std::string(trim_white_space(clean_text_chars(text)));
}

// --------------------------------------------------------- the format

EditionBody read_edition_body(std::string_view body) {
  const std::vector<std::string_view> lines = split_lines_at_lf(body);
  std::vector<std::vector<std::string_view>> groups(1);
  EditionBody out;
  std::optional<std::vector<std::string_view>> pending;
  auto give_pending = [&] {
    if (pending && !out.callouts.empty()) out.callouts.back().note = trimmed_join(*pending);
  };

  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    const bool block_start = i == 0 || is_blank_line(lines[i - 1]);
    if (auto style = block_start ? callout_header_style(line) : std::nullopt) {
      give_pending();
      ++i;
      std::vector<std::string_view> quote_parts;
      for (; i < lines.size() && !is_blank_line(lines[i]); ++i) {
        auto text = quote_line_text(lines[i]);
        if (!text) break;
        quote_parts.push_back(*text);
      }
      std::string joined;
      for (std::size_t k = 0; k < quote_parts.size(); ++k) {
        if (k > 0) joined += ' ';
        joined += quote_parts[k];
      }
      Callout callout;
      callout.style = *style;
      callout.quote = clean_and_trim_text(joined);
      if (is_bookmark(*style)) {
        std::string_view quote = callout.quote;
        if (quote.ends_with("\u2026"))
          quote.remove_suffix(3);
        else if (quote.ends_with("..."))
          quote.remove_suffix(3);
        callout.quote = std::string(trim_end_white_space(quote));
      }
      std::size_t next = i;
      while (next < lines.size() && is_blank_line(lines[next])) ++next;
      if (next < lines.size()) {
        const std::string_view id_line = trim_white_space(lines[next]);
        if (id_line.starts_with('^')) {
          const std::string_view rest = id_line.substr(1);
          if (auto id = parse_annotation_id(rest))
            callout.id = *id;
          else
            callout.id = std::string(rest);
          i = next + 1;
        }
      }
      out.callouts.push_back(std::move(callout));
      pending.emplace();
      continue;
    }
    if (auto heading = section_heading_name(line)) {
      give_pending();
      pending.reset();
      groups.emplace_back();
      if (*heading != SectionHeading::Annotations) groups.back().push_back(line);
      ++i;
      continue;
    }
    if (pending)
      pending->push_back(line);
    else
      groups.back().push_back(line);
    ++i;
  }
  give_pending();

  for (const auto &group : groups) {
    const std::string text = trimmed_join(group);
    if (text.empty()) continue;
    if (!out.other_text.empty()) out.other_text += "\n\n";
    out.other_text += text;
  }
  return out;
}

AnnotationSection parse_annotation_section(std::string_view text) {
  AnnotationSection out;
  auto split = split_front_matter(text);
  if (!split) {
    out.problems.push_back(std::move(split).error());
    return out;
  }
  EditionBody body = read_edition_body(split->body);
  std::set<AnnotationId> seen;
  for (Callout &callout : body.callouts) {
    if (count_chars(callout.note) > max_note_chars)
      out.problems.push_back(fmt::format("A note is longer than {} characters.", max_note_chars));
    const bool has_id = !std::holds_alternative<std::monostate>(callout.id);
    if (!is_bookmark(callout.style) && has_id && callout.quote.empty())
      out.problems.emplace_back("A highlight has no quote.");
    if (const AnnotationId *id = std::get_if<AnnotationId>(&callout.id)) {
      if (!seen.insert(*id).second)
        out.problems.push_back(fmt::format("^{} is in the file more than once.", id_text(*id)));
      out.annotations.push_back(AnnotationAnchor{*id, std::move(callout.quote), std::move(callout.note), callout.style});
    } else if (const std::string *unreadable = std::get_if<std::string>(&callout.id)) {
      out.problems.push_back(fmt::format("^{} isn't an annotation's ID.", *unreadable));
    } else if (!callout.quote.empty()) {
      out.new_annotations.push_back(
          NewEditionFileAnnotation{callout.style, std::move(callout.quote), std::move(callout.note)});
    } else {
      out.problems.push_back(fmt::format("A new {} has no text to place it by.",
                                         is_bookmark(callout.style) ? "bookmark" : "highlight"));
    }
  }
  return out;
}

std::optional<std::string> write_edition_file(const std::vector<AnnotationAnchor> &anchors,
                                              std::optional<std::string_view> old_text) {
  std::vector<std::string> front;
  std::string other_text;
  if (old_text) {
    if (auto split = split_front_matter(*old_text)) {
      front = std::move(split->lines);
      other_text = read_edition_body(split->body).other_text;
    }
  }
  std::vector<std::string> blocks;
  std::size_t first = 0, last = front.size();
  while (first < last && is_blank_line(front[first])) ++first;
  while (last > first && is_blank_line(front[last - 1])) --last;
  if (first < last) {
    std::string block = "---\n";
    for (std::size_t i = first; i < last; ++i) {
      block += front[i];
      block += '\n';
    }
    block += "---";
    blocks.push_back(std::move(block));
  }
  if (!other_text.empty()) {
    // At the top of the file the reader would take a first line that the
    // trimming made "---" (" ---" in the file read) as a front matter's
    // opening line, and a leading U+FEFF as a byte-order mark to drop. One
    // blank before the text keeps it as it was.
    const std::string_view first_line = std::string_view(other_text).substr(0, other_text.find('\n'));
    if (blocks.empty() && (other_text.starts_with("\xEF\xBB\xBF") || trim_end_white_space(first_line) == "---"))
      other_text.insert(0, " ");
    blocks.push_back(std::move(other_text));
  }
  if (!anchors.empty()) {
    blocks.emplace_back("## Annotations");
    for (const AnnotationAnchor &anchor : anchors) {
      std::string header = fmt::format("> [!{}]", annotation_style_word(anchor.style));
      if (!anchor.quote.empty()) {
        header += "\n> ";
        header += anchor.quote;
        if (is_bookmark(anchor.style)) header += "\u2026";
      }
      blocks.push_back(std::move(header));
      blocks.push_back("^" + id_text(anchor.id));
      if (!anchor.note.empty()) blocks.push_back(anchor.note);
    }
  }
  if (blocks.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += '\n';
    out += blocks[i];
    out += '\n';
  }
  return out;
}

std::optional<std::string> edition_file_render_refusal(std::string_view text,
                                                       const std::vector<AnnotationAnchor> &anchors) {
  AnnotationSection read = parse_annotation_section(text);
  if (!read.problems.empty()) return join_problems(read.problems);
  if (!read.new_annotations.empty() || annotation_keys(read.annotations) != annotation_keys(anchors))
    return std::string("It would read back as other annotations.");
  return std::nullopt;
}

std::string edition_md_path(std::string_view file) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return "Edition.md";
  return std::string(file.substr(0, slash)) + "/Edition.md";
}

}  // namespace quelp::format
