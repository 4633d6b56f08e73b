// Display capture of 1920 x 1080 on a private Xvfb: the capture path of the
// pump (server grab, excluded-window search, MIT-SHM read, masking, frame
// step, optional scaling) beside a bare XShmGetImage loop.
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fstream>
#include <sstream>

#include "qev/capture/pump.hpp"
#include "x11/desktop.hpp"
#include "x11/grabber.hpp"
#include "x11_fixture.hpp"

namespace qev::capture {
namespace {

// Started by the first caller and kept for the rest of the process, so the X benchmarks share one
// server. They call this before they open a connection.
testing::XServer& server() {
  static testing::XServer s("1920x1080x24");
  return s;
}

// CPU seconds the X server has used so far.
double server_cpu() {
  std::ifstream in("/proc/" + std::to_string(server().pid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may itself hold spaces or brackets, so parsing starts after
  // the last ")". Skipping two characters lands on field 3, which is why the loop counts from 3;
  // fields 14 and 15 are user and system time in clock ticks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long ut = 0, st = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) ut = std::stoul(f);
    if (i == 15) st = std::stoul(f);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// Take cpu_before after the set-up and right before the loop, or the set-up is charged to the
// frames.
void report(benchmark::State& state, double cpu_before) {
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  // Seconds become milliseconds per frame: 0.5 s over 200 frames gives 2.5. The max keeps the
  // divisor above zero when no iteration ran.
  state.counters["xvfb_cpu_ms_per_frame"] =
      (server_cpu() - cpu_before) * 1000.0 /
      double(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_BareXShmGetImage(benchmark::State& state) {
  server();
  Display* dpy = XOpenDisplay(nullptr);
  XShmSegmentInfo shm{};
  Screen* s = DefaultScreenOfDisplay(dpy);
  XImage* img = XShmCreateImage(dpy, DefaultVisualOfScreen(s), unsigned(DefaultDepthOfScreen(s)),
                                ZPixmap, nullptr, &shm, 1920, 1080);
  // Uses the image's own bytes_per_line, which may include row padding, so the segment can only be
  // sized after the image is created.
  shm.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * 1080, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(dpy, &shm);
  // Waits until the server has processed the attach. The next call marks the segment for removal,
  // after which it lives only as long as someone is attached, so it cannot be left behind if the
  // process dies.
  XSync(dpy, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  const double before = server_cpu();
  for (auto _ : state)
    benchmark::DoNotOptimize(XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes));
  report(state, before);
  XShmDetach(dpy, &shm);
  // The pixels belong to the shared segment, which shmdt gives back below, so the image lets go of
  // them before it is destroyed.
  img->data = nullptr;
  XDestroyImage(img);
  shmdt(shm.shmaddr);
  XCloseDisplay(dpy);
}

// Moves one step per reading, so times strictly increase and do not depend on the real clock.
struct NullClock : Clock {
  std::uint64_t t = 0;
  std::uint64_t now() override { return ++t; }
};
// Lets every frame through, so the figures are not lowered by frames turned away.
struct AdmitAll : AdmissionPolicy {
  bool admit(std::uint64_t, std::uint64_t) override { return true; }
  bool poll_idle(std::uint64_t) override { return false; }
  void on_end() override {}
};
// Scales every frame to the given size, as a lower share quality does.
struct ScalingSink : FrameSink {
  std::uint32_t width = 0, height = 0;
  void deliver(CapturedFrame frame, const CaptureFrameMeta&) override {
    // Width 0 stands for no scaling, as in the {0, 0} run.
    if (width == 0) return;
    auto img = CaptureImage::create(frame.width(), frame.height(), *frame.pixels());
    benchmark::DoNotOptimize(scale_capture_frame(*img, width, height));
  }
};

void BM_PumpDisplayFrame(benchmark::State& state) {
  server();
  auto conn = x11::Connection::open();
  auto mons = x11::monitors(*conn);
  auto grabber = x11::Grabber::for_area(*conn, mons->front().rect);
  RunState run;
  run.clock = std::make_shared<NullClock>();
  run.admission = std::make_shared<AdmitAll>();
  auto sink = std::make_shared<ScalingSink>();
  sink->width = std::uint32_t(state.range(0));
  sink->height = std::uint32_t(state.range(1));
  run.sink = sink;
  run.geometry = std::make_shared<GeometryListener>(nullptr);
  run.covered_slot = std::make_shared<CoveredSlot>();
  std::vector<std::uint8_t> pixels;
  ItemRect item;
  (void)grabber->grab(pixels, item);  // sizes the shared image
  const double before = server_cpu();
  for (auto _ : state) {
    // Taken anew each round because map_packed is given the buffer by move.
    pixels = run.pixels->take();
    // While the server is grabbed no other client can move or map a window, so the excluded
    // rectangles match the pixels they are masked in.
    XGrabServer(conn->dpy());
    auto rects = x11::excluded_rects(*conn);
    (void)grabber->grab(pixels, item);
    grabber->mask(pixels, *rects);
    XUngrabServer(conn->dpy());
    // Clears what the round before may have left in the deadline and capture time, so each round
    // enters map_packed in the same state.
    run.next_deadline.reset();
    run.last_capture_time = 0;
    benchmark::DoNotOptimize(CapturePump::map_packed(run, std::move(pixels), item.width, item.height, item,
                                                     std::chrono::nanoseconds(0)));
  }
  report(state, before);
}

// The share's 1080p to 720p step alone, beside libyuv called directly.
void BM_Scale1080pTo720p(benchmark::State& state) {
  std::vector<std::uint8_t> px(1920 * 1080 * 4);
  // Fills the image with varying bytes instead of one flat colour: index 7 gives 31, and index 100
  // gives 442, cut to 186.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 31 / 7);
  const auto img = CaptureImage::create(1920, 1080, px).value();
  for (auto _ : state) benchmark::DoNotOptimize(scale_capture_frame(img, 1280, 720));
}
void BM_Libyuv_ARGBScale_1080pTo720p(benchmark::State& state) {
  std::vector<std::uint8_t> px(1920 * 1080 * 4, 7), out(1280 * 720 * 4);
  for (auto _ : state) {
    // Strides are in bytes, four per pixel: 7680 for the source and 5120 for the target. The
    // target is allocated once outside the loop, so its allocation is not timed.
    libyuv::ARGBScale(px.data(), 1920 * 4, 1920, 1080, out.data(), 1280 * 4, 1280, 720,
                      libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Scale1080pTo720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libyuv_ARGBScale_1080pTo720p)->Unit(benchmark::kMillisecond);

// Much of the work happens in the X server, another process, so rates are based on wall time; this
// process's CPU time would miss that share.
BENCHMARK(BM_BareXShmGetImage)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// The first pair measures capture alone and the second adds the scaling to 720p, so their
// difference is the cost of that step.
BENCHMARK(BM_PumpDisplayFrame)
    ->Args({0, 0})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace qev::capture

BENCHMARK_MAIN();
