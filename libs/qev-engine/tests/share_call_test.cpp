// A screen share between two sessions of one call over the loopback signaling
// server and real WebRTC, under a private Xvfb whose windows belong to
// tools/capture-window-helper: Ada shares the display through the share
// worker, Bo sees the helper's window and not the excluded one over it; Bo
// controls Ada's share and his clicks and keys reach the helper's window
// through XTest; nothing stays held when control ends; Bo's stroke reaches
// Ada; the share's end reaches Bo.
#include <condition_variable>

#include "qev/capture/source.hpp"
#include "qev/capture/x11_input.hpp"
#include "qev/engine/annotation_module.hpp"
#include "qev/engine/share_module.hpp"
#include "qev/engine/share_worker.hpp"
#include "qev/media/frame_image.hpp"
#include "room_fixture.hpp"

// Last: it brings in Xlib, whose macros clash with names of the headers above.
#include "x11_fixture.hpp"

namespace qev::engine::testing {
namespace {

// The newest screen frame a session received from each sharer.
class ScreenFrames final : public RemoteVideoSinks {
 public:
  struct Sink final : rtc::RemoteVideoSink {
    explicit Sink(ScreenFrames& owner) : owner(owner) {}
    void on_frame(media::FrameImage frame) override {
      std::lock_guard lock(owner.mu);
      owner.last = std::move(frame);
      ++owner.count;
      owner.cv.notify_all();
    }
    ScreenFrames& owner;
  };
  std::shared_ptr<rtc::RemoteVideoSink> camera_sink(std::string_view) override { return nullptr; }
  std::shared_ptr<rtc::RemoteVideoSink> screen_sink(std::string_view) override {
    return std::make_shared<Sink>(*this);
  }
  // Waits for a frame that satisfies `pred`.
  bool wait(const std::function<bool(const media::FrameImage&)>& pred,
            std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return last && pred(*last); });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<media::FrameImage> last;
  std::size_t count = 0;
};

// Luma and red-difference at one pixel of an I420 frame.
std::pair<int, int> luma_red(const media::FrameImage& f, std::uint32_t x, std::uint32_t y) {
  const auto y_plane = f.plane(0), v_plane = f.plane(2);
  if (!y_plane || !v_plane) return {-1, -1};
  return {y_plane->bytes[y * y_plane->stride + x],
          v_plane->bytes[(y / 2) * v_plane->stride + x / 2]};
}

template <class T>
std::optional<T> share_event(Member& m, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto e = m.events->next_of<ev::Share>(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    if (!e) break;
    if (const auto* v = std::get_if<T>(&dynamic_cast<const ShareEvent&>(*e->event).value))
      return *v;
  }
  return std::nullopt;
}

TEST(ShareCall, ADisplayShareWithRemoteControl) {
  ::unsetenv("QEV_NO_REAL_DEVICES");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  capture::testing::XServer x("640x480x24");
  capture::testing::Helper helper;
  ASSERT_TRUE(
      helper.run("window desk 000000 0 0 640 480\nwindow doc ff0000 100 100 300 200\n"
                 "window secret ffffff 250 150 100 80 excluded\nwindow blink 00ff00 600 0 20 20"));

  // A display share keeps the application's own windows out: this process has one.
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window own = capture::testing::map_own_window(dpy, 560, 400, 40, 40, 0x00ff00);

  Room room;
  auto frames = std::make_shared<ScreenFrames>();
  Member a = room.join("Ada"),
         b = room.join("Bo", [&](SessionConfig&c) { c.remote_video_sinks = frames; });
  ASSERT_TRUE(connects(a, {b.id()}));
  ASSERT_TRUE(connects(b, {a.id()}));
  ASSERT_TRUE(hellos_exchanged(a, b));

  // Ada shares the display; the application's part: gate, worker, screen source.
  auto sources = capture::list_capture_sources();
  ASSERT_TRUE(sources && !sources->empty());
  auto gate = std::make_shared<curtain::ShareGateHandle>(
      curtain::ShareGate::create(share_gate_policy(capture::CaptureSourceKind::Display), {})
          .value());
  auto screen = a.factory->create_screen_source("screen", 640, 480);
  ASSERT_TRUE(screen);
  std::mutex worker_mu;
  std::optional<std::optional<std::string>> worker_stopped;
  auto worker =
      start_share_worker(ShareStart{sources->front().id, {}, {}, {}}, gate,
                         screen_source_sink(screen->source), [&](const ShareWorkerEvent& e) {
                           std::lock_guard lock(worker_mu);
                           if (const auto* s = std::get_if<ShareWorkerEvent::Stopped>(&e.value))
                             worker_stopped = s->reason;
                         });
  ASSERT_TRUE(worker) << text(worker.error());
  a.started->handle.send(cmd::Share{share::Begin{1}});
  a.started->handle.send(cmd::Share{share_command(
      share_cmd::Start{screen->track, 640, 480, proto::ShareSurface::Monitor, std::nullopt, {}})});

  // Bo sees the red window, and black where the excluded one lies over it.
  // A small window in a corner keeps changing, so that frames keep coming
  // once the connection carries the screen track.
  auto shows_the_share = [](const media::FrameImage& f) {
    if (f.layout() != media::PixelLayout::I420 || f.width() != 640) return false;
    const auto [doc_y, doc_v] = luma_red(f, 150, 130);
    const auto [secret_y, secret_v] = luma_red(f, 300, 190);
    return doc_v > 200 && secret_y < 40 && std::abs(secret_v - 128) < 20;
  };
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    ASSERT_TRUE(helper.run(i % 2 ? "color blink 00ff00" : "color blink 0000ff"));
    seen = frames->wait(shows_the_share, 300ms);
  }
  ASSERT_TRUE(seen) << "frames seen: " << frames->count << " (last: " <<
      [&] {
        std::lock_guard lock(frames->mu);
        if (!frames->last) return std::string("none");
        const auto [dy, dv] = luma_red(*frames->last, 150, 130);
        const auto [sy, sv] = luma_red(*frames->last, 300, 190);
        return std::to_string(frames->last->width()) + " wide, doc " + std::to_string(dy) + "/" +
               std::to_string(dv) + ", secret " + std::to_string(sy) + "/" + std::to_string(sv);
      }() << "), the worker "
                    << (worker_stopped ? "stopped: " + worker_stopped->value_or("by its owner")
                                       : std::string("runs"));

