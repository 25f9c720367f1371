// A map kept as one sorted list of pairs: for the many small maps a book
// holds, where a node per entry would cost more memory than the entry.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quelp::core {

// Keys in ascending order, each once; the subset of std::map's interface
// that its users need. Inserting keeps the order, so inserting in key order
// only ever appends; it moves the entries after it, so no reference into the
// map is kept across an insert.
template <class Key, class Value>
class SortedMap {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<Key, Value>;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using iterator = typename std::vector<value_type>::iterator;

  SortedMap() = default;
  // The pairs in any order; of a key given twice the first is kept.
  SortedMap(std::initializer_list<value_type> items) {
    for (const value_type &item : items) emplace(item.first, item.second);
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  const_iterator find(const Key &key) const {
    auto at = lower(key);
    return at != items_.end() && !(key < at->first) ? at : items_.end();
  }
  iterator find(const Key &key) {
    auto at = lower(key);
    return at != items_.end() && !(key < at->first) ? at : items_.end();
  }
  bool contains(const Key &key) const { return find(key) != items_.end(); }
  const Value &at(const Key &key) const {
    auto found = find(key);
    if (found == items_.end()) throw std::out_of_range("SortedMap::at");
    return found->second;
  }

  // Sets the key's value, adding the key when it is not there.
  void insert_or_assign(const Key &key, Value value) {
    auto at = lower(key);
    if (at != items_.end() && !(key < at->first)) at->second = std::move(value);
    else items_.emplace(at, key, std::move(value));
  }
  // The key's entry, made with `value` when the key is not there (true).
  std::pair<iterator, bool> try_emplace(const Key &key, Value value) {
    auto at = lower(key);
    if (at != items_.end() && !(key < at->first)) return {at, false};
    return {items_.emplace(at, key, std::move(value)), true};
  }
  // The key's value, a default one added when the key is not there.
  Value &operator[](const Key &key) { return try_emplace(key, Value{}).first->second; }
  // Adds the key with the value when it is not there; false when it was.
  bool emplace(const Key &key, Value value) {
    auto at = lower(key);
    if (at != items_.end() && !(key < at->first)) return false;
    items_.emplace(at, key, std::move(value));
    return true;
  }

  // Gives back the room beyond the entries.
  void shrink_to_fit() { items_.shrink_to_fit(); }

  friend bool operator==(const SortedMap &, const SortedMap &) = default;

 private:
  // The first entry whose key is not below `key`; the end, found at once,
  // for a key above every one.
  template <class Items>
  static auto lower_in(Items &items, const Key &key) {
    if (items.empty() || items.back().first < key) return items.end();
    return std::lower_bound(items.begin(), items.end(), key,
                            [](const value_type &item, const Key &k) { return item.first < k; });
  }
  const_iterator lower(const Key &key) const { return lower_in(items_, key); }
  iterator lower(const Key &key) { return lower_in(items_, key); }
  std::vector<value_type> items_;
};

// Values in ascending order, each once, kept as one sorted list: for the
// small sets a book holds, where a node per value would cost more memory than
// the value. The subset of std::set's interface that its users need; as with
// SortedMap, no reference into it is kept across an insert.
template <class T>
class SortedSet {
 public:
  using key_type = T;
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  SortedSet() = default;
  SortedSet(std::initializer_list<T> values) {
    for (const T &value : values) insert(value);
  }

  const_iterator begin() const { return values_.begin(); }
  const_iterator end() const { return values_.end(); }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  bool contains(const T &value) const { return std::binary_search(values_.begin(), values_.end(), value); }

  // Adds the value when it is not there (true), keeping the order.
  std::pair<const_iterator, bool> insert(const T &value) {
    auto at = std::lower_bound(values_.begin(), values_.end(), value);
    if (at != values_.end() && !(value < *at)) return {at, false};
    return {values_.insert(at, value), true};
  }

  // Gives back the room beyond the values.
  void shrink_to_fit() { values_.shrink_to_fit(); }

  friend bool operator==(const SortedSet &, const SortedSet &) = default;

 private:
  std::vector<T> values_;
};

}  // namespace quelp::core
