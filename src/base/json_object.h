// The object type behind `Json` (json.h): members in insertion order, as
// nlohmann's ordered_map keeps them, with a hash index beside the members of a
// large object so that finding or adding a member costs the same however many
// members there are (a 30,000-member vocabulary read member by member would
// otherwise compare every key with every earlier one).
//
// Behaviour is ordered_map's: a key added twice keeps its first place and the
// first value (emplace) or takes the new value in that place (operator[]);
// iteration, comparison and writing follow insertion order; erasing moves the
// later members up. Only the cost changes.
//
// Thread safety: as a standard container. Reading (find, at, count) never
// changes the object, so several threads may read one object at once; the
// index is kept up to date by the calls that change the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/ordered_map.hpp>

namespace korvel {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedOrderedMap : public nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
  using Base = nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>;
  using Container = typename Base::Container;

 public:
  using typename Base::const_iterator;
  using typename Base::iterator;
  using typename Base::key_type;
  using typename Base::size_type;
  using typename Base::value_type;

  IndexedOrderedMap() = default;
  explicit IndexedOrderedMap(const Allocator& alloc) : Base(alloc) {}
  template <class It>
  IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator()) : Base(first, last, alloc) {
    reindex();
  }
  IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Base(init, alloc) {
    reindex();
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    const std::size_t hash = hash_of(key);
    if (auto at = position(key, hash); at != kNone) return {this->begin() + static_cast<std::ptrdiff_t>(at), false};
    Container::emplace_back(std::forward<K>(key), std::forward<T>(t));
    note_appended(hash);
    return {std::prev(this->end()), true};
  }

  T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](const key_type& key) const { return at(key); }
  template <class K>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  iterator find(const K& key) {
    auto at = position(key, hash_of(key));
    return at == kNone ? this->end() : this->begin() + static_cast<std::ptrdiff_t>(at);
  }
  template <class K>
  const_iterator find(const K& key) const {
    auto at = position(key, hash_of(key));
    return at == kNone ? this->end() : this->begin() + static_cast<std::ptrdiff_t>(at);
  }

  template <class K>
  size_type count(const K& key) const {
    return position(key, hash_of(key)) == kNone ? 0 : 1;
  }

  template <class K>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    auto next = Base::erase(first, last);
    reindex();  // the later members moved up: their places changed
    return next;
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) {
    const std::size_t hash = hash_of(value.first);
    if (auto at = position(value.first, hash); at != kNone)
      return {this->begin() + static_cast<std::ptrdiff_t>(at), false};
    Container::push_back(value);
    note_appended(hash);
    return {std::prev(this->end()), true};
  }
  template <class It, class = typename Base::template require_input_iter<It>>
  void insert(It first, It last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

  void clear() noexcept {
    Container::clear();
    slots_.clear();
    indexed_ = 0;
  }

 private:
  // Objects this small are searched member by member: cheaper than hashing,
  // and most objects are this small.
  static constexpr std::size_t kIndexFrom = 16;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kEmpty = 0;  // a slot holds a member's place + 1

  template <class K>
  static std::size_t hash_of(const K& key) {
    return std::hash<std::string_view>{}(std::string_view(key));
  }

  // The place of the member named `key`, or kNone. The index covers the
  // members only while their count is the one it was built for; anything
  // that changed the members behind the map's back (a base-class call) is
  // then searched member by member, never answered wrongly.
  template <class K>
  std::size_t position(const K& key, std::size_t hash) const {
    if (slots_.empty() || indexed_ != this->size()) {
      for (std::size_t i = 0; i < this->size(); ++i)
        if (member(i).first == key) return i;
      return kNone;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      const std::uint32_t slot = slots_[s];
      if (slot == kEmpty) return kNone;
      if (member(slot - 1).first == key) return slot - 1;
    }
  }

  const value_type& member(std::size_t i) const { return *(this->begin() + static_cast<std::ptrdiff_t>(i)); }

  void note_appended(std::size_t hash) {
    if (this->size() < kIndexFrom) return;
    if (indexed_ + 1 != this->size() || slots_.size() < 2 * this->size()) {
      reindex();
      return;
    }
    place(this->size() - 1, hash);
    indexed_ = this->size();
  }

  void reindex() {
    slots_.clear();
    indexed_ = 0;
    if (this->size() < kIndexFrom) return;
    std::size_t capacity = 64;
    while (capacity < 4 * this->size()) capacity *= 2;
    slots_.assign(capacity, kEmpty);
    for (std::size_t i = 0; i < this->size(); ++i) place(i, hash_of(member(i).first));
    indexed_ = this->size();
  }

  void place(std::size_t member, std::size_t hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash & mask;
    while (slots_[s] != kEmpty) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(member + 1);
  }

  std::vector<std::uint32_t> slots_;  // open addressing; a power of two, at most half full
  std::size_t indexed_ = 0;           // how many members slots_ covers
};

}  // namespace korvel
