#pragma once
// An allocator that overwrites memory with zeros before handing it back, for
// buffers that hold what must not linger in freed memory (microphone audio).
// Growth of a vector goes through deallocate too, so no stale copy is left.
#include <string.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace tavro::support {

template <class T, class Base = std::allocator<T>>
struct ZeroingAllocator : Base {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = ZeroingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };

  ZeroingAllocator() = default;
  template <class U, class B>
  ZeroingAllocator(const ZeroingAllocator<U, B>& o) noexcept : Base(static_cast<const B&>(o)) {}  // NOLINT

  void deallocate(T* p, std::size_t n) noexcept {
    if (p) explicit_bzero(p, n * sizeof(T));
    Base::deallocate(p, n);
  }
  template <class U, class B>
  bool operator==(const ZeroingAllocator<U, B>&) const noexcept { return true; }
};

template <class T>
using ZeroingVector = std::vector<T, ZeroingAllocator<T>>;

// Zeroes the elements and releases the memory now rather than at scope end.
template <class T>
void release_zeroed(ZeroingVector<T>& v) noexcept {
  ZeroingVector<T>().swap(v);
}

}  // namespace tavro::support
