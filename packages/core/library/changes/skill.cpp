#include "core/library/changes/skill.h"

#include <sys/stat.h>

#include <charconv>

#include "core/library/read/folder_logs.h"
#include "core/library/disk/fs.h"
#include "core/library/model/model.h"
#include "core/platform/file.h"
#include "core/platform/path.h"

namespace quelp::core {

namespace {

constexpr std::string_view kSkillText = R"skill(---
name: quelp
description: How to read and change this Quelp library, the folder that holds this skill's .quelp/quelp.json. Use it for any question about the books in it, what was read and when, ratings, reviews, collections, highlights and notes, and before changing anything in the folder.
metadata:
  version: "3"
---

# The Quelp library

This folder is a Quelp library: plain files that the Quelp app keeps in step on every device that shares the folder, and that it syncs with Kobo e-readers and KOReader. Its root is the folder whose `.quelp` folder holds `quelp.json`. Quelp writes this skill and replaces it when it changes, so keep your own instructions in a skill of your own. The format is published, with a JSON Schema for each JSON file.

## What's where

```
Library/
├── Ursula K. Le Guin/                  one folder per author
│   └── The Dispossessed/               one folder per book: {author}/{title}
│       ├── Book.md                     status, rating, collections, read-throughs, review
│       ├── Ebook/                      one folder per edition, named by its kind
│       │   ├── The Dispossessed - Ursula K. Le Guin.epub
│       │   └── Edition.md              this edition's highlights, notes and bookmarks
│       ├── Ebook (fr)/                 editions of one kind told apart by language
│       ├── Audiobook/                  an audiobook's file, or a folder of its tracks
│       └── .quelp/                     the book's event logs, one per device: {device}.jsonl
└── .quelp/
    ├── quelp.json                      the library's settings, the same on every device
    ├── cache/library.json              the index: what was read out of each edition's file
    └── {device}.jsonl                  the library's own logs: merges, deletions, devices
```

A print edition has a folder with no file in it, or no folder at all. Every `.quelp` folder belongs to the program: the logs in it are the library's memory, and the files beside them are views of it. Each device appends only to its own log, and every device rebuilds the same library by reading all of them, so the logs are the truth when a file and a log disagree.

IDs are 26 lower-case letters and digits, such as `01j9xk3m5q8r2t4v6w8y0z1a2b`: books, editions, annotations, sessions and read-throughs each have one, and they never change, even when a book is renamed or moved. A file whose name holds a sync service's conflict mark (`Book 2.md`, `Book (conflicted copy).md`) is a copy that Quelp merges back or reports; leave it to Quelp.

## Rules

1. Never create, change, rename or delete anything inside a `.quelp` folder, and never write a log line yourself.
2. Never rename, move, delete or edit an EPUB or audio file, and never make a book or edition folder by hand. Use the CLI below, or ask the user to use the app.
3. `Book.md` and `Edition.md` may be edited. Every device reads them back and turns the edits into events, so an edit made here reaches the app everywhere.
4. Make a `Book.md` only in a book folder that already has a `.quelp` folder; anywhere else it is not read.
5. Ask the user before changing more than one or two books, and say what you will change.

## Reading

- Metadata (title, authors, series, genres, description, publisher, language, identifiers) is in the index `.quelp/cache/library.json`: under `books`, each book's `path` and its `editions`, each with `file`, `hash` and `metadata` (`title`, `subtitle`, `creators` with `name` and `roles` such as `aut` or `nrt`, `series` with `name` and `position`, `genres`, `language`, `published`, `description`, `identifiers`). Changes not yet written into a file are in the logs; `quelp show` gives the current values.
- Status, rating, collections, read-throughs and the review are in each book's `Book.md`.
- Highlights, notes and bookmarks are in each edition's `Edition.md`, under `## Annotations`, in reading order. The text above that heading is the user's own.
- The library's settings are in `.quelp/quelp.json`: which metadata providers are asked, how genres are taken, which transforms run on import, and whether this skill is written.
- Progress and reading history are in the book's logs: `progress.updated` (where the reader is, with `totalProgression` from 0 to 1), `session.created` (a stretch of reading, with its start and end), and `readthrough.started`, `readthrough.finished` and `readthrough.stopped`. Each line is one JSON object with `timestamp` (Unix milliseconds), `offset` (minutes from UTC), `device`, `sequence`, `type` and `data`. Read every device's log of a book together, in timestamp order.

## Changing `Book.md`

```
---
status: reading
rating: 4
collections: [Science fiction, Book club]
readthroughs:
  - started: 2024-03-02
    finished: 2024-03-19
  - started: 2025-01-07
---

## Review

A careful, generous book about two worlds.
```

- `status` is one of `unread`, `reading`, `paused`, `read`, `stopped`. Setting `reading` starts a read-through, `read` finishes it and `stopped` ends it unfinished.
- `rating` is whole stars, 1 to 5. Take the line away to unrate the book.
- `collections` lists the book's collections by name. A name that is new makes a collection.
- `readthroughs` lists each reading with `started` (a date, or `unknown`) and at most one of `finished`, `stopped` or `paused`. Dates are `2024`, `2024-03`, `2024-03-19` or `2024-03-19 21:40`.
- The review is everything under `## Review`.
- Keep every other key and line as it is: they are the user's, and Quelp carries them over.

## Changing an edition's annotations

```
## Annotations

> [!yellow]
> It is of the nature of idea to be communicated.
^01j9xk3m5q8r2t4v6w8y0z1a2b

The note is the text under the ID line, up to the next callout.
```

- To change a note, edit the text under the `^` line; to take it away, delete that text.
- To change a highlight's colour, change the word in `[!yellow]` to `green`, `blue`, `pink` or `purple`.
- To move a highlight's ends, change its quote: the new quote must still be found in the edition's text.
- To delete a highlight, note or bookmark, delete its whole callout, the `^` line included.
- To add a highlight, write a callout with a quote and no `^` line; the quote must occur exactly once in the edition. Quelp gives it an ID.
- A bookmark is `[!bookmark]` with the words at its place and "…" after them. Never turn a colour into `bookmark` or a bookmark into a colour.

## Links to the app

The app opens `quelp://` links; they only open screens and change nothing.

- `quelp://book/{book ID}`, and `quelp://book/{book ID}?position={0 to 1}` for a reading position
- `quelp://annotation/{annotation ID}`
- `quelp://person/{name}`, `quelp://series/{name}`, `quelp://collection/{name}`, `quelp://genre/{name}`, `quelp://location/{name}`, names percent-encoded
- `quelp://search?q={text}`, `quelp://calendar` and `quelp://insights/{year}`

## The CLI, `quelp`

When the `quelp` command is installed, use it rather than editing files, and prefer its MCP server (`quelp mcp`) when your tools offer it. Run it in the library folder or pass `--library FOLDER`. Pass `--json` to get results you can read, and `--no-input` so that it never waits for an answer. Every command that changes something takes `--dry-run`: run it first, show the user what would change, and then run it again without it. Books are named by title or ID, and any unique start of an ID will do; take IDs from `--json` output.

| Task | Command |
|---|---|
| List books, by status, author or collection | `quelp books --status reading`, `--author`, `--collection` |
| Find a book, author or series | `quelp search TEXT` |
| A book's details, editions and progress | `quelp show BOOK` |
| Set a status or a rating | `quelp status BOOK read`, `quelp rate BOOK 4` |
| Read or write a review | `quelp review BOOK`, `quelp review BOOK --text TEXT` |
| Highlights and notes | `quelp annotations BOOK`, `quelp annotations add BOOK --text QUOTE` |
| Read-throughs and their dates | `quelp readthroughs BOOK`, `quelp readthroughs edit BOOK ID --finished DATE` |
| Reading history and yearly figures | `quelp history`, `quelp insights --year 2024` |
| Collections | `quelp collections`, `quelp collections add NAME BOOK` |
| Edit metadata | `quelp edit BOOK --title TITLE --author NAME` |
| Fill in metadata from the web | `quelp lookup BOOK --dry-run` |
| Tidy metadata | `quelp tidy`, then `quelp tidy accept ID` |
| Add files or a Calibre library | `quelp import PATH` |
| Add a book on paper | `quelp add --title TITLE --author NAME` |
| Make one book of two | `quelp merge BOOK INTO --dry-run` |
| Delete a book, to the trash | `quelp delete BOOK --dry-run` |
| Sync a Kobo connected over USB | `quelp devices sync` |
| Problems in the library | `quelp check` |

`quelp check` exits with status 1 when it reports a problem; every other command exits with status 1 only on an error, which `--json` prints as one object with `error` and `hint` on standard error. A command that would ask a question skips what needs the answer under `--no-input`; give `--force` only when the user has agreed.

Without the CLI, read the files as "Reading" says, change only `Book.md` and `Edition.md` as shown above, and leave everything else to the app.
)skill";

constexpr std::string_view kSkillFile = "SKILL.md";

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The version text after "version:": quotes taken off both ends, then an
// optional "+" and decimal digits that fit in 32 bits.
std::optional<std::uint32_t> parse_version_value(std::string_view value) {
  value = trim_blanks(value);
  while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint32_t version = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), version);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return version;
}

