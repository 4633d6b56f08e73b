// MIT-SHM copies of a window's own pixmap or of a desktop area.
#include "x11/grabber.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstdlib>

namespace qev::capture::x11 {

using tavro::support::err;

namespace {
// The image is read in strips of about this size, all asked for at once, and
// each strip is copied out while the server writes the next: the copy reads
// what the server has just written, still in the cache, and runs beside it.
constexpr std::uint64_t kStripBytes = 256 * 1024;

// Fixes the one pixel layout handled here: with the least significant byte first, which make_image
// checks, a pixel lies in memory as blue, green, red and a fourth byte. draw_cursor writes its
// channels in that order.
bool visual_ok(const Visual* v, int depth) {
  return v && (depth == 24 || depth == 32) && v->red_mask == 0xff0000 && v->green_mask == 0xff00 &&
         v->blue_mask == 0xff;
}
}  // namespace

// The Grabber is built only after the redirect has succeeded, because its destructor takes the
// redirect back. Its area stays empty until the first grab reads the window's geometry.
tavro::support::Result<Grabber, CaptureError> Grabber::for_window(Connection& c, Window w) {
  int event = 0, error = 0, major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(c.dpy(), &major, &minor, &pixmaps) || !XCompositeQueryExtension(c.dpy(), &event, &error))
    return err(CaptureError{CaptureErrorKind::ProtocolError, {}});
  XWindowAttributes a{};
  ErrorTrap trap(c.dpy());
  const Status got = XGetWindowAttributes(c.dpy(), w, &a);
  if (trap.failed() || !got) return err(CaptureError{CaptureErrorKind::UnknownWindow, {}});
  if (!visual_ok(a.visual, a.depth)) return err(CaptureError{CaptureErrorKind::UnsupportedVisual, {}});
  // The server keeps drawing the window; we read its own pixels from the pixmap.
  XCompositeRedirectWindow(c.dpy(), w, CompositeRedirectAutomatic);
  // The redirect has no reply, so this second check syncs to learn whether the window vanished
  // after its attributes were read.
  if (trap.failed()) return err(CaptureError{CaptureErrorKind::UnknownWindow, {}});
  Grabber g(c, w, DeskRect{});
  g.visual_ = a.visual;
  g.depth_ = a.depth;
  return g;
}

// A window of None makes grab read the root window at this fixed area, so no redirect is needed or
// undone.
tavro::support::Result<Grabber, CaptureError> Grabber::for_area(Connection& c, DeskRect area) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(c.dpy(), &major, &minor, &pixmaps))
    return err(CaptureError{CaptureErrorKind::ProtocolError, {}});
  Screen* s = DefaultScreenOfDisplay(c.dpy());
  Grabber g(c, None, area);
  g.visual_ = DefaultVisualOfScreen(s);
  g.depth_ = DefaultDepthOfScreen(s);
  if (!visual_ok(g.visual_, g.depth_)) return err(CaptureError{CaptureErrorKind::UnsupportedVisual, {}});
  return g;
}

// The source gives up its image and window, so its destructor neither frees the shared segment nor
// ends the redirect that now belongs to the new object.
Grabber::Grabber(Grabber&& o) noexcept
    : c_(o.c_), window_(o.window_), area_(o.area_), visual_(o.visual_), depth_(o.depth_), image_(o.image_),
      shm_(o.shm_) {
  o.image_ = nullptr;
  o.window_ = None;
}

// Both steps use the connection, so the Connection must outlive the Grabber and stay at the same
// address. Once the connection is lost the server drops the redirect itself, and no request is
// sent.
Grabber::~Grabber() {
  free_image();
  if (window_ != None && c_ && !c_->lost()) {
    ErrorTrap trap(c_->dpy());
    XCompositeUnredirectWindow(c_->dpy(), window_, CompositeRedirectAutomatic);
    (void)trap.failed();
  }
}

// The server detaches first and the check of the trap waits for it; then the image header goes,
// and our own mapping last. Calling it without an image does nothing.
void Grabber::free_image() {
  if (!image_) return;
  if (!c_->lost()) {
    ErrorTrap trap(c_->dpy());
    XShmDetach(c_->dpy(), &shm_);
    (void)trap.failed();
  }
  image_->data = nullptr;  // the segment is ours, not malloc'd
  XDestroyImage(image_);
  image_ = nullptr;
  shmdt(shm_.shmaddr);
  shm_ = {};
}

