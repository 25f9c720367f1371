// Writing events in a Kobo's name: a book folder's (or the library root's)
// logs read with the Kobo's device ID as the writing device, numbering from
// the sequence the sync carries, with this machine's UTC offset now.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/library/model/journal.h"

namespace quelp::core {

// The folder's logs read as kobo_log_writer reads them, without the clock:
// what the Kobo's events would be written against.
std::expected<BookLogWriter, format::FormatError> read_kobo_folder(const std::string &folder,
                                                                   const format::DeviceId &device,
                                                                   std::uint64_t sequence_floor);

std::expected<BookLogWriter, format::FormatError> kobo_log_writer(const std::string &folder,
                                                                  const format::DeviceId &device,
                                                                  std::uint64_t sequence_floor);

}  // namespace quelp::core
