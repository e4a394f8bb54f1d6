/*
 * Replaces the global operator new and delete so that a test can force a set number of allocations
 * to fail. Arming sets an atomic countdown; the new operators go through allocate, which uses up
 * one count and throws, or falls through to malloc. The delete operators call free to match.
 */
#include "fail_allocation.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace kelp::test {

std::atomic<size_t> to_fail{0};
std::atomic<size_t> failed{0};

void fail_next_allocations(size_t count) {
  failed = 0;
  to_fail = count;
}

size_t failed_allocations() { return failed; }

}  // namespace kelp::test

// Every form of the plain (not over-aligned) allocation functions, so that
// each pair matches whatever runtime (a sanitizer's) the binary links.
namespace {

void* allocate(std::size_t size) {
  using namespace kelp::test;
  // A failed exchange reloads left, so threads racing for the last failure cannot take the
  // countdown below zero.
  for (size_t left = to_fail.load(); left;)
    if (to_fail.compare_exchange_weak(left, left - 1)) {
      ++failed;
      throw std::bad_alloc();
    }
  // malloc(0) may return null, which would look like exhausted memory.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* allocate(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t& t) noexcept { return allocate(size, t); }
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return allocate(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
