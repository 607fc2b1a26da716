/*
 * Stores up to N elements in an aligned byte buffer inside the object and moves them to a block
 * from std::allocator once a push or reserve needs more room. Whether heap_ is null decides which
 * storage is live: data_() makes that choice, and every accessor and iterator goes through it.
 * release() returns the object to its empty inline state. Moves take over a heap block whole but
 * move inline elements one by one.
 */
#pragma once
// A list that keeps up to N elements inside the object and moves to the heap
// only beyond that. Records of which a program holds millions (the views of
// kernel runs) stay free of per-record allocations.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvik/support/assert.hpp"

namespace orvik {

// Declared here so operator<< prints elements the way tagged fields print, with 8-bit integers as
// numbers, without including tagged.hpp.
template <class T>
void print_field(std::ostream& os, const T& value);

template <class T, std::size_t N>
class SmallVector {
  static_assert(N > 0);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVector() noexcept = default;
  // Each converting constructor starts empty and inline, then appends through assign, which never
  // clears first.
  SmallVector(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
  template <std::input_iterator It>
  SmallVector(It first, It last) {
    assign(first, last);
  }
  // From the standard list used elsewhere for the same data.
  SmallVector(const std::vector<T>& items) { assign(items.begin(), items.end()); }
  explicit SmallVector(size_type count) { resize(count); }

  SmallVector(const SmallVector& other) { assign(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept { take(std::move(other)); }
  // Clears but keeps any heap block, so the copy can reuse it; the self check matters because
  // clear() would destroy the source before assign reads it.
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      clear();
      assign(other.begin(), other.end());
    }
    return *this;
  }
  // release() frees this object's elements and block and makes it inline, which take() relies on
  // when it moves inline elements into data_().
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(std::move(other));
    }
    return *this;
  }
  ~SmallVector() { release(); }

  [[nodiscard]] size_type size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] T* data() noexcept { return data_(); }
  [[nodiscard]] const T* data() const noexcept { return data_(); }
  [[nodiscard]] iterator begin() noexcept { return data_(); }
  [[nodiscard]] iterator end() noexcept { return data_() + size_; }
  [[nodiscard]] const_iterator begin() const noexcept { return data_(); }
  [[nodiscard]] const_iterator end() const noexcept { return data_() + size_; }
  [[nodiscard]] T& operator[](size_type i) noexcept { return data_()[i]; }
  [[nodiscard]] const T& operator[](size_type i) const noexcept { return data_()[i]; }
  [[nodiscard]] T& front() noexcept { return data_()[0]; }
  [[nodiscard]] const T& front() const noexcept { return data_()[0]; }
  [[nodiscard]] T& back() noexcept { return data_()[size_ - 1]; }
  [[nodiscard]] const T& back() const noexcept { return data_()[size_ - 1]; }

  void reserve(size_type capacity) {
    if (capacity > capacity_) grow(capacity);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    // Doubles when full. Example: with N = 4, the fifth push calls grow(max(8, 5)) = grow(8) and
    // moves the four inline elements to the heap.
    if (size_ == capacity_) grow(std::max<size_type>(2 * capacity_, size_ + 1));
    T* slot = ::new (static_cast<void*>(data_() + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  // The vector must not be empty; only the last element's lifetime ends, and its slot stays for
  // reuse.
  void pop_back() noexcept {
    --size_;
    std::destroy_at(data_() + size_);
  }
  void resize(size_type count) {
    while (size_ > count) pop_back();
    reserve(count);
    while (size_ < count) emplace_back();
  }
  void clear() noexcept {
    std::destroy(begin(), end());
    size_ = 0;
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend auto operator<=>(const SmallVector& a, const SmallVector& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SmallVector& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend std::ostream& operator<<(std::ostream& os, const SmallVector& items) {
    os << '[';
    for (size_type i = 0; i < items.size_; ++i) {
      if (i > 0) os << ", ";
      print_field(os, items[i]);
    }
    return os << ']';
  }

 private:
  T* data_() noexcept {
    // std::launder is needed because the elements were created by placement new inside a byte
    // array, so a plain cast of its address does not reach them.
    return heap_ != nullptr ? heap_ : std::launder(reinterpret_cast<T*>(inline_));
  }
  const T* data_() const noexcept {
    return heap_ != nullptr ? heap_ : std::launder(reinterpret_cast<const T*>(inline_));
  }

  template <class It>
  void assign(It first, It last) {
    // A forward range can be counted without being consumed, so its exact size is reserved up
    // front; a single-pass input range grows as it goes.
    if constexpr (std::forward_iterator<It>)
      reserve(static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }

  // The old block is freed with the capacity it was allocated with. When the elements were inline,
  // nothing is freed and inline_ goes unused until release().
  void grow(size_type capacity) {
    T* fresh = std::allocator<T>().allocate(capacity);
    std::uninitialized_move(begin(), end(), fresh);
    std::destroy(begin(), end());
    if (heap_ != nullptr) std::allocator<T>().deallocate(heap_, capacity_);
    heap_ = fresh;
    capacity_ = capacity;
  }

  // capacity_ goes back to N as heap_ becomes null, which leaves a valid empty inline vector.
  void release() noexcept {
    clear();
    if (heap_ != nullptr) std::allocator<T>().deallocate(heap_, capacity_);
    heap_ = nullptr;
    capacity_ = N;
  }

  // Leaves `other` empty and inline.
  void take(SmallVector&& other) noexcept {
    // The block changes owner with the pointer; other gets capacity N back so its destructor frees
    // nothing.
    if (other.heap_ != nullptr) {
      heap_ = std::exchange(other.heap_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, N);
      return;
    }
    // Inline storage cannot be handed over, so each element is moved, and other.clear() destroys
    // the moved-from originals.
    std::uninitialized_move(other.begin(), other.end(), data_());
    size_ = other.size_;
    other.clear();
  }

  T* heap_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = N;
  alignas(T) std::byte inline_[N * sizeof(T)];
};

}  // namespace orvik