// Whether the folder can be listed and holds nothing.
bool folder_is_empty(const std::string &folder) {
  FolderListing listing(folder);
  return listing.opened() && !listing.next();
}

std::expected<void, format::FormatError> remove_others(const LibraryRoot &root, const std::string &folder) {
  for (const std::string &path : skill_folder_others(folder))
    if (auto removed = remove_library_file(root, path); !removed) return removed;
  return {};
}

}  // namespace

std::string_view skill_text() { return kSkillText; }

std::optional<std::uint32_t> skill_file_version(std::string_view text) {
  if (text.substr(0, 4) != "---\n") return std::nullopt;
  std::size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view front = close > 4 ? text.substr(4, close - 4) : std::string_view();
  bool in_metadata = false;
  while (true) {
    std::size_t end = front.find('\n');
    std::string_view line = front.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) {
      in_metadata = line == "metadata:";
    } else if (in_metadata) {
      std::string_view trimmed = trim_blanks(line);
      if (trimmed.starts_with("version:")) return parse_version_value(trimmed.substr(8));
    }
    if (end == std::string_view::npos) return std::nullopt;
    front.remove_prefix(end + 1);
  }
}

std::vector<std::string> skill_folder_others(const std::string &folder) {
  std::vector<std::string> others;
  FolderListing listing(folder);
  while (std::optional<ListedEntry> entry = listing.next()) {
    if (entry->name == kSkillFile) continue;
    struct stat st;
    if (::lstat(entry->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) others.push_back(std::move(entry->path));
  }
  return others;
}

std::expected<void, format::FormatError> install_skill_files(LibraryModel &library) {
  if (!library.writable || !refuse_while_reading(library.root)) return {};
  const LibraryRoot root{library.root, nullptr};
  for (std::string_view relative : skill_folders) {
    const std::string folder = join_path(library.root, relative);
    const std::string file = join_path(folder, kSkillFile);
    // Linux keeps no file whose contents live only in the cloud, so every
    // SKILL.md here can be read.
    auto current = read_regular_file(file, small_file_cap);
    std::optional<std::uint32_t> version = current ? skill_file_version(*current) : std::nullopt;
    if (library.settings.skill) {
      if (!current || (version && *version < current_skill_version)) {
        if (auto made = create_library_dir(root, folder); !made) return made;
        if (auto written = write_library_text_file(root, file, kSkillText); !written) return written;
      }
      if (auto removed = remove_others(root, folder); !removed) return removed;
      continue;
    }
    if (!version) continue;
    if (auto removed = remove_library_file(root, file); !removed) return removed;
    if (auto removed = remove_others(root, folder); !removed) return removed;
    std::string at = folder;
    while (path_at_or_below(at, library.root) && path_components(at) != path_components(library.root) &&
           folder_is_empty(at)) {
      if (auto removed = guarded_remove_dir(root, at); !removed) return removed;
      std::optional<std::string> parent = path_parent(at);
      if (!parent) break;
      at = *parent;
    }
  }
  return {};
}

}  // namespace quelp::core
