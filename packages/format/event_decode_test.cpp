#include "format/event_decode.h"

#include <gtest/gtest.h>

namespace quelp::format {
namespace {

const char* const id_a = "01kcgy3eg0000000000000000a";
const char* const id_b = "01kcgy3eg0000000000000000b";

JsonValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// Replaces every "A" and "B" word of the text by the two identifiers.
std::string with_ids(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "\"A\"") out += std::string("\"") + id_a + "\"", i += 2;
    else if (text.substr(i, 3) == "\"B\"") out += std::string("\"") + id_b + "\"", i += 2;
    else out += text[i];
  }
  return out;
}

std::expected<Event, JsonError> decode(EventKind kind, std::string_view data) {
  return decode_event_payload(kind, json(with_ids(data)));
}

TEST(EventPayloadDecoding, RefusedPayloads) {
  struct Case {
    EventKind kind;
    const char* data;
    const char* message;
  };
  const Case cases[] = {
      {EventKind::LogStarted, "null", "invalid type: null, expected struct LogStarted"},
      {EventKind::BookImported, "\"A\"", "invalid type: string \"01kcgy3eg0000000000000000a\", expected struct BookImported"},
      {EventKind::BookImported, R"({"ID":"A"})", "missing field `id`"},
      {EventKind::BookImported, R"({"id":"short"})", "invalid BookId: \"short\""},
      {EventKind::BookImported, "[]", "invalid length 0, expected struct BookImported with 1 element"},
      {EventKind::BookMerged, R"(["A"])", "invalid length 1, expected struct BookMerged with 2 elements"},
      {EventKind::BookMerged, R"(["A","B","A"])", "invalid length 3, expected 2 elements in sequence"},
      {EventKind::BookDeleted, R"(["A","B"])", "invalid length 2, expected 1 element in sequence"},
      {EventKind::ProgressUpdated, R"({"edition":"A","locator":{"href":"h","locations":{}},"at":-5})",
       "invalid value: integer `-5`, expected u64"},
      {EventKind::ProgressUpdated, R"({"edition":"A","locator":{"href":"h","locations":{}},"at":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {EventKind::ProgressUpdated, R"({"edition":"A","locator":{"href":"h","locations":{}},"at":"15"})",
       "invalid type: string \"15\", expected u64"},
      {EventKind::SessionCreated, R"({"id":"A","edition":"B","started":1,"ended":2,"total":null})",
       "invalid type: null, expected a boolean"},
      {EventKind::SessionCreated, R"({"id":"A","edition":"B","started":1,"ended":2,"start":null})",
       "invalid type: null, expected struct ProgressPoint"},
      {EventKind::ReadthroughStarted, R"({"id":"A","undated":1})",
       "invalid type: integer `1`, expected a boolean"},
      {EventKind::RatingUpdated, "[]", "invalid length 0, expected struct RatingUpdated with 1 element"},
      {EventKind::RatingUpdated, R"({"rating":4.5})", "invalid rating: \"4.5\""},
      {EventKind::RatingUpdated, R"({"rating":6})", "invalid rating: \"6\""},
      {EventKind::FileApplied, R"(["Book.md"])", "invalid length 1, expected struct FileApplied with 4 elements"},
      {EventKind::MetadataApplied, R"({"edition":"A","base":"b","hash":"h","edits":[],"transforms":null})",
       "invalid type: null, expected a sequence"},
      {EventKind::MetadataApplied, R"({"edition":"A","base":"b","hash":"h"})", "missing field `edits`"},
      {EventKind::EditionAdded, R"({"id":"A","imported":null})", "invalid type: null, expected a map"},
      {EventKind::SuggestionDismissed, R"({"edition":"A","rule":"r","field":"f"})", "missing field `value`"},
      {EventKind::DeviceForgotten, R"({"id":"Kobo"})", "invalid device ID: \"Kobo\""},
      {EventKind::DeviceForgotten, R"({"id":"a b"})", "invalid device ID: \"a b\""},
      {EventKind::StatusUpdated, R"({"status":"Read"})",
       "unknown variant `Read`, expected one of `unread`, `reading`, `paused`, `read`, `stopped`"},
      {EventKind::EditionAdded, R"({"id":"A","kind":"other"})",
       "unknown variant `other`, expected one of `ebook`, `audiobook`, `print`"},
      // Members are read in key order; a missing member is named only after
      // the present ones read well.
      {EventKind::ProgressUpdated, R"({"at":"x","edition":"bad"})", "invalid type: string \"x\", expected u64"},
      {EventKind::ProgressUpdated, R"({"edition":"bad"})", "invalid EditionId: \"bad\""},
      {EventKind::AnnotationCreated, R"({"id":"A","edition":"B","target":{"href":"h","locations":{}}})",
       "missing field `motivation`"},
  };
  for (const Case& c : cases) {
    auto r = decode(c.kind, c.data);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().description, c.message) << c.data;
  }
}

