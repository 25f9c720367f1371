// Alignment records: what an aligner outside this program computed between
// an audiobook edition and an ebook edition of one book, kept one record per
// file in the book folder's `.quelp/alignments`. The program carries the
// alignment data without interpreting it; every key it does not know, at
// the top level, in each side and in each chapter, survives a rewrite.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/id.h"
#include "format/json.h"
#include "format/json_error.h"

namespace quelp::format {

struct AlignmentSide {
  std::string edition;  // an EditionId's 26-character text
  std::string hash;     // of that edition's file when the record was made
  JsonObject extra;     // keys not named above
  friend bool operator==(const AlignmentSide &, const AlignmentSide &) = default;
};

enum class ChapterAlignment : std::uint8_t { Pending, Aligned, Failed };

struct ChapterState {
  double start = 0;
  double end = 0;
  ChapterAlignment state = ChapterAlignment::Pending;
  JsonObject extra;
  friend bool operator==(const ChapterState &, const ChapterState &) = default;
};

struct AlignmentAnchor {
  double first = 0;
  std::string second;
  double third = 0;
  std::string fourth;
  friend bool operator==(const AlignmentAnchor &, const AlignmentAnchor &) = default;
};

struct Alignment {
  std::uint32_t version = 0;
  AlignmentSide audiobook;
  AlignmentSide ebook;
  std::string aligner;
  double coverage = 0;
  std::vector<ChapterState> chapters;
  std::vector<AlignmentAnchor> anchors;
  std::vector<std::pair<double, double>> gaps;
  std::optional<DeviceId> device;
  std::optional<std::uint64_t> saved;
  JsonObject extra;  // top-level keys not named above, in byte order
  friend bool operator==(const Alignment &, const Alignment &) = default;
};

// Compact JSON: the known keys in their fixed order, then the others in
// byte order; no final newline.
std::string serialize_alignment(const Alignment &alignment);

// One JSON object with its required keys, each given once.
std::expected<Alignment, JsonError> deserialize_alignment(std::string_view text);

}  // namespace quelp::format
