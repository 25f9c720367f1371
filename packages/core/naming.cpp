#include "core/naming.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ranges>

#include "format/metadata.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

constexpr std::string_view kUnknownAuthor = "Unknown Author";

bool has_role(const format::Creator& creator, std::string_view role) {
  return std::ranges::find(creator.roles, role) != creator.roles.end();
}

// The year of a published date: its first four bytes when they are ASCII
// digits (a fifth byte, if any, then starts a new character).
std::optional<std::string> year_of(std::optional<std::string_view> published) {
  if (!published || published->size() < 4) return std::nullopt;
  std::string_view year = published->substr(0, 4);
  if (!std::ranges::all_of(year, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::string(year);
}

std::optional<std::string> copy_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, format::char_boundary_at_most(text, max_bytes));
}

std::string_view trim_dots_and_spaces_end(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

std::string_view trim_dots_and_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == '.' || text.front() == ' ')) text.remove_prefix(1);
  return trim_dots_and_spaces_end(text);
}

bool is_reserved_device_name(std::string_view stem) {
  static constexpr std::string_view families[] = {"com", "lpt"};
  static constexpr std::string_view singles[] = {"con", "prn", "aux", "nul"};
  static constexpr std::string_view endings[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9",
                                                 "\u00B9", "\u00B2", "\u00B3"};
  std::string lower(stem);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (std::ranges::find(singles, lower) != std::end(singles)) return true;
  for (std::string_view family : families) {
    if (!lower.starts_with(family)) continue;
    std::string_view ending = std::string_view(lower).substr(family.size());
    if (std::ranges::find(endings, ending) != std::end(endings)) return true;
  }
  return false;
}

// Calls `visit(name, fd_of_folder)` for each entry of a folder but "." and
// ".."; false when the folder cannot be listed.
template <class Visit>
bool for_each_entry(const std::string& folder, Visit visit) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    visit(name, ::dirfd(dir));
  }
  ::closedir(dir);
  return true;
}

std::string nfc_name(std::string_view bytes) { return format::to_nfc(format::to_utf8_lossy(bytes)); }

// The kind an edition's file path tells: a folder or an .m4b, .m4a or .mp3
// file is an audiobook, an .epub file an ebook.
std::optional<format::EditionKind> file_kind_of_path(std::string_view path) {
  if (path.ends_with('/')) return format::EditionKind::Audiobook;
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (extension == "m4b" || extension == "m4a" || extension == "mp3") return format::EditionKind::Audiobook;
  if (extension == "epub") return format::EditionKind::Ebook;
  return std::nullopt;
}

std::optional<EditionNameParts> name_parts_of(format::EditionKind kind, const NamingMetadata& metadata) {
  switch (kind) {
    case format::EditionKind::Ebook: return ebook_name_parts(metadata);
    case format::EditionKind::Audiobook: return audiobook_name_parts(metadata);
    case format::EditionKind::Print: {
      EditionNameParts parts = ebook_name_parts(metadata);
      parts.label = "Print";
      return parts;
    }
    case format::EditionKind::Other: return std::nullopt;
  }
  return std::nullopt;
}

struct PlanEntry {
  format::EditionId id;
  EditionNameParts parts;
  std::vector<std::string> chosen;
};

// Tells apart the entries of one group: at levels 0 to 2 by the qualifier at
// that position, where it splits the group, and at level 3 by number.
void disambiguate(std::vector<PlanEntry>& entries, const std::vector<std::size_t>& group, std::size_t level) {
  if (group.size() < 2) return;
  if (level == 3) {
    for (std::size_t i = 0; i < group.size(); ++i) entries[group[i]].chosen.push_back(std::to_string(i + 1));
    return;
  }
  // Absent keys first, then keys in byte order; entries keep their order.
  std::map<std::optional<std::string>, std::vector<std::size_t>> subgroups;
  std::vector<std::optional<std::string>> sanitized(entries.size());
  for (std::size_t index : group) {
    const std::optional<std::string>& qualifier = entries[index].parts.qualifiers[level];
    std::optional<std::string> key;
    if (qualifier) {
      std::string clean = sanitize_file_name(*qualifier);
      if (!clean.empty()) key = clean;
    }
    sanitized[index] = key;
    subgroups[key].push_back(index);
  }
  if (subgroups.size() == 1) {
    disambiguate(entries, group, level + 1);
    return;
  }
  for (const auto& [key, members] : subgroups) {
    for (std::size_t index : members)
      if (sanitized[index]) entries[index].chosen.push_back(*sanitized[index]);
    disambiguate(entries, members, level + 1);
  }
}

}  // namespace

EditionNameParts ebook_name_parts(const NamingMetadata& metadata) {
  return {"Ebook", {copy_of(metadata.language), year_of(metadata.published), copy_of(metadata.publisher)}};
}

EditionNameParts audiobook_name_parts(const NamingMetadata& metadata) {
  std::optional<std::string> narrator;
  for (const format::Creator& creator : metadata.creators) {
    if (has_role(creator, "nrt")) {
      narrator = creator.name;
      break;
    }
  }
  return {"Audiobook", {copy_of(metadata.language), std::move(narrator), year_of(metadata.published)}};
}

