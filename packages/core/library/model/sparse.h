// A map or set that takes the room of one pointer until something is put in
// it: a book keeps several for what few books ever hold (removed editions,
// deleted annotations, events waiting for their record), and an empty map
// takes six times that room.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace quelp::core {

// Reads see the container, or an empty one while nothing was put in. A
// lookup on an empty Sparse gives the end of a shared empty container, which
// only compares with that end: nothing is erased through it, and a hinted
// insert is never made with it (every insert takes no hint).
template <class C>
class Sparse {
 public:
  using container_type = C;
  using key_type = typename C::key_type;
  using value_type = typename C::value_type;
  using size_type = typename C::size_type;
  using iterator = typename C::iterator;
  using const_iterator = typename C::const_iterator;

  Sparse() = default;
  Sparse(C c) : c_(c.empty() ? nullptr : std::make_unique<C>(std::move(c))) {}
  Sparse(const Sparse &other) : c_(other.c_ && !other.c_->empty() ? std::make_unique<C>(*other.c_) : nullptr) {}
  Sparse(Sparse &&) noexcept = default;
  Sparse &operator=(const Sparse &other) {
    if (this != &other) c_ = other.c_ && !other.c_->empty() ? std::make_unique<C>(*other.c_) : nullptr;
    return *this;
  }
  Sparse &operator=(Sparse &&) noexcept = default;

  const C &get() const { return c_ ? *c_ : shared_empty(); }
  C &edit() {
    if (!c_) c_ = std::make_unique<C>();
    return *c_;
  }

  bool empty() const { return !c_ || c_->empty(); }
  size_type size() const { return c_ ? c_->size() : 0; }
  template <class K>
  bool contains(const K &key) const {
    return c_ && c_->contains(key);
  }
  template <class K>
  size_type count(const K &key) const {
    return c_ ? c_->count(key) : 0;
  }
  template <class K>
  decltype(auto) at(const K &key) const {
    return get().at(key);
  }

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  iterator begin() { return c_ ? c_->begin() : mutable_empty().begin(); }
  iterator end() { return c_ ? c_->end() : mutable_empty().end(); }
  template <class K>
  const_iterator find(const K &key) const {
    return get().find(key);
  }
  template <class K>
  iterator find(const K &key) {
    return c_ ? c_->find(key) : mutable_empty().end();
  }

  template <class... A>
  auto insert(A &&...args) {
    return edit().insert(std::forward<A>(args)...);
  }
  template <class... A>
  auto emplace(A &&...args) {
    return edit().emplace(std::forward<A>(args)...);
  }
  template <class K, class V>
  auto insert_or_assign(K &&key, V &&value) {
    return edit().insert_or_assign(std::forward<K>(key), std::forward<V>(value));
  }
  template <class K, class... A>
  auto try_emplace(K &&key, A &&...args) {
    return edit().try_emplace(std::forward<K>(key), std::forward<A>(args)...);
  }
  template <class K>
  decltype(auto) operator[](K &&key) {
    return edit()[std::forward<K>(key)];
  }
  size_type erase(const key_type &key) { return c_ ? c_->erase(key) : 0; }
  // `at` must come from this container's own find or begin.
  iterator erase(iterator at) { return c_->erase(at); }
  void clear() { c_.reset(); }

  friend bool operator==(const Sparse &a, const Sparse &b) { return a.get() == b.get(); }
  friend bool operator==(const Sparse &a, const C &b) { return a.get() == b; }

 private:
  static const C &shared_empty() {
    static const C empty;
    return empty;
  }
  // Only ever read: what a lookup in an empty Sparse points into.
  static C &mutable_empty() {
    static C empty;
    return empty;
  }
  std::unique_ptr<C> c_;
};

// An optional value that takes the room of one pointer while it is none: for
// what few of many records ever hold (a file's deletion after its last
// write). Reads as std::optional does; copies are deep.
template <class T>
class SparseValue {
 public:
  SparseValue() = default;
  SparseValue(T value) : v_(std::make_unique<T>(std::move(value))) {}
  SparseValue(const SparseValue &other) : v_(other.v_ ? std::make_unique<T>(*other.v_) : nullptr) {}
  SparseValue(SparseValue &&) noexcept = default;
  SparseValue &operator=(const SparseValue &other) {
    if (this != &other) v_ = other.v_ ? std::make_unique<T>(*other.v_) : nullptr;
    return *this;
  }
  SparseValue &operator=(SparseValue &&) noexcept = default;

  bool has_value() const { return v_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T &operator*() const { return *v_; }
  T &operator*() { return *v_; }
  const T *operator->() const { return v_.get(); }
  T *operator->() { return v_.get(); }
  void reset() { v_.reset(); }

  friend bool operator==(const SparseValue &a, const SparseValue &b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }

 private:
  std::unique_ptr<T> v_;
};

}  // namespace quelp::core