  // Bo asks for control, Ada grants it.
  std::optional<ShareEvent::Shares> shares;
  while (!(shares = share_event<ShareEvent::Shares>(b)) || !shares->state.current) {
    ASSERT_TRUE(shares) << "Bo never saw the share";
  }
  const std::uint32_t share_id = shares->state.current->id;
  b.started->handle.send(cmd::Share{share_command(share_cmd::RequestControl{a.id(), share_id})});
  std::optional<ShareEvent::ShareStateChanged> state;
  do {
    state = share_event<ShareEvent::ShareStateChanged>(a);
    ASSERT_TRUE(state) << "Ada never saw the request";
  } while (!state->snapshot.incoming);
  a.started->handle.send(cmd::Share{share::GrantControl{b.id()}});
  do {
    state = share_event<ShareEvent::ShareStateChanged>(b);
    ASSERT_TRUE(state) << "Bo never got control";
  } while (!state->snapshot.controlling);
  const std::uint64_t epoch = state->snapshot.generation;

  // Bo clicks into the red window and presses a key; Ada injects what arrives.
  auto send = [&](proto::ControlInput in) {
    EXPECT_TRUE(b.started->handle.send_input(
        cmd::Share{share::RemoteInput{in, "", a.id(), share_id, epoch}}));
  };
  proto::ControlInput down;
  down.kind = proto::ControlInputKind::MouseDown;
  down.x = 200.0 / 640.0;
  down.y = 150.0 / 480.0;
  down.clickCount = 1;
  proto::ControlInput up = down;
  up.kind = proto::ControlInputKind::MouseUp;
  up.clickCount.reset();
  proto::ControlInput key;
  key.kind = proto::ControlInputKind::KeyDown;
  key.keyCode = 0;  // "a"
  send(down);
  send(up);
  send(key);

