#include "format/alignment.h"

#include <algorithm>
#include <array>
#include <span>
#include <limits>

#include "format/format_error.h"
#include "format/json_repeats.h"
#include "format/result.h"

namespace quelp::format {

namespace {

constexpr std::string_view state_words[] = {"pending", "aligned", "failed"};

// The keys each record allows once, for finding one given twice.
constexpr JsonShapeField side_fields[] = {{"edition"}, {"hash"}};
constexpr JsonShape side_shape{side_fields};
constexpr JsonShapeField chapter_fields[] = {{"start"}, {"end"}, {"state"}};
constexpr JsonShape chapter_shape{chapter_fields};
constexpr JsonShape chapters_shape{{}, &chapter_shape};
constexpr JsonShapeField alignment_fields[] = {
    {"version"}, {"audiobook", &side_shape}, {"ebook", &side_shape}, {"aligner"},
    {"coverage"}, {"chapters", &chapters_shape}, {"anchors"}, {"gaps"}, {"device"}, {"saved"},
};
constexpr JsonShape alignment_shape{alignment_fields};

template <class T>
using Read = std::expected<T, JsonError>;

Read<double> read_double(const JsonValue &value) {
  if (!value.is_number()) return std::unexpected(json_invalid_type(value, "f64"));
  return value.number_as_f64();
}

Read<std::string> read_text(const JsonValue &value) {
  if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
  return value.as_string();
}

Read<std::uint64_t> read_whole(const JsonValue &value, std::uint64_t most, std::string_view expected) {
  if (const std::uint64_t *n = value.if_u64()) {
    if (*n <= most) return *n;
    return std::unexpected(json_invalid_value(value, expected));
  }
  if (value.is_i64()) return std::unexpected(json_invalid_value(value, expected));
  return std::unexpected(json_invalid_type(value, expected));
}

// The members named by `keys` (by place) and the others; an array holds the
// values in field order.
struct Fields {
  std::vector<const JsonValue *> known;
  JsonObject extra;
};

Read<Fields> split_fields(const JsonValue &value, std::span<const std::string_view> keys, std::string_view expected,
                          bool array_form) {
  Fields fields;
  fields.known.assign(keys.size(), nullptr);
  if (value.is_array() && array_form) {
    const JsonArray &items = value.as_array();
    if (items.size() != keys.size())
      return std::unexpected(json_invalid_length(items.size(), std::string(expected) + " with " +
                                                                   std::to_string(keys.size()) + " elements"));
    for (std::size_t i = 0; i < keys.size(); ++i) fields.known[i] = &items[i];
    return fields;
  }
  if (!value.is_object()) return std::unexpected(json_invalid_type(value, expected));
  for (const JsonMember &member : value.as_object()) {
    auto at = std::ranges::find(keys, member.key);
    if (at != keys.end())
      fields.known[static_cast<std::size_t>(at - keys.begin())] = &member.value;
    else
      fields.extra.insert_or_assign(member.key, member.value);
  }
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!fields.known[i]) return std::unexpected(json_missing_field(keys[i]));
  return fields;
}

Read<AlignmentSide> read_side(const JsonValue &value) {
  static constexpr std::string_view keys[] = {"edition", "hash"};
  Fields fields = TRY(split_fields(value, keys, "struct Side", true));
  AlignmentSide side;
  side.edition = TRY(read_text(*fields.known[0]));
  side.hash = TRY(read_text(*fields.known[1]));
  side.extra = std::move(fields.extra);
  return side;
}

Read<ChapterState> read_chapter(const JsonValue &value) {
  static constexpr std::string_view keys[] = {"start", "end", "state"};
  Fields fields = TRY(split_fields(value, keys, "struct ChapterState", true));
  ChapterState chapter;
  chapter.start = TRY(read_double(*fields.known[0]));
  chapter.end = TRY(read_double(*fields.known[1]));
  const std::string word = TRY(read_text(*fields.known[2]));
  auto at = std::ranges::find(state_words, word);
  if (at == std::end(state_words))
    return std::unexpected(
        json_custom_error("unknown variant " + quoted_form(word) + ", expected one of `pending`, `aligned`, `failed`"));
  chapter.state = static_cast<ChapterAlignment>(at - std::begin(state_words));
  chapter.extra = std::move(fields.extra);
  return chapter;
}

Read<const JsonArray *> read_tuple(const JsonValue &value, std::size_t size) {
  const std::string expected = "a tuple of size " + std::to_string(size);
  const JsonArray *items = value.if_array();
  if (!items) return std::unexpected(json_invalid_type(value, expected));
  if (items->size() != size) return std::unexpected(json_invalid_length(items->size(), expected));
  return items;
}

Read<const JsonArray *> read_list(const JsonValue &value) {
  const JsonArray *items = value.if_array();
  if (!items) return std::unexpected(json_invalid_type(value, "a sequence"));
  return items;
}

void write_extra(JsonWriter &writer, const JsonObject &extra) {
  for (const JsonMember &member : extra) writer.key(member.key).value(member.value);
}

void write_side(JsonWriter &writer, const AlignmentSide &side) {
  writer.begin_object().key("edition").string(side.edition).key("hash").string(side.hash);
  write_extra(writer, side.extra);
  writer.end_object();
}

}  // namespace

