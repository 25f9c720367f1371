#include "format/book_file.h"

#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "format/front_matter.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::format {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

template <class Lines>
std::string join_lines(const Lines &lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

constexpr std::string_view status_problem =
    "status: {} isn't one of unread, reading, paused, read or stopped.";
constexpr std::string_view rating_problem = "rating: {} isn't a whole number of stars from 1 to 5.";
constexpr std::string_view readthroughs_not_list = "readthroughs: it's a list, one entry per read.";
constexpr std::string_view readthrough_item_shape =
    "readthroughs: each read has started, then finished or stopped.";
constexpr std::string_view readthrough_not_date =
    "readthroughs: {}: {} isn't a date, such as 2019, 2019-05, 2019-05-12, or 2019-05-12 21:40.";
constexpr std::string_view readthrough_two_ends =
    "readthroughs: a read is finished or stopped, not both.";
constexpr std::string_view readthrough_unknown_key =
    "readthroughs: {} isn't one of started, finished, or stopped.";
constexpr std::string_view readthroughs_two_open =
    "readthroughs: only one read can be open, without finished or stopped.";
constexpr std::string_view collection_not_name = "collections: each collection is a name.";

std::string text_form(const YamlNode &node) {
  auto text = yaml_scalar_text(node);
  return text ? std::string(*text) : std::string();
}

// A whole number of stars from 1 to 5 written as any decimal number.
std::optional<Rating> stars_from_text(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (!std::isfinite(number) || number != std::floor(number) || number < 1 || number > 5)
    return std::nullopt;
  return static_cast<Rating>(number);
}

std::optional<Rating> stars_from_json(const JsonValue *value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->number_as_f64();
  if (number != std::floor(number) || number < 1 || number > 5) return std::nullopt;
  return static_cast<Rating>(number);
}

// One item of "readthroughs"; none when it has a problem.
std::optional<BookFileReadthrough> read_readthrough_item(const YamlNode &item,
                                                         std::vector<std::string> &problems) {
  BookFileReadthrough entry;
  if (yaml_is_null(item)) return entry;
  if (item.type != YamlNode::Type::Mapping) {
    problems.emplace_back(readthrough_item_shape);
    return std::nullopt;
  }
  for (const YamlPair &pair : item.pairs) {
    if (yaml_is_null(*pair.value)) continue;
    const std::string key = text_form(*pair.key);
    const std::string value = text_form(*pair.value);
    const std::string_view trimmed = trim_white_space(value);
    if (key == "started" && to_lowercase(trimmed) == "unknown") {
      entry.started.reset();
      continue;
    }
    auto date = parse_partial_date(trimmed);
    if (!date) {
      problems.push_back(fmt::format(fmt::runtime(readthrough_not_date), key, value));
      return std::nullopt;
    }
    if (key == "started") {
      entry.started = *date;
    } else if (key == "finished" || key == "stopped") {
      if (entry.end) {
        problems.emplace_back(readthrough_two_ends);
        return std::nullopt;
      }
      entry.end = BookFileEnd{key == "finished" ? ReadEnd::Finished : ReadEnd::Stopped, *date};
    } else {
      problems.push_back(fmt::format(fmt::runtime(readthrough_unknown_key), key));
      return std::nullopt;
    }
  }
  return entry;
}

// Reads the owned keys of the front matter's mapping into `out`.
void read_owned_keys(const YamlNode &mapping, BookFileRead &out) {
  auto pairs_of = [&](std::string_view key) {
    std::vector<const YamlNode *> values;
    for (const YamlPair &pair : mapping.pairs) {
      auto text = yaml_scalar_text(*pair.key);
      if (text && *text == key) values.push_back(pair.value.get());
    }
    return values;
  };
  BookFile &values = out.values;
  std::vector<std::string> &problems = out.problems;

  for (const YamlNode *node : pairs_of("status")) {
    if (yaml_is_null(*node)) {
      values.status = ReadingStatus::Unread;
      continue;
    }
    const std::string written = text_form(*node);
    std::optional<ReadingStatus> status;
    if (node->type == YamlNode::Type::Scalar && node->kind == YamlScalarKind::String)
      status = reading_status_from_word(to_lowercase(trim_white_space(written)));
    if (status)
      values.status = *status;
    else
      problems.push_back(fmt::format(fmt::runtime(status_problem), written));
  }

  for (const YamlNode *node : pairs_of("rating")) {
    if (yaml_is_null(*node)) {
      values.rating.reset();
      continue;
    }
    const std::string written = text_form(*node);
    if (auto stars = stars_from_text(written))
      values.rating = *stars;
    else
      problems.push_back(fmt::format(fmt::runtime(rating_problem), written));
  }

  // Collection items: a name, or none for an item that has no text form.
  std::vector<std::optional<std::string>> items;
  for (const YamlNode *node : pairs_of("collections")) {
    items.clear();
    if (node->type == YamlNode::Type::Sequence) {
      for (const YamlNodePtr &item : node->items) {
        auto text = yaml_scalar_text(*item);
        items.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
      }
    } else if (!yaml_is_null(*node)) {
      auto text = yaml_scalar_text(*node);
      items.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
    }
  }

  for (const YamlNode *node : pairs_of("readthroughs")) {
    values.readthroughs.clear();
    if (yaml_is_null(*node)) continue;
    if (node->type != YamlNode::Type::Sequence) {
      problems.emplace_back(readthroughs_not_list);
      continue;
    }
    for (const YamlNodePtr &item : node->items)
      if (auto entry = read_readthrough_item(*item, problems))
        values.readthroughs.push_back(std::move(*entry));
  }
  std::size_t open = 0;
  for (const BookFileReadthrough &entry : values.readthroughs)
    if (!entry.end) ++open;
  if (open > 1) problems.emplace_back(readthroughs_two_open);

  std::set<std::string> seen;
  for (const auto &item : items) {
    if (!item) {
      problems.emplace_back(collection_not_name);
      continue;
    }
    const std::string_view name = trim_white_space(*item);
    if (name.empty()) continue;
    if (!seen.insert(to_nfc(name)).second) continue;
    values.collections.emplace_back(name);
  }
}

// --------------------------------------------------------------- writing

bool is_owned_key(std::string_view key) {
  return key == "status" || key == "rating" || key == "collections" || key == "readthroughs";
}

// Counts the brackets of a line into `depth`, never below 0, skipping what
// stands between a quote character and the next same one.
void count_brackets(std::string_view text, int &depth) {
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

std::string_view strip_quote_chars(std::string_view key) {
  while (!key.empty() && (key.front() == '\'' || key.front() == '"')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '\'' || key.back() == '"')) key.remove_suffix(1);
  return key;
}

// The old front matter's lines that belong to the user.
std::vector<std::string> retained_lines(const std::vector<std::string> &lines) {
  std::vector<std::string> kept;
  bool in_owned = false;
  int depth = 0;
  for (const std::string &line : lines) {
    if (is_blank_line(line)) {
      if (!in_owned) kept.push_back(line);
      continue;
    }
    if (depth > 0) {
      count_brackets(line, depth);
      continue;
    }
    const char first = line[0];
    if (first == ' ' || first == '\t' || first == '-') {
      if (in_owned)
        count_brackets(line, depth);
      else
        kept.push_back(line);
      continue;
    }
    if (first == '#') {
      kept.push_back(line);
      in_owned = false;
      continue;
    }
    if (std::size_t colon = line.find(':'); colon != std::string::npos) {
      const std::string_view key =
          strip_quote_chars(trim_white_space(std::string_view(line).substr(0, colon)));
      if (is_owned_key(key)) {
        in_owned = true;
        depth = 0;
        count_brackets(std::string_view(line).substr(colon + 1), depth);
        continue;
      }
    }
    kept.push_back(line);
    in_owned = false;
    depth = 0;
  }
  return kept;
}

void append_quoted_name(std::string &out, std::string_view name) {
  out += '"';
  for (std::size_t pos = 0; pos < name.size();) {
    auto decoded = decode_utf8(name, pos);
    if (!decoded) {
      out += name[pos++];
      continue;
    }
    const char32_t c = decoded->code_point;
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out.append(name.substr(pos, decoded->length));
    }
    pos += decoded->length;
  }
  out += '"';
}

