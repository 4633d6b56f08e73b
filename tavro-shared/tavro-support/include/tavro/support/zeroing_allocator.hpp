#pragma once
// An allocator that overwrites memory with zeros before handing it back, for
// buffers that hold what must not linger in freed memory (microphone audio,
// secrets read from JSON).
// Growth of a vector goes through deallocate too, so no stale copy is left.
#include <string.h>

#include <cstddef>
#include <memory>
#include <string>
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

// Text whose heap buffers are zeroed when released (a short one lives inline).
using ZeroingString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Zeroes the elements and releases the memory now rather than at scope end.
template <class T>
void release_zeroed(ZeroingVector<T>& v) noexcept {
  ZeroingVector<T>().swap(v);
}

}  // namespace tavro::support
