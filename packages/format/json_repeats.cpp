#include "format/json_repeats.h"

#include <cstdint>
#include <string>
#include <vector>

#include "format/json.h"

namespace quelp::format {

namespace {

class RepeatScan {
 public:
  explicit RepeatScan(std::string_view text) : t_(text) {}

  std::optional<JsonRepeatedKey> repeated(const JsonShape *shape) {
    value(shape);
    if (!repeated_) return std::nullopt;
    return std::move(found_);
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  // The string whose opening quote is at i_, decoded; i_ moves past it.
  std::string string() {
    const std::size_t start = i_++;
    bool escaped = false;
    while (i_ < t_.size() && t_[i_] != '"') {
      if (t_[i_] == '\\') {
        escaped = true;
        ++i_;
      }
      ++i_;
    }
    ++i_;
    const std::string_view raw = t_.substr(start, i_ - start);
    if (!escaped) return std::string(raw.substr(1, raw.size() - 2));
    auto decoded = parse_json(raw);
    return decoded && decoded->is_string() ? decoded->as_string() : std::string(raw);
  }

  void object(const JsonShape *shape) {
    ++i_;
    std::vector<bool> seen(shape != nullptr ? shape->fields.size() : 0, false);
    while (!repeated_) {
      ws();
      if (i_ >= t_.size()) return;
      if (t_[i_] == '}') {
        ++i_;
        return;
      }
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      const std::string key = string();
      const std::size_t key_end = i_;
      ws();
      ++i_;  // ':'
      const JsonShape *child = shape != nullptr ? shape->elements : nullptr;
      if (shape != nullptr) {
        for (std::size_t f = 0; f < shape->fields.size(); ++f) {
          if (shape->fields[f].key != key) continue;
          if (seen[f] && !repeated_) {
            repeated_ = true;
            found_ = JsonRepeatedKey{key, key_end};
          }
          seen[f] = true;
          child = shape->fields[f].shape;
        }
      }
      value(child);
    }
  }

  void array(const JsonShape *shape) {
    ++i_;
    const JsonShape *child = shape != nullptr ? shape->elements : nullptr;
    while (!repeated_) {
      ws();
      if (i_ >= t_.size()) return;
      if (t_[i_] == ']') {
        ++i_;
        return;
      }
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      value(child);
    }
  }

  void value(const JsonShape *shape) {
    ws();
    if (i_ >= t_.size() || repeated_) return;
    switch (t_[i_]) {
      case '{': object(shape); break;
      case '[': array(shape); break;
      case '"': string(); break;
      default:
        while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
               t_[i_] != '\n' && t_[i_] != '\t' && t_[i_] != '\r')
          ++i_;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  bool repeated_ = false;
  JsonRepeatedKey found_;
};

}  // namespace

bool json_record_key_repeated(std::string_view text, const JsonShape &shape) {
  return RepeatScan(text).repeated(&shape).has_value();
}

std::optional<JsonRepeatedKey> json_repeated_record_key(std::string_view text, const JsonShape &shape) {
  return RepeatScan(text).repeated(&shape);
}

}  // namespace quelp::format