void append_readthrough_lines(std::string &out, const BookFileReadthrough &entry) {
  out += "  - started: ";
  out += entry.started ? book_file_date_text(*entry.started) : std::string("unknown");
  out += '\n';
  if (entry.end) {
    out += "    ";
    out += read_end_word(entry.end->end);
    out += ": ";
    out += book_file_date_text(entry.end->date);
    out += '\n';
  }
}

bool same_dates(const BookFileReadthrough &a, const BookFileReadthrough &b) {
  return a.started == b.started && a.end == b.end;
}

const JsonValue null_value;

const JsonValue &value_or_null(const JsonObject *object, std::string_view key) {
  if (!object) return null_value;
  const JsonValue *value = object->find(key);
  return value ? *value : null_value;
}

}  // namespace

// ------------------------------------------------------------ the format

std::vector<std::string_view> split_lines_at_lf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

bool is_blank_line(std::string_view line) { return trim_white_space(line).empty(); }

std::expected<FrontMatter, std::string> split_front_matter(std::string_view input) {
  if (input.starts_with(byte_order_mark)) input.remove_prefix(byte_order_mark.size());
  std::string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }
  FrontMatter result;
  const std::size_t first_end = text.find('\n');
  const std::string_view first = std::string_view(text).substr(0, first_end);
  if (trim_end_white_space(first) != "---") {
    result.body = std::move(text);
    return result;
  }
  if (first_end == std::string::npos) return std::unexpected(std::string(unclosed_front_matter_message));
  std::size_t start = first_end + 1;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    const std::string_view line = std::string_view(text).substr(
        start, lf == std::string::npos ? std::string::npos : lf - start);
    const std::string_view trimmed = trim_end_white_space(line);
    if (trimmed == "---" || trimmed == "...") {
      if (lf != std::string::npos) result.body = text.substr(lf + 1);
      return result;
    }
    result.lines.emplace_back(line);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return std::unexpected(std::string(unclosed_front_matter_message));
}