std::string sanitize_file_name(std::string_view text) {
  const std::string composed = format::to_nfc(text);
  std::string mapped;
  mapped.reserve(composed.size());
  for (std::size_t pos = 0; pos < composed.size();) {
    std::optional<format::Utf8Char> c = format::decode_utf8(composed, pos);
    if (!c) {  // not UTF-8: shown as U+FFFD
      format::append_utf8(mapped, U'\uFFFD');
      pos += std::max<std::size_t>(1, format::invalid_utf8_length(composed, pos));
      continue;
    }
    pos += c->length;
    char32_t cp = c->code_point;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    switch (cp) {
      case U'"': mapped.push_back('\''); break;
      case U'*': case U'<': case U'>': case U'?': break;
      case U'/': case U'\\': case U'|': mapped.push_back('-'); break;
      case U':': mapped.append(" -"); break;
      default: format::append_utf8(mapped, cp);
    }
  }
  std::string collapsed;
  for (std::string_view piece : format::split_white_space(mapped)) {
    if (!collapsed.empty()) collapsed.push_back(' ');
    collapsed.append(piece);
  }
  std::string_view name = trim_dots_and_spaces(cut_at_boundary(collapsed, name_limit_bytes));
  if (name.empty()) return {};
  std::size_t dot = name.find('.');
  std::string_view stem = name.substr(0, dot);
  if (!is_reserved_device_name(stem)) return std::string(name);
  std::string_view rest = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string result(stem);
  result.push_back('_');
  result.append(cut_at_boundary(rest, name_limit_bytes - 1 - stem.size()));
  return result;
}

std::string truncate_name_to_fit(std::string_view stem, std::string_view suffix) {
  std::size_t budget = suffix.size() > name_limit_bytes ? 0 : name_limit_bytes - suffix.size();
  std::string result(trim_dots_and_spaces_end(cut_at_boundary(stem, budget)));
  result.append(suffix);
  return result;
}

