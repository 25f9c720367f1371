#include "core/query/book_view.h"

#include <algorithm>
#include <unordered_set>

#include "core/language.h"
#include "core/library/model/lookup.h"
#include "format/metadata.h"
#include "format/unicode.h"

namespace quelp::core {

namespace {

// A list of texts that takes each text once, letter case and surrounding
// white space ignored, keeping the spelling met first. A blank text is kept
// once too: its key is the empty text.
class DistinctTexts {
 public:
  explicit DistinctTexts(std::vector<std::string>& out) : out_(out) {}
  void add(std::string_view text) {
    if (seen_.insert(format::to_lowercase(format::trim_white_space(text))).second) out_.emplace_back(text);
  }

 private:
  std::vector<std::string>& out_;
  std::unordered_set<std::string> seen_;
};

template <class T>
void add_once(std::vector<T>& list, T value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

// The first year of the decade of a published date ("1987-05-12T10:00"
// gives 1980); none for a date that does not read.
std::optional<std::int32_t> decade_of(std::string_view published) {
  std::string_view date = format::trim_white_space(published);
  date = date.substr(0, date.find_first_of("T "));
  auto parsed = format::parse_partial_date(date);
  if (!parsed) return std::nullopt;
  const std::int32_t year = parsed->year;
  return year - year % 10;
}

// The view's title from its main edition's title (none without editions).
std::string view_title(const std::string* main) { return main != nullptr && !main->empty() ? *main : "Untitled"; }

}  // namespace

BookView complete_book_view(const BookViewSource& source) {
  BookView view;
  const format::Metadata* main = nullptr;
  if (!source.editions.empty()) {
    const std::size_t at =
        source.main_edition && *source.main_edition < source.editions.size() ? *source.main_edition : 0;
    main = &source.editions[at];
  }

  view.title = view_title(main != nullptr ? &main->title : nullptr);
  std::optional<std::string> code;
  if (main != nullptr && main->language) code = iso639_1_code(*main->language);
  std::optional<std::string_view> sort_form;
  if (main != nullptr && main->title_file_as) sort_form = *main->title_file_as;
  view.title_sort = title_sort_key(view.title, sort_form, code ? std::optional<std::string_view>(*code) : std::nullopt);

  if (main != nullptr) {
    view.subtitle = main->subtitle;
    if (!main->series.empty()) view.main_series = MainSeries{main->series.front().name, main->series.front().position};
    view.authors = creator_names_with_role(main->creators, "aut");
    if (view.authors.empty()) view.authors = creator_names_with_role(main->creators, "edt");
    for (const format::Creator& creator : main->creators) view.creators.push_back({creator.name, creator.file_as});
  }
  if (!view.authors.empty()) view.author_sort = author_sort_key(view.creators, view.authors.front());

  DistinctTexts narrators(view.narrators), series(view.series_names), genres(view.genres),
      locations(view.locations), publishers(view.publishers);
  for (const format::Metadata& edition : source.editions) {
    for (const std::string& name : creator_names_with_role(edition.creators, "nrt")) narrators.add(name);
    for (const format::Series& entry : edition.series) series.add(entry.name);
    for (const std::string& genre : edition.genres) genres.add(genre);
    for (const format::Location& location : edition.locations) locations.add(location.name);
    if (edition.publisher) publishers.add(*edition.publisher);
    if (edition.language)
      if (std::optional<std::string> language = iso639_1_code(*edition.language))
        add_once(view.languages, std::move(*language));
    if (edition.published)
      if (std::optional<std::int32_t> decade = decade_of(*edition.published)) add_once(view.decades, *decade);
  }
  for (format::EditionKind kind : source.kinds) add_once(view.kinds, kind);

  view.last_read = source.last_read;
  view.added = source.added;
  view.id_text = source.id_text;
  view.collections = source.collections;
  view.rating = source.rating;
  view.annotated = source.annotated;
  view.status = source.status;
  return view;
}

std::optional<BookView> build_book_view(const LibraryModel& model, format::BookId id) {
  std::optional<BookViewSource> source = book_view_source(model, id);
  if (!source) return std::nullopt;
  return complete_book_view(*source);
}

std::optional<std::string> book_view_title(const LibraryModel& model, format::BookId id) {
  auto book = book_by_id(model, id);
  if (!book) return std::nullopt;
  // The main edition as book_view_source and complete_book_view choose it:
  // the primary edition, which a book has whenever it has editions.
  std::optional<format::EditionId> main = primary_edition(**book);
  if (!main) return view_title(nullptr);
  // An edition without a view gives an empty record, as in the view.
  const std::string title = edition_view_title(model, id, *main).value_or(std::string());
  return view_title(&title);
}

std::string series_sort_key(const BookView& view) { return series_sort_key(view.main_series, view.title_sort); }

std::vector<std::uint32_t> sort_rows(std::span<const BookView> rows, BooksSort sort, std::string_view locale) {
  auto signed_time = [](std::optional<std::uint64_t> t) -> std::optional<std::int64_t> {
    if (!t) return std::nullopt;
    return static_cast<std::int64_t>(*t);
  };
  std::vector<RowSortKey> keys;
  keys.reserve(rows.size());
  for (const BookView& row : rows) {
    std::optional<std::uint32_t> rating;
    if (row.rating) rating = *row.rating;
    keys.push_back(make_row_sort_key(sort, {row.title_sort, row.author_sort, &row.main_series,
                                            signed_time(row.last_read), signed_time(row.added), rating}));
  }
  return sort_row_keys(keys, locale);
}

}  // namespace quelp::core