std::optional<SectionHeading> section_heading_name(std::string_view line) {
  line = trim_white_space(line);
  if (line.size() < 3 || !line.starts_with("##") || (line[2] != ' ' && line[2] != '\t'))
    return std::nullopt;
  std::string_view rest = trim_white_space(line.substr(2));
  while (!rest.empty() && rest.back() == '#') rest.remove_suffix(1);
  rest = trim_end_white_space(rest);
  if (ascii_iequal(rest, "Review")) return SectionHeading::Review;
  if (ascii_iequal(rest, "Annotations")) return SectionHeading::Annotations;
  return std::nullopt;
}

std::pair<std::string, std::string> split_review_section(std::string_view body) {
  const auto lines = split_lines_at_lf(body);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (section_heading_name(lines[i]) == SectionHeading::Review)
      return {join_lines(lines, 0, i), join_lines(lines, i + 1, lines.size())};
  }
  return {std::string(), std::string(body)};
}

BookFileRead read_book_file(std::string_view text) {
  BookFileRead out;
  auto split = split_front_matter(text);
  if (!split) {
    out.problems.push_back(std::move(split).error());
    return out;
  }
  const std::string review(trim_white_space(split_review_section(split->body).second));
  if (count_chars(review) > max_review_chars)
    out.problems.push_back(fmt::format("The review is longer than {} characters.", max_review_chars));
  else
    out.values.review = review;

  auto documents = read_yaml_documents(join_lines(split->lines, 0, split->lines.size()));
  if (!documents) {
    out.problems.push_back(fmt::format("The frontmatter isn't valid YAML: {}.", documents.error()));
    return out;
  }
  if (documents->size() >= 2) {
    out.problems.emplace_back("The frontmatter holds more than one document.");
    return out;
  }
  if (documents->empty() || yaml_is_null(*documents->front())) return out;
  const YamlNode &root = *documents->front();
  if (root.type != YamlNode::Type::Mapping) {
    out.problems.emplace_back("The frontmatter isn't a list of keys and values.");
    return out;
  }
  read_owned_keys(root, out);
  return out;
}

