// In-memory forms of the messages that carry data: HELLO (also used for
// UPDATE NEIGHBORHOOD), TC and ROUTE RESPONSE. Lists are built by prepending,
// so a decoded list is in the reverse of wire order and a built list in the
// reverse of the table walk. Each list is released once, by the consumer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>

namespace kelp {

// A list built by prepending, read newest first like a singly linked list,
// but held in one block: a message of many addresses costs no allocation
// per address, and one of up to Inline entries none at all (every datagram
// received is decoded into these).
template <class T, size_t Inline>
class prepend_list {
  static_assert(std::is_trivially_copyable_v<T> && Inline > 0);

 public:
  using value_type = T;
  using iterator = std::reverse_iterator<T*>;
  using const_iterator = std::reverse_iterator<const T*>;

  prepend_list() = default;
  prepend_list(const prepend_list& o) { *this = o; }
  prepend_list& operator=(const prepend_list& o) {
    if (this == &o) return *this;
    clear();
    reserve(o.size_);
    std::memcpy(data(), o.data(), o.size_ * sizeof(T));
    size_ = o.size_;
    return *this;
  }
  ~prepend_list() = default;

  // Throws std::bad_alloc, the list unchanged, when it cannot grow.
  void push_front(const T& value) {
    if (size_ == capacity_) reserve(capacity_ * 2);
    data()[size_++] = value;
  }
  // Empty again, and any block beyond the inline room given back.
  void clear() noexcept {
    heap_.reset();
    capacity_ = Inline;
    size_ = 0;
  }
  // Room for `more` entries beyond the present ones; false, with the list
  // unchanged, when memory runs out.
  bool make_room(size_t more) noexcept {
    if (more <= capacity_ - size_) return true;
    try {
      reserve(std::max(size_ + more, capacity_ * 2));
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // `more` entries prepended at once, left for the caller to fill in the
  // order they would have been prepended one by one; make_room first.
  T* prepend_room(size_t more) noexcept {
    T* at = data() + size_;
    size_ += more;
    return at;
  }
  // In the opposite order: the oldest entry first.
  void reverse() noexcept { std::reverse(data(), data() + size_); }

  bool empty() const noexcept { return size_ == 0; }
  size_t size() const noexcept { return size_; }
  T& front() { return data()[size_ - 1]; }
  const T& front() const { return data()[size_ - 1]; }
  iterator begin() noexcept { return iterator(data() + size_); }
  iterator end() noexcept { return iterator(data()); }
  const_iterator begin() const noexcept { return const_iterator(data() + size_); }
  const_iterator end() const noexcept { return const_iterator(data()); }

 private:
  T* data() noexcept { return heap_ ? heap_.get() : inline_.items; }
  const T* data() const noexcept { return heap_ ? heap_.get() : inline_.items; }
  void reserve(size_t want) {
    if (want <= capacity_) return;
    std::unique_ptr<T[]> grown(new T[want]);
    std::memcpy(grown.get(), data(), size_ * sizeof(T));
    heap_ = std::move(grown);
    capacity_ = want;
  }

  size_t size_ = 0;
  size_t capacity_ = Inline;
  std::unique_ptr<T[]> heap_;
  // Left unset until used: a record is made for every message received.
  union room {
    room() {}
    T items[Inline];
  } inline_;
};

struct hello_neighbor {
  uint8_t link_type = 0;
  uint32_t address = 0;
};

struct hello_message {
  uint32_t hello_source = 0;
  uint16_t hello_seq = 0;
  uint16_t hello_mprseq = 0;
  // Up to as many neighbors as a dense mesh has without an allocation.
  prepend_list<hello_neighbor, 32> hello_neighbors;
};

struct mprs_entry {
  uint32_t address = 0;
};

struct gateway_entry {
  uint32_t gw = 0;
  uint32_t net = 0;
  uint32_t mask = 0;
};

using gateway_list = prepend_list<gateway_entry, 2>;

struct tc_message {
  uint32_t tc_lasthop = 0;
  uint32_t tc_originator = 0;
  uint16_t tc_seq = 0;
  uint8_t tc_hopcount = 0;
  uint16_t tc_mssn = 0;
  prepend_list<mprs_entry, 32> tc_mprsaddr;
  gateway_list tc_gwinfo;
  // Built by this node, so numbered afresh when written. Never guessed from
  // the originator: a TC from the network naming one of our addresses (or
  // the broadcast address) must not be renumbered and flooded as ours.
  bool own = false;
};

struct route_response_entry {
  uint32_t destination = 0;
  uint32_t next_hop = 0;
  uint8_t hop_count = 0;
};

using route_response_list = std::forward_list<route_response_entry>;

// Prepends one entry; false, with the list unchanged, when memory runs out
// (decoders and builders then go on with what they have).
template <class List, class T>
bool prepend(List& list, const T& value) noexcept {
  try {
    list.push_front(value);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void free_hello_neighbors(hello_message& hello);
void free_tc_lists(tc_message& tc);

}  // namespace kelp
