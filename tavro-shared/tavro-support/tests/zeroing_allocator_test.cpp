#include "tavro/support/zeroing_allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavro::support {
namespace {

// Records whether every block handed back held only zero bytes.
struct Checked {
  static inline int released = 0;
  static inline int dirty = 0;
};
template <class T>
struct CheckingBase : std::allocator<T> {
  CheckingBase() = default;
  template <class U>
  CheckingBase(const CheckingBase<U>&) noexcept {}  // NOLINT
  template <class U>
  struct rebind {
    using other = CheckingBase<U>;
  };
  void deallocate(T* p, std::size_t n) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    ++Checked::released;
    if (!std::all_of(b, b + n * sizeof(T), [](unsigned char c) { return c == 0; })) ++Checked::dirty;
    std::allocator<T>::deallocate(p, n);
  }
};

TEST(ZeroingAllocator, EveryReleasedBlockIsZero) {
  Checked::released = Checked::dirty = 0;
  {
    std::vector<float, ZeroingAllocator<float, CheckingBase<float>>> v;
    for (int i = 0; i < 1000; ++i) v.push_back(0.25f + float(i));  // grows several times
    v.erase(v.begin(), v.begin() + 500);                           // stale tail stays in capacity
    v.shrink_to_fit();
  }
  EXPECT_GT(Checked::released, 3);
  EXPECT_EQ(Checked::dirty, 0);

  // The plain allocator would hand the samples back as they were.
  Checked::released = Checked::dirty = 0;
  { std::vector<float, CheckingBase<float>> plain(16, 0.5f); }
  EXPECT_EQ(Checked::dirty, 1);
}

TEST(ZeroingAllocator, ReleaseZeroedEmptiesNow) {
  ZeroingVector<float> v(64, 1.0f);
  release_zeroed(v);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 0u);
}

}  // namespace
}  // namespace tavro::support
