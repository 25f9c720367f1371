// Book.md: a book's status, rating, collections and read-throughs in a YAML
// front matter, and its review in the body below a "## Review" heading.
//
// The file is a view of the library that the user may edit. The reader never
// fails: it gives what it could read and the problems it met, as sentences
// the check command shows. The writer renders the values in one fixed layout
// and carries over what the user added: front-matter lines of keys the
// program does not own, comments, and text above the review heading.
//
// Also here: the values a written Book.md is recorded with, the flat map in
// which two versions of the values are compared, the three-way merge of such
// maps, and the matching of read-throughs between two versions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "format/id.h"
#include "format/json.h"
#include "format/values.h"

namespace quelp::format {

// ------------------------------------------------------------ the format

// How a read ended, and when.
struct BookFileEnd {
  ReadEnd end = ReadEnd::Finished;
  PartialDate date;
  friend bool operator==(const BookFileEnd &, const BookFileEnd &) = default;
};

struct BookFileReadthrough {
  std::optional<ReadthroughId> id;  // never read from Book.md itself
  std::optional<PartialDate> started;  // none: an undated start ("unknown")
  std::optional<BookFileEnd> end;      // none: the read is open
  friend bool operator==(const BookFileReadthrough &, const BookFileReadthrough &) = default;
};

struct BookFile {
  std::vector<std::string> collections;  // trimmed, non-empty, unique by NFC form
  std::vector<BookFileReadthrough> readthroughs;
  std::string review;  // trimmed; empty when there is none
  std::optional<Rating> rating;
  ReadingStatus status = ReadingStatus::Unread;
  friend bool operator==(const BookFile &, const BookFile &) = default;
};

struct FrontMatter {
  std::vector<std::string> lines;  // between the delimiter lines, untouched
  std::string body;                // after the closing line, line ends kept
};

inline constexpr std::string_view unclosed_front_matter_message =
    "The frontmatter has no closing --- line.";

// Drops a leading byte-order mark and reads CR LF as LF. A first line of
// "---" (trailing white space allowed) opens a front matter that the next
// "---" or "..." line closes; without it the whole text is body. An
// unclosed front matter fails with unclosed_front_matter_message.
std::expected<FrontMatter, std::string> split_front_matter(std::string_view text);

enum class SectionHeading : std::uint8_t { Review, Annotations };

// A level-two heading ("## Review", "##   review ##", any white space around)
// naming one of the two sections, in any ASCII letter case.
std::optional<SectionHeading> section_heading_name(std::string_view line);

// The lines of a text split at LF; a text ending in LF has a last, empty
// line. A line is blank when only white space is left after trimming.
std::vector<std::string_view> split_lines_at_lf(std::string_view text);
bool is_blank_line(std::string_view line);

// The lines before and after the first review heading, each part joined with
// LF; with no review heading, (empty, the whole body).
std::pair<std::string, std::string> split_review_section(std::string_view body);

// A review's text with each line end of carriage returns and a line feed
// made a line feed, so that Book.md, whose reader takes CR LF as LF, reads
// it back unchanged.
std::string review_with_lf_line_ends(std::string_view text);

struct BookFileRead {
  BookFile values;
  std::vector<std::string> problems;  // whole sentences, in the order found
};

inline constexpr std::size_t max_review_chars = 100000;

// Never fails; a file reads cleanly when `problems` is empty.
BookFileRead read_book_file(std::string_view text);

// The text for the values, keeping what the user added to `old_text` (the
// file's current content, when there is a file). None when the book needs
// no Book.md: nothing to show and nothing of the user's to keep.
std::optional<std::string> write_book_file(const BookFile &values,
                                           std::optional<std::string_view> old_text);

// Problem sentences joined by single blanks, as a refusal gives them.
std::string join_problems(const std::vector<std::string> &problems);

// Why a render must not be written, or none: the problems its reading gives
// (joined by blanks), or "It would read back as other values." when it
// reads back to other values or read-throughs than those it was made from.
std::optional<std::string> book_file_render_refusal(std::string_view text, const BookFile &values);

// Whether a name can stand bare in the flow sequence of "collections": it
// reads back as exactly that one text and holds no line feed and no control
// character other than a tab.
bool collection_name_is_bare(std::string_view name);

// ------------------------------------------------ damage and wholeness

using LooksWhole = std::function<bool(std::string_view)>;

// A file's bytes that a cut-short sync or save may have left: the start of
// the text last written that does not look whole, an empty file, or a file
// holding a zero byte. The message, or none.
std::optional<std::string_view> check_file_damage(std::string_view bytes,
                                                  std::optional<std::string_view> last_written,
                                                  const LooksWhole &looks_whole);

// Book.md looks whole when it ends with LF.
bool book_text_looks_whole(std::string_view text);

// Edition.md looks whole when it ends with LF and its last line that is not
// blank, if any, begins with "^" or "#". An empty text does not.
bool edition_md_looks_whole(std::string_view text);

// --------------------------------------------------- recorded values

// The values a write of Book.md is recorded with: "status", "rating",
// "collections", "readthroughs" (each with "id", "started" and the end word,
// dates in their standard text with "T") and "review", each only when set.
JsonObject book_file_values_json(const BookFile &values);

// The values back from a record; unreadable parts are left at their
// defaults, and no record gives the defaults.
BookFile book_file_values_from_json(const JsonObject *values);

// The Book.md text the recorded values render to with no old text.
std::optional<std::string> last_written_book_text(const JsonObject *values);

// ---------------------------------------------------- comparing values

// "status" (always), "rating", "review" (when not empty) and one
// "collection:{trimmed NFC name}": true per collection.
JsonObject book_front_matter_values(const BookFile &values);

struct ValueMapMerge {
  JsonObject first_changes;
  JsonObject second_changes;
  JsonObject merged;
};

// Three-way merge over the union of the keys of `first` and `second`, a
// missing key counting as null: a key that the first side changed since the
// base takes the first side's value, any other key the second side's. With
// no base, a key only the first side holds comes from it, and the second
// side wins wherever it has a value.
ValueMapMerge merge_front_matter(const JsonObject *base, const JsonObject &first,
                                 const JsonObject &second);

struct ReadthroughUpdate {
  BookFileReadthrough base;   // with its id
  BookFileReadthrough entry;  // the file's dates for it
  friend bool operator==(const ReadthroughUpdate &, const ReadthroughUpdate &) = default;
};
struct ReadthroughCreate {
  BookFileReadthrough entry;
  bool last = false;  // the last entry of the file's list
  friend bool operator==(const ReadthroughCreate &, const ReadthroughCreate &) = default;
};
struct ReadthroughDelete {
  ReadthroughId id;
  friend bool operator==(const ReadthroughDelete &, const ReadthroughDelete &) = default;
};
using ReadthroughChange = std::variant<ReadthroughUpdate, ReadthroughCreate, ReadthroughDelete>;

// Pairs the file's entries with the base read-throughs: equal ones first,
// then the rest in order, undoing a pairing where the file dropped a start
// or an end the base has. Gives, in file order, an update for a changed
// pairing with an id and a create for every other unpaired or id-less
// entry; then a delete for each unpaired base read-through with an id.
std::vector<ReadthroughChange> match_readthrough_entries(
    const std::vector<BookFileReadthrough> &base, const std::vector<BookFileReadthrough> &file);

}  // namespace quelp::format