std::string primary_author_name(const NamingMetadata& metadata) {
  const format::Creator* chosen = nullptr;
  for (std::string_view role : {"aut", "edt"}) {
    for (const format::Creator& creator : metadata.creators) {
      if (has_role(creator, role)) {
        chosen = &creator;
        break;
      }
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) {
    for (const format::Creator& creator : metadata.creators) {
      if (creator.roles.empty()) {
        chosen = &creator;
        break;
      }
    }
  }
  if (chosen == nullptr) return std::string(kUnknownAuthor);
  std::string name = sanitize_file_name(chosen->name);
  return name.empty() ? std::string(kUnknownAuthor) : name;
}

namespace {

// The author's and the title's names of a book's folder, before the
// author's is spelled as the library folder already has it.
std::pair<std::string, std::string> book_folder_names(const NamingMetadata& metadata) {
  std::string title = sanitize_file_name(metadata.title);
  if (title.empty()) title = "Untitled";
  return {primary_author_name(metadata), std::move(title)};
}

// Whether the entry of the folder open as `dir_fd` is a folder itself.
bool is_subfolder(int dir_fd, std::string_view name) {
  struct stat st {};
  const std::string entry(name);
  return ::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string compose_book_folder_path(const std::string& library_root, const NamingMetadata& metadata) {
  auto [author, title] = book_folder_names(metadata);
  const std::string wanted = nfc_name(author);
  std::optional<std::string> existing;
  for_each_entry(library_root, [&](std::string_view name, int dir_fd) {
    if (existing || !is_subfolder(dir_fd, name)) return;
    if (nfc_name(name) == wanted) existing = std::string(name);
  });
  if (existing) author = *existing;
  return author + "/" + title;
}

AuthorFolders list_author_folders(const std::string& library_root) {
  AuthorFolders folders;
  for_each_entry(library_root, [&](std::string_view name, int dir_fd) {
    if (is_subfolder(dir_fd, name)) folders.try_emplace(nfc_name(name), name);
  });
  return folders;
}

std::string compose_book_folder_path(const AuthorFolders& folders, const NamingMetadata& metadata) {
  auto [author, title] = book_folder_names(metadata);
  if (auto found = folders.find(nfc_name(author)); found != folders.end()) author = found->second;
  return author + "/" + title;
}

std::string compose_edition_file_name(const NamingMetadata& metadata, std::optional<std::string_view> qualifier,
                                      std::string_view extension) {
  std::string suffix;
  if (qualifier) {
    suffix.append(" (");
    suffix.append(*qualifier);
    suffix.push_back(')');
  }
  suffix.push_back('.');
  suffix.append(extension);
  const std::size_t budget = suffix.size() > name_limit_bytes ? 0 : name_limit_bytes - suffix.size();
  const std::string author_part = " - " + primary_author_name(metadata);
  std::string title = sanitize_file_name(metadata.title);
  if (title.empty()) title = "Untitled";
  std::string base;
  if (author_part.size() < budget / 2) {
    base = trim_dots_and_spaces_end(cut_at_boundary(title, budget - author_part.size()));
    base.append(author_part);
  } else {
    base = cut_at_boundary(title + author_part, budget);
  }
  std::string result(trim_dots_and_spaces_end(base));
  result.append(suffix);
  return result;
}

std::string file_name_clash_key(std::string_view name) { return nfc_name(name); }

std::vector<std::string> list_sibling_names(const std::string& folder) {
  std::vector<std::string> names;
  for_each_entry(folder, [&](std::string_view name, int) { names.push_back(file_name_clash_key(name)); });
  return names;
}

namespace {

template <class Candidates>
std::string first_free(std::span<const std::string> siblings, Candidates next_candidate) {
  for (unsigned attempt = 0;; ++attempt) {
    std::optional<std::string> candidate = next_candidate(attempt);
    if (!candidate) continue;
    std::string nfc = format::to_nfc(*candidate);
    if (std::ranges::find(siblings, nfc) == siblings.end()) return *candidate;
  }
}

}  // namespace

std::string free_book_title_folder_name(std::string_view title_folder, std::optional<std::string_view> published,
                                        std::span<const std::string> siblings) {
  const std::optional<std::string> year = year_of(published);
  return first_free(siblings, [&](unsigned attempt) -> std::optional<std::string> {
    if (attempt == 0) return std::string(title_folder);
    if (attempt == 1) {
      if (!year) return std::nullopt;
      return truncate_name_to_fit(title_folder, " (" + *year + ")");
    }
    return truncate_name_to_fit(title_folder, " (" + std::to_string(attempt) + ")");
  });
}

std::string free_edition_folder_name(std::string_view planned, std::span<const std::string> siblings) {
  return first_free(siblings, [&](unsigned attempt) -> std::optional<std::string> {
    if (attempt == 0) return std::string(planned);
    if (attempt == 1) return std::nullopt;
    return truncate_name_to_fit(planned, " (" + std::to_string(attempt) + ")");
  });
}

std::map<format::EditionId, std::string> plan_book_file_names(std::span<const EditionForNaming> editions,
                                                              const NewEditionForNaming* extra) {
  std::vector<const EditionForNaming*> ordered;
  for (const EditionForNaming& edition : editions) ordered.push_back(&edition);
  std::ranges::stable_sort(ordered, [](const EditionForNaming* a, const EditionForNaming* b) {
    if (a->added_at != b->added_at) return a->added_at < b->added_at;
    return a->id < b->id;
  });

  std::vector<PlanEntry> entries;
  for (const EditionForNaming* edition : ordered) {
    if (!edition->metadata) continue;
    std::optional<format::EditionKind> kind = edition->kind;
    if (edition->file) kind = file_kind_of_path(*edition->file);
    if (!kind) continue;
    std::optional<EditionNameParts> parts = name_parts_of(*kind, *edition->metadata);
    if (parts) entries.push_back({edition->id, std::move(*parts), {}});
  }
  if (extra != nullptr) {
    std::optional<EditionNameParts> parts = name_parts_of(extra->kind, extra->metadata);
    if (parts) entries.push_back({extra->id, std::move(*parts), {}});
  }

  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < entries.size(); ++i) groups[entries[i].parts.label].push_back(i);
  for (const auto& [label, group] : groups) disambiguate(entries, group, 0);

  std::map<format::EditionId, std::string> names;
  for (const PlanEntry& entry : entries) {
    std::string name = entry.parts.label;
    if (!entry.chosen.empty()) {
      name.append(" (");
      for (std::size_t i = 0; i < entry.chosen.size(); ++i) {
        if (i > 0) name.append(", ");
        name.append(entry.chosen[i]);
      }
      name.push_back(')');
    }
    // Later entries (the new edition) replace an earlier one of the same id.
    names[entry.id] = sanitize_file_name(name);
  }
  return names;
}

std::optional<std::string> edition_folder_name(std::span<const EditionForNaming> editions,
                                               format::EditionId edition) {
  auto found = std::ranges::find_if(editions, [&](const EditionForNaming& e) { return e.id == edition; });
  if (found == editions.end()) return std::nullopt;
  if (found->file) return found->file->substr(0, found->file->find('/'));
  std::map<format::EditionId, std::string> plan = plan_book_file_names(editions, nullptr);
  auto planned = plan.find(edition);
  if (planned == plan.end()) return std::nullopt;
  return planned->second;
}

NamingMetadata naming_metadata_of(const format::Metadata& metadata) {
  NamingMetadata naming{.title = metadata.title, .creators = metadata.creators};
  if (metadata.language) naming.language = *metadata.language;
  if (metadata.publisher) naming.publisher = *metadata.publisher;
  if (metadata.published) naming.published = *metadata.published;
  return naming;
}

EditionNameParts ebook_name_parts(const format::Metadata& metadata) {
  return ebook_name_parts(naming_metadata_of(metadata));
}

EditionNameParts audiobook_name_parts(const format::Metadata& metadata) {
  return audiobook_name_parts(naming_metadata_of(metadata));
}

}  // namespace quelp::core
