// The advisory lock of one library and one device on this machine.
//
// Two quelp processes may change one library at once (parallel tool calls, a
// script running commands in the background, a Kobo sync beside a command).
// Each learns this device's last sequence number, stamps an event and
// appends it; without a lock both can take the same number, and the reader
// then keeps only one of the two events. The same goes for the fixed
// temporary name of an atomic write. Holding this lock around those steps
// makes them one step for every process of this user.
//
// The lock file lies in this user's state folder, never inside the library
// (a syncing service would carry it to other devices): quelp/locks/
// {path hash of the library folder}-{device}.lock, with a counter file
// {...}.seq beside it that remembers the greatest sequence and timestamp
// appended under the lock. The counter matters because sequences must stay
// unique across the whole library, not only within one log: a merge puts the
// logs of two books into one folder.
//
// A command that may change the library holds the lock from before it opens
// the library until it has let it go, so that it decides from the library as
// it is when it writes; each such hold adds one to the counter's generation.
// A command that only reads takes no lock while it reads, but notes the
// counter as its open begins: its caches are written only under the lock,
// and only while the counter is still what it noted (or what it wrote
// itself), so a cache never comes from a model that lacks another process's
// lines.
//
// Every LibraryLock of one lock file that open_for_user gives in a process
// shares one descriptor and one count of holds: a second descriptor's flock
// would wait for the first.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "format/format_error.h"

namespace quelp::core {

class LibraryLock {
 public:
  // What the locks of one lock file in this process share.
  struct State;

  struct Counter {
    std::uint64_t sequence = 0;
    std::uint64_t timestamp = 0;
    // How many times a changing command has held the lock.
    std::uint64_t generation = 0;
    friend bool operator==(const Counter &, const Counter &) = default;
  };

  // The lock held; released when the last hold of this LibraryLock ends.
  // Holds nest: a step that holds the lock may call another that takes it.
  class Hold {
   public:
    Hold(Hold &&other) noexcept : state_(other.state_) { other.state_ = nullptr; }
    Hold &operator=(Hold &&other) noexcept;
    ~Hold();

    // What the counter file holds; zeros when it was never written or does
    // not read as a counter.
    std::expected<Counter, format::FormatError> read_counter() const;
    // Rewrites the counter file in place with the counter's sequence and
    // timestamp; the generation stays the one last read or written.
    std::expected<void, format::FormatError> write_counter(Counter counter) const;

   private:
    friend class LibraryLock;
    explicit Hold(State *state) : state_(state) {}
    State *state_;
  };

  // Opens (creating) the lock file of the library at `root` for `device` in
  // `lock_folder`, which must exist. The library folder is named by its
  // resolved path, so every spelling of one library shares one lock.
  static std::expected<LibraryLock, format::FormatError> open(const std::string &lock_folder, std::string_view root,
                                                              std::string_view device);
  // The same in quelp/locks under this user's state folder, made when
  // missing; the lock this process already has open of that file, if any.
  // (`open` always opens the file anew, as another process would.)
  static std::expected<LibraryLock, format::FormatError> open_for_user(std::string_view root, std::string_view device);

  LibraryLock(LibraryLock &&) noexcept;
  LibraryLock &operator=(LibraryLock &&) noexcept;
  ~LibraryLock();

  // Waits until no other process holds the lock, then holds it.
  std::expected<Hold, format::FormatError> hold();
  // The same, waiting at most `wait_ms` milliseconds for another process:
  // none when it still holds the lock then.
  std::expected<std::optional<Hold>, format::FormatError> hold_waiting(std::uint64_t wait_ms);
  // Holds the lock only when no other process holds it now.
  std::expected<std::optional<Hold>, format::FormatError> try_hold();

  // For a command that changes the library: holds the lock (waiting at most
  // `wait_ms`) and adds one to the counter's generation. None when another
  // process held it all that time.
  std::expected<std::optional<Hold>, format::FormatError> hold_for_change(std::uint64_t wait_ms);
  // For a command that only reads: notes the counter as it is now, when no
  // other process holds the lock; while one does, nothing is sure.
  void note_counter();
  // Whether, as far as this process has seen under the lock, only this
  // process has changed the counter since it was noted (or first read): true
  // while the changing command's hold lasts. Meant under a hold.
  bool counter_as_noted();

  const std::string &lock_path() const;
  const std::string &counter_path() const;

 private:
  explicit LibraryLock(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// "{path hash:016x}-{device}", the name of the lock and counter files
// without their extensions.
std::string library_lock_name(std::string_view root, std::string_view device);

}  // namespace quelp::core
