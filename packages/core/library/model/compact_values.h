// Compact forms of what every book keeps for each file the library wrote
// but rarely reads again: the values a file was written from, and the hashes
// of every version written.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/model/sparse.h"
#include "format/json.h"

namespace quelp::core {

// A JSON object kept as its compact text and read back when needed, in a
// fraction of the memory the object takes. An object is written in one way
// only (members in key order, numbers as read), so two texts are equal when
// their objects are.
class CompactJsonObject {
 public:
  CompactJsonObject() = default;  // the empty object
  explicit CompactJsonObject(const format::JsonObject &object);
  format::JsonObject object() const;
  friend bool operator==(const CompactJsonObject &, const CompactJsonObject &) = default;

 private:
  std::string text_;  // empty for the empty object
};

// A set of file hashes. A SHA-256 in lower-case hex is kept as its 32 bytes;
// any other text as it is.
class HashSet {
 public:
  void insert(std::string_view hash);
  bool contains(std::string_view hash) const;
  // Every hash, in byte order of the texts.
  std::vector<std::string> texts() const;
  friend bool operator==(const HashSet &, const HashSet &) = default;

 private:
  using Digest = std::array<unsigned char, 32>;
  std::vector<Digest> digests_;  // sorted
  // Sorted; none until a hash other than a SHA-256 comes, which few files
  // ever have.
  SparseValue<std::vector<std::string>> others_;
};

}  // namespace quelp::core