bool collection_name_is_bare(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    auto decoded = decode_utf8(name, pos);
    if (!decoded) return false;
    const char32_t c = decoded->code_point;
    if ((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F)) return false;
    pos += decoded->length;
  }
  std::string flow = "[";
  flow += name;
  flow += ']';
  auto documents = read_yaml_documents(flow);
  if (!documents || documents->size() != 1) return false;
  const YamlNode &root = *documents->front();
  if (root.type != YamlNode::Type::Sequence || root.items.size() != 1) return false;
  const YamlNode &item = *root.items.front();
  return item.type == YamlNode::Type::Scalar && item.kind == YamlScalarKind::String &&
         item.text == name;
}

std::optional<std::string> write_book_file(const BookFile &values,
                                           std::optional<std::string_view> old_text) {
  std::vector<std::string> kept;
  std::string user_text;
  if (old_text) {
    if (auto split = split_front_matter(*old_text)) {
      kept = retained_lines(split->lines);
      user_text = std::string(trim_white_space(split_review_section(split->body).first));
    }
  }
  while (!kept.empty() && is_blank_line(kept.back())) kept.pop_back();

  if (values.status == ReadingStatus::Unread && !values.rating && values.collections.empty() &&
      values.readthroughs.empty() && values.review.empty() && kept.empty() && user_text.empty())
    return std::nullopt;

  std::string out = "---\nstatus: ";
  out += reading_status_word(values.status);
  out += '\n';
  if (values.rating) out += fmt::format("rating: {}\n", static_cast<unsigned>(*values.rating));
  if (!values.collections.empty()) {
    out += "collections: [";
    for (std::size_t i = 0; i < values.collections.size(); ++i) {
      if (i > 0) out += ", ";
      const std::string &name = values.collections[i];
      if (collection_name_is_bare(name))
        out += name;
      else
        append_quoted_name(out, name);
    }
    out += "]\n";
  }
  if (!values.readthroughs.empty()) {
    out += "readthroughs:\n";
    for (const BookFileReadthrough &entry : values.readthroughs) append_readthrough_lines(out, entry);
  }
  for (const std::string &line : kept) {
    out += line;
    out += '\n';
  }
  out += "---\n";
  if (!user_text.empty()) {
    out += '\n';
    out += user_text;
    out += '\n';
  }
  if (!values.review.empty()) {
    out += "\n## Review\n\n";
    out += values.review;
    out += '\n';
  } else if (!user_text.empty()) {
    out += "\n## Review\n";
  }
  return out;
}

std::string review_with_lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t returns = 0;  // carriage returns met and not yet copied
  for (const char c : text) {
    if (c == '\r') {
      ++returns;
      continue;
    }
    if (c != '\n') out.append(returns, '\r');
    returns = 0;
    out += c;
  }
  out.append(returns, '\r');
  return out;
}

std::string join_problems(const std::vector<std::string> &problems) {
  std::string joined;
  for (const std::string &problem : problems) {
    if (!joined.empty()) joined += ' ';
    joined += problem;
  }
  return joined;
}

