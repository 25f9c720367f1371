#include "format/format_error.h"

#include <cstring>

#include "format/utf8.h"

namespace quelp::format {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t n) {
  char buf[8];
  int len = 0;
  do {
    buf[len++] = hex_digits[n & 0xF];
    n >>= 4;
  } while (n != 0);
  while (len > 0) out.push_back(buf[--len]);
}

}  // namespace

void display_io_error(std::string& out, const IoError& error) {
  if (error.os_error == 0) {
    out += error.description;
    return;
  }
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(error.os_error, buf, sizeof buf);
  out += text;
  out += " (os error ";
  out += std::to_string(error.os_error);
  out += ')';
}

std::string display_io_error(const IoError& error) {
  std::string out;
  display_io_error(out, error);
  return out;
}

void FormatError::destroy() noexcept {
  switch (kind_) {
    case FormatErrorKind::Io: u_.io.~Io(); break;
    case FormatErrorKind::Json: u_.json.~Json(); break;
    case FormatErrorKind::Invalid: u_.invalid.~Invalid(); break;
    case FormatErrorKind::BookFoldersWithoutAppFolder:
      u_.folders.~BookFoldersWithoutAppFolder();
      break;
    case FormatErrorKind::NewerFormat: break;
    case FormatErrorKind::Message: u_.message.~Message(); break;
  }
}

void FormatError::take(FormatError&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case FormatErrorKind::Io: new (&u_.io) Io(std::move(other.u_.io)); break;
    case FormatErrorKind::Json: new (&u_.json) Json(std::move(other.u_.json)); break;
    case FormatErrorKind::Invalid:
      new (&u_.invalid) Invalid(std::move(other.u_.invalid));
      break;
    case FormatErrorKind::BookFoldersWithoutAppFolder:
      new (&u_.folders) BookFoldersWithoutAppFolder(std::move(other.u_.folders));
      break;
    case FormatErrorKind::NewerFormat: u_.newer = other.u_.newer; break;
    case FormatErrorKind::Message:
      new (&u_.message) Message(std::move(other.u_.message));
      break;
  }
}

FormatError::FormatError(const FormatError& other) : kind_(other.kind_) {
  switch (kind_) {
    case FormatErrorKind::Io: new (&u_.io) Io(other.u_.io); break;
    case FormatErrorKind::Json: new (&u_.json) Json(other.u_.json); break;
    case FormatErrorKind::Invalid: new (&u_.invalid) Invalid(other.u_.invalid); break;
    case FormatErrorKind::BookFoldersWithoutAppFolder:
      new (&u_.folders) BookFoldersWithoutAppFolder(other.u_.folders);
      break;
    case FormatErrorKind::NewerFormat: u_.newer = other.u_.newer; break;
    case FormatErrorKind::Message: new (&u_.message) Message(other.u_.message); break;
  }
}

FormatError::FormatError(FormatError&& other) noexcept { take(std::move(other)); }

FormatError& FormatError::operator=(const FormatError& other) {
  if (this != &other) {
    FormatError copy(other);
    *this = std::move(copy);
  }
  return *this;
}

FormatError& FormatError::operator=(FormatError&& other) noexcept {
  if (this != &other) {
    destroy();
    take(std::move(other));
  }
  return *this;
}

FormatError::~FormatError() { destroy(); }

bool operator==(const FormatError& a, const FormatError& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case FormatErrorKind::Io: return a.u_.io == b.u_.io;
    case FormatErrorKind::Json: return a.u_.json == b.u_.json;
    case FormatErrorKind::Invalid: return a.u_.invalid == b.u_.invalid;
    case FormatErrorKind::BookFoldersWithoutAppFolder: return a.u_.folders == b.u_.folders;
    case FormatErrorKind::NewerFormat: return a.u_.newer == b.u_.newer;
    case FormatErrorKind::Message: return a.u_.message == b.u_.message;
  }
  return false;
}

FormatError FormatError::io(std::string path, IoError source) {
  return FormatError{Io{std::move(path), std::move(source)}};
}

FormatError FormatError::io_errno(std::string path, int err) {
  return io(std::move(path), IoError::from_errno(err));
}

