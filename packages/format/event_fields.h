// Internal: the members of every payload record, in declaration order, with
// their write and read rules. The payload writer and the payload decoder both
// walk these lists, so the two can never disagree about a member.
#pragma once

#include "format/event.h"
#include "format/record_codec.h"

namespace quelp::format {

template <class V>
void visit_fields(V& v, LogStarted& r) {
  v("book", r.book, codec::Rule::Optional);
}
template <class V>
void visit_fields(V& v, BookImported& r) {
  v("id", r.id, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, BookUpdated& r) {
  v("primaryEdition", r.primary_edition, codec::Rule::Optional);
}
template <class V>
void visit_fields(V& v, BookMerged& r) {
  v("from", r.from, codec::Rule::Required);
  v("into", r.into, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, BookDeleted& r) {
  v("id", r.id, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, BookRestored& r) {
  v("id", r.id, codec::Rule::Required);
}

template <class V, class R>
void visit_edition_fields(V& v, R& r) {
  v("id", r.id, codec::Rule::Required);
  v("file", r.file, codec::Rule::Optional);
  v("hash", r.hash, codec::Rule::Optional);
  v("kind", r.kind, codec::Rule::Optional);
  v("imported", r.imported, codec::Rule::NotEmpty);
}
template <class V>
void visit_fields(V& v, EditionAdded& r) {
  visit_edition_fields(v, r);
}
template <class V>
void visit_fields(V& v, EditionUpdated& r) {
  visit_edition_fields(v, r);
}
template <class V>
void visit_fields(V& v, EditionRef& r) {
  v("id", r.id, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, EditionMoved& r) {
  v("id", r.id, codec::Rule::Required);
  v("to", r.to, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, ProgressUpdated& r) {
  v("edition", r.edition, codec::Rule::Required);
  v("locator", r.locator, codec::Rule::Required);
  v("at", r.at, codec::Rule::Optional);
}
template <class V>
void visit_fields(V& v, SessionCreated& r) {
  v("id", r.id, codec::Rule::Required);
  v("edition", r.edition, codec::Rule::Required);
  v("started", r.started, codec::Rule::Required);
  v("ended", r.ended, codec::Rule::Required);
  v("start", r.start, codec::Rule::Defaulted);
  v("end", r.end, codec::Rule::Defaulted);
  v("total", r.total, codec::Rule::Flag);
}
template <class V>
void visit_fields(V& v, ReadthroughStarted& r) {
  v("id", r.id, codec::Rule::Required);
  v("edition", r.edition, codec::Rule::Optional);
  v("at", r.at, codec::Rule::Optional);
  v("undated", r.undated, codec::Rule::Flag);
}
template <class V>
void visit_fields(V& v, ReadthroughMarked& r) {
  v("id", r.id, codec::Rule::Required);
  v("at", r.at, codec::Rule::Optional);
}
template <class V>
void visit_fields(V& v, ReadthroughReclassified& r) {
  v("id", r.id, codec::Rule::Required);
  v("as", r.as, codec::Rule::Required);
}
template <class V, class R>
void visit_dated_readthrough_fields(V& v, R& r) {
  v("id", r.id, codec::Rule::Required);
  v("started", r.started, codec::Rule::Optional);
  v("finished", r.finished, codec::Rule::Optional);
  v("stopped", r.stopped, codec::Rule::Optional);
}
template <class V>
void visit_fields(V& v, ReadthroughUpdated& r) {
  visit_dated_readthrough_fields(v, r);
}
template <class V>
void visit_fields(V& v, ReadthroughCreated& r) {
  visit_dated_readthrough_fields(v, r);
}
template <class V>
void visit_fields(V& v, ReadthroughDeleted& r) {
  v("id", r.id, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, AnnotationCreated& r) {
  v("id", r.id, codec::Rule::Required);
  v("edition", r.edition, codec::Rule::Required);
  v("motivation", r.motivation, codec::Rule::Required);
  v("target", r.target, codec::Rule::Required);
  v("color", r.color, codec::Rule::Lenient);
  v("body", r.body, codec::Rule::Optional);
  v("at", r.at, codec::Rule::Optional);
}
template <class V>
void visit_fields(V& v, AnnotationUpdated& r) {
  v("id", r.id, codec::Rule::Required);
  v("body", r.body, codec::Rule::Optional);
  v("color", r.color, codec::Rule::Lenient);
  v("target", r.target, codec::Rule::Optional);
}
template <class V>
void visit_fields(V& v, AnnotationDeleted& r) {
  v("id", r.id, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, StatusUpdated& r) {
  v("status", r.status, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, RatingUpdated& r) {
  v("rating", r.rating, codec::Rule::NullWritten);
}
template <class V>
void visit_fields(V& v, Review& r) {
  v("text", r.text, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, CollectionNamed& r) {
  v("name", r.name, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, MetadataUpdated& r) {
  v("edition", r.edition, codec::Rule::Required);
  v("changes", r.changes, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, TransformRequested& r) {
  v("edition", r.edition, codec::Rule::Required);
  v("name", r.name, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, MetadataApplied& r) {
  v("edition", r.edition, codec::Rule::Required);
  v("base", r.base, codec::Rule::Required);
  v("hash", r.hash, codec::Rule::Required);
  v("edits", r.edits, codec::Rule::Required);
  v("transforms", r.transforms, codec::Rule::NotEmpty);
}
template <class V>
void visit_fields(V& v, SuggestionDismissed& r) {
  v("edition", r.edition, codec::Rule::Required);
  v("rule", r.rule, codec::Rule::Required);
  v("field", r.field, codec::Rule::Required);
  v("value", r.value, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, FileApplied& r) {
  v("file", r.file, codec::Rule::Required);
  v("edition", r.edition, codec::Rule::Optional);
  v("hash", r.hash, codec::Rule::Required);
  v("values", r.values, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, FileDeleted& r) {
  v("file", r.file, codec::Rule::Required);
  v("edition", r.edition, codec::Rule::Optional);
  v("hash", r.hash, codec::Rule::Required);
}
template <class V>
void visit_fields(V& v, DeviceRegistered& r) {
  v("name", r.name, codec::Rule::Required);
  v("platform", r.platform, codec::Rule::Required);
  v("model", r.model, codec::Rule::Optional);
  v("key", r.key, codec::Rule::Optional);
}
template <class V>
void visit_fields(V& v, DeviceForgotten& r) {
  v("id", r.id, codec::Rule::Required);
}

// The record names that decoding messages show ("struct BookMerged").
template <class R>
constexpr std::string_view record_name = "";
template <> inline constexpr std::string_view record_name<LogStarted> = "LogStarted";
template <> inline constexpr std::string_view record_name<BookImported> = "BookImported";
template <> inline constexpr std::string_view record_name<BookUpdated> = "BookUpdated";
template <> inline constexpr std::string_view record_name<BookMerged> = "BookMerged";
template <> inline constexpr std::string_view record_name<BookDeleted> = "BookDeleted";
template <> inline constexpr std::string_view record_name<BookRestored> = "BookRestored";
template <> inline constexpr std::string_view record_name<EditionAdded> = "EditionAdded";
template <> inline constexpr std::string_view record_name<EditionUpdated> = "EditionUpdated";
template <> inline constexpr std::string_view record_name<EditionRef> = "EditionRef";
template <> inline constexpr std::string_view record_name<EditionMoved> = "EditionMoved";
template <> inline constexpr std::string_view record_name<ProgressUpdated> = "ProgressUpdated";
template <> inline constexpr std::string_view record_name<SessionCreated> = "SessionCreated";
template <> inline constexpr std::string_view record_name<ReadthroughStarted> = "ReadthroughStarted";
template <> inline constexpr std::string_view record_name<ReadthroughMarked> = "ReadthroughMarked";
template <> inline constexpr std::string_view record_name<ReadthroughReclassified> = "ReadthroughReclassified";
template <> inline constexpr std::string_view record_name<ReadthroughUpdated> = "ReadthroughUpdated";
template <> inline constexpr std::string_view record_name<ReadthroughCreated> = "ReadthroughCreated";
template <> inline constexpr std::string_view record_name<ReadthroughDeleted> = "ReadthroughDeleted";
template <> inline constexpr std::string_view record_name<AnnotationCreated> = "AnnotationCreated";
template <> inline constexpr std::string_view record_name<AnnotationUpdated> = "AnnotationUpdated";
template <> inline constexpr std::string_view record_name<AnnotationDeleted> = "AnnotationDeleted";
template <> inline constexpr std::string_view record_name<StatusUpdated> = "StatusUpdated";
template <> inline constexpr std::string_view record_name<RatingUpdated> = "RatingUpdated";
template <> inline constexpr std::string_view record_name<Review> = "Review";
template <> inline constexpr std::string_view record_name<CollectionNamed> = "CollectionNamed";
template <> inline constexpr std::string_view record_name<MetadataUpdated> = "MetadataUpdated";
template <> inline constexpr std::string_view record_name<TransformRequested> = "TransformRequested";
template <> inline constexpr std::string_view record_name<MetadataApplied> = "MetadataApplied";
template <> inline constexpr std::string_view record_name<SuggestionDismissed> = "SuggestionDismissed";
template <> inline constexpr std::string_view record_name<FileApplied> = "FileApplied";
template <> inline constexpr std::string_view record_name<FileDeleted> = "FileDeleted";
template <> inline constexpr std::string_view record_name<DeviceRegistered> = "DeviceRegistered";
template <> inline constexpr std::string_view record_name<DeviceForgotten> = "DeviceForgotten";

}  // namespace quelp::format
