// Finding a key given twice in one record of a JSON text. The JSON value
// keeps one value per key, so a reader that must refuse a record giving one
// of its own keys twice looks at the text itself. Records are described by
// their keys; maps, whose repeated keys simply keep the later value, by the
// shape of their values.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelp::format {

struct JsonShape;

struct JsonShapeField {
  std::string_view key;
  const JsonShape *shape = nullptr;  // of its value; nullptr: not looked into
};

struct JsonShape {
  // The keys of a record, each allowed once.
  std::span<const JsonShapeField> fields;
  // The shape of the elements of an array, of the values of a map, and of
  // the values of keys of a record that are not among `fields`.
  const JsonShape *elements = nullptr;
};

// Whether an object read with `shape` gives one of its fields' keys twice,
// anywhere in `text`, which must already be known to be one well-formed
// JSON value. Keys are compared after their escapes are decoded.
bool json_record_key_repeated(std::string_view text, const JsonShape &shape);

// The first field key given a second time, in text order, and the byte
// offset just past that second key's closing quote; none when no key repeats.
struct JsonRepeatedKey {
  std::string key;
  std::size_t end = 0;
};
std::optional<JsonRepeatedKey> json_repeated_record_key(std::string_view text, const JsonShape &shape);

}  // namespace quelp::format
