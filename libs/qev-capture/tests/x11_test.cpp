// Sources, thumbnails, the capture pump and XTest input against a private
// Xvfb, with the test windows owned by capture-window-helper.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qev/capture/exclusion.hpp"
#include "qev/capture/pump.hpp"
#include "qev/capture/source.hpp"
#include "qev/capture/x11_input.hpp"
#include "tavro/support/thread_name.hpp"
#include "x11_fixture.hpp"

namespace qev::capture {
namespace {

using testing::Helper;
using testing::XServer;
using Pixel = std::array<std::uint8_t, 4>;

Pixel pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const auto* p = f.pixels()->data() + std::size_t{y} * f.stride() + std::size_t{x} * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Frames and events of one pump run, waited on with a deadline.
class Collector : public FrameSink, public AdmissionPolicy {
 public:
  void deliver(CapturedFrame frame, const CaptureFrameMeta& meta) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    metas_.push_back(meta);
    cv_.notify_all();
  }
  bool admit(std::uint64_t, std::uint64_t) override { return true; }
  bool poll_idle(std::uint64_t) override { return false; }
  void on_end() override {}
  CaptureObserver observer() {
    return [this](const CaptureEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(frames_, events_); });
  }
  std::vector<CaptureEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<CapturedFrame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CapturedFrame> frames_;
  std::vector<CaptureFrameMeta> metas_;
  std::vector<CaptureEvent> events_;
};
using Frames = std::vector<CapturedFrame>;
using Events = std::vector<CaptureEvent>;

bool ended(const Events& e) {
  return !e.empty() && e.back().kind == 2;
}

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("QEV_NO_REAL_DEVICES");
    server_ = new XServer();
    helper_ = new Helper();
  }
  static void TearDownTestSuite() {
    delete helper_;
    delete server_;
  }
  std::string window_id(const std::string& name) {
    return ShareSourceId::window(helper_->window(name), std::uint32_t(helper_->pid()));
  }
  std::string display_id() {
    auto sources = list_capture_sources();
    return sources.value().front().id;
  }
  struct Run {
    std::shared_ptr<Collector> collector = std::make_shared<Collector>();
    CapturePump pump{steady_clock(), collector};
  };
  std::unique_ptr<Run> start(const std::string& source, std::uint32_t rate = 30) {
    auto run = std::make_unique<Run>();
    auto r = run->pump.start(CaptureSettings{source, rate, false}, run->collector,
                             run->collector->observer());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return run;
  }
  static XServer* server_;
  static Helper* helper_;
};
XServer* Desktop::server_ = nullptr;
Helper* Desktop::helper_ = nullptr;

TEST_F(Desktop, SourcesListMonitorsAndOnlyShareableWindows) {
  ASSERT_TRUE(
      helper_->run("window editor 00ff00 10 10 300 200 title=__Editor__\n"
                   "window tool 00ff00 0 0 50 50 tool\n"
                   "window dialog 00ff00 0 0 50 50 dialog\n"
                   "window skip 00ff00 0 0 50 50 skip-taskbar\n"
                   "window owned 00ff00 0 0 50 50 owned-by=editor\n"
                   "window unmapped 00ff00 0 0 50 50 unmapped\n"
                   "window iconic 00ff00 0 0 50 50 iconic\n"
                   "window hidden 00ff00 0 0 50 50 hidden\n"
                   "window marked 00ff00 0 0 50 50 excluded\n"
                   "window blank 00ff00 0 0 50 50 blank-title\n"
                   "window tab 00ff00 0 0 50 50 title=Edit%09or\n"
                   "window nel 00ff00 0 0 50 50 title=Edit%C2%85or"));
  // A window of this process is never offered.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  Window mine = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 40, 40, 0, 0, 0);
  XStoreName(dpy, mine, "Mine");
  XMapWindow(dpy, mine);
  XSync(dpy, False);

  auto sources = list_capture_sources();
  ASSERT_TRUE(sources);
  ASSERT_GE(sources->size(), 2u);
  const CaptureSource& display = sources->front();
  EXPECT_EQ(display.title, "Display 1");
  EXPECT_EQ(display.kind, CaptureSourceKind::Display);
  EXPECT_EQ(display.width, 1920u);
  EXPECT_EQ(display.height, 1080u);
  EXPECT_TRUE(ShareSourceId::parse(display.id, own_process_id()));
  std::vector<CaptureSource> windows;
  for (const auto& s : *sources)
    if (s.kind == CaptureSourceKind::Window) windows.push_back(s);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].title, "Editor");
  EXPECT_EQ(windows[0].id, window_id("editor"));
  EXPECT_EQ(windows[0].width, 300u);
  EXPECT_EQ(windows[0].height, 200u);
  EXPECT_EQ(windows[0].app_ids, (std::vector<std::string>{"capture-helper", "CaptureHelper"}));
  Window hidden = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 40, 40, 0, 0, 0);
  XSync(dpy, False);
  auto own = own_top_level_windows();
  ASSERT_TRUE(own);
  std::sort(own->begin(), own->end(),
            [](const auto& a, const auto& b) { return a.handle < b.handle; });
  EXPECT_EQ(*own, (std::vector<OwnWindow>{{mine, true}, {hidden, false}}));
  XDestroyWindow(dpy, hidden);
  XDestroyWindow(dpy, mine);
  XCloseDisplay(dpy);
  ASSERT_TRUE(helper_->run(
      "destroy tool\ndestroy dialog\ndestroy skip\ndestroy owned\ndestroy unmapped\n"
      "destroy iconic\ndestroy hidden\ndestroy marked\ndestroy blank\ndestroy tab\ndestroy nel\n"
      "destroy editor"));
}

