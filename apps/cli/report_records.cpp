#include "cli/report_records.h"

#include <cmath>
#include <utility>

#include "cli/record_writer.h"

namespace quelp::cli {

// ---------------------------------------------------------------- tidy

std::string_view tidy_field_name(TidyField field) {
  switch (field) {
    case TidyField::title: return "title";
    case TidyField::creators: return "creators";
    case TidyField::series: return "series";
    case TidyField::genres: return "genres";
    case TidyField::description: return "description";
    case TidyField::language: return "language";
    case TidyField::identifiers: return "identifiers";
    case TidyField::published: return "published";
    case TidyField::publisher: return "publisher";
  }
  return "";
}

namespace {

void write_suggestion_array(RecordWriter& writer, const std::vector<TidySuggestion>& suggestions) {
  writer.begin_array();
  for (const TidySuggestion& s : suggestions) {
    writer.begin_object()
        .text("id", s.id)
        .text("book", format::display_id(s.book))
        .text("edition", format::display_id(s.edition))
        .text("rule", s.rule)
        .text("field", tidy_field_name(s.field))
        .value("before", s.before)
        .value("after", s.after)
        .text("reason", s.reason)
        .text("title", s.title)
        .end_object();
  }
  writer.end_array();
}

}  // namespace

std::string tidy_suggestions_json(const std::vector<TidySuggestion>& suggestions) {
  RecordWriter writer;
  write_suggestion_array(writer, suggestions);
  return std::move(writer).take_text();
}

std::string tidy_decisions_json(const std::vector<TidySuggestion>& suggestions, bool dry_run) {
  RecordWriter writer;
  writer.begin_object().key("suggestions");
  write_suggestion_array(writer, suggestions);
  writer.yes_no("changed", !suggestions.empty()).yes_no("dryRun", dry_run).end_object();
  return std::move(writer).take_text();
}

// ---------------------------------------------------------------- changes

void write_field_changes(RecordWriter& writer, const std::vector<FieldChange>& changes) {
  writer.key("changes").begin_array();
  for (const FieldChange& change : changes) {
    writer.begin_object()
        .text("field", change.field)
        .value("before", change.before)
        .value("after", change.after)
        .end_object();
  }
  writer.end_array();
}

namespace {

// The keys a change report and a lookup report share, inside an object.
void write_change_report_fields(RecordWriter& writer, const ChangeReport& report) {
  writer.text("id", report.id).text("title", report.title);
  if (report.edition) writer.text("edition", *report.edition);
  write_field_changes(writer, report.changes);
  writer.yes_no("changed", report.changed).yes_no("dryRun", report.dry_run);
}

}  // namespace

std::string change_report_json(const ChangeReport& report) {
  RecordWriter writer;
  writer.begin_object();
  write_change_report_fields(writer, report);
  writer.end_object();
  return std::move(writer).take_text();
}

namespace {

std::string compact_json(const format::JsonValue& value) {
  return format::to_json(value, format::JsonWriteOptions{.floats = format::JsonFloatLayout::NoPlusExponent});
}

}  // namespace

std::string short_change_value_text(const format::JsonValue& value) {
  std::string text;
  if (value.is_null() || (value.is_array() && value.as_array().empty())) {
    text = "none";
  } else if (const std::string* string = value.if_string()) {
    text = "\u201c";
    for (const char c : *string) text += c == '\n' ? ' ' : c;
    text += "\u201d";
  } else {
    text = compact_json(value);
  }
  // Characters are counted as Unicode scalar values: every byte that does
  // not continue a UTF-8 sequence starts one.
  std::size_t characters = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == 77) cut = i;
    ++characters;
  }
  if (characters <= 80) return text;
  text.resize(cut);
  text += "\u2026";
  return text;
}