std::optional<std::string> book_file_render_refusal(std::string_view text, const BookFile &values) {
  BookFileRead read = read_book_file(text);
  if (!read.problems.empty()) return join_problems(read.problems);
  bool same = book_front_matter_values(read.values) == book_front_matter_values(values) &&
              read.values.readthroughs.size() == values.readthroughs.size();
  for (std::size_t i = 0; same && i < values.readthroughs.size(); ++i)
    same = same_dates(read.values.readthroughs[i], values.readthroughs[i]);
  if (same) return std::nullopt;
  return std::string("It would read back as other values.");
}

// ------------------------------------------------ damage and wholeness

std::optional<std::string_view> check_file_damage(std::string_view bytes,
                                                  std::optional<std::string_view> last_written,
                                                  const LooksWhole &looks_whole) {
  if (last_written && is_valid_utf8(bytes) && bytes.size() < last_written->size() &&
      last_written->starts_with(bytes) && !looks_whole(bytes))
    return "The file is the start of the one last written, cut off part way, as a sync or a save "
           "cut short can leave it.";
  if (bytes.empty()) return "The file is empty, as a sync or a save cut short can leave it.";
  if (bytes.find('\0') != std::string_view::npos)
    return "The file has bytes no text has, as a sync or a save cut short can leave.";
  return std::nullopt;
}

bool book_text_looks_whole(std::string_view text) { return text.ends_with('\n'); }

bool edition_md_looks_whole(std::string_view text) {
  if (!text.ends_with('\n')) return false;
  std::string_view last;
  for (std::string_view line : split_lines_at_lf(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank_line(line)) last = line;
  }
  return last.empty() || last.front() == '^' || last.front() == '#';
}

// --------------------------------------------------- recorded values

JsonObject book_file_values_json(const BookFile &values) {
  JsonObject out;
  out.insert_or_assign("status", reading_status_name(values.status));
  if (values.rating) out.insert_or_assign("rating", static_cast<std::uint64_t>(*values.rating));
  if (!values.collections.empty()) {
    JsonArray names;
    for (const std::string &name : values.collections) names.emplace_back(name);
    out.insert_or_assign("collections", std::move(names));
  }
  if (!values.readthroughs.empty()) {
    JsonArray items;
    for (const BookFileReadthrough &entry : values.readthroughs) {
      JsonObject item;
      if (entry.id) item.insert_or_assign("id", display_id(*entry.id));
      if (entry.started) item.insert_or_assign("started", display_partial_date(*entry.started));
      if (entry.end)
        item.insert_or_assign(std::string(read_end_word(entry.end->end)),
                              display_partial_date(entry.end->date));
      items.emplace_back(std::move(item));
    }
    out.insert_or_assign("readthroughs", std::move(items));
  }
  if (!values.review.empty()) out.insert_or_assign("review", values.review);
  return out;
}

BookFile book_file_values_from_json(const JsonObject *values) {
  BookFile out;
  if (!values) return out;
  if (const JsonValue *status = values->find("status"))
    if (auto read = deserialize_reading_status_value(*status)) out.status = *read;
  out.rating = stars_from_json(values->find("rating"));
  if (const JsonValue *names = values->find("collections"); names && names->is_array())
    for (const JsonValue &name : names->as_array())
      if (name.is_string()) out.collections.push_back(name.as_string());
  if (const JsonValue *items = values->find("readthroughs"); items && items->is_array()) {
    for (const JsonValue &item : items->as_array()) {
      BookFileReadthrough entry;
      const JsonObject *object = item.if_object();
      auto date_at = [&](std::string_view key) -> std::optional<PartialDate> {
        const std::string *text = object ? value_or_null(object, key).if_string() : nullptr;
        if (!text) return std::nullopt;
        auto date = parse_partial_date(*text);
        return date ? std::optional<PartialDate>(*date) : std::nullopt;
      };
      if (object) {
        if (auto finished = date_at("finished"))
          entry.end = BookFileEnd{ReadEnd::Finished, *finished};
        else if (auto stopped = date_at("stopped"))
          entry.end = BookFileEnd{ReadEnd::Stopped, *stopped};
        if (const std::string *id = value_or_null(object, "id").if_string())
          if (auto parsed = parse_readthrough_id(*id)) entry.id = *parsed;
        entry.started = date_at("started");
      }
      out.readthroughs.push_back(std::move(entry));
    }
  }
  if (const std::string *review = value_or_null(values, "review").if_string()) out.review = *review;
  return out;
}

