#pragma once
// Zeroing of temporary copies of secrets (invite codes) before they are released.
#include <string>

#include <sodium.h>

namespace qev::core::impl {

// Zeroes the whole buffer, spare capacity included, and empties the string.
inline void wipe(std::string& s) noexcept {
  s.resize(s.capacity());  // never reallocates: the size stays within capacity
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// Wipes a local string when the scope ends, whichever way it is left.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) noexcept : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(s_); }

 private:
  std::string& s_;
};

}  // namespace qev::core::impl