bool Grabber::make_image(std::uint32_t width, std::uint32_t height) {
  free_image();
  // Created without data first, because the segment's size depends on the row length Xlib chooses.
  // At 1920x1080 with 7680 bytes per row that is 8294400 bytes.
  XImage* img = XShmCreateImage(c_->dpy(), visual_, unsigned(depth_), ZPixmap, nullptr, &shm_, width, height);
  if (!img) return false;
  if (img->bits_per_pixel != 32 || img->byte_order != LSBFirst) {
    img->data = nullptr;
    XDestroyImage(img);
    return false;
  }
  const std::size_t bytes = std::size_t(img->bytes_per_line) * std::size_t(img->height);
  shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shm_.shmid < 0) {
    img->data = nullptr;
    XDestroyImage(img);
    return false;
  }
  shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
  img->data = shm_.shmaddr;
  shm_.readOnly = False;
  // failed() waits until the server has handled the attach. Only then is the segment marked for
  // removal, since a removed segment may no longer accept a new attach.
  ErrorTrap trap(c_->dpy());
  XShmAttach(c_->dpy(), &shm_);
  const bool failed = trap.failed();
  shmctl(shm_.shmid, IPC_RMID, nullptr);  // goes away with the last detach
  // Stored before the failure check so that free_image can undo a partly finished setup, including
  // a failed shmat, which returns -1 rather than null.
  image_ = img;
  if (failed || shm_.shmaddr == reinterpret_cast<char*>(-1)) {
    free_image();
    return false;
  }
  return true;
}

// Asks for all strips up front, then takes the replies in request order and copies each strip once
// its reply is in. The image must exist and have a height of at least 1, which grab ensures; into
// must hold width * height * 4 bytes.
bool Grabber::read_into(Drawable from, std::int32_t x, std::int32_t y, std::uint8_t* into) {
  xcb_connection_t* xc = XGetXCBConnection(c_->dpy());
  const std::uint32_t width = std::uint32_t(image_->width), height = std::uint32_t(image_->height);
  const std::uint64_t pitch = std::uint64_t(image_->bytes_per_line);
  // With 7680 bytes per row, 262144 / 7680 gives 34 rows, so 1080 rows make 32 strips, the last
  // one 26 rows high. The clamp keeps at least one row for very long rows and at most the full
  // height for small images.
  const std::uint32_t rows = std::uint32_t(std::clamp<std::uint64_t>(kStripBytes / pitch, 1, height));
  std::vector<xcb_shm_get_image_cookie_t> strips;
  strips.reserve((height + rows - 1) / rows);
  // Each strip is written at its own offset in the segment, so the server can fill later strips
  // while an earlier one is being copied.
  for (std::uint32_t top = 0; top < height; top += rows)
    strips.push_back(xcb_shm_get_image(xc, from, std::int16_t(x), std::int16_t(y + std::int32_t(top)),
                                       std::uint16_t(width), std::uint16_t(std::min(rows, height - top)),
                                       ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, std::uint32_t(shm_.shmseg),
                                       std::uint32_t(top * pitch)));
  xcb_flush(xc);
  bool ok = true;
  for (std::size_t k = 0; k < strips.size(); ++k) {
    // Every reply is taken, also after a failed one, so none is left queued.
    xcb_generic_error_t* error = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(xc, strips[k], &error);
    ok = ok && reply && !error;
    std::free(reply);
    std::free(error);
    if (!ok) continue;
    const std::uint32_t top = std::uint32_t(k) * rows;
    // Source rows are a pitch apart and may carry padding, while the output rows are packed at
    // width * 4 bytes.
    copy_opaque_rows(reinterpret_cast<const std::uint8_t*>(image_->data) + top * pitch, pitch,
                     into + std::uint64_t{top} * width * 4, width, std::min(rows, height - top));
  }
  // A broken connection shows in Xlib only once it next talks to the server.
  if (xcb_connection_has_error(xc)) XSync(c_->dpy(), False);
  return ok;
}