TEST_F(Desktop, ThumbnailsOfADisplayAndAWindow) {
  ASSERT_TRUE(helper_->run("window thumb 00ff00 500 500 300 200"));
  auto display = capture_source_thumbnail(display_id());
  ASSERT_TRUE(display);
  EXPECT_EQ(display->width(), 192u);
  EXPECT_EQ(display->height(), 108u);
  auto window = capture_source_thumbnail(window_id("thumb"));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width(), 192u);
  EXPECT_EQ(window->height(), 128u);
  EXPECT_EQ(
      (Pixel{window->pixels()[0], window->pixels()[1], window->pixels()[2], window->pixels()[3]}),
      (Pixel{0, 255, 0, 255}));
  const auto wrong_owner =
      ShareSourceId::window(helper_->window("thumb"), std::uint32_t(helper_->pid()) + 1);
  EXPECT_EQ(capture_source_thumbnail(wrong_owner).error(),
            CaptureStatus::failed("screen-thumbnail-unavailable"));
  EXPECT_EQ(capture_source_thumbnail("display:1").error(),
            CaptureStatus::failed("screen-thumbnail-unavailable"));
  EXPECT_EQ(capture_source_thumbnail("display:01").error(), CaptureStatus::source_unavailable());
  ::setenv("QEV_NO_REAL_DEVICES", "1", 1);
  EXPECT_EQ(capture_source_thumbnail(display_id()).error(),
            CaptureStatus::failed("screen-devices-disabled"));
  ::unsetenv("QEV_NO_REAL_DEVICES");
  ASSERT_TRUE(helper_->run("destroy thumb"));
}

TEST_F(Desktop, WindowPumpFollowsColourAndSizeAndEndsOnceWhenClosed) {
  ASSERT_TRUE(helper_->run("window shared 00ff00 100 100 300 200"));
  auto run = start(window_id("shared"));
  auto& c = *run->collector;
  ASSERT_TRUE(c.wait([](const Frames& f, const Events&) { return !f.empty(); }));
  const CapturedFrame first = c.frames().front();
  EXPECT_EQ(first.width(), 300u);
  EXPECT_EQ(first.height(), 200u);
  EXPECT_EQ(pixel(first, 150, 100), (Pixel{0, 255, 0, 255}));
  ASSERT_EQ(c.events().front().kind, 0u);
  EXPECT_TRUE(tavro::support::thread_named(kCaptureThreadName));
  EXPECT_EQ(c.events().front().geometry->x, 100);

  auto busy =
      run->pump.start(CaptureSettings{window_id("shared"), 30, false}, run->collector, nullptr);
  EXPECT_EQ(busy.error(), CaptureStatus::busy());

  ASSERT_TRUE(helper_->run("color shared 0000ff"));
  ASSERT_TRUE(c.wait([](const Frames& f, const Events&) {
    return pixel(f.back(), 10, 10) == Pixel{255, 0, 0, 255};
  }));

  ASSERT_TRUE(helper_->run("resize shared 320 240"));
  ASSERT_TRUE(c.wait([](const Frames& f, const Events& e) {
    return f.back().width() == 320 && e.back().kind == 1 && e.back().geometry->output_height == 240;
  }));

  ASSERT_TRUE(helper_->run("destroy shared"));
  ASSERT_TRUE(c.wait([](const Frames&, const Events& e) { return ended(e); }));
  EXPECT_EQ(c.events().back().status, CaptureStatus::source_unavailable());
  // The finished run is joined by the next start.
  ASSERT_TRUE(helper_->run("window again 00ff00 0 0 64 64"));
  auto second = std::make_shared<Collector>();
  ASSERT_TRUE(
      run->pump.start(CaptureSettings{window_id("again"), 30, false}, second, second->observer()));
  ASSERT_TRUE(second->wait([](const Frames& f, const Events&) { return !f.empty(); }));
  run->pump.stop();
  run->pump.stop();
  auto events = c.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const CaptureEvent& e) { return e.kind == 2; }),
            1);
  ASSERT_TRUE(second->wait([](const Frames&, const Events& e) { return ended(e); }));
  EXPECT_EQ(second->events().back().status, CaptureStatus::stopped());
  ASSERT_TRUE(helper_->run("destroy again"));
}

