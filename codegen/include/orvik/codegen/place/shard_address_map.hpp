#pragma once
// The placed byte address of every shard, held in one slot per shard
// identifier: identifiers are the indices of the program's shard list, so a
// lookup is an index rather than a tree search, which matters for passes
// that resolve millions of operands. Reads like an ordered map from
// identifier to address: find, contains, at, size, and iteration in
// identifier order yielding (id, address) pairs. A map holding identifier n
// keeps n + 1 slots.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <utility>
#include <vector>

#include "orvik/codegen/low/ids.hpp"
#include "orvik/support/assert.hpp"

namespace orvik::codegen::place {

using low::LowShardId;

class ShardAddressMap {
  struct Slot {
    std::pair<LowShardId, std::uint32_t> entry;
    bool placed = false;
  };

 public:
  using key_type = LowShardId;
  using mapped_type = std::uint32_t;
  using value_type = std::pair<LowShardId, std::uint32_t>;
  using size_type = std::size_t;

  // Walks the placed slots in identifier order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ShardAddressMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const noexcept { return slot_->entry; }
    pointer operator->() const noexcept { return &slot_->entry; }
    const_iterator& operator++() noexcept {
      ++slot_;
      skip_unplaced();
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const_iterator a, const_iterator b) noexcept {
      return a.slot_ == b.slot_;
    }

   private:
    friend class ShardAddressMap;
    const_iterator(const Slot* slot, const Slot* end) noexcept : slot_(slot), end_(end) {
      skip_unplaced();
    }
    void skip_unplaced() noexcept {
      while (slot_ != end_ && !slot_->placed) ++slot_;
    }
    const Slot* slot_ = nullptr;
    const Slot* end_ = nullptr;
  };
  using iterator = const_iterator;

  ShardAddressMap() = default;
  ShardAddressMap(std::initializer_list<value_type> entries)
      : ShardAddressMap(entries.begin(), entries.end()) {}
  // From (id, address) pairs; a repeated id keeps its last address.
  template <std::input_iterator It>
  ShardAddressMap(It first, It last) {
    for (; first != last; ++first) (*this)[first->first] = first->second;
  }

  [[nodiscard]] size_type size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  [[nodiscard]] const_iterator begin() const noexcept {
    return {slots_.data(), slots_.data() + slots_.size()};
  }
  [[nodiscard]] const_iterator end() const noexcept {
    const Slot* last = slots_.data() + slots_.size();
    return {last, last};
  }

  // The address of `id`, or null when it has none: the lookup of the hot
  // paths.
  [[nodiscard]] const std::uint32_t* address(LowShardId id) const noexcept {
    if (id.index() >= slots_.size() || !slots_[id.index()].placed) return nullptr;
    return &slots_[id.index()].entry.second;
  }

  [[nodiscard]] const_iterator find(LowShardId id) const noexcept {
    if (!address(id)) return end();
    return {slots_.data() + id.index(), slots_.data() + slots_.size()};
  }
  [[nodiscard]] bool contains(LowShardId id) const noexcept { return address(id) != nullptr; }

  // The address of a placed shard.
  [[nodiscard]] const std::uint32_t& at(LowShardId id) const noexcept {
    ORVIK_ASSERT(contains(id));
    return slots_[id.index()].entry.second;
  }
  [[nodiscard]] std::uint32_t& at(LowShardId id) noexcept {
    ORVIK_ASSERT(contains(id));
    return slots_[id.index()].entry.second;
  }

  // The address of `id`, placing it at 0 first when it has none.
  std::uint32_t& operator[](LowShardId id) {
    if (id.index() >= slots_.size()) grow(id.index() + 1);
    Slot& slot = slots_[id.index()];
    if (!slot.placed) {
      slot.placed = true;
      slot.entry.second = 0;
      ++size_;
    }
    return slot.entry.second;
  }

  // Places `id` at `address` unless it has an address already; the entry of
  // `id` and whether it was placed now.
  std::pair<const_iterator, bool> emplace(LowShardId id, std::uint32_t address) {
    const bool placed = !contains(id);
    if (placed) (*this)[id] = address;
    return {find(id), placed};
  }

  // Removes the address of `id`; the number of addresses removed.
  size_type erase(LowShardId id) noexcept {
    if (!contains(id)) return 0;
    slots_[id.index()].placed = false;
    --size_;
    return 1;
  }

  // Makes room for identifiers below `count` without reallocating.
  void reserve(size_type count) { slots_.reserve(count); }

  // Equal when they hold the same (id, address) pairs.
  friend bool operator==(const ShardAddressMap& a, const ShardAddressMap& b) noexcept {
    if (a.size_ != b.size_) return false;
    auto i = a.begin();
    for (auto j = b.begin(); j != b.end(); ++i, ++j) {
      if (*i != *j) return false;
    }
    return true;
  }

 private:
  void grow(size_type count) {
    while (slots_.size() < count) {
      slots_.push_back({{LowShardId{static_cast<std::uint32_t>(slots_.size())}, 0}, false});
    }
  }

  std::vector<Slot> slots_;
  size_type size_ = 0;
};

// Printed as an ordered map: {LowShardId(0): 393216, ...}.
std::ostream& operator<<(std::ostream& os, const ShardAddressMap& addresses);

}  // namespace orvik::codegen::place
