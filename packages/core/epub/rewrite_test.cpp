// rewrite_epub_metadata and the parts of an EpubEdit.
#include <gtest/gtest.h>

#include "core/epub/mod.h"
#include "core/epub/opf.h"
#include "core/test_zip.h"

namespace quelp::core {
namespace {

using testing::make_test_zip;
using testing::TestZipEntry;

std::string message(const format::FormatError& error) { return format::display_format_error(error); }

const char* const kContainer =
    "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>";

std::string package(std::string_view version, std::string_view manifest, std::string_view metadata = "") {
  return "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"" + std::string(version) +
         "\">\n  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n    <dc:title>Book</dc:title>" +
         std::string(metadata) + "\n  </metadata>\n  <manifest>\n    " + std::string(manifest) +
         "\n  </manifest>\n</package>";
}

std::string book(std::string_view opf, std::vector<TestZipEntry> more = {}) {
  std::vector<TestZipEntry> entries{{"META-INF/container.xml", kContainer, true},
                                    {"mimetype", "application/epub+zip", true},
                                    {"OEBPS/content.opf", std::string(opf), true},
                                    {"OEBPS/ch1.xhtml", std::string(3000, 'x'), true}};
  for (TestZipEntry& e : more) entries.push_back(std::move(e));
  return make_test_zip(entries);
}

struct Rewritten {
  EpubRewriteResult result;
  ZipArchive archive;
  std::string entry(std::string_view name) const {
    auto index = archive.find(name);
    if (!index) return "(missing)";
    return archive.read(*index, 1 << 20).value();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < archive.entry_count(); ++i) out.push_back(archive.entry(i).name);
    return out;
  }
};

Rewritten rewrite(const std::string& bytes, const format::MetadataChanges& changes,
                  const std::optional<CoverImage>& cover = std::nullopt,
                  const std::vector<EpubTransformRun>& transforms = {}) {
  auto result = rewrite_epub_metadata(bytes, transforms, changes, cover);
  EXPECT_TRUE(result) << message(result.error());
  EXPECT_TRUE(result->bytes);
  auto archive = ZipArchive::open_bytes(result->bytes.value_or(""));
  EXPECT_TRUE(archive) << archive.error().message;
  return Rewritten{std::move(*result), std::move(*archive)};
}

TEST(RewriteEpubMetadata, WritesNothingWithoutAChange) {
  auto result = rewrite_epub_metadata(book(package("3.0", "")), {}, {}, std::nullopt);
  ASSERT_TRUE(result) << message(result.error());
  EXPECT_FALSE(result->bytes);
  EXPECT_TRUE(result->skipped.empty());
}

TEST(RewriteEpubMetadata, RewritesOnlyThePackageAndPutsTheMimetypeFirst) {
  const std::string before = book(package("3.0", ""));
  format::MetadataChanges changes;
  changes.publisher = "Quay";
  const Rewritten out = rewrite(before, changes);
  EXPECT_EQ(out.names(),
            (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/content.opf", "OEBPS/ch1.xhtml"}));
  EXPECT_EQ(out.archive.entry(0).method, 0);
  EXPECT_EQ(out.archive.entry(2).method, 0);
  EXPECT_EQ(out.archive.entry(3).method, 8);
  EXPECT_EQ(out.entry("OEBPS/content.opf"),
            package("3.0", "", "\n    <dc:publisher>Quay</dc:publisher>"));
  EXPECT_EQ(out.entry("OEBPS/ch1.xhtml"), std::string(3000, 'x'));
  // The chapter's deflated bytes are carried over as they were.
  const std::string deflated = testing::raw_deflate(std::string(3000, 'x'));
  EXPECT_NE(out.result.bytes->find(deflated), std::string::npos);
}

TEST(RewriteEpubMetadata, StoresANewCover) {
  const std::string jpeg_item = "<item id=\"cover-image\" href=\"Images/c.jpg\" media-type=\"image/jpeg\"/>";
  const CoverImage png{"png bytes", "image/png"};
  const CoverImage jpeg{"new jpeg", "image/jpeg"};
  {
    // Another media type: a new part beside the package, a free name and id.
    const Rewritten out = rewrite(book(package("3.0", jpeg_item), {{"OEBPS/cover.png", "taken"}}), {}, png);
    EXPECT_EQ(out.entry("OEBPS/cover-2.png"), "png bytes");
    EXPECT_EQ(out.entry("OEBPS/Images/c.jpg"), "(missing)");  // never in the archive, still not
    const std::string opf = out.entry("OEBPS/content.opf");
    EXPECT_NE(opf.find("<item id=\"quelp-cover\" href=\"cover-2.png\" media-type=\"image/png\" "
                       "properties=\"cover-image\"/>\n  </manifest>"),
              std::string::npos)
        << opf;
    EXPECT_NE(opf.find("<meta name=\"cover\" content=\"quelp-cover\"/>"), std::string::npos) << opf;
    EXPECT_EQ(out.names().back(), "OEBPS/cover-2.png");
  }
  {
    // The same media type: the old image's bytes are replaced in place.
    const std::string opf = package("3.0", jpeg_item, "<meta name=\"cover\" content=\"cover-image\"/>");
    const Rewritten out = rewrite(book(opf, {{"OEBPS/Images/c.jpg", "old jpeg", true}}), {}, jpeg);
    EXPECT_EQ(out.entry("OEBPS/Images/c.jpg"), "new jpeg");
    EXPECT_EQ(out.entry("OEBPS/content.opf"), opf);
    EXPECT_EQ(out.archive.entry(*out.archive.find("OEBPS/Images/c.jpg")).method, 0);
  }
  {
    // A cover item whose entry is missing: the image is added instead.
    const Rewritten out = rewrite(book(package("2.0", jpeg_item)), {}, jpeg);
    EXPECT_EQ(out.entry("OEBPS/cover.jpg"), "new jpeg");
    EXPECT_NE(out.entry("OEBPS/content.opf").find("<item id=\"quelp-cover\" href=\"cover.jpg\" media-type=\"image/jpeg\"/>"),
              std::string::npos);
  }
}

// A transform that always gives the same verdict, and adds a part when run.
class FixedTransform final : public EpubTransform {
 public:
  FixedTransform(std::string name, std::optional<UpgradeSkipReason> verdict) : name_(std::move(name)), verdict_(verdict) {}
  std::string_view name() const override { return name_; }
  std::expected<std::optional<UpgradeSkipReason>, format::FormatError> check(const EpubEdit&) const override {
    return verdict_;
  }
  std::expected<void, format::FormatError> run(EpubEdit& edit, std::uint64_t time) const override {
    return add_epub_part(edit, "OEBPS/" + name_ + ".txt", std::to_string(time));
  }

 private:
  std::string name_;
  std::optional<UpgradeSkipReason> verdict_;
};

TEST(RewriteEpubMetadata, RunsTheTransformsThatApply) {
  const std::string before = book(package("3.0", ""));
  std::vector<EpubTransformRun> runs{
      {std::make_shared<FixedTransform>("first", UpgradeSkipReason::FixedLayout), 1},
      {std::make_shared<FixedTransform>("second", std::nullopt), 2},
  };
  const Rewritten out = rewrite(before, {}, std::nullopt, runs);
  EXPECT_EQ(out.result.skipped, (std::vector<SkippedTransform>{{"first", UpgradeSkipReason::FixedLayout}}));
  EXPECT_EQ(out.entry("OEBPS/second.txt"), "2");
  EXPECT_EQ(out.entry("OEBPS/first.txt"), "(missing)");

  // Every transform skipped and nothing else to do: no bytes.
  auto skipped = rewrite_epub_metadata(before, {runs[0]}, {}, std::nullopt);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->bytes);
  EXPECT_EQ(skipped->skipped.size(), 1u);
}

TEST(RewriteEpubMetadata, FailsWithoutAResult) {
  format::MetadataChanges changes;
  changes.title = "T";
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"not a ZIP", "plain text", "invalid EPUB: "},
      {"DRM", book(package("3.0", ""), {{"META-INF/rights.xml", "<rights/>"}}),
       "invalid EPUB: can't write a DRM-protected file (Adept)"},
      {"broken package", book("<package><metadata>"), "invalid OPF: "},
  };
  for (const Case& c : cases) {
    auto result = rewrite_epub_metadata(c.bytes, {}, changes, std::nullopt);
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(message(result.error()).starts_with(c.message)) << c.what << ": " << message(result.error());
  }
}

TEST(EpubEdit, AddsAndReadsParts) {
  auto opened = open_epub_zip(book(package("3.0", ""))).value();
  EpubEdit edit{opened.opf_path, "<new/>", std::move(opened.archive), {}, {}};
  EXPECT_EQ(message(add_epub_part(edit, "OEBPS/ch1.xhtml", "x").error()),
            "invalid EPUB: OEBPS/ch1.xhtml is already in the EPUB");
  EXPECT_FALSE(add_epub_part(edit, "OEBPS/content.opf", "x"));
  ASSERT_TRUE(add_epub_part(edit, "OEBPS/new.txt", "a"));
  ASSERT_TRUE(add_epub_part(edit, "OEBPS/new.txt", "b"));
  EXPECT_EQ(read_epub_part(edit, "OEBPS/new.txt").value(), "b");
  EXPECT_EQ(read_epub_part(edit, "OEBPS/content.opf").value(), "<new/>");
  EXPECT_EQ(read_epub_part(edit, "OEBPS/ch1.xhtml").value(), std::string(3000, 'x'));
  EXPECT_EQ(read_epub_part(edit, "OEBPS/none").value(), std::nullopt);
}

}  // namespace
}  // namespace quelp::core
