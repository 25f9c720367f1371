#include "cli/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "format/text_helpers.h"
#include "format/unicode.h"

namespace quelp::cli {

// ---------------------------------------------------------------- streams

void write_stdout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::size_t> terminal_width() {
  if (!stdout_is_terminal()) return std::nullopt;
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

bool stderr_styled() { return stderr_is_terminal() && std::getenv("NO_COLOR") == nullptr; }

// ---------------------------------------------------------------- escaping

namespace {

void append_escape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && keep_line_feeds) {
      out += '\n';
    } else if (c < 0x20 || c == 0x7F) {
      append_escape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
      append_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------- labels

std::string label_text(Label label, bool styled) {
  std::string_view word = label == Label::Error ? "error:" : label == Label::Hint ? "hint:" : "warning:";
  if (!styled) return std::string(word);
  std::string_view style = label == Label::Error ? "\x1b[1;31m" : label == Label::Hint ? "\x1b[1m" : "\x1b[1;33m";
  std::string out(style);
  out += word;
  out += "\x1b[0m";
  return out;
}

std::string label_line(Label label, std::string_view text, bool styled, bool escape) {
  std::string out = label_text(label, styled);
  out += ' ';
  out += escape ? escape_controls(text, true) : std::string(text);
  out += '\n';
  return out;
}

void print_warning_line(std::string_view message) {
  write_stderr(label_line(Label::Warning, message, stderr_styled(), stderr_is_terminal()));
}

// ---------------------------------------------------------------- JSON

format::JsonWriteOptions output_json_options() {
  return format::JsonWriteOptions{.floats = format::JsonFloatLayout::NoPlusExponent, .pretty = true};
}

void print_json(const format::JsonValue& value) {
  std::string text = format::to_json(value, output_json_options());
  text += '\n';
  write_stdout(text);
}

void print_json_text(std::string_view text) {
  std::string out(text);
  out += '\n';
  write_stdout(out);
}

// ---------------------------------------------------------------- rows

std::string plain_field(std::string_view text) {
  std::string out;
  append_plain_field(out, text);
  return out;
}

void append_plain_field(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out += text;
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                  [](char c) { return c == '\t' || c == '\n'; }, ' ');
}

namespace {

constexpr std::size_t kMinFitWidth = 40;

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Breaks one word into pieces of at most `width` columns, between grapheme
// clusters; a cluster wider than the column stands alone.
void break_word(std::string_view word, std::size_t width, std::vector<std::string>& out, std::string& line) {
  for (std::string_view cluster : format::grapheme_clusters(word)) {
    std::size_t w = format::display_width(cluster);
    if (!line.empty() && format::display_width(line) + w > width) {
      out.push_back(std::move(line));
      line.clear();
    }
    line += cluster;
  }
}

// One line of a cell wrapped to `width` columns: at spaces where it can be,
// inside a word where the word alone is too wide.
std::vector<std::string> wrap_line(const std::string& text, std::size_t width) {
  if (format::display_width(text) <= width) return {text};
  std::vector<std::string> out;
  std::string line;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string_view word(text.data() + start, end - start);
    std::size_t word_width = format::display_width(word);
    if (line.empty()) {
      if (word_width <= width) line = word;
      else break_word(word, width, out, line);
    } else if (format::display_width(line) + 1 + word_width <= width) {
      line += ' ';
      line += word;
    } else {
      out.push_back(std::move(line));
      line.clear();
      if (word_width <= width) line = word;
      else break_word(word, width, out, line);
    }
    start = end + 1;
  }
  if (!line.empty() || out.empty()) out.push_back(std::move(line));
  return out;
}

// Narrows columns whose natural widths do not fit in `budget` columns of
// text: columns narrower than an even share keep their width, the others
// share what is left, the leftmost getting any remainder first.
std::vector<std::size_t> fit_widths(const std::vector<std::size_t>& natural, std::size_t budget,
                                    const std::vector<std::size_t>& unwrapped) {
  std::vector<std::size_t> widths(natural.size(), 0);
  std::vector<bool> fixed(natural.size(), false);
  std::size_t open = natural.size();
  for (std::size_t c : unwrapped) {
    if (c >= natural.size() || fixed[c]) continue;
    widths[c] = natural[c];
    fixed[c] = true;
    budget = budget > natural[c] ? budget - natural[c] : 0;
    --open;
  }
  bool changed = true;
  while (changed && open > 0) {
    changed = false;
    std::size_t share = budget / open;
    for (std::size_t c = 0; c < natural.size(); ++c) {
      if (fixed[c] || natural[c] > share) continue;
      widths[c] = natural[c];
      fixed[c] = true;
      budget -= natural[c];
      --open;
      changed = true;
    }
  }
  if (open == 0) return widths;
  std::size_t share = budget / open, extra = budget % open;
  for (std::size_t c = 0; c < natural.size(); ++c) {
    if (fixed[c]) continue;
    widths[c] = std::max<std::size_t>(1, share + (extra > 0 ? 1 : 0));
    if (extra > 0) --extra;
  }
  return widths;
}

std::string finish_line(const std::string& line) {
  std::size_t begin = !line.empty() && line[0] == ' ' ? 1 : 0;
  std::size_t end = line.size();
  while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  return line.substr(begin, end - begin);
}

}  // namespace

std::vector<std::string> render_table(const std::vector<std::string>& headings, const std::vector<Row>& rows,
                                      std::optional<std::size_t> width,
                                      const std::vector<std::size_t>& unwrapped) {
  const std::size_t columns = headings.size();
  // Every row's cells, each cell as its lines, escaped for the terminal.
  std::vector<std::vector<std::vector<std::string>>> table;
  table.reserve(rows.size() + 1);
  std::vector<std::vector<std::string>> heading_cells;
  for (const std::string& heading : headings)
    heading_cells.push_back(split_lines(escape_controls(format::to_uppercase(heading), true)));
  table.push_back(std::move(heading_cells));
  for (const Row& row : rows) {
    std::vector<std::vector<std::string>> cells;
    for (std::size_t c = 0; c < columns; ++c)
      cells.push_back(split_lines(c < row.size() ? escape_controls(row[c], true) : std::string()));
    table.push_back(std::move(cells));
  }

  std::vector<std::size_t> natural(columns, 0);
  for (const auto& cells : table)
    for (std::size_t c = 0; c < columns; ++c)
      for (const std::string& line : cells[c]) natural[c] = std::max(natural[c], format::display_width(line));

  std::vector<std::size_t> widths = natural;
  if (width && *width >= kMinFitWidth) {
    std::size_t total = 2 * columns;
    for (std::size_t w : natural) total += w;
    if (total > *width) {
      std::size_t budget = *width > 2 * columns ? *width - 2 * columns : columns;
      widths = fit_widths(natural, budget, unwrapped);
      for (auto& cells : table)
        for (std::size_t c = 0; c < columns; ++c) {
          std::vector<std::string> wrapped;
          for (const std::string& line : cells[c])
            for (std::string& piece : wrap_line(line, widths[c])) wrapped.push_back(std::move(piece));
          cells[c] = std::move(wrapped);
        }
    }
  }

  std::vector<std::string> lines;
  for (const auto& cells : table) {
    std::size_t height = 1;
    for (const auto& cell : cells) height = std::max(height, cell.size());
    for (std::size_t k = 0; k < height; ++k) {
      std::string line;
      for (std::size_t c = 0; c < columns; ++c) {
        std::string_view text = k < cells[c].size() ? std::string_view(cells[c][k]) : std::string_view();
        line += ' ';
        line += text;
        std::size_t used = format::display_width(text);
        if (used < widths[c]) line.append(widths[c] - used, ' ');
        line += ' ';
      }
      lines.push_back(finish_line(line));
    }
  }
  return lines;
}

void print_rows(OutputMode mode, const std::vector<std::string>& headings, const std::vector<Row>& rows,
                const std::vector<std::size_t>& unwrapped) {
  std::string out;
  if (mode == OutputMode::Table) {
    for (const std::string& line : render_table(headings, rows, terminal_width(), unwrapped)) {
      out += line;
      out += '\n';
    }
  } else {
    std::size_t size = 0;
    for (const Row& row : rows)
      for (const std::string& field : row) size += field.size() + 1;
    out.reserve(size);
    for (const Row& row : rows) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c) out += '\t';
        append_plain_field(out, row[c]);
      }
      out += '\n';
    }
  }
  write_stdout(out);
}

