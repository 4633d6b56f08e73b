// The source catalogue and one-shot thumbnails on X11.
#include <algorithm>

#include "qev/capture/source.hpp"
#include "x11/desktop.hpp"
#include "x11/grabber.hpp"

namespace qev::capture {

using tavro::support::err;

// Lists the monitors and windows that can be shared, follows where the windows of chosen
// applications are, and takes single thumbnails. Listing and thumbnails open a connection for each
// call, while ListedWindows keeps one for its repeated reads. The ids made by the listing are what
// the thumbnail function parses again: a display is found by its name, a window by its handle and
// owning process. A connection lost during a walk over the windows makes the whole result a
// failure, not a shorter list.
Result<std::vector<CaptureSource>, std::string> list_capture_sources() {
  const auto invalid = err(std::string("screen-catalogue-invalid"));
  auto conn = x11::Connection::open();
  if (!conn) return invalid;
  auto mons = x11::monitors(*conn);
  auto windows = x11::top_level_windows(*conn);
  if (!mons || !windows || conn->lost()) return invalid;

  std::vector<CaptureSource> out;
  std::uint32_t n = 0;
  for (const x11::Monitor& m : *mons) {
    CaptureSource s;
    s.id = ShareSourceId::display(m.name);
    // The number only follows the order of the monitor list; the id is built from the monitor's
    // name instead.
    s.title = "Display " + std::to_string(++n);
    s.width = m.rect.width;
    s.height = m.rect.height;
    s.kind = CaptureSourceKind::Display;
    out.push_back(std::move(s));
  }
  const std::uint32_t own = own_process_id();
  for (Window w : *windows) {
    auto f = x11::window_facts(*conn, w);
    // The facts can be missing when a window closes after it was listed. A window without a
    // process id is left out because its id must carry one, which the thumbnail compares with the
    // owner later.
    if (!f || f->pid == 0 || f->pid == own || !f->shown || f->excluded || !f->title_ok ||
        f->bounds.width == 0 || f->bounds.height == 0)
      continue;
    CaptureSource s;
    s.id = ShareSourceId::window(w, f->pid);
    s.title = f->title;
    s.app_ids = f->app_ids;
    s.width = f->bounds.width;
    s.height = f->bounds.height;
    s.kind = CaptureSourceKind::Window;
    out.push_back(std::move(s));
  }
  // Windows that could not be read because the connection broke look like skipped ones in the
  // loop, so the list may have gaps.
  if (conn->lost()) return invalid;
  return out;
}

// Keeps the connection and the caller's test for application ids together from one read to the
// next.
struct ListedWindows::Impl {
  x11::Connection conn;
  Listed listed;
};

ListedWindows::ListedWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ListedWindows::~ListedWindows() = default;

// Returns null when there is no display or when `listed` is empty, so read() can call it without a
// check.
std::unique_ptr<ListedWindows> ListedWindows::open(Listed listed) {
  auto conn = x11::Connection::open();
  if (!conn || !listed) return nullptr;
  return std::unique_ptr<ListedWindows>(
      new ListedWindows(std::make_unique<Impl>(Impl{std::move(conn).value(), std::move(listed)})));
}

// An empty vector means that no listed window is showing; nullopt means that the windows could not
// be read. Callers must keep the two apart.
std::optional<std::vector<ListedWindows::Placement>> ListedWindows::read() {
  auto& c = impl_->conn;
  auto windows = x11::top_level_windows(c);
  if (!windows || c.lost()) return std::nullopt;
  std::vector<Placement> out;
  for (Window w : *windows) {
    // Tool windows and dialogs of a listed application are kept out as well.
    auto f = x11::window_facts(c, w);
    if (!f || !f->shown || f->bounds.width == 0 || f->bounds.height == 0 ||
        !impl_->listed(f->app_ids))
      continue;
    out.push_back({static_cast<std::uint64_t>(w), f->bounds});
  }
  if (c.lost()) return std::nullopt;
  return out;
}

Result<CaptureImage, CaptureStatus> capture_source_thumbnail(std::string_view id) {
  if (!capture_devices_disabled()) return err(CaptureStatus::failed("screen-devices-disabled"));
  auto target = ShareSourceId::parse(id, own_process_id());
  if (!target) return err(CaptureStatus::source_unavailable());
  const auto unavailable = err(CaptureStatus::failed("screen-thumbnail-unavailable"));
  auto conn = x11::Connection::open();
  if (!conn) return unavailable;

  // Grabber has no default constructor and no move assignment, hence the optional and emplace. It
  // points to the connection, so it is declared after conn and destroyed before it.
  std::optional<x11::Grabber> grabber;
  if (target->kind == CaptureSourceKind::Window) {
    // A window id can be reused once its client is gone: the owner must still match.
    if (x11::window_pid(*conn, Window(target->handle)) != target->process_id) return unavailable;
    auto g = x11::Grabber::for_window(*conn, Window(target->handle));
    if (!g) return unavailable;
    grabber.emplace(std::move(g).value());
  } else {
    auto m = x11::find_monitor(*conn, target->handle);
    if (!m) return unavailable;
    auto g = x11::Grabber::for_area(*conn, m->rect);
    if (!g) return unavailable;
    grabber.emplace(std::move(g).value());
  }
  std::vector<std::uint8_t> packed;
  ItemRect item;
  auto outcome = grabber->grab(packed, item);
  // Resized only rebuilt the image and took no pixels, so one more grab is needed. A second resize
  // in a row ends as unavailable.
  if (outcome == x11::Grabber::Outcome::Resized) outcome = grabber->grab(packed, item);
  if (outcome != x11::Grabber::Outcome::Ok) return unavailable;
  auto image = CaptureImage::create(item.width, item.height, std::move(packed));
  if (!image) return unavailable;
  auto thumb = thumbnail_frame(*image);
  if (!thumb) return unavailable;
  return std::move(*thumb);
}

}  // namespace qev::capture