std::optional<std::string> last_written_book_text(const JsonObject *values) {
  return write_book_file(book_file_values_from_json(values), std::nullopt);
}

// ---------------------------------------------------- comparing values

JsonObject book_front_matter_values(const BookFile &values) {
  JsonObject out;
  out.insert_or_assign("status", reading_status_name(values.status));
  if (values.rating) out.insert_or_assign("rating", static_cast<std::uint64_t>(*values.rating));
  if (!values.review.empty()) out.insert_or_assign("review", values.review);
  for (const std::string &name : values.collections)
    out.insert_or_assign("collection:" + to_nfc(trim_white_space(name)), true);
  return out;
}

ValueMapMerge merge_front_matter(const JsonObject *base, const JsonObject &first,
                                 const JsonObject &second) {
  std::set<std::string> keys;
  for (const JsonMember &member : first) keys.insert(member.key);
  for (const JsonMember &member : second) keys.insert(member.key);
  ValueMapMerge out;
  for (const std::string &key : keys) {
    const JsonValue &f = value_or_null(&first, key);
    const JsonValue &s = value_or_null(&second, key);
    const JsonValue *result = nullptr;
    if (base) {
      if (f != value_or_null(base, key)) {
        result = &f;
        if (f != s) out.first_changes.insert_or_assign(key, f);
      } else {
        result = &s;
        if (s != f) out.second_changes.insert_or_assign(key, s);
      }
    } else if (!f.is_null() && s.is_null()) {
      result = &f;
      out.first_changes.insert_or_assign(key, f);
    } else {
      result = &s;
      if (s != f) out.second_changes.insert_or_assign(key, s);
    }
    if (!result->is_null()) out.merged.insert_or_assign(key, *result);
  }
  return out;
}

std::vector<ReadthroughChange> match_readthrough_entries(
    const std::vector<BookFileReadthrough> &base, const std::vector<BookFileReadthrough> &file) {
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::vector<std::size_t> paired(file.size(), none);  // file entry -> base index
  std::vector<bool> used(base.size(), false);

  for (std::size_t i = 0; i < file.size(); ++i) {
    for (std::size_t j = 0; j < base.size(); ++j) {
      if (!used[j] && same_dates(base[j], file[i])) {
        paired[i] = j;
        used[j] = true;
        break;
      }
    }
  }
  std::size_t j = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (paired[i] != none) continue;
    while (j < base.size() && used[j]) ++j;
    if (j == base.size()) break;
    paired[i] = j;
    used[j] = true;
  }
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (paired[i] == none) continue;
    const BookFileReadthrough &b = base[paired[i]];
    if ((b.started && !file[i].started) || (b.end && !file[i].end)) {
      used[paired[i]] = false;
      paired[i] = none;
    }
  }

  std::vector<ReadthroughChange> changes;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (paired[i] != none && base[paired[i]].id) {
      if (!same_dates(base[paired[i]], file[i]))
        changes.emplace_back(ReadthroughUpdate{base[paired[i]], file[i]});
    } else {
      changes.emplace_back(ReadthroughCreate{file[i], i + 1 == file.size()});
    }
  }
  for (std::size_t k = 0; k < base.size(); ++k)
    if (!used[k] && base[k].id) changes.emplace_back(ReadthroughDelete{*base[k].id});
  return changes;
}

}  // namespace quelp::format
