#pragma once
// Remote input posted through XTest on the display in DISPLAY.
#include <memory>

#include "qev/capture/remote_input.hpp"

namespace qev::capture {

struct VirtualScreenBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const VirtualScreenBounds&) const = default;
};

// DevicesDisabled under QEV_NO_REAL_DEVICES; PostFailed when there is no
// usable screen.
tavro::support::Result<VirtualScreenBounds, RemoteInputError> virtual_screen_bounds();

// Posts steps with XTest. Every post first consults QEV_NO_REAL_DEVICES
// (DevicesDisabled, nothing posted); the display is opened at the first post.
// Pointer steps are whole pixels on the screen; a button release outside it is
// still posted, without moving the pointer. Wheel deltas become clicks of
// buttons 4 to 7, one per 100 units; the rest of a click is kept for the next
// delta in the same direction. Keys go through the key table; a key without a
// key code on this display is InvalidInput.
class X11InputInjector final : public InputInjector {
 public:
  X11InputInjector();
  ~X11InputInjector() override;
  InputResult post(const InjectStep& step) override;
  bool supports_key(std::uint16_t key_code) override;
  InputResult check_access() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qev::capture
