// A growable array of trivially copyable elements, for the few tables that
// grow to a hundred kilobytes and more per node (links, duplicate windows).
// Small, it lives on the heap. Past MAPPED_BYTES it has pages of its own
// from the kernel, grown by remapping them: growing copies nothing, and the
// room it gives back leaves the process. On the heap, tables that grow in
// small steps leave behind blocks too small for the next step of anyone;
// the allocator keeps those as address space, and a run bounded in address
// space stops far below its memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace kelp {

// What page arrays hold in pages of their own, which the heap's own figures
// leave out.
inline std::atomic<size_t> page_array_mapped_bytes{0};

template <class T>
class page_array {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KELP_HEAP_ONLY)
  // The sanitizers see into heap blocks only, and heap profilers count
  // only those.
  static constexpr size_t MAPPED_BYTES = SIZE_MAX;
#else
  static constexpr size_t MAPPED_BYTES = size_t{32} << 10;
#endif

  page_array() = default;
  ~page_array() { reset(); }
  page_array(const page_array&) = delete;
  page_array& operator=(const page_array&) = delete;
  page_array(page_array&& o) noexcept { swap(o); }
  void swap(page_array& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    std::swap(mapped_, o.mapped_);
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // Room for n elements; throws std::bad_alloc, with the array unchanged.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes >= MAPPED_BYTES) {
      map(round_to_pages(bytes));
    } else {
      T* fresh = static_cast<T*>(heap_allocate(bytes));
      if (size_) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
      free_storage();
      data_ = fresh;
      capacity_ = n;
      mapped_ = false;
    }
  }
  // New elements are value-initialized.
  void resize(size_t n) {
    reserve(n);
    for (size_t i = size_; i < n; ++i) new (data_ + i) T();
    size_ = n;
  }
  void push_back(const T& v) {
    if (size_ == capacity_) reserve(capacity_ < 16 ? 16 : capacity_ + capacity_ / 2);
    data_[size_++] = v;
  }
  // Appends count elements of this array from `at` on.
  void append_own(size_t at, size_t count) {
    reserve(size_ + count);
    std::memmove(static_cast<void*>(data_ + size_), data_ + at, count * sizeof(T));
    size_ += count;
  }
  // Gives every byte back.
  void reset() {
    free_storage();
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
  }

 private:
  static constexpr bool OVER_ALIGNED = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static void* heap_allocate(size_t bytes) {
    if constexpr (OVER_ALIGNED)
      return ::operator new (bytes, std::align_val_t{alignof(T)});
    else
      return ::operator new(bytes);
  }
  static void heap_free(void* p) {
    if constexpr (OVER_ALIGNED)
      ::operator delete (p, std::align_val_t{alignof(T)});
    else
      ::operator delete(p);
  }
  static size_t page() {
    static const size_t p = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return p;
  }
  static size_t round_to_pages(size_t bytes) { return (bytes + page() - 1) / page() * page(); }
  void map(size_t bytes) {
    void* p;
    const size_t had = mapped_ ? round_to_pages(capacity_ * sizeof(T)) : 0;
    if (mapped_) {
      p = ::mremap(data_, had, bytes, MREMAP_MAYMOVE);
    } else {
      p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED && size_) std::memcpy(p, static_cast<const void*>(data_), size_ * sizeof(T));
      if (p != MAP_FAILED) free_storage();
    }
    if (p == MAP_FAILED) throw std::bad_alloc();
    page_array_mapped_bytes.fetch_add(bytes - had, std::memory_order_relaxed);
    data_ = static_cast<T*>(p);
    capacity_ = bytes / sizeof(T);
    mapped_ = true;
  }
  void free_storage() {
    if (!data_) return;
    if (mapped_) {
      const size_t bytes = round_to_pages(capacity_ * sizeof(T));
      ::munmap(data_, bytes);
      page_array_mapped_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    } else {
      heap_free(data_);
    }
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace kelp
