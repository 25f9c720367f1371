// A path inside a library as a list of components, for the maps that are
// keyed by folders (folder records, the launch cache's listings, missing
// files): "A/B", "A/B/" and "A/./B" are one key, and keys sort component by
// component, each compared as bytes.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::core {

struct RelPath {
  // Split at "/"; empty and "." components are dropped, ".." is kept. A
  // path that is not relative after all keeps its leading "/" as the first
  // component.
  static RelPath from_text(std::string_view text);
  // The components joined with "/" (the leading "/" of a path that is not
  // relative joined to the next without another); "" for no components.
  std::string text() const { return joined_; }
  // The same text, kept with the path.
  std::string_view view() const { return joined_; }
  bool empty() const { return joined_.empty(); }

  // The joined text stands for the components one to one: a component
  // holds no "/", and only the first may be "/".
  friend bool operator==(const RelPath &a, const RelPath &b) { return a.joined_ == b.joined_; }
  // Component by component: in the joined text a separator sorts below
  // every byte, and the leading "/" of a path that is not relative is a
  // component of its own.
  friend std::strong_ordering operator<=>(const RelPath &a, const RelPath &b);

 private:
  std::string joined_;
};

// The entries of a map keyed by folders, found by the hash of their keys:
// for a step that looks up many folders (one a book, on workers) in a map
// that stays as it is meanwhile. The map's own lookup compares the key with
// a dozen others on its way down, each node and its text apart in memory;
// here a lookup reads a slot or two and the key it finds. For a few lookups
// the keys are not hashed, which would cost more than the lookups: those
// go to the map. Holds pointers into the map, which must outlive it
// unchanged.
template <class Mapped>
class RelPathLookup {
 public:
  using Map = std::map<RelPath, Mapped>;
  using Value = typename Map::value_type;

  // For about `lookups` lookups.
  RelPathLookup(const Map &map, std::size_t lookups) : map_(map) {
    if (lookups * static_cast<std::size_t>(std::bit_width(map.size())) <= map.size()) return;
    std::size_t size = 16;
    while (size < 2 * map.size()) size *= 2;
    slots_.resize(size);
    mask_ = size - 1;
    for (const Value &entry : map) {
      const std::size_t hash = hash_of(entry.first);
      std::size_t at = hash & mask_;
      while (slots_[at].entry != nullptr) at = (at + 1) & mask_;
      slots_[at] = Slot{hash, &entry};
    }
  }

  // The map's entry for `key`; none when the map has none.
  const Value *find(const RelPath &key) const {
    if (slots_.empty()) {
      const auto found = map_.find(key);
      return found == map_.end() ? nullptr : &*found;
    }
    const std::size_t hash = hash_of(key);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Slot &slot = slots_[at];
      if (slot.entry == nullptr) return nullptr;
      if (slot.hash == hash && slot.entry->first == key) return slot.entry;
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    const Value *entry = nullptr;
  };
  static std::size_t hash_of(const RelPath &key) { return std::hash<std::string_view>{}(key.view()); }

  const Map &map_;
  std::vector<Slot> slots_;  // none when not hashed
  std::size_t mask_ = 0;
};

}  // namespace quelp::core