TEST_F(Desktop, TheEndObserverMayTurnToItsOwnPump) {
  ASSERT_TRUE(helper_->run("window brief 00ff00 0 0 64 64"));
  auto c = std::make_shared<Collector>();
  auto pump = std::make_unique<CapturePump>(steady_clock(), c);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CaptureStatus> restart;
  auto observer = [&](const CaptureEvent& e) {
    if (e.kind != 2) return;
    // On the capture thread itself: no new run, and no wait for this thread.
    auto again = pump->start(CaptureSettings{window_id("brief"), 30, false}, c, nullptr);
    pump->stop();
    std::lock_guard lock(mu);
    restart = again ? CaptureStatus::stopped() : again.error();
    cv.notify_all();
  };
  ASSERT_TRUE(pump->start(CaptureSettings{window_id("brief"), 30, false}, c, observer));
  ASSERT_TRUE(c->wait([](const Frames& f, const Events&) { return !f.empty(); }));
  ASSERT_TRUE(helper_->run("destroy brief"));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return restart.has_value(); }));
  EXPECT_EQ(*restart, CaptureStatus::busy());
}

TEST_F(Desktop, DamageBetweenDeadlinesIsCoalescedIntoOneFrame) {
  ASSERT_TRUE(helper_->run("window busy 000000 0 0 64 64"));
  auto run = start(window_id("busy"), 1);
  auto& c = *run->collector;
  ASSERT_TRUE(c.wait([](const Frames& f, const Events&) { return !f.empty(); }));
  std::string burst;
  for (int i = 1; i <= 10; ++i)
    burst += "color busy 0000" + std::string(i < 10 ? "0" : "") + std::to_string(i * 10) + "\n";
  burst += "color busy 0000ff";
  ASSERT_TRUE(helper_->run(burst));
  ASSERT_TRUE(c.wait([](const Frames& f, const Events&) { return f.size() >= 2; }));
  run->pump.stop();
  auto frames = c.frames();
  EXPECT_EQ(pixel(frames[1], 0, 0), (Pixel{255, 0, 0, 255}));  // only the newest state
  EXPECT_EQ(frames.size(), 2u);
  ASSERT_TRUE(helper_->run("destroy busy"));
}

TEST_F(Desktop, DisplayFramesMaskExcludedWindows) {
  ASSERT_TRUE(
      helper_->run("window back 0000ff 0 0 400 300\nwindow secret ff0000 100 100 100 80 excluded"));
  // One of our own windows, marked the way the application marks its windows.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  Window mine = testing::map_own_window(dpy, 300, 20, 50, 40, 0xffffff);
  ASSERT_TRUE(exclude_from_capture(mine));
  EXPECT_FALSE(exclude_from_capture(0x7ffffff0));
  auto run = start(display_id());
  auto& c = *run->collector;
  ASSERT_TRUE(c.wait([](const Frames& f, const Events&) { return !f.empty(); }));
  const CapturedFrame f = c.frames().back();
  EXPECT_EQ(f.width(), 1920u);
  const Pixel blue{255, 0, 0, 255}, black{0, 0, 0, 255};
  EXPECT_EQ(pixel(f, 50, 50), blue);
  EXPECT_EQ(pixel(f, 99, 99), blue);
  EXPECT_EQ(pixel(f, 100, 100), black);
  EXPECT_EQ(pixel(f, 150, 140), black);
  EXPECT_EQ(pixel(f, 199, 179), black);
  EXPECT_EQ(pixel(f, 200, 180), blue);
  EXPECT_EQ(pixel(f, 320, 40), black);
  EXPECT_EQ(pixel(f, 299, 40), blue);
  // The display is read in strips: every row lands in its place.
  int misplaced = 0;
  for (std::uint32_t y = 0; y < 320; ++y) misplaced += (pixel(f, 50, y) == blue) != (y < 300);
  EXPECT_EQ(misplaced, 0);
  // Moving the marked window moves the mask with it.
  ASSERT_TRUE(helper_->run("move secret 250 150"));
  ASSERT_TRUE(
      c.wait([&](const Frames& fr, const Events&) { return pixel(fr.back(), 260, 160) == black; }));
  EXPECT_EQ(pixel(c.frames().back(), 150, 140), blue);
  run->pump.stop();
  XDestroyWindow(dpy, mine);
  XCloseDisplay(dpy);
  ASSERT_TRUE(helper_->run("destroy secret\ndestroy back"));
}

