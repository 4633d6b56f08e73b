#pragma once
// For the one file of a test program that includes it: the program's
// operator new and delete become the plain heap's, and every block released
// is handed to `inspect_freed_block` (which that file defines) before it goes
// back, so a secret left in freed memory is found.
#include <malloc.h>

#include <cstdlib>
#include <new>

void inspect_freed_block(const void* p, std::size_t size) noexcept;

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) inspect_freed_block(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t size) noexcept {
  if (p) inspect_freed_block(p, size);
  std::free(p);
}
