#pragma once
// Copies the pixels of a window (its own, through Composite) or of a desktop
// area into shared memory (MIT-SHM).
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <span>
#include <vector>

#include "qev/capture/mask.hpp"
#include "qev/capture/pump.hpp"
#include "x11/connection.hpp"

namespace qev::capture::x11 {

class Grabber {
 public:
  // UnsupportedVisual for pixels that are not 32-bit blue-green-red;
  // ProtocolError when MIT-SHM or Composite is missing; UnknownWindow when gone.
  static tavro::support::Result<Grabber, CaptureError> for_window(Connection& c, Window w);
  static tavro::support::Result<Grabber, CaptureError> for_area(Connection& c, DeskRect area);
  Grabber(Grabber&& other) noexcept;
  Grabber& operator=(Grabber&&) = delete;
  ~Grabber();

  // Hidden: unmapped or empty, nothing to read; Skipped: the read failed once.
  enum class Outcome { Ok, Resized, Hidden, Skipped, Gone, TooLarge, Failed };
  // On Ok `into` holds the picture as item.width x item.height packed,
  // opaque pixels (its old bytes are overwritten, not cleared first).
  // Resized: the image was rebuilt for a new size and nothing was taken.
  Outcome grab(std::vector<std::uint8_t>& into, ItemRect& item);
  // Draws the mouse pointer (XFIXES) over the pixels of the last grab.
  void draw_cursor(std::span<std::uint8_t> pixels);
  // Paints desktop rectangles black in the pixels of the last grab.
  void mask(std::span<std::uint8_t> pixels, const std::vector<DeskRect>& rects);
  void set_area(DeskRect area) { area_ = area; }
  const DeskRect& area() const { return area_; }

 private:
  Grabber(Connection& c, Window window, DeskRect area) : c_(&c), window_(window), area_(area) {}
  bool make_image(std::uint32_t width, std::uint32_t height);
  bool read_into(Drawable from, std::int32_t x, std::int32_t y, std::uint8_t* into);
  void free_image();
  Connection* c_;
  Window window_ = None;  // None: the desktop area
  DeskRect area_;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
};

}  // namespace qev::capture::x11
