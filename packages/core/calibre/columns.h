// Which of a Calibre library's custom columns hold the reader's status,
// dates, progress, place, time spent and subtitle, and what a book's values
// in them say.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/calibre/library.h"
#include "format/metadata.h"
#include "format/values.h"

namespace quelp::core {

struct CalibreColumnChoice {
  std::optional<std::int64_t> read;  // a yes-or-no column
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> date_read;
  std::optional<std::int64_t> percent_read;
  std::optional<std::int64_t> last_read;
  std::optional<std::int64_t> location;
  std::optional<std::int64_t> time_spent;
  std::optional<std::int64_t> subtitle;
  friend bool operator==(const CalibreColumnChoice&, const CalibreColumnChoice&) = default;
};

// The columns found by their kinds and the words in their labels or names,
// the first fitting one in id order for each role; then the Kobo Utilities
// plugin's choices (a label after its leading "#", letter case counting)
// replace what was found for percent read, last read, location and time
// spent.
CalibreColumnChoice detect_calibre_columns(const std::vector<CalibreCustomColumn>& columns,
                                           const std::optional<KoboUtilitiesColumns>& plugin);

// The reading status a status value names in common words ("want to
// read", "currently reading", "DNF"), by its lowercase_words_key.
std::optional<format::ReadingStatus> calibre_status_from_words(std::string_view value);

// What books of a status-column value become: a status, or no status.
using CalibreStatusValues = std::map<std::string, std::optional<format::ReadingStatus>>;

// A book's reading, as its chosen columns give it.
struct CalibreReading {
  std::optional<format::ReadingStatus> status;
  std::optional<std::string> unmapped_status;  // a status value nothing maps
  std::optional<std::int64_t> date_read_ms;
  std::optional<std::int64_t> last_read_ms;
  std::optional<double> percent_read;
  std::optional<std::string> location;
  std::optional<std::int64_t> seconds_spent;  // whole seconds above 0
  std::optional<std::string> subtitle;
  friend bool operator==(const CalibreReading&, const CalibreReading&) = default;
};

// The status decides first (its table entry, else its words); without a
// status value: a true read column is read, a percent read of 100 or more
// read and above 0 reading, a date read read; else no status.
CalibreReading calibre_book_reading(const CalibreBook& book, const CalibreColumnChoice& choice,
                                    const CalibreStatusValues& status_values);

// What Calibre says of a book, as the library's metadata: title and its
// sort form, authors with theirs, the first series at its index, publisher,
// the published day of pubdate in local time (the offset source gives the
// offset in minutes at an instant), the first language in two-letter form
// where there is one, identifiers under the library's schemes (ISBNs
// normalised), comments as the description, tags as genres, and the
// subtitle when a column gives one.
format::Metadata calibre_book_metadata(const CalibreBook& book,
                                       const std::optional<std::string>& subtitle,
                                       const std::function<std::int16_t(std::int64_t)>& utc_offset);

// A value as text: texts as they are, numbers in their shortest form.
std::optional<std::string> calibre_value_text(const CalibreValue& value);

}  // namespace quelp::core