TEST_F(Desktop, ThePointerIsDrawnOnlyWhenAskedFor) {
  ASSERT_TRUE(helper_->run("window plain 00ff00 0 0 200 200"));
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 100, 100);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  auto non_green = [](const CapturedFrame& f) {
    int n = 0;
    for (std::uint32_t y = 80; y < 120; ++y)
      for (std::uint32_t x = 80; x < 120; ++x) n += pixel(f, x, y) != Pixel{0, 255, 0, 255};
    return n;
  };
  for (bool cursor : {false, true}) {
    auto c = std::make_shared<Collector>();
    CapturePump pump(steady_clock(), c);
    ASSERT_TRUE(pump.start(CaptureSettings{window_id("plain"), 30, cursor}, c, c->observer()));
    ASSERT_TRUE(c->wait([](const Frames& f, const Events&) { return !f.empty(); }));
    pump.stop();
    if (cursor)
      EXPECT_GT(non_green(c->frames().front()), 0);
    else
      EXPECT_EQ(non_green(c->frames().front()), 0);
  }
  ASSERT_TRUE(helper_->run("destroy plain"));
}

TEST_F(Desktop, EachMonitorIsASourceUntilItGoesAway) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  XRRMonitorInfo* added = XRRAllocateMonitor(dpy, 0);
  added->name = XInternAtom(dpy, "QEV-TEST-2", False);
  added->x = 960;
  added->width = 960;
  added->height = 540;
  added->mwidth = added->mheight = 100;
  XRRSetMonitor(dpy, DefaultRootWindow(dpy), added);
  XSync(dpy, False);
  auto sources = list_capture_sources();
  ASSERT_TRUE(sources);
  std::vector<CaptureSource> displays;
  for (const auto& s : *sources)
    if (s.kind == CaptureSourceKind::Display) displays.push_back(s);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].title, "Display 1");
  EXPECT_EQ(displays[1].title, "Display 2");
  const std::string second = ShareSourceId::display(added->name);
  auto it =
      std::find_if(displays.begin(), displays.end(), [&](const auto& s) { return s.id == second; });
  ASSERT_NE(it, displays.end());
  EXPECT_EQ(it->width, 960u);
  EXPECT_EQ(it->height, 540u);

  auto run = start(second);
  auto& c = *run->collector;
  ASSERT_TRUE(c.wait([](const Frames& f, const Events&) { return !f.empty(); }));
  EXPECT_EQ(c.frames().front().width(), 960u);
  EXPECT_EQ(c.events().front().geometry->x, 960);
  XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), added->name);
  XSync(dpy, False);
  ASSERT_TRUE(c.wait([](const Frames&, const Events& e) { return ended(e); }));
  EXPECT_EQ(c.events().back().status, CaptureStatus::source_unavailable());
  XRRFreeMonitors(added);
  XCloseDisplay(dpy);
}

TEST_F(Desktop, StartRefusalsAndAWindowOfAnotherOwner) {
  CapturePump pump(steady_clock(), std::make_shared<Collector>());
  auto sink = std::make_shared<Collector>();
  EXPECT_EQ(pump.start(CaptureSettings{}, sink, nullptr).error(),
            CaptureStatus::source_unavailable());
  EXPECT_EQ(pump.start(CaptureSettings{"display:0", 30, false}, sink, nullptr).error(),
            CaptureStatus::source_unavailable());
  ::setenv("QEV_NO_REAL_DEVICES", "yes", 1);
  EXPECT_EQ(pump.start(CaptureSettings{display_id(), 30, false}, sink, nullptr).error(),
            CaptureStatus::failed("screen-devices-disabled"));
  ::unsetenv("QEV_NO_REAL_DEVICES");

  ASSERT_TRUE(helper_->run("window other 00ff00 0 0 64 64"));
  const auto wrong =
      ShareSourceId::window(helper_->window("other"), std::uint32_t(helper_->pid()) + 1);
  ASSERT_TRUE(pump.start(CaptureSettings{wrong, 30, false}, sink, sink->observer()));
  ASSERT_TRUE(sink->wait([](const Frames&, const Events& e) { return ended(e); }));
  ASSERT_EQ(sink->events().size(), 1u);  // no geometry before the end
  EXPECT_EQ(sink->events()[0].status, CaptureStatus::failed("unknown-source"));
  EXPECT_TRUE(sink->frames().empty());
  ASSERT_TRUE(helper_->run("destroy other"));
}