PrintedText field_changes_text(const ChangeReport& report, OutputMode mode, std::string_view message) {
  PrintedText text;
  switch (mode) {
    case OutputMode::Json:
      text.out = change_report_json(report) + "\n";
      break;
    case OutputMode::Table:
      for (const FieldChange& change : report.changes) {
        text.out += escape_controls(change.field + ": " + short_change_value_text(change.before) + " \u2192 " +
                                        short_change_value_text(change.after),
                                    false);
        text.out += '\n';
      }
      text.out += escape_controls(message, true) + "\n";
      break;
    case OutputMode::Plain:
      for (const FieldChange& change : report.changes) {
        text.out += plain_field(change.field) + "\t";
        if (const std::string* after = change.after.if_string()) text.out += plain_field(*after);
        else if (!change.after.is_null()) text.out += compact_json(change.after);
        text.out += '\n';
      }
      if (!report.changed || report.dry_run) text.err = std::string(message) + "\n";
      break;
  }
  return text;
}

void print_field_changes(const ChangeReport& report, OutputMode mode, std::string_view message) {
  print_text(field_changes_text(report, mode, message));
}

std::string change_report_message(const ChangeReport& report, std::string_view done_message) {
  if (!report.changed) return "Nothing to change in \u201c" + report.title + "\u201d.";
  if (report.dry_run) return "Would change \u201c" + report.title + "\u201d. Nothing changed.";
  return std::string(done_message);
}

void print_change_report(const ChangeReport& report, OutputMode mode, std::string_view done_message) {
  print_field_changes(report, mode, change_report_message(report, done_message));
}

std::string settings_change_json(const std::vector<FieldChange>& changes, bool changed, bool dry_run) {
  RecordWriter writer;
  writer.begin_object();
  write_field_changes(writer, changes);
  writer.yes_no("changed", changed).yes_no("dryRun", dry_run).end_object();
  return std::move(writer).take_text();
}

// ---------------------------------------------------------------- lookup

std::string_view proposal_field_name(ProposalField field) {
  switch (field) {
    case ProposalField::title: return "title";
    case ProposalField::subtitle: return "subtitle";
    case ProposalField::creators: return "creators";
    case ProposalField::series: return "series";
    case ProposalField::genres: return "genres";
    case ProposalField::locations: return "locations";
    case ProposalField::description: return "description";
    case ProposalField::publisher: return "publisher";
    case ProposalField::published: return "published";
    case ProposalField::language: return "language";
    case ProposalField::identifiers: return "identifiers";
    case ProposalField::cover: return "cover";
  }
  return "";
}

std::string lookup_report_json(const LookupReport& report) {
  RecordWriter writer;
  writer.begin_object();
  write_change_report_fields(writer, report.change);
  writer.yes_no("sure", report.sure).key("proposals").begin_array();
  for (const Proposal& p : report.proposals) {
    writer.begin_object()
        .text("field", proposal_field_name(p.field))
        .value("before", p.before)
        .value("after", p.after)
        .text("source", p.source)
        .optional_text("fromEdition", p.from_edition)
        .yes_no("automatic", p.automatic)
        .yes_no("replaces", p.replaces)
        .yes_no("taken", p.taken)
        .end_object();
  }
  writer.end_array().key("covers").begin_array();
  for (const LookupCover& c : report.covers) {
    writer.begin_object()
        .text("source", c.source)
        .text("url", c.url)
        .optional_count32("width", c.width)
        .optional_count32("height", c.height)
        .yes_no("ofEdition", c.of_edition)
        .end_object();
  }
  writer.end_array().end_object();
  return std::move(writer).take_text();
}

// ---------------------------------------------------------------- import summaries

void write_merging(RecordWriter& writer, const std::vector<MergingEntry>& merging) {
  writer.key("merging").begin_array();
  for (const MergingEntry& m : merging)
    writer.begin_object().text("id", m.id).text("title", m.title).text("book", m.book).end_object();
  writer.end_array();
}

void write_left_out(RecordWriter& writer, const LeftOutCounts& left_out) {
  writer.key("leftOut").begin_object();
  for (const auto& [what, count] : left_out) writer.count64(what, count);
  writer.end_object();
}

std::string apple_books_preview_json(const AppleBooksPreview& p) {
  RecordWriter writer;
  writer.begin_object().count64("books", p.books).count64("importable", p.importable);
  write_merging(writer, p.merging);
  writer.count64("already", p.already)
      .count64("finished", p.finished)
      .count64("reading", p.reading)
      .count64("highlights", p.highlights)
      .texts("collections", p.collections);
  write_left_out(writer, p.left_out);
  writer.count64("purchases", p.purchases).end_object();
  return std::move(writer).take_text();
}