FormatError FormatError::json(JsonError error) {
  return FormatError{Json{std::move(error)}};
}

FormatError FormatError::invalid_input(std::string_view what,
                                       std::string_view text) {
  return FormatError{Invalid{std::string(what), std::string(text), true}};
}

FormatError FormatError::invalid(std::string_view what,
                                 std::string_view phrase) {
  return FormatError{Invalid{std::string(what), std::string(phrase), false}};
}

FormatError FormatError::book_folders_without_app_folder(
    std::vector<std::string> folders) {
  return FormatError{BookFoldersWithoutAppFolder{std::move(folders)}};
}

FormatError FormatError::newer_format(std::uint32_t version) {
  return FormatError{NewerFormat{version}};
}

FormatError FormatError::message(std::string text) {
  return FormatError{Message{std::move(text)}};
}

void display_format_error(std::string& out, const FormatError& error) {
  switch (error.kind()) {
    case FormatErrorKind::Io: {
      const auto& e = *error.get<FormatError::Io>();
      out += "I/O error at ";
      append_utf8_lossy(out, e.path);
      out += ": ";
      display_io_error(out, e.source);
      break;
    }
    case FormatErrorKind::Json:
      out += "invalid JSON: ";
      display_json_error(out, error.get<FormatError::Json>()->error);
      break;
    case FormatErrorKind::Invalid: {
      const auto& e = *error.get<FormatError::Invalid>();
      out += "invalid ";
      out += e.what;
      out += ": ";
      if (e.quoted)
        write_quoted(out, e.value);
      else
        out += e.value;
      break;
    }
    case FormatErrorKind::BookFoldersWithoutAppFolder:
      out += "book folders without their app folder: ";
      out += display_path_list(
          error.get<FormatError::BookFoldersWithoutAppFolder>()->folders);
      break;
    case FormatErrorKind::NewerFormat:
      out += "the library is format version ";
      out += std::to_string(error.get<FormatError::NewerFormat>()->version);
      out += ", newer than this app's; update to change it";
      break;
    case FormatErrorKind::Message:
      out += error.get<FormatError::Message>()->text;
      break;
  }
}

std::string display_format_error(const FormatError& error) {
  std::string out;
  display_format_error(out, error);
  return out;
}

JsonError to_json_error(const FormatError& error) {
  return json_custom_error(display_format_error(error));
}

void write_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++pos; continue;
      case '\\': out += "\\\\"; ++pos; continue;
      case '\n': out += "\\n"; ++pos; continue;
      case '\r': out += "\\r"; ++pos; continue;
      case '\t': out += "\\t"; ++pos; continue;
      case '\0': out += "\\0"; ++pos; continue;
      default: break;
    }
    if (c < 0x80) {  // other C0 controls and DEL
      out += "\\u{";
      append_hex(out, c);
      out.push_back('}');
      ++pos;
      continue;
    }
    if (auto ch = decode_utf8(text, pos)) {
      if (ch->code_point >= 0x80 && ch->code_point <= 0x9F) {  // C1 controls
        out += "\\u{";
        append_hex(out, ch->code_point);
        out.push_back('}');
      } else {
        out.append(text.substr(pos, ch->length));
      }
      pos += ch->length;
      continue;
    }
    // bytes that are not UTF-8, one escape per byte
    const std::size_t bad = invalid_utf8_length(text, pos);
    for (std::size_t i = 0; i < bad; ++i) {
      out += "\\x";
      const auto b = static_cast<unsigned char>(text[pos + i]);
      out.push_back(hex_digits[b >> 4]);
      out.push_back(hex_digits[b & 0xF]);
    }
    pos += bad;
  }
  out.push_back('"');
}

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  write_quoted(out, text);
  return out;
}

std::string quoted(std::string_view text) { return quoted_form(text); }

std::string lossy_path_text(std::string_view path) {
  return to_utf8_lossy(path);
}

std::string display_path_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) out += ", ";
    write_quoted(out, paths[i]);
  }
  out += ']';
  return out;
}

}  // namespace quelp::format