TEST_F(Desktop, XTestInputReachesTheWindowUnlessDevicesAreDisabled) {
  ASSERT_TRUE(helper_->run("window target 00ff00 200 200 400 300"));
  X11InputInjector injector;
  auto bounds = virtual_screen_bounds();
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, (VirtualScreenBounds{0, 0, 1920, 1080}));

  ::setenv("QEV_NO_REAL_DEVICES", "1", 1);
  EXPECT_EQ(injector.post(InjectStep::pointer(StepKind::LeftDown, 300, 300, 1)).error(),
            RemoteInputError::DevicesDisabled);
  EXPECT_EQ(virtual_screen_bounds().error(), RemoteInputError::DevicesDisabled);
  ::unsetenv("QEV_NO_REAL_DEVICES");

  ASSERT_TRUE(injector.post(InjectStep::pointer(StepKind::Move, 300, 250, 1)));
  ASSERT_TRUE(injector.post(InjectStep::pointer(StepKind::RightDown, 300, 250, 1)));
  ASSERT_TRUE(injector.post(InjectStep::pointer(StepKind::RightUp, 300, 250, 1)));
  EXPECT_EQ(helper_->report(), "button target press 3 100 50");  // the disabled press never arrived
  EXPECT_EQ(helper_->report(), "button target release 3 100 50");
  ASSERT_TRUE(injector.post(InjectStep::wheel(0, 120, 1)));
  EXPECT_EQ(helper_->report(), "button target press 4 100 50");
  EXPECT_EQ(helper_->report(), "button target release 4 100 50");
  ASSERT_TRUE(injector.post(InjectStep::wheel(-100, 0, 1)));
  EXPECT_EQ(helper_->report(), "button target press 7 100 50");
  EXPECT_EQ(helper_->report(), "button target release 7 100 50");
  // Half a click twice makes one: the first posts nothing, its rest is kept.
  ASSERT_TRUE(injector.post(InjectStep::wheel(0, 50, 1)));
  ASSERT_TRUE(injector.post(InjectStep::wheel(0, 50, 1)));
  EXPECT_EQ(helper_->report(), "button target press 4 100 50");
  EXPECT_EQ(helper_->report(), "button target release 4 100 50");
  ASSERT_TRUE(injector.post(InjectStep::key(0, true, 0, 1)));  // A
  ASSERT_TRUE(injector.post(InjectStep::key(0, false, 0, 1)));
  EXPECT_EQ(helper_->report(), "key target press a");
  EXPECT_EQ(helper_->report(), "key target release a");
  EXPECT_EQ(injector.post(InjectStep::key(52, true, 0, 1)).error(), RemoteInputError::InvalidInput);
  EXPECT_EQ(injector.post(InjectStep::pointer(StepKind::LeftDown, 5000, 10, 1)).error(),
            RemoteInputError::InvalidRegion);
  // A release outside the screen is still posted, without moving the pointer.
  ASSERT_TRUE(injector.post(InjectStep::pointer(StepKind::LeftDown, 310, 260, 1)));
  ASSERT_TRUE(injector.post(InjectStep::pointer(StepKind::LeftUp, -5, 10, 1)));
  EXPECT_EQ(helper_->report(), "button target press 1 110 60");
  EXPECT_EQ(helper_->report(), "button target release 1 110 60");
  ASSERT_TRUE(helper_->run("destroy target"));
}

TEST(LostDisplay, APumpSurvivesTheServerBeingKilled) {
  ::unsetenv("QEV_NO_REAL_DEVICES");
  XServer server("640x480x24");
  auto sources = list_capture_sources();
  ASSERT_TRUE(sources);
  auto collector = std::make_shared<Collector>();
  CapturePump pump(steady_clock(), collector);
  ASSERT_TRUE(pump.start(CaptureSettings{sources->front().id, 30, false}, collector,
                         collector->observer()));
  ASSERT_TRUE(collector->wait([](const Frames& f, const Events&) { return !f.empty(); }));
  server.kill(SIGKILL);
  ASSERT_TRUE(collector->wait([](const Frames&, const Events& e) { return ended(e); }));
  EXPECT_EQ(collector->events().back().status, CaptureStatus::failed("x11-connection-lost"));
  pump.stop();
  EXPECT_FALSE(list_capture_sources());
}

}  // namespace
}  // namespace qev::capture
