// FormatError: the error of the code that reads and writes the library's own
// formats. Every error has one line of text, its message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <new>
#include <type_traits>
#include <vector>

#include "format/json_error.h"

namespace quelp::format {

// An I/O failure: an operating-system error number, or (os_error 0) a
// description of its own.
struct IoError {
  int os_error = 0;
  std::string description;

  static IoError from_errno(int err) { return IoError{err, {}}; }
  static IoError other(std::string description) {
    return IoError{0, std::move(description)};
  }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// "{system text} (os error {n})" for an OS error, else the description.
void display_io_error(std::string& out, const IoError& error);
std::string display_io_error(const IoError& error);

enum class FormatErrorKind : std::uint8_t {
  Io,
  Json,
  Invalid,
  BookFoldersWithoutAppFolder,
  NewerFormat,
  Message,
};

struct FormatError {
  struct Io {
    std::string path;  // the path's bytes, not necessarily UTF-8
    IoError source;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Json {
    JsonError error;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Invalid {
    std::string what;   // names what was expected ("device ID", "BookId")
    std::string value;  // the offending input, or a short phrase
    bool quoted = true; // value shown in quoted form
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct BookFoldersWithoutAppFolder {
    std::vector<std::string> folders;
    friend bool operator==(const BookFoldersWithoutAppFolder&,
                           const BookFoldersWithoutAppFolder&) = default;
  };
  struct NewerFormat {
    std::uint32_t version = 0;
    friend bool operator==(const NewerFormat&, const NewerFormat&) = default;
  };
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };

  // "I/O error at {path}: {source}"
  static FormatError io(std::string path, IoError source);
  static FormatError io_errno(std::string path, int err);
  // "invalid JSON: {error}"
  static FormatError json(JsonError error);
  // "invalid {what}: {text in quoted form}", for offending input text
  static FormatError invalid_input(std::string_view what, std::string_view text);
  // "invalid {what}: {phrase}", the phrase shown as it is
  static FormatError invalid(std::string_view what, std::string_view phrase);
  // "book folders without their app folder: [\"a\", \"b\"]"
  static FormatError book_folders_without_app_folder(
      std::vector<std::string> folders);
  // "the library is format version {n}, newer than this app's; update to
  // change it"
  static FormatError newer_format(std::uint32_t version);
  // the text itself
  static FormatError message(std::string text);

  FormatError(Io e) : kind_(FormatErrorKind::Io) { new (&u_.io) Io(std::move(e)); }
  FormatError(Json e) : kind_(FormatErrorKind::Json) { new (&u_.json) Json(std::move(e)); }
  FormatError(Invalid e) : kind_(FormatErrorKind::Invalid) {
    new (&u_.invalid) Invalid(std::move(e));
  }
  FormatError(BookFoldersWithoutAppFolder e)
      : kind_(FormatErrorKind::BookFoldersWithoutAppFolder) {
    new (&u_.folders) BookFoldersWithoutAppFolder(std::move(e));
  }
  FormatError(NewerFormat e) : kind_(FormatErrorKind::NewerFormat) { u_.newer = e; }
  FormatError(Message e) : kind_(FormatErrorKind::Message) {
    new (&u_.message) Message(std::move(e));
  }
  FormatError(const FormatError& other);
  FormatError(FormatError&& other) noexcept;
  FormatError& operator=(const FormatError& other);
  FormatError& operator=(FormatError&& other) noexcept;
  ~FormatError();

  FormatErrorKind kind() const { return kind_; }
  // The variant's record, or nullptr when the error is of another kind.
  template <class T>
  const T* get() const;

  friend bool operator==(const FormatError&, const FormatError&);

 private:
  void destroy() noexcept;
  void take(FormatError&& other) noexcept;

  FormatErrorKind kind_;
  union Storage {
    Io io;
    Json json;
    Invalid invalid;
    BookFoldersWithoutAppFolder folders;
    NewerFormat newer;
    Message message;
    Storage() noexcept : newer() {}
    ~Storage() {}
  } u_;
};

template <class T>
const T* FormatError::get() const {
  constexpr FormatErrorKind k =
      std::is_same_v<T, Io>                            ? FormatErrorKind::Io
      : std::is_same_v<T, Json>                        ? FormatErrorKind::Json
      : std::is_same_v<T, Invalid>                     ? FormatErrorKind::Invalid
      : std::is_same_v<T, BookFoldersWithoutAppFolder> ? FormatErrorKind::BookFoldersWithoutAppFolder
      : std::is_same_v<T, NewerFormat>                 ? FormatErrorKind::NewerFormat
                                                       : FormatErrorKind::Message;
  if (kind_ != k) return nullptr;
  if constexpr (k == FormatErrorKind::Io) return &u_.io;
  else if constexpr (k == FormatErrorKind::Json) return &u_.json;
  else if constexpr (k == FormatErrorKind::Invalid) return &u_.invalid;
  else if constexpr (k == FormatErrorKind::BookFoldersWithoutAppFolder) return &u_.folders;
  else if constexpr (k == FormatErrorKind::NewerFormat) return &u_.newer;
  else return &u_.message;
}

// Writes the error's message.
void display_format_error(std::string& out, const FormatError& error);
std::string display_format_error(const FormatError& error);

// A decoding error whose description is the message (no position).
JsonError to_json_error(const FormatError& error);

// The quoted form: between double quotes, '"' and '\' preceded by '\', line
// feed, carriage return and tab as \n \r \t, NUL as \0, other control
// characters (C0, DEL, C1) as \u{hex}, bytes that are not UTF-8 as \xHH.
void write_quoted(std::string& out, std::string_view text);
std::string quoted_form(std::string_view text);
// The same; with a std::string argument, argument-dependent lookup prefers
// std::quoted, so prefer quoted_form.
std::string quoted(std::string_view text);

// A path's bytes as UTF-8 text, each invalid sequence shown as U+FFFD.
std::string lossy_path_text(std::string_view path);

// "[" each path in quoted form, separated by ", ", "]"
std::string display_path_list(const std::vector<std::string>& paths);

}  // namespace quelp::format