std::string audiobookshelf_preview_json(const AudiobookshelfPreview& p) {
  RecordWriter writer;
  writer.begin_object().count64("items", p.items).count64("importable", p.importable);
  write_merging(writer, p.merging);
  writer.count64("already", p.already)
      .count64("withBoth", p.with_both)
      .count64("inProgress", p.in_progress)
      .count64("finished", p.finished)
      .count64("bookmarks", p.bookmarks)
      .texts("collections", p.collections)
      .count64("tagged", p.tagged);
  write_left_out(writer, p.left_out);
  writer.texts("libraries", p.libraries).end_object();
  return std::move(writer).take_text();
}

namespace {

void write_calibre_preview(RecordWriter& writer, const CalibrePreview& p) {
  writer.begin_object().count64("books", p.books).count64("importable", p.importable);
  write_merging(writer, p.merging);
  write_left_out(writer, p.left_out);
  writer.count64("print", p.print)
      .count64("withAudiobook", p.with_audiobook)
      .count64("rated", p.rated)
      .count64("halfStars", p.half_stars)
      .count64("tagged", p.tagged)
      .count64("highlights", p.highlights)
      .count64("bookmarks", p.bookmarks)
      .optional_text("readColumn", p.read_column)
      .optional_text("percentReadColumn", p.percent_read_column)
      .optional_text("lastReadColumn", p.last_read_column)
      .count64("already", p.already)
      .optional_text("statusColumn", p.status_column)
      .optional_text("dateReadColumn", p.date_read_column)
      .key("statusValues")
      .begin_object();
  // A std::map keeps the values in ascending byte order.
  for (const auto& [value, status] : p.status_values) {
    writer.optional_text(value, status ? std::optional<std::string>(format::reading_status_word(*status))
                                       : std::nullopt);
  }
  writer.end_object().end_object();
}

}  // namespace

std::string calibre_preview_json(const CalibrePreview& preview) {
  RecordWriter writer;
  write_calibre_preview(writer, preview);
  return std::move(writer).take_text();
}

std::string calibre_previews_json(const std::vector<CalibrePreview>& previews) {
  if (previews.size() == 1) return calibre_preview_json(previews.front());
  RecordWriter writer;
  writer.begin_array();
  for (const CalibrePreview& preview : previews) write_calibre_preview(writer, preview);
  writer.end_array();
  return std::move(writer).take_text();
}

// ---------------------------------------------------------------- insights

std::uint64_t device_seconds(double milliseconds) {
  if (!(milliseconds > 0)) return 0;
  return static_cast<std::uint64_t>(std::floor(milliseconds + 0.5)) / 1000;
}

void write_year(RecordWriter& writer, std::int32_t year) { writer.year("year", year); }

void write_devices(RecordWriter& writer, const std::vector<DeviceTime>& devices) {
  writer.key("devices").begin_array();
  for (const DeviceTime& d : devices)
    writer.begin_object().text("device", d.device).count64("seconds", device_seconds(d.milliseconds)).end_object();
  writer.end_array();
}

namespace {

// The seven keys of one year inside an object.
void write_year_figures(RecordWriter& writer, const YearFigures& f) {
  write_year(writer, f.year);
  writer.count64("total", (f.reading + f.listening + f.reading_along) / 1000)
      .count64("reading", f.reading / 1000)
      .count64("listening", f.listening / 1000)
      .count64("readingAlong", f.reading_along / 1000);
  write_devices(writer, f.devices);
  writer.count64("finished", f.finished);
}

}  // namespace

std::string year_insights_json(const YearInsights& insights) {
  RecordWriter writer;
  writer.begin_object();
  write_year_figures(writer, insights.year);
  writer.key("previous").begin_object();
  write_year_figures(writer, insights.previous);
  writer.end_object().end_object();
  return std::move(writer).take_text();
}

}  // namespace quelp::cli