// ---------------------------------------------------------------- labelled values

std::string labelled_values_text(OutputMode mode, const std::vector<LabelledValue>& pairs) {
  std::size_t label_width = 0;
  for (const auto& [label, value] : pairs) label_width = std::max(label_width, format::display_width(label));
  std::string out;
  for (const auto& [label, value] : pairs) {
    if (value.empty()) continue;
    if (mode == OutputMode::Plain) {
      out += label;
      out += '\t';
      out += value;
    } else {
      out += escape_controls(label, false);
      out.append(label_width - format::display_width(label), ' ');
      out += "  ";
      out += escape_controls(value, true);
    }
    out += '\n';
  }
  return out;
}

void print_labelled_values(OutputMode mode, const std::vector<LabelledValue>& pairs) {
  write_stdout(labelled_values_text(mode, pairs));
}

void print_library_location(OutputMode mode, const std::optional<std::string>& library, std::string_view message) {
  switch (mode) {
    case OutputMode::Table:
      write_stdout(escape_controls(message, true) + "\n");
      break;
    case OutputMode::Plain:
      write_stdout("library\t" + library.value_or("") + "\n");
      write_stderr(std::string(message) + "\n");
      break;
    case OutputMode::Json: {
      format::JsonObject object;
      object.insert_or_assign("library", library ? format::JsonValue(*library) : format::JsonValue());
      print_json(format::JsonValue(std::move(object)));
      break;
    }
  }
}

