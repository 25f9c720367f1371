#include "core/library/changes/transform_requests.h"

#include <gtest/gtest.h>

#include "core/epub/test_epub.h"
#include "core/library/model/change_test_support.h"
#include "core/library/changes/edition_work.h"

namespace quelp::core {
namespace {

using format::EventKind;
using testing::book_1;
using testing::book_2;
using testing::edition_1;
using testing::edition_2;

class TransformRequests : public testing::LibraryForChanges {
 protected:
  void SetUp() override {
    LibraryForChanges::SetUp();
    add_edition(edition_1, "Ebook/Title.epub");
    index_edition(edition_1, "Ebook/Title.epub", "2.0");
  }
  IndexedEdition &index_edition(EditionId id, std::string file, std::string version) {
    model.index.books[book_1].path = "Author/Title";
    IndexedEdition &entry = model.index.books[book_1].editions[id];
    entry.file = std::move(file);
    entry.hash = testing::hash_a;
    entry.epub = std::move(version);
    return entry;
  }
  std::size_t requests_logged() { return logged<EventKind::TransformRequested>(folder).size(); }
};

TEST_F(TransformRequests, OnlyTheExactNameEpub3IsKnown) {
  for (std::string_view name : {"EPUB3", "epub-3", "", "epub3 "}) {
    auto checked = check_transform_request(model, book_1, edition_1, name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error(), format::FormatError::invalid("transform", name));
    EXPECT_FALSE(request_transform(model, book_1, edition_1, name)) << name;
  }
  EXPECT_EQ(format::display_format_error(check_transform_request(model, book_1, edition_1, "EPUB3").error()),
            "invalid transform: EPUB3");
  EXPECT_EQ(requests_logged(), 0u);
}

TEST_F(TransformRequests, AnEditionTheIndexDoesNotListIsInvalid) {
  add_edition(edition_2, std::nullopt);  // print: never in the index
  for (auto [book, edition] : {std::pair{book_1, edition_2}, std::pair{book_2, edition_1}}) {
    auto checked = check_transform_request(model, book, edition, "epub3");
    ASSERT_FALSE(checked);
    EXPECT_EQ(format::display_format_error(checked.error()), "invalid edition: " + format::display_id(edition));
  }
}

TEST_F(TransformRequests, AnEpub2IsRequestedOnceAndNotAgainWhilePendingOrApplied) {
  auto first = request_transform(model, book_1, edition_1, "epub3");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto logged_requests = logged<EventKind::TransformRequested>(folder);
  ASSERT_EQ(logged_requests.size(), 1u);
  EXPECT_EQ(logged_requests[0].edition, edition_1);
  EXPECT_EQ(logged_requests[0].name, "epub3");
  EXPECT_TRUE(transform_already_requested(model.books, book_1, edition_1, "epub3"));
  EXPECT_FALSE(transform_already_requested(model.books, book_1, edition_1, "EPUB3"));

  auto second = request_transform(model, book_1, edition_1, "epub3");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // The file is an EPUB 3 after all: the run records the request applied
  // and leaves the file; the request still counts as done.
  testing::write_file(folder + "/Ebook/Title.epub",
                      testing::make_test_epub({{"c.xhtml", testing::test_chapter("<p>One</p>")}}));
  ASSERT_TRUE(apply_pending_edition_work(model, book_1, edition_1));
  ASSERT_EQ(logged<EventKind::MetadataApplied>(folder).size(), 1u);
  auto third = check_transform_request(model, book_1, edition_1, "epub3");
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  EXPECT_EQ(requests_logged(), 1u);
}

TEST_F(TransformRequests, NothingIsNeededForEpub3DrmOrAudio) {
  struct Case {
    const char *file;
    const char *version;
    std::optional<DrmKind> drm;
  };
  const Case cases[] = {
      {"Ebook/Title.epub", "3.0", std::nullopt},    {"Ebook/Title.epub", "", std::nullopt},
      {"Ebook/Title.epub", "2.0", DrmKind::Adept},  {"Ebook/Title.epub", "2.0", DrmKind::Lcp},
      {"Ebook/Title.epub", "2.0", DrmKind::Other},  {"Audio/Title.m4b", "", std::nullopt},
      {"Audio/Tracks/", "2.0", std::nullopt},
  };
  for (const Case &c : cases) {
    index_edition(edition_1, c.file, c.version).drm = c.drm;
    auto requested = request_transform(model, book_1, edition_1, "epub3");
    ASSERT_TRUE(requested) << c.file << " " << c.version;
    EXPECT_FALSE(*requested) << c.file << " " << c.version;
  }
  EXPECT_EQ(requests_logged(), 0u);
}

TEST_F(TransformRequests, ARequestForAMergedBookGoesToTheBookItWentInto) {
  model.state.merge_redirects[book_2] = book_1;
  auto requested = request_transform(model, book_2, edition_1, "epub3");
  ASSERT_TRUE(requested);
  EXPECT_TRUE(*requested);
  EXPECT_EQ(requests_logged(), 1u);
  EXPECT_TRUE(transform_already_requested(model.books, book_1, edition_1, "epub3"));
}

}  // namespace
}  // namespace quelp::core
