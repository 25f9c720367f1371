#include "format/event.h"

#include <gtest/gtest.h>

namespace quelp::format {
namespace {

std::string payload(const Event& event) {
  auto value = event_json_value(event);
  EXPECT_TRUE(value) << (value ? "" : value.error().description);
  return value ? to_canonical_json(*value) : std::string();
}

TEST(EventPayloadWriting, WriteRulesOfTheCatalogue) {
  const auto id = *parse_ulid_text("01kcgy3eg0000000000000000a");
  const AnnotationId annotation{id};
  const EditionId edition{id};
  Locator target;
  target.href = "c.xhtml";
  const std::string i = "\"01kcgy3eg0000000000000000a\"";
  const std::pair<Event, std::string> cases[] = {
      {make_event<EventKind::LogStarted>({}), R"({"data":{},"type":"log.started"})"},
      {make_event<EventKind::LogStarted>({BookId{id}}), R"({"data":{"book":)" + i + R"(},"type":"log.started"})"},
      {make_event<EventKind::BookUpdated>({}), R"({"data":{},"type":"book.updated"})"},
      {make_event<EventKind::RatingUpdated>({}), R"({"data":{"rating":null},"type":"rating.updated"})"},
      {make_event<EventKind::RatingUpdated>({Rating{4}}), R"({"data":{"rating":4},"type":"rating.updated"})"},
      // A bookmark still writes its colour; an update writes what changed.
      {make_event<EventKind::AnnotationCreated>(
           {annotation, edition, Motivation::Bookmarking, target, AnnotationColor::Yellow, {}, {}}),
       R"({"data":{"color":"yellow","edition":)" + i + R"(,"id":)" + i +
           R"(,"motivation":"bookmarking","target":{"href":"c.xhtml","locations":{"progression":0.0},"text":{},"type":"application/xhtml+xml"}},"type":"annotation.created"})"},
      {make_event<EventKind::AnnotationUpdated>({annotation, "", {}, {}}),
       R"({"data":{"body":"","id":)" + i + R"(},"type":"annotation.updated"})"},
      {make_event<EventKind::SessionCreated>({SessionId{id}, edition, 5, 9, {}, {}, false}),
       R"({"data":{"edition":)" + i + R"(,"end":{},"ended":9,"id":)" + i +
           R"(,"start":{},"started":5},"type":"session.created"})"},
      {make_event<EventKind::ReadthroughStarted>({ReadthroughId{id}, {}, {}, true}),
       R"({"data":{"id":)" + i + R"(,"undated":true},"type":"readthrough.started"})"},
      {make_event<EventKind::MetadataApplied>({edition, "b", "h", {}, {}}),
       R"({"data":{"base":"b","edition":)" + i + R"(,"edits":[],"hash":"h"},"type":"metadata.applied"})"},
      {make_event<EventKind::FileApplied>({"Book.md", {}, "h", {}}),
       R"({"data":{"file":"Book.md","hash":"h","values":{}},"type":"file.applied"})"},
      {make_event<EventKind::SuggestionDismissed>({edition, "name-order", "creators", JsonValue()}),
       R"({"data":{"edition":)" + i + R"(,"field":"creators","rule":"name-order","value":null},"type":"suggestion.dismissed"})"},
      {make_event<EventKind::EditionAdded>({edition, {}, {}, EditionKind::Print, {}}),
       R"({"data":{"id":)" + i + R"(,"kind":"print"},"type":"edition.added"})"},
      {make_event<EventKind::EditionAdded>({edition, "T.epub", "h", {}, TextMap{{"calibre", "7"}, {"abs", "x"}}}),
       R"({"data":{"file":"T.epub","hash":"h","id":)" + i +
           R"(,"imported":{"abs":"x","calibre":"7"}},"type":"edition.added"})"},
      {make_event<EventKind::ReadthroughPaused>({ReadthroughId{id}, 12}),
       R"({"data":{"at":12,"id":)" + i + R"(},"type":"readthrough.paused"})"},
  };
  for (const auto& [event, json] : cases) EXPECT_EQ(payload(event), json);
}

TEST(EventKinds, NamesInDeclarationOrder) {
  EXPECT_EQ(event_type_name(EventKind::LogStarted), "log.started");
  EXPECT_EQ(event_type_name(EventKind::DeviceForgotten), "device.forgotten");
  EXPECT_EQ(static_cast<int>(EventKind::DeviceForgotten), 36);
  for (std::size_t k = 0; k < event_type_count; ++k)
    EXPECT_EQ(event_kind_from_name(event_type_name(static_cast<EventKind>(k))), static_cast<EventKind>(k));
  for (const char* other : {"Log.started", "log.started ", "log", "", "device.forgotten.x"})
    EXPECT_FALSE(event_kind_from_name(other)) << other;
  // Kinds sharing a record are told apart by kind, found by record type.
  Event removed = make_event<EventKind::CollectionRemoved>({"Sci-Fi"});
  EXPECT_EQ(event_kind(removed), EventKind::CollectionRemoved);
  ASSERT_TRUE(event_record_if<CollectionNamed>(removed));
  EXPECT_EQ(event_record_if<CollectionNamed>(removed)->name, "Sci-Fi");
  EXPECT_FALSE(event_record_if<Review>(removed));
  EXPECT_FALSE(event_if<EventKind::CollectionAdded>(removed));
}

}  // namespace
}  // namespace quelp::format
