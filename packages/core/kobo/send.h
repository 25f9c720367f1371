// Sending the library's books to a Kobo mounted over USB: the books the
// library no longer sends are deleted with what belongs to them, new and
// changed KEPUBs are copied through part files, and the add-on's records
// (`kepubs.json`, `renewed.json`, `collections.json`, `details.json`) are
// kept in step with what was done.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/kobo/send_plan.h"
#include "format/format_error.h"
#include "format/id.h"

namespace quelp::core {

struct KoboSendResult {
  std::vector<std::string> sent;
  std::vector<std::string> updated;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> failures;  // Kobo path, message
  std::vector<std::string> already_on_kobo;
  std::vector<std::string> other_books;
  std::vector<SendCollision> collisions;
  // Books not sent because a file on the Kobo is where one of their folders
  // goes: the book's Kobo path, that file's path on the Kobo.
  std::vector<std::pair<std::string, std::string>> blocked;
};

// Reads the Kobo's book state, makes the plan and carries it out. A plan
// that fails changes nothing on the Kobo; a book whose folder has a file in
// its place is left out and the send goes on; any other deletion or copy
// that fails ends the send after `kepubs.json` has been written for what
// was done.
// The record is written after every 20 changes as well, so an interrupted
// send leaves at most 19 changes it doesn't know of; the next send mends
// them. The library and the Kobo's ID are the reading's.
std::expected<KoboSendResult, format::FormatError> send_books_to_kobo(KoboLibraryBooks &books,
                                                                      const std::string &drive,
                                                                      const std::string &cache_folder);

// Carries out a plan made for the state given.
std::expected<KoboSendResult, format::FormatError> carry_out_kobo_send(const std::string &drive,
                                                                       const KoboBookState &state,
                                                                       KoboSendPlan plan);

}  // namespace quelp::core
