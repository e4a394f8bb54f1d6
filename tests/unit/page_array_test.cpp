// The growable array of the large tables: contents survive every growth,
// on the heap, across the move to pages of its own and while remapped.
#include "base/page_array.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "fail_allocation.hpp"

namespace kelp {
namespace {

// Elements just past the size that maps pages (32 KB of them where the
// sanitizers keep every array on the heap).
template <class T>
size_t past_mapped() {
  return std::min(page_array<T>::MAPPED_BYTES, size_t{32} << 10) / sizeof(T) + 1;
}

struct marked {
  uint32_t value = 7;  // not zero: fresh pages must not pass for made ones
  uint16_t more = 3;
};

TEST(page_array, GrowsThroughTheMappedSizeKeepingEveryElement) {
  const size_t mapped_before = page_array_mapped_bytes.load();
  {
    page_array<uint32_t> a;
    const size_t n = 3 * past_mapped<uint32_t>() + 1000;
    for (uint32_t i = 0; i < n; ++i) {
      a.push_back(i * 2654435761u);
      ASSERT_GE(a.capacity(), a.size());
    }
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(a[i], i * 2654435761u) << i;

    // Growth in small steps, as the link block grows: every step keeps all.
    page_array<uint16_t> b;
    for (size_t step = 0; step < 600; ++step) {
      b.reserve(b.size() + b.size() / 32 + 64);
      const size_t at = b.size();
      b.resize(at + 50);
      for (size_t i = at; i < b.size(); ++i) {
        ASSERT_EQ(b[i], 0u);
        b[i] = static_cast<uint16_t>(i);
      }
    }
    for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], static_cast<uint16_t>(i)) << i;
  }
  // Every page mapped on the way was given back.
  EXPECT_EQ(page_array_mapped_bytes.load(), mapped_before);
}

TEST(page_array, ResizeMakesFreshElementsAndAppendCopiesItsOwn) {
  page_array<marked> a;
  a.resize(10);
  for (const marked& m : a) EXPECT_EQ(m.value, 7u);
  a[2].value = 42;
  // Shrinking keeps the front; growing past the mapped size makes the rest.
  a.resize(3);
  const size_t big = past_mapped<marked>() * 2;
  a.resize(big);
  EXPECT_EQ(a[2].value, 42u);
  for (size_t i = 3; i < big; ++i) ASSERT_EQ(a[i].value, 7u) << i;

  // A list copied to the end of its own block, with and without a move.
  page_array<uint32_t> w;
  for (uint32_t i = 0; i < 5; ++i) w.push_back(i);
  w.append_own(1, 3);
  ASSERT_EQ(w.size(), 8u);
  EXPECT_EQ(w[5], 1u);
  EXPECT_EQ(w[7], 3u);
  w.resize(past_mapped<uint32_t>());
  w[100] = 99;
  w.append_own(100, 1);
  EXPECT_EQ(w[w.size() - 1], 99u);
}

TEST(page_array, SwapMoveAndResetHandOverTheStorage) {
  page_array<uint32_t> small, large;
  small.push_back(1);
  large.resize(past_mapped<uint32_t>());
  large[0] = 5;
  small.swap(large);
  EXPECT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0], 1u);
  EXPECT_EQ(small[0], 5u);
  page_array<uint32_t> moved(std::move(small));
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(moved[0], 5u);
  moved.reset();
  EXPECT_EQ(moved.capacity(), 0u);
  moved.push_back(8);
  EXPECT_EQ(moved[0], 8u);
}

TEST(page_array, OutOfMemoryLeavesItAsItWas) {
  page_array<uint32_t> a;
  for (uint32_t i = 0; i < 16; ++i) a.push_back(i);
  const uint32_t* before = a.data();
  test::fail_next_allocations(1);
  EXPECT_THROW(a.reserve(1000), std::bad_alloc);
  EXPECT_EQ(test::failed_allocations(), 1u);
  EXPECT_EQ(a.data(), before);
  ASSERT_EQ(a.size(), 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(a[i], i);
}

}  // namespace
}  // namespace kelp