TEST(EventPayloadDecoding, DefaultsAndAlternativeForms) {
  auto a = *parse_book_id(id_a);
  auto b = *parse_book_id(id_b);
  auto ea = *parse_edition_id(id_a);
  EXPECT_EQ(decode(EventKind::LogStarted, "{}"), make_event<EventKind::LogStarted>({}));
  EXPECT_EQ(decode(EventKind::LogStarted, "[]"), make_event<EventKind::LogStarted>({}));
  EXPECT_EQ(decode(EventKind::BookUpdated, "[]"), make_event<EventKind::BookUpdated>({}));
  EXPECT_EQ(decode(EventKind::BookImported, R"({"id":"A","source":"calibre"})"),
            make_event<EventKind::BookImported>({a}));
  EXPECT_EQ(decode(EventKind::BookMerged, R"(["A","B"])"), make_event<EventKind::BookMerged>({a, b}));
  Locator h;
  h.href = "h";
  EXPECT_EQ(decode(EventKind::ProgressUpdated, R"({"edition":"A","locator":{"href":"h","locations":{}},"at":null})"),
            make_event<EventKind::ProgressUpdated>({ea, h, {}}));

  auto session = decode(EventKind::SessionCreated, R"({"id":"A","edition":"A","started":1,"ended":2})");
  ASSERT_TRUE(session);
  const auto& s = std::get<SessionCreated>(*session);
  EXPECT_EQ(s.start, ProgressPoint{});
  EXPECT_FALSE(s.total);

  EXPECT_TRUE(std::get<ReadthroughStarted>(*decode(EventKind::ReadthroughStarted, R"({"id":"A","undated":true})")).undated);

  // Rating: missing, null, an array holding null, and 4.0.
  for (const char* none : {"{}", R"({"rating":null})", "[null]"})
    EXPECT_EQ(decode(EventKind::RatingUpdated, none), make_event<EventKind::RatingUpdated>({})) << none;
  EXPECT_EQ(decode(EventKind::RatingUpdated, R"({"rating":4.0})"),
            make_event<EventKind::RatingUpdated>({Rating{4}}));

  // file.applied: the edition stands before the required hash.
  EXPECT_EQ(decode(EventKind::FileApplied, R"(["Book.md",null,"h",{}])"),
            make_event<EventKind::FileApplied>({"Book.md", {}, "h", {}}));
  EXPECT_EQ(std::get<MetadataApplied>(*decode(EventKind::MetadataApplied,
                                              R"({"edition":"A","base":"b","hash":"h","edits":[]})"))
                .transforms,
            std::vector<AppliedTransform>{});
  EXPECT_EQ(std::get<EditionAdded>(*decode(EventKind::EditionAdded, R"({"id":"A","kind":"print"})")).imported,
            TextMap{});
  EXPECT_EQ(std::get<SuggestionDismissed>(
                *decode(EventKind::SuggestionDismissed, R"({"edition":"A","rule":"r","field":"f","value":null})"))
                .value,
            JsonValue());
  EXPECT_EQ(decode(EventKind::DeviceForgotten, R"({"id":"kobo-1"})"),
            make_event<EventKind::DeviceForgotten>({*parse_device_id("kobo-1")}));
  // Kinds that share a record keep their own kind.
  auto paused = decode(EventKind::ReadthroughPaused, R"({"id":"A"})");
  ASSERT_TRUE(paused);
  EXPECT_EQ(event_kind(*paused), EventKind::ReadthroughPaused);
}

TEST(EventPayloadDecoding, ColoursNeverRefuseThePayload) {
  const std::string target = R"("target":{"href":"h","locations":{}})";
  auto created_color = [&](const std::string& color) {
    auto r = decode(EventKind::AnnotationCreated,
                    R"({"id":"A","edition":"B","motivation":"highlighting",)" + target + color + "}");
    EXPECT_TRUE(r) << color;
    return r ? std::get<AnnotationCreated>(*r).color : AnnotationColor::Purple;
  };
  for (const char* yellow : {"", R"(,"color":"teal")", R"(,"color":null)", R"(,"color":5)",
                             R"(,"color":{"green":null,"blue":null})"})
    EXPECT_EQ(created_color(yellow), AnnotationColor::Yellow) << yellow;
  EXPECT_EQ(created_color(R"(,"color":"green")"), AnnotationColor::Green);
  EXPECT_EQ(created_color(R"(,"color":{"green":null})"), AnnotationColor::Green);

  auto updated = [&](const std::string& members) {
    auto r = decode(EventKind::AnnotationUpdated, R"({"id":"A")" + members + "}");
    EXPECT_TRUE(r) << members;
    return r ? std::get<AnnotationUpdated>(*r) : AnnotationUpdated{};
  };
  EXPECT_FALSE(updated(R"(,"color":"teal")").color);
  EXPECT_FALSE(updated(R"(,"color":null)").color);
  EXPECT_EQ(updated(R"(,"color":"pink")").color, AnnotationColor::Pink);
  EXPECT_FALSE(updated(R"(,"target":null)").target);
}

}  // namespace
}  // namespace quelp::format
