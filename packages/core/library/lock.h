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
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "format/format_error.h"

namespace quelp::core {

class LibraryLock {
  struct State;

 public:
  struct Counter {
    std::uint64_t sequence = 0;
    std::uint64_t timestamp = 0;
    friend bool operator==(const Counter &, const Counter &) = default;
  };

  // The lock held; released when the last hold of this LibraryLock ends.
  // Holds nest: a step that holds the lock may call another that takes it.
  class Hold {
   public:
    Hold(Hold &&other) noexcept : state_(other.state_) { other.state_ = nullptr; }
    Hold &operator=(Hold &&) = delete;
    ~Hold();

    // What the counter file holds; zeros when it was never written or does
    // not read as a counter.
    std::expected<Counter, format::FormatError> read_counter() const;
    // Rewrites the counter file in place.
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
  // The same in quelp/locks under this user's state folder, made when missing.
  static std::expected<LibraryLock, format::FormatError> open_for_user(std::string_view root, std::string_view device);

  LibraryLock(LibraryLock &&) noexcept;
  LibraryLock &operator=(LibraryLock &&) noexcept;
  ~LibraryLock();

  // Waits until no other process holds the lock, then holds it.
  std::expected<Hold, format::FormatError> hold();

  const std::string &lock_path() const;
  const std::string &counter_path() const;

 private:
  explicit LibraryLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// "{path hash:016x}-{device}", the name of the lock and counter files
// without their extensions.
std::string library_lock_name(std::string_view root, std::string_view device);

}  // namespace quelp::core
