#include "core/kobo/collections_merge.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

std::string cid(const std::string &folder) { return "file:///mnt/onboard/quelp/" + folder + "/T.kepub.epub"; }

BookOnKobo on_kobo(const std::string &folder, std::set<std::string> collections) {
  return BookOnKobo{folder, {cid(folder)}, std::move(collections)};
}

struct MergeCase {
  const char *what;
  LibraryCollections library;
  KoboShelves shelves;
  Snapshot snapshot;
  CollectionsPlan expected;
};

TEST(CollectionsMerge, EachSideChangeIsCarriedToTheOther) {
  const std::map<std::string, std::string> names_c{{"C", "C"}};
  // Book a is on every side of collection C, so its shelf stays; book b is
  // where each row of the three-way table puts it.
  auto row = [&](const char *what, bool s, bool k, bool l, std::vector<CollectionEventFor> events,
                 std::vector<ShelfChange> changes, std::set<std::string> merged) {
    MergeCase c{what, {}, {}, {}, {}};
    c.library.books = {on_kobo("a", {"C"}), on_kobo("b", l ? std::set<std::string>{"C"} : std::set<std::string>{})};
    c.library.names = names_c;
    c.shelves["C"] = {cid("a")};
    if (k) c.shelves["C"].insert(cid("b"));
    c.snapshot.names = names_c;
    c.snapshot.members["C"] = {"a"};
    if (s) c.snapshot.members["C"].insert("b");
    c.expected.events = std::move(events);
    c.expected.changes = std::move(changes);
    c.expected.snapshot.names = names_c;
    c.expected.snapshot.members["C"] = std::move(merged);
    return c;
  };

  std::vector<MergeCase> cases = {
      row("added in the library", false, false, true, {}, {AddToShelf{"C", cid("b")}}, {"a", "b"}),
      row("added on the Kobo", false, true, false, {{"b", true, "C"}}, {}, {"a", "b"}),
      row("added on both", false, true, true, {}, {}, {"a", "b"}),
      row("removed on both", true, false, false, {}, {}, {"a"}),
      row("removed on the Kobo", true, false, true, {{"b", false, "C"}}, {}, {"a"}),
      row("removed in the library", true, true, false, {}, {RemoveFromShelf{"C", cid("b")}}, {"a"}),
      row("kept on both", true, true, true, {}, {}, {"a", "b"}),
  };

  {
    MergeCase c{"first sync: each side's members go to the other", {}, {}, {}, {}};
    c.library.books = {on_kobo("a", {"C"}), on_kobo("b", {})};
    c.library.names = names_c;
    c.shelves["C"] = {cid("b")};
    c.expected.events = {{"b", true, "C"}};
    c.expected.changes = {AddToShelf{"C", cid("a")}};
    c.expected.snapshot = Snapshot{names_c, {{"C", {"a", "b"}}}};
    cases.push_back(std::move(c));
  }
  {
    MergeCase c{"a shelf made on the Kobo becomes a collection named like it", {}, {}, {}, {}};
    c.library.books = {on_kobo("a", {})};
    c.shelves["Beach "] = {cid("a")};
    c.expected.events = {{"a", true, "Beach "}};
    c.expected.snapshot = Snapshot{{{"Beach", "Beach "}}, {{"Beach", {"a"}}}};
    cases.push_back(std::move(c));
  }
  {
    MergeCase c{"a shelf of books the library lacks takes no part", {}, {}, {}, {}};
    c.library.books = {on_kobo("a", {})};
    c.shelves["Store"] = {"file:///mnt/onboard/other.kepub.epub"};
    cases.push_back(std::move(c));
  }
  {
    MergeCase c{"a library collection gets a new shelf", {}, {}, {}, {}};
    c.library.books = {BookOnKobo{"a", {cid("a"), cid("a") + "2"}, {"C"}}};
    c.library.names = names_c;
    c.expected.changes = {CreateShelf{"C"}, AddToShelf{"C", cid("a")}, AddToShelf{"C", cid("a") + "2"}};
    c.expected.snapshot = Snapshot{names_c, {{"C", {"a"}}}};
    cases.push_back(std::move(c));
  }
  {
    MergeCase c{"a collection renamed in the library renames its shelf", {}, {}, {}, {}};
    c.library.books = {on_kobo("a", {"New"}), on_kobo("b", {})};
    c.library.names = {{"New", "New"}};
    c.shelves["Old"] = {cid("a")};
    c.snapshot = Snapshot{{{"Old", "Old"}}, {{"Old", {"a"}}}};
    c.expected.changes = {RenameShelf{"Old", "New"}};
    c.expected.snapshot = Snapshot{{{"New", "New"}}, {{"New", {"a"}}}};
    cases.push_back(std::move(c));
  }
  {
    MergeCase c{"renamed and changed: the old shelf goes, a new one comes", {}, {}, {}, {}};
    c.library.books = {on_kobo("a", {"New"}), on_kobo("b", {"New"})};
    c.library.names = {{"New", "New"}};
    c.shelves["Old"] = {cid("a")};
    c.snapshot = Snapshot{{{"Old", "Old"}}, {{"Old", {"a"}}}};
    c.expected.changes = {CreateShelf{"New"}, AddToShelf{"New", cid("a")}, AddToShelf{"New", cid("b")},
                          RemoveFromShelf{"Old", cid("a")}, DeleteShelf{"Old"}};
    c.expected.snapshot = Snapshot{{{"New", "New"}}, {{"New", {"a", "b"}}}};
    cases.push_back(std::move(c));
  }
  {
    MergeCase c{"a shelf renamed on the Kobo: out of the old collection, into a new one", {}, {}, {}, {}};
    c.library.books = {on_kobo("a", {"Old"})};
    c.library.names = {{"Old", "Old"}};
    c.shelves["Fresh"] = {cid("a")};
    c.snapshot = Snapshot{{{"Old", "Old"}}, {{"Old", {"a"}}}};
    c.expected.events = {{"a", true, "Fresh"}, {"a", false, "Old"}};
    c.expected.snapshot = Snapshot{{{"Fresh", "Fresh"}}, {{"Fresh", {"a"}}}};
    cases.push_back(std::move(c));
  }
  {
    MergeCase c{"a shelf deleted on the Kobo; a book added in the library since gets it again", {}, {}, {}, {}};
    c.library.books = {on_kobo("a", {"C"}), on_kobo("b", {"C"})};
    c.library.names = names_c;
    c.snapshot = Snapshot{names_c, {{"C", {"a"}}}};
    c.expected.events = {{"a", false, "C"}};
    c.expected.changes = {CreateShelf{"C"}, AddToShelf{"C", cid("b")}};
    c.expected.snapshot = Snapshot{names_c, {{"C", {"b"}}}};
    cases.push_back(std::move(c));
  }
  {
    MergeCase c{"a collection deleted in the library leaves a shelf that holds other books", {}, {}, {}, {}};
    c.library.books = {on_kobo("a", {})};
    c.shelves["C"] = {cid("a"), "file:///mnt/onboard/store.kepub.epub"};
    c.snapshot = Snapshot{names_c, {{"C", {"a"}}}};
    c.expected.changes = {RemoveFromShelf{"C", cid("a")}};
    c.expected.snapshot = Snapshot{names_c, {{"C", {}}}};
    cases.push_back(std::move(c));
  }
  {
    MergeCase c{"a collection deleted in the library deletes its emptied shelf", {}, {}, {}, {}};
    c.library.books = {on_kobo("a", {})};
    c.shelves["C"] = {cid("a")};
    c.snapshot = Snapshot{names_c, {{"C", {"a"}}}};
    c.expected.changes = {RemoveFromShelf{"C", cid("a")}, DeleteShelf{"C"}};
    cases.push_back(std::move(c));
  }
  {
    MergeCase c{"of two shelves with one key, the snapshot's name stands for it", {}, {}, {}, {}};
    c.library.books = {on_kobo("a", {"C"}), on_kobo("b", {"C"})};
    c.library.names = names_c;
    c.shelves["C"] = {};
    c.shelves["C "] = {cid("a")};
    c.snapshot = Snapshot{{{"C", "C "}}, {{"C", {"a"}}}};
    c.expected.changes = {AddToShelf{"C ", cid("b")}};
    c.expected.snapshot = Snapshot{{{"C", "C "}}, {{"C", {"a", "b"}}}};
    cases.push_back(std::move(c));
  }
  {
    MergeCase c{"a ContentID two books claim is the later book's", {}, {}, {}, {}};
    c.library.books = {BookOnKobo{"a", {cid("x")}, {}}, BookOnKobo{"b", {cid("x")}, {}}};
    c.shelves["C"] = {cid("x")};
    c.expected.events = {{"b", true, "C"}};
    c.expected.snapshot = Snapshot{names_c, {{"C", {"b"}}}};
    cases.push_back(std::move(c));
  }

  for (const MergeCase &c : cases) {
    SCOPED_TRACE(c.what);
    CollectionsPlan plan = match_collections_to_device(c.library, c.shelves, c.snapshot);
    EXPECT_EQ(plan.events, c.expected.events);
    EXPECT_EQ(plan.changes, c.expected.changes);
    EXPECT_EQ(plan.snapshot, c.expected.snapshot);
  }
}

}  // namespace
}  // namespace quelp::core
