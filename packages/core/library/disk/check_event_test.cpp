#include "core/library/disk/check_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using namespace quelp::core::testing;
using format::EventKind;
using format::make_event;

std::string refusal(const format::Event &event) {
  auto checked = validate_event(event);
  return checked ? std::string("ok") : format::display_format_error(checked.error());
}

format::Event annotation_with(format::Locator target, std::optional<std::string> body) {
  format::AnnotationCreated a;
  a.id = annotation_1;
  a.edition = edition_1;
  a.target = std::move(target);
  a.body = std::move(body);
  return make_event<EventKind::AnnotationCreated>(a);
}

format::Event collection(std::string name) { return make_event<EventKind::CollectionAdded>({std::move(name)}); }

TEST(ValidateEvent, RefusesWhatOtherDevicesCouldNotFold) {
  std::string euro_note;
  for (int i = 0; i < 100'000; ++i) euro_note += "\u20ac";
  const std::string long_note(100'001, 'x');
  const std::string name_200 = "  " + std::string(200, 'n') + " ";

  const std::pair<format::Event, std::string> cases[] = {
      {make_event<EventKind::EditionAdded>({edition_1, "Ebook/T.epub", hash_a, EditionKind::Ebook, {}}),
       "invalid edition: a file and its hash, or a kind without them"},
      {make_event<EventKind::EditionAdded>({edition_1, "Ebook/T.epub", std::nullopt, std::nullopt, {}}),
       "invalid edition: a file and its hash, or a kind without them"},
      {make_event<EventKind::EditionAdded>({edition_1, std::nullopt, std::nullopt, EditionKind::Print, {}}), "ok"},
      {make_event<EventKind::EditionAdded>({edition_1, "a/b/c.epub", hash_a, std::nullopt, {}}),
       "invalid file name: a/b/c.epub"},
      {make_event<EventKind::EditionAdded>({edition_1, "T.epub", std::string(64, 'A'), std::nullopt, {}}),
       "invalid hash: " + std::string(64, 'A')},
      {make_event<EventKind::EditionAdded>({edition_1, "T.epub", std::string(63, 'a'), std::nullopt, {}}),
       "invalid hash: " + std::string(63, 'a')},
      {make_event<EventKind::EditionUpdated>({edition_1, std::nullopt, std::nullopt, EditionKind::Print, {}}), "ok"},
      {make_event<EventKind::EditionUpdated>({edition_1, std::nullopt, hash_a, EditionKind::Print, {}}),
       "invalid edition: a kind with a file or a hash"},
      {make_event<EventKind::EditionUpdated>({edition_1, "Ebook/T.epub", hash_b, std::nullopt, {}}), "ok"},
      {make_event<EventKind::ProgressUpdated>({edition_1, locator("c.xhtml", 1.0), std::nullopt}), "ok"},
      {make_event<EventKind::ProgressUpdated>({edition_1, locator("c.xhtml", 1.0000001), std::nullopt}),
       "invalid progression: 1.0000001"},
      {make_event<EventKind::ProgressUpdated>({edition_1, locator("c.xhtml", -0.5), std::nullopt}),
       "invalid progression: -0.5"},
      {make_event<EventKind::ProgressUpdated>({edition_1, locator("", 0.5), std::nullopt}),
       "invalid locator href: empty"},
      {make_event<EventKind::SessionCreated>({{}, edition_1, 20, 10, {}, {}, false}),
       "invalid session: ends before it starts"},
      {make_event<EventKind::ReadthroughCreated>({readthrough_1, std::nullopt, std::nullopt, std::nullopt}),
       "invalid read-through: ends neither or both ways"},
      {make_event<EventKind::ReadthroughCreated>(
           {readthrough_1, std::nullopt, format::PartialDate{2020}, format::PartialDate{2020}}),
       "invalid read-through: ends neither or both ways"},
      {annotation_with(locator("c.xhtml", 0.5), euro_note), "ok"},
      {annotation_with(locator("c.xhtml", 0.5), long_note), "invalid note: " + long_note},
      {make_event<EventKind::ReviewUpdated>({long_note}), "invalid review: " + long_note},
      {collection("   "), "invalid collection name:    "},
      {collection(name_200), "ok"},
      {collection(std::string(201, 'n')), "invalid collection name: " + std::string(201, 'n')},
      {make_event<EventKind::TransformRequested>({edition_1, "Epub3"}), "invalid transform name: Epub3"},
      {make_event<EventKind::SuggestionDismissed>({edition_1, "", "title", nullptr}), "invalid transform name: "},
      {make_event<EventKind::FileApplied>({"../Book.md", std::nullopt, hash_a, {}}), "invalid file name: ../Book.md"},
      {make_event<EventKind::DeviceRegistered>({" ", "cli", std::nullopt, std::nullopt}), "invalid device name:  "},
      {make_event<EventKind::Unknown>({"book.renamed", nullptr}), "invalid event type: book.renamed"},
      // Values the log reader would read back as others are refused before
      // they are written, not lost on the next read.
      {make_event<EventKind::RatingUpdated>({format::Rating{6}}), "invalid rating: \"6\""},
      {make_event<EventKind::ReadthroughCreated>({readthrough_1, std::nullopt, format::PartialDate{10000}, std::nullopt}),
       "invalid date: \"10000\""},
  };
  for (const auto &[event, expected] : cases) {
    SCOPED_TRACE(expected.substr(0, 80));
    EXPECT_EQ(refusal(event), expected);
  }
}

TEST(ValidateEvent, NonFiniteSeriesPositionsAreRefused) {
  format::MetadataChanges changes;
  changes.series = std::vector<format::Series>{{"Saga", std::numeric_limits<double>::infinity()}};
  auto refused = validate_event(make_event<EventKind::MetadataUpdated>({edition_1, changes}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get<format::FormatError::Invalid>()->what, "series position");

  changes.series = std::vector<format::Series>{{"Saga", 2.0}};
  changes.cover = "cover.jpg";
  EXPECT_EQ(refusal(make_event<EventKind::MetadataUpdated>({edition_1, changes})), "invalid hash: cover.jpg");
}

TEST(ValidateEvent, OffsetsOutsideWhatTheReaderTakes) {
  EXPECT_TRUE(validate_event_offset(-720).has_value());
  EXPECT_TRUE(validate_event_offset(840).has_value());
  EXPECT_FALSE(validate_event_offset(841).has_value());
  EXPECT_FALSE(validate_event_offset(-721).has_value());
}

}  // namespace
}  // namespace quelp::core