  capture::X11InputInjector injector;
  capture::HeldInput held;
  const capture::InputTarget target{true, 480, 0, 0, 640, 480};
  for (int injected = 0; injected < 3;) {
    auto input = share_event<ShareEvent::RemoteInput>(a);
    ASSERT_TRUE(input) << "after " << injected << " inputs";
    EXPECT_EQ(input->sender, b.id());
    EXPECT_EQ(input->frame.generation, epoch);
    auto plan = capture::plan_remote_input(input->frame.input, target, 1);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(injector.post(plan->main).ok());
    capture::RemoteInput::track_held(held, plan->main);
    ++injected;
  }
  std::vector<std::string> reports;
  for (int i = 0; i < 3; ++i) {
    auto r = helper.report();
    ASSERT_TRUE(r) << "after " << i << " reports";
    reports.push_back(*r);
  }
  EXPECT_EQ(reports[0].rfind("button doc press 1 100 50", 0), 0u) << reports[0];
  EXPECT_EQ(reports[1].rfind("button doc release 1", 0), 0u) << reports[1];
  EXPECT_EQ(reports[2], "key doc press a");

  // Control ends with the key still down: Ada releases what is held.
  b.started->handle.send(cmd::Share{share::RevokeControl{a.id(), share_id, epoch}});
  do {
    state = share_event<ShareEvent::ShareStateChanged>(a);
    ASSERT_TRUE(state) << "Ada never saw control end";
  } while (state->snapshot.engaged);
  EXPECT_TRUE(capture::RemoteInput::release_held(injector, held).ok());
  auto released = helper.report();
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, "key doc release a");

  // Bo draws a stroke on Ada's share; Ada takes its points and its end.
  for (Member* m : {&a, &b})
    m->started->handle.send(
        cmd::Annotation{annotation_command(annotation_cmd::SetTarget{a.id(), share_id})});
  b.started->handle.send(cmd::Annotation{annotation_command(annotation_cmd::SetAnnotating{true})});
  std::vector<proto::StrokePoint> points;
  for (std::uint16_t i = 0; i < 40; ++i)
    points.push_back({static_cast<std::uint16_t>(1000 + i), 2000});
  b.started->handle.send(cmd::Annotation{annotation_command(
      annotation_cmd::StrokePoints{5, std::vector(points.begin(), points.begin() + 32)})});
  b.started->handle.send(cmd::Annotation{annotation_command(
      annotation_cmd::StrokePoints{5, std::vector(points.begin() + 32, points.end())})});
  b.started->handle.send(cmd::Annotation{annotation_command(annotation_cmd::StrokeEnd{5})});
  std::vector<proto::StrokePoint> drawn;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  // The stroke's end may come before its last points: it travels on the Ctl channel.
  while (!(ended && drawn.size() == points.size()) && std::chrono::steady_clock::now() < until) {
    auto e = a.events->next_of<ev::Annotation>(1s);
    if (!e) continue;
    const auto& v = dynamic_cast<const AnnotationEvent&>(*e->event).value;
    if (const auto* p = std::get_if<AnnotationEvent::StrokePointsAdded>(&v);
        p && p->participant == b.id())
      drawn.insert(drawn.end(), p->points.begin(), p->points.end());
    if (const auto* end = std::get_if<AnnotationEvent::StrokeEnded>(&v);
        end && end->participant == b.id())
      ended = end->stroke == 5;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(drawn, points);

  // Ada stops; Bo sees the share end.
  a.started->handle.send(cmd::Share{share::Stop{}});
  (*worker)->shutdown();
  do {
    shares = share_event<ShareEvent::Shares>(b);
    ASSERT_TRUE(shares) << "Bo never saw the share end";
  } while (shares->state.current);

  room.leave(b);
  room.leave(a);
  XDestroyWindow(dpy, own);
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace qev::engine::testing