// ---------------------------------------------------------------- field changes

namespace {

format::JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? format::JsonValue(*text) : format::JsonValue();
}

format::JsonValue text_list(const std::vector<std::string>& texts) {
  format::JsonArray array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return format::JsonValue(std::move(array));
}

}  // namespace

FieldChange field_change_from_text(std::string field, const std::optional<std::string>& before,
                                   const std::string& after) {
  return FieldChange{std::move(field), optional_text(before), format::JsonValue(after)};
}

FieldChange field_change_from_optional_texts(std::string field, const std::optional<std::string>& before,
                                             const std::optional<std::string>& after) {
  return FieldChange{std::move(field), optional_text(before), optional_text(after)};
}

FieldChange field_change_from_lists(std::string field, const std::vector<std::string>& before,
                                    const std::vector<std::string>& after) {
  return FieldChange{std::move(field), text_list(before), text_list(after)};
}

FieldChange field_change_from_values(std::string field, const format::JsonValue& before,
                                     const format::JsonValue& after) {
  return FieldChange{std::move(field), before, after};
}

FieldChange color_field_change(format::AnnotationColor before, format::AnnotationColor after) {
  return FieldChange{"color", format::highlight_color_name(before), format::highlight_color_name(after)};
}

// ---------------------------------------------------------------- times

std::string format_utc_timestamp(std::uint64_t millis) {
  const format::CivilDate date = format::civil_from_days(static_cast<std::int64_t>(millis / 86'400'000));
  const std::uint64_t seconds = (millis / 1000) % 86'400;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02llu:%02llu:%02lluZ", static_cast<long long>(date.year),
                date.month, date.day, static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  return buffer;
}

std::string format_utc_day(std::uint64_t millis) {
  const format::CivilDate date = format::civil_from_days(static_cast<std::int64_t>(millis / 86'400'000));
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(date.year), date.month, date.day);
  return buffer;
}

// ---------------------------------------------------------------- printed text

void print_text(const PrintedText& text) {
  if (!text.out.empty()) write_stdout(text.out);
  if (!text.err.empty()) write_stderr(text.err);
}

}  // namespace quelp::cli
