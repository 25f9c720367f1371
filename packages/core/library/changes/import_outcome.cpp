#include "core/library/changes/import_outcome.h"

namespace quelp::core {

std::string_view item_outcome_word(ItemOutcomeKind kind) {
  switch (kind) {
    case ItemOutcomeKind::added: return "added";
    case ItemOutcomeKind::merged: return "merged";
    case ItemOutcomeKind::duplicate: return "duplicate";
    case ItemOutcomeKind::skipped: return "skipped";
    case ItemOutcomeKind::noFiles: return "noFiles";
    case ItemOutcomeKind::missing: return "missing";
    case ItemOutcomeKind::failed: return "failed";
  }
  return "failed";
}

}  // namespace quelp::core