// Refreshes a window's geometry, matches the shared image to it and reads the pixels. Only Ok
// fills item; after another outcome the contents of into are not a frame. draw_cursor and mask
// rely on the area and image left here, so they belong after the grab whose pixels they change.
Grabber::Outcome Grabber::grab(std::vector<std::uint8_t>& into, ItemRect& item) {
  Display* dpy = c_->dpy();
  std::uint32_t w = area_.width, h = area_.height;
  if (window_ != None) {
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child = None;
    ErrorTrap trap(dpy);
    const Status got = XGetWindowAttributes(dpy, window_, &a);
    const Bool moved = got ? XTranslateCoordinates(dpy, window_, DefaultRootWindow(dpy), 0, 0, &x, &y, &child) : False;
    // With the connection still up, an error here means that the window itself has gone.
    if (trap.failed() || !got || !moved) return c_->lost() ? Outcome::Failed : Outcome::Gone;
    if (a.map_state != IsViewable) return Outcome::Hidden;
    w = std::uint32_t(a.width);
    h = std::uint32_t(a.height);
    area_ = DeskRect{x, y, w, h};
  }
  if (w == 0 || h == 0) return Outcome::Hidden;
  // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
  if (std::uint64_t{w} * h > kMaxImagePixels) return Outcome::TooLarge;
  if (!image_ || std::uint32_t(image_->width) != w || std::uint32_t(image_->height) != h) {
    if (!make_image(w, h)) return Outcome::Failed;
    // Nothing has been read yet; the caller learns of the new size first, and the next call reads
    // pixels if the size still holds.
    return Outcome::Resized;
  }
  into.resize(std::size_t{w} * h * 4);
  ErrorTrap trap(dpy);
  bool ok = false;
  if (window_ != None) {
    // Named afresh for each grab, because the window gets a new pixmap when it is resized or
    // mapped again, and an old name would keep showing the old contents.
    const Pixmap pixmap = XCompositeNameWindowPixmap(dpy, window_);
    ok = read_into(pixmap, 0, 0, into.data());
    XFreePixmap(dpy, pixmap);
  } else {
    ok = read_into(DefaultRootWindow(dpy), area_.x, area_.y, into.data());
  }
  // With a live connection a failed read costs just this frame, for example when the window is
  // unmapped between the check above and the read.
  if (trap.failed() || !ok) return c_->lost() ? Outcome::Failed : Outcome::Skipped;
  item = ItemRect{area_.x, area_.y, w, h};
  return Outcome::Ok;
}

void Grabber::draw_cursor(std::span<std::uint8_t> pixels) {
  int event = 0, error = 0;
  if (!image_ || !XFixesQueryExtension(c_->dpy(), &event, &error)) return;
  const std::int64_t width = image_->width, height = image_->height;
  // The buffer must match the current image, as the blending below writes by the image's width and
  // height.
  if (pixels.size() < std::size_t(width * height * 4)) return;
  ErrorTrap trap(c_->dpy());
  XFixesCursorImage* cursor = XFixesGetCursorImage(c_->dpy());
  if (trap.failed() || !cursor) {
    if (cursor) XFree(cursor);
    return;
  }
  // The cursor position is that of its hotspot. Pointer x 500 with hotspot 4 in an area starting
  // at 100 puts the left edge at 396; the result is negative when the cursor hangs over the edge,
  // hence the signed type and the clipping below.
  const std::int64_t left = std::int64_t{cursor->x} - cursor->xhot - area_.x;
  const std::int64_t top = std::int64_t{cursor->y} - cursor->yhot - area_.y;
  for (std::int64_t cy = 0; cy < cursor->height; ++cy) {
    const std::int64_t y = top + cy;
    if (y < 0 || y >= height) continue;
    for (std::int64_t cx = 0; cx < cursor->width; ++cx) {
      const std::int64_t x = left + cx;
      if (x < 0 || x >= width) continue;
      // Premultiplied ARGB, one pixel per unsigned long.
      const unsigned long argb = cursor->pixels[cy * cursor->width + cx];
      const unsigned a = (argb >> 24) & 0xff;
      if (a == 0) continue;
      std::uint8_t* dst = pixels.data() + (y * width + x) * 4;
      const unsigned src[3] = {unsigned(argb & 0xff), unsigned((argb >> 8) & 0xff), unsigned((argb >> 16) & 0xff)};
      // The colour already carries its alpha, so only the background is weighted: alpha 128,
      // source 100 and background 200 give 100 + 200 * 127 / 255 = 199. The cap stops a source
      // brighter than its alpha from wrapping past 255. The fourth byte stays as it was.
      for (int ch = 0; ch < 3; ++ch) dst[ch] = std::uint8_t(std::min(255u, src[ch] + dst[ch] * (255 - a) / 255));
    }
  }
  XFree(cursor);
}

// The rectangles are in desktop coordinates and are mapped through the area of the last grab; one
// that maps to nothing is skipped. Anything drawn afterwards would lie on top of the black.
void Grabber::mask(std::span<std::uint8_t> pixels, const std::vector<DeskRect>& rects) {
  if (!image_) return;
  const auto width = std::uint32_t(image_->width), height = std::uint32_t(image_->height);
  for (const DeskRect& r : rects)
    if (auto px = map_rect_into_frame(r, area_, width, height))
      paint_opaque_black(pixels, std::uint64_t{width} * 4, *px);
}

}  // namespace qev::capture::x11
