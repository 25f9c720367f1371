#include "core/library/model/state.h"

#include <set>

#include "core/library/model/apply.h"

namespace quelp::core {

using format::EventKind;
using format::event_if;

namespace {

// The walk along the merge redirects from `id`, stopping at an identifier
// without a redirect or at one met a second time.
BookId follow_redirects(const std::map<BookId, BookId> &redirects, BookId id) {
  std::set<BookId> visited;
  for (;;) {
    auto it = redirects.find(id);
    if (it == redirects.end()) return id;
    if (!visited.insert(id).second) return id;
    id = it->second;
  }
}

std::string_view platform_word(std::string_view platform) {
  if (platform == "macos") return "macOS";
  if (platform == "ios") return "iOS";
  if (platform == "nickel") return "Nickel";
  if (platform == "koreader") return "KOReader";
  return platform;
}

}  // namespace

void fold_library_event(LibraryState &state, const EventLine &event) {
  record_offset_span(state.offset_spans, event.device, event.timestamp, event.offset);
  const format::Event &e = event.event;
  switch (format::event_kind(e)) {
    case EventKind::BookMerged: {
      const auto &m = *event_if<EventKind::BookMerged>(e);
      if (m.into == m.from || follow_redirects(state.merge_redirects, m.into) == m.from) return;
      state.merge_redirects.insert_or_assign(m.from, m.into);
      state.merged_by.insert_or_assign(m.from, event.device);
      return;
    }
    case EventKind::BookDeleted:
      state.deleted_books.insert(event_if<EventKind::BookDeleted>(e)->id);
      state.deleted_at.insert_or_assign(event_if<EventKind::BookDeleted>(e)->id, event.timestamp);
      return;
    case EventKind::BookRestored:
      state.deleted_books.erase(event_if<EventKind::BookRestored>(e)->id);
      return;
    case EventKind::DeviceRegistered: {
      const auto &r = *event_if<EventKind::DeviceRegistered>(e);
      state.reader_devices.erase(event.device);
      state.ios_devices.erase(event.device);
      if (r.platform == "ios") state.ios_devices.insert(event.device);
      if (r.platform == "nickel" || r.platform == "koreader") state.reader_devices.insert(event.device);
      state.registered_devices.insert_or_assign(event.device, DeviceRecord{r.name, r.platform, r.model, r.key});
      state.forgotten_devices.erase(event.device);
      return;
    }
    case EventKind::DeviceForgotten: {
      const DeviceId &id = event_if<EventKind::DeviceForgotten>(e)->id;
      state.registered_devices.erase(id);
      state.forgotten_devices.insert(id);
      return;
    }
    default:
      return;
  }
}

BookId resolve_book_id(const LibraryState &state, BookId id) { return follow_redirects(state.merge_redirects, id); }

std::optional<BookId> folder_book(const LibraryState &state, const FolderRecord &record) {
  if (!record.book) return std::nullopt;
  if (!state.merge_redirects.contains(*record.book)) return *record.book;
  for (const BookId &id : record.further_books.get())
    if (!state.merge_redirects.contains(id) && !state.deleted_books.contains(id)) return id;
  return resolve_book_id(state, *record.book);
}

std::string device_display_name(const LibraryState &state, const DeviceId &device) {
  auto it = state.registered_devices.find(device);
  if (it == state.registered_devices.end()) return device.text();
  const DeviceRecord &record = it->second;

  std::vector<const DeviceRecord *> namesakes;
  for (const auto &[id, other] : state.registered_devices)
    if (id != device && other.name == record.name) namesakes.push_back(&other);
  if (namesakes.empty()) return record.name;

  auto any_namesake = [&](auto pred) {
    for (const DeviceRecord *n : namesakes)
      if (pred(*n)) return true;
    return false;
  };
  if (record.model && !any_namesake([&](const DeviceRecord &n) { return n.model == record.model; }))
    return *record.model;
  if (!any_namesake([&](const DeviceRecord &n) { return n.platform == record.platform; }))
    return record.name + " (" + std::string(platform_word(record.platform)) + ")";
  std::string_view text = device.view();
  return record.name + " (" + std::string(text.substr(0, text.find('-'))) + ")";
}

std::expected<std::string, format::FormatError> event_line_text(const EventLine &event) {
  if (event.line) return std::string(*event.line);
  return format::write_event_line(event);
}

}  // namespace quelp::core
