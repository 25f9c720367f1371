#include "format/json.h"

#include <algorithm>
#include <cstdlib>

#include "format/format_error.h"
#include "format/json_internal.h"

namespace quelp::format {

namespace {

struct KeyLess {
  bool operator()(const JsonMember& m, std::string_view key) const {
    return std::string_view(m.key) < key;
  }
};

}  // namespace

// ------------------------------------------------------------ JsonObject

std::size_t sort_unique_members(std::vector<JsonMember>& members,
                                std::size_t begin, std::size_t end) {
  const auto less = [](const JsonMember& a, const JsonMember& b) {
    return json_key_less(a.key, b.key);
  };
  bool ordered = true;  // strictly ascending already: nothing to do
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (!less(members[i - 1], members[i])) {
      ordered = false;
      break;
    }
  }
  if (ordered) return end;
  if (end - begin <= 32) {
    // insertion sort: stable, no allocation
    for (std::size_t i = begin + 1; i < end; ++i) {
      if (!less(members[i], members[i - 1])) continue;
      JsonMember m = std::move(members[i]);
      std::size_t j = i;
      while (j > begin && less(m, members[j - 1])) {
        members[j] = std::move(members[j - 1]);
        --j;
      }
      members[j] = std::move(m);
    }
  } else {
    std::stable_sort(members.begin() + static_cast<std::ptrdiff_t>(begin),
                     members.begin() + static_cast<std::ptrdiff_t>(end), less);
  }
  // Of each run of equal keys keep the last, which came last in the input.
  std::size_t out = begin;
  for (std::size_t i = begin; i < end; ++i) {
    if (i + 1 < end && members[i].key == members[i + 1].key) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  return out;
}

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
  const std::size_t end = sort_unique_members(members, 0, members.size());
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(end),
                members.end());
  return JsonObjectAccess::adopt(std::move(members));
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

JsonValue* JsonObject::find(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

JsonValue& JsonObject::insert_or_assign(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(),
                             std::string_view(key), KeyLess{});
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, JsonMember{std::move(key), std::move(value)});
  return it->value;
}

JsonValue& JsonObject::operator[](std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) return it->value;
  it = members_.insert(it, JsonMember{std::string(key), JsonValue()});
  return it->value;
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  return a.members_ == b.members_;
}

// ------------------------------------------------------------- JsonValue

const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonObject* obj = if_object();
  return obj ? obj->find(key) : nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
  JsonObject* obj = if_object();
  return obj ? obj->find(key) : nullptr;
}

double JsonValue::number_as_f64() const {
  switch (type()) {
    case JsonType::U64: return static_cast<double>(as_u64());
    case JsonType::I64: return static_cast<double>(as_i64());
    case JsonType::F64: return as_f64();
    default: return 0.0;
  }
}

void JsonValue::wrong_type() {
  // A caller asked for a kind without checking it: a fault in the program.
  std::abort();
}

void JsonValue::copy(const JsonValue& other) {
  switch (other.type_) {
    case JsonType::String: new (&st_.s) std::string(other.st_.s); break;
    case JsonType::Array: new (&st_.a) JsonArray(other.st_.a); break;
    case JsonType::Object: new (&st_.o) JsonObject(other.st_.o); break;
    default: st_.u = other.st_.u; break;
  }
  type_ = other.type_;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case JsonType::Null: return true;
    case JsonType::Bool: return a.st_.b == b.st_.b;
    case JsonType::U64: return a.st_.u == b.st_.u;
    case JsonType::I64: return a.st_.i == b.st_.i;
    case JsonType::F64: return a.st_.f == b.st_.f;
    case JsonType::String: return a.st_.s == b.st_.s;
    case JsonType::Array: return a.st_.a == b.st_.a;
    case JsonType::Object: return a.st_.o == b.st_.o;
  }
  return false;
}

// ------------------------------------------------------------- JsonError

void display_json_error(std::string& out, const JsonError& error) {
  out += error.description;
  if (error.line == 0) return;
  out += " at line ";
  out += std::to_string(error.line);
  out += " column ";
  out += std::to_string(error.column);
}

std::string display_json_error(const JsonError& error) {
  std::string out;
  display_json_error(out, error);
  return out;
}

JsonError json_error_at(std::string_view text, std::size_t point,
                        std::string description) {
  point = std::min(point, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < point; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(description), line, point - line_start};
}

JsonError json_custom_error(std::string description) {
  return JsonError{std::move(description), 0, 0};
}

JsonError json_missing_field(std::string_view key) {
  std::string d = "missing field `";
  d += key;
  d += '`';
  return json_custom_error(std::move(d));
}

JsonError json_duplicate_field(std::string_view key) {
  std::string d = "duplicate field `";
  d += key;
  d += '`';
  return json_custom_error(std::move(d));
}

JsonError json_invalid_type_described(std::string_view found,
                                      std::string_view expected) {
  std::string d = "invalid type: ";
  d += found;
  d += ", expected ";
  d += expected;
  return json_custom_error(std::move(d));
}

JsonError json_invalid_value_described(std::string_view found,
                                       std::string_view expected) {
  std::string d = "invalid value: ";
  d += found;
  d += ", expected ";
  d += expected;
  return json_custom_error(std::move(d));
}

JsonError json_invalid_type(const JsonValue& found, std::string_view expected) {
  return json_invalid_type_described(describe_json_value(found), expected);
}

JsonError json_invalid_value(const JsonValue& found, std::string_view expected) {
  return json_invalid_value_described(describe_json_value(found), expected);
}

JsonError json_invalid_length(std::size_t length, std::string_view expected) {
  std::string d = "invalid length ";
  d += std::to_string(length);
  d += ", expected ";
  d += expected;
  return json_custom_error(std::move(d));
}

void describe_json_value(std::string& out, const JsonValue& value) {
  switch (value.type()) {
    case JsonType::Null: out += "null"; break;
    case JsonType::Bool: out += value.as_bool() ? "boolean `true`" : "boolean `false`"; break;
    case JsonType::U64:
      out += "integer `";
      out += std::to_string(value.as_u64());
      out += '`';
      break;
    case JsonType::I64:
      out += "integer `";
      out += std::to_string(value.as_i64());
      out += '`';
      break;
    case JsonType::F64:
      out += "floating point `";
      write_json_f64(out, value.as_f64(), JsonFloatLayout::Canonical);
      out += '`';
      break;
    case JsonType::String:
      out += "string ";
      write_quoted(out, value.as_string());
      break;
    case JsonType::Array: out += "sequence"; break;
    case JsonType::Object: out += "map"; break;
  }
}

std::string describe_json_value(const JsonValue& value) {
  std::string out;
  describe_json_value(out, value);
  return out;
}

}  // namespace quelp::format