std::string serialize_alignment(const Alignment &alignment) {
  std::string out;
  JsonWriter writer(out);
  writer.begin_object();
  writer.key("version").u64(alignment.version);
  writer.key("audiobook");
  write_side(writer, alignment.audiobook);
  writer.key("ebook");
  write_side(writer, alignment.ebook);
  writer.key("aligner").string(alignment.aligner);
  writer.key("coverage").f64(alignment.coverage);
  writer.key("chapters").begin_array();
  for (const ChapterState &chapter : alignment.chapters) {
    writer.begin_object().key("start").f64(chapter.start).key("end").f64(chapter.end);
    writer.key("state").string(state_words[static_cast<std::size_t>(chapter.state)]);
    write_extra(writer, chapter.extra);
    writer.end_object();
  }
  writer.end_array();
  writer.key("anchors").begin_array();
  for (const AlignmentAnchor &anchor : alignment.anchors)
    writer.begin_array().f64(anchor.first).string(anchor.second).f64(anchor.third).string(anchor.fourth).end_array();
  writer.end_array();
  writer.key("gaps").begin_array();
  for (const auto &[from, to] : alignment.gaps) writer.begin_array().f64(from).f64(to).end_array();
  writer.end_array();
  if (alignment.device) writer.key("device").string(alignment.device->text());
  if (alignment.saved) writer.key("saved").u64(*alignment.saved);
  write_extra(writer, alignment.extra);
  writer.end_object();
  return out;
}

std::expected<Alignment, JsonError> deserialize_alignment(std::string_view text) {
  JsonValue value = TRY(parse_json(text));
  if (!value.is_object()) return std::unexpected(json_invalid_type(value, "struct Alignment"));
  if (auto repeated = json_repeated_record_key(text, alignment_shape))
    return std::unexpected(json_duplicate_field(repeated->key));

  static constexpr std::string_view in_order[] = {"version", "audiobook", "ebook",  "aligner",
                                                  "coverage", "chapters", "anchors"};
  const JsonObject &object = value.as_object();
  for (std::string_view key : in_order)
    if (!object.contains(key)) return std::unexpected(json_missing_field(key));

  Alignment alignment;
  alignment.version = static_cast<std::uint32_t>(
      TRY(read_whole(*object.find("version"), std::numeric_limits<std::uint32_t>::max(), "u32")));
  alignment.audiobook = TRY(read_side(*object.find("audiobook")));
  alignment.ebook = TRY(read_side(*object.find("ebook")));
  alignment.aligner = TRY(read_text(*object.find("aligner")));
  alignment.coverage = TRY(read_double(*object.find("coverage")));
  for (const JsonValue &item : *TRY(read_list(*object.find("chapters"))))
    alignment.chapters.push_back(TRY(read_chapter(item)));
  for (const JsonValue &item : *TRY(read_list(*object.find("anchors")))) {
    const JsonArray &values = *TRY(read_tuple(item, 4));
    alignment.anchors.push_back({TRY(read_double(values[0])), TRY(read_text(values[1])),
                                 TRY(read_double(values[2])), TRY(read_text(values[3]))});
  }
  if (const JsonValue *gaps = object.find("gaps"))
    for (const JsonValue &item : *TRY(read_list(*gaps))) {
      const JsonArray &values = *TRY(read_tuple(item, 2));
      alignment.gaps.emplace_back(TRY(read_double(values[0])), TRY(read_double(values[1])));
    }
  if (const JsonValue *device = object.find("device"); device && !device->is_null()) {
    const std::string text = TRY(read_text(*device));
    auto parsed = parse_device_id(text);
    if (!parsed) return std::unexpected(to_json_error(parsed.error()));
    alignment.device = std::move(*parsed);
  }
  if (const JsonValue *saved = object.find("saved"); saved && !saved->is_null())
    alignment.saved = TRY(read_whole(*saved, std::numeric_limits<std::uint64_t>::max(), "u64"));
  for (const JsonMember &member : object)
    if (std::ranges::find(alignment_fields, member.key, &JsonShapeField::key) == std::end(alignment_fields))
      alignment.extra.insert_or_assign(member.key, member.value);
  return alignment;
}

}  // namespace quelp::format
