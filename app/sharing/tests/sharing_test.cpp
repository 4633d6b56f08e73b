// The local share through its commands, on a call service with a fake
// session (its commands land in a queue): the picking stage, the source list
// and thumbnails of a private Xvfb whose windows belong to
// tools/capture-window-helper, the pick's order of engine commands and its
// failures, the real share worker announcing the share once, pause, resume
// and stop.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/app/surface/overlay.hpp"
#include "qev/engine/share_module.hpp"
#include "qev/rtc_native/factory.hpp"

// Last: it brings in Xlib, whose macros clash with names of the headers above.
#include "x11_fixture.hpp"

namespace qev::app::sharing {
namespace {

using namespace std::chrono_literals;
using calls::test::Fixture;
using Text = tavro::support::Result<std::string, std::string>;

// The share commands the session received, named.
std::vector<std::string> share_commands(Fixture& f) {
  std::vector<std::string> out;
  while (auto c = f.session.try_pop()) {
    const auto* share = std::get_if<engine::cmd::Share>(&*c);
    if (!share) continue;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, engine::share::Begin>) {
            out.push_back("Begin " + std::to_string(v.value));
          } else if constexpr (std::is_same_v<T, engine::share::Stop>) {
            out.push_back("Stop");
          } else if constexpr (std::is_same_v<T, engine::share::Other>) {
            const auto* r = dynamic_cast<const engine::ShareRequest*>(v.body.get());
            if (!r) return out.push_back("Other");
            std::visit(
                [&](const auto& q) {
                  using Q = std::decay_t<decltype(q)>;
                  if constexpr (std::is_same_v<Q, engine::share_cmd::Start>)
                    out.push_back("Start " + std::to_string(q.width) + "x" +
                                  std::to_string(q.height));
                  else if constexpr (std::is_same_v<Q, engine::share_cmd::CaptureSize>)
                    out.push_back("Resize");
                  else if constexpr (std::is_same_v<Q, engine::share_cmd::Abort>)
                    out.push_back("Abort " + std::to_string(q.reason));
                  else if constexpr (std::is_same_v<Q, engine::share_cmd::Pause>)
                    out.push_back(q.paused ? "Pause" : "Resume");
                  else if constexpr (std::is_same_v<Q, engine::share_cmd::Quality>)
                    out.push_back("Quality " + std::to_string(q.quality));
                  else if constexpr (std::is_same_v<Q, engine::share_cmd::EndControl>)
                    out.push_back("EndControl " + std::to_string(q.generation));
                  else
                    out.push_back("Other");
                },
                r->value);
          } else {
            out.push_back("Other");
          }
        },
        share->command);
  }
  return out;
}

struct ShareFixture : Fixture {
  explicit ShareFixture(SharingDeps deps = system_sharing_deps()) {
    sharing = register_sharing(app, std::move(deps));
    start_call("me");
    state->update([](state::AppSnapshot& s) { s.me.id = "me"; });
  }
  // A command answering text, run to its end.
  Text run(boost::asio::awaitable<Text> body) {
    return Fixture::run(wrap(std::move(body))).value();
  }
  static boost::asio::awaitable<std::optional<Text>> wrap(boost::asio::awaitable<Text> body) {
    co_return co_await std::move(body);
  }
  using Fixture::run;
  forms::ShareState share_state() { return state->snapshot().share.state; }
  ShareCalls& shares() { return sharing->shares(); }  // only while no command runs
  void give_media_engine() {
    calls->state().factory = rtc::native::NativeRtcFactory::create(runtime.executor());
  }
  void set_curtain(bool enabled) {
    state->update([&](state::AppSnapshot& s) { s.settings.curtain.enabled = enabled; });
  }
  // The picking stage open, with nothing to confirm.
  void open_picking() {
    set_curtain(true);
    ASSERT_TRUE(run(start_share(app)));
  }
  // The picking stage open and its sources listed: the id of the window
  // titled `title`, or nothing.
  std::string listed_window(const std::string& title) {
    open_picking();
    auto listed = run(list_share_sources(app, "me"));
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    std::string id;
    if (listed)
      for (const auto& e : nlohmann::json::parse(listed.value()))
        if (e["title"] == title) id = e["id"];
    return id;
  }
  std::shared_ptr<Sharing> sharing;
};

// A catalogue without a display: one listed window and one display.
SharingDeps fake_deps() {
  SharingDeps d = system_sharing_deps();
  d.list_sources = [] {
    return tavro::support::Result<std::vector<capture::CaptureSource>, std::string>(
        std::vector<capture::CaptureSource>{{"display:7",
                                             "Display 1",
                                             std::nullopt,
                                             {},
                                             3840,
                                             2160,
                                             capture::CaptureSourceKind::Display},
                                            {"window:9:42",
                                             "Doc",
                                             std::nullopt,
                                             {"doc", "Doc"},
                                             300,
                                             200,
                                             capture::CaptureSourceKind::Window}});
  };
  return d;
}

TEST(ShareStart, PickingStageAndItsRefusals) {
  ShareFixture f(fake_deps());
  // The curtain off: a confirmation first, and no source until then.
  f.set_curtain(false);
  ASSERT_TRUE(f.run(start_share(f.app)));
  EXPECT_EQ(f.share_state(), forms::ShareState::Picking);
  EXPECT_EQ(f.run(list_share_sources(f.app, "me")).error(), kPickInactive);
  EXPECT_EQ(f.shares().share_generation, 1u);
  EXPECT_EQ(f.run(confirm_curtain(f.app, std::string("earlier"), true)).ok(), true);
  EXPECT_EQ(f.shares().share_generation, 1u) << "a stale confirmation changes nothing";
  ASSERT_TRUE(f.run(confirm_curtain(f.app, std::string("me"), true)));
  EXPECT_EQ(f.shares().share_generation, 2u);
  EXPECT_EQ(f.run(confirm_curtain(f.app, std::string("me"), true)).error(), kConfirmFirst);
  ASSERT_TRUE(f.run(list_share_sources(f.app, "me")));

  // The listing of another call, and picks that find nothing.
  EXPECT_EQ(f.run(list_share_sources(f.app, "earlier")).error(), kPickInactive);
  const struct {
    forms::SurfaceKind surface;
    std::optional<std::string> id;
    std::string expected;
    std::string_view text;
  } refusals[] = {
      {forms::SurfaceKind::Window, std::nullopt, "me", kChooseSource},
      {forms::SurfaceKind::Window, "window:9:42", "earlier", kPickInactive},
      {forms::SurfaceKind::Monitor, "window:9:42", "me", kSourceGone},
      {forms::SurfaceKind::VirtualMonitor, "display:7", "me", kSourceGone},
      {forms::SurfaceKind::Window, "window:1:1", "me", kSourceGone},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(f.run(pick_source(f.app, r.surface, r.id, r.expected)).error(), r.text) << r.text;
  EXPECT_TRUE(share_commands(f).empty());

  // A monitor under the curtain is refused before the session hears anything.
  f.set_curtain(true);
  EXPECT_EQ(f.run(pick_source(f.app, forms::SurfaceKind::Monitor, "display:7", "me")).error(),
            kCurtainMonitor);
  // Without a media engine the pick fails before Begin, and picking stays open.
  EXPECT_EQ(f.run(pick_source(f.app, forms::SurfaceKind::Window, "window:9:42", "me")).error(),
            kNoMediaEngine);
  EXPECT_TRUE(share_commands(f).empty());
  EXPECT_EQ(f.share_state(), forms::ShareState::Picking);
  EXPECT_TRUE(f.shares().picking);

  // Without a call.
  f.calls->state().engine.reset();
  EXPECT_EQ(f.run(start_share(f.app)).error(), calls::kNoCall);
  EXPECT_EQ(f.run(pause_share(f.app, true)).error(), kNoShare);
}

TEST(ShareStart, APipelineFailureAbortsAndLeavesTheStartingStage) {
  auto deps = fake_deps();
  deps.start_worker = [](const engine::ShareStart&, std::shared_ptr<curtain::ShareGateHandle>,
                         std::shared_ptr<engine::ScreenSink>, engine::ShareWorkerEvents) {
    return tavro::support::Result<std::unique_ptr<engine::ShareWorkerHandle>,
                                  engine::ShareStartError>(
        tavro::support::Err(engine::ShareStartError::WorkerUnavailable));
  };
  ShareFixture f(std::move(deps));
  f.give_media_engine();
  f.open_picking();
  ASSERT_TRUE(f.run(list_share_sources(f.app, "me")));
  EXPECT_EQ(f.run(pick_source(f.app, forms::SurfaceKind::Window, "window:9:42", "me")).error(),
            kCaptureFailed);
  EXPECT_EQ(share_commands(f), (std::vector<std::string>{"Quality 0", "Begin 1", "Abort 3"}));
  EXPECT_EQ(f.share_state(), forms::ShareState::Idle);
  EXPECT_EQ(f.run(pick_source(f.app, forms::SurfaceKind::Window, "window:9:42", "me")).error(),
            kPickInactive);
  EXPECT_FALSE(f.shares().active);
}

TEST(ShareSources, ACallChangeDuringTheListingStoresNothing) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto deps = fake_deps();
  auto inner = deps.list_sources;
  deps.list_sources = [&, inner] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return inner();
  };
  ShareFixture f(std::move(deps));
  f.open_picking();
  auto listing = boost::asio::co_spawn(f.runtime.executor(),
                                       ShareFixture::wrap(list_share_sources(f.app, "me")),
                                       boost::asio::use_future);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // A second start_share while the catalogue is read raises the share generation.
  ASSERT_TRUE(f.run(start_share(f.app)));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(listing.get()->error(), kCallChanged);
  EXPECT_TRUE(f.shares().sources.empty());
  EXPECT_EQ(f.share_state(), forms::ShareState::Picking);
}

ShareNotice notice(ShareNotice::Kind kind, std::uint64_t counter, std::uint8_t reason = 0) {
  ShareNotice n;
  n.kind = kind;
  n.counter = counter;
  n.geometry.x = double(counter);
  n.reason = reason;
  return n;
}
std::string describe(const ShareNotice& n) {
  switch (n.kind) {
    case ShareNotice::Kind::Geometry:
      return "area " + std::to_string(n.counter);
    case ShareNotice::Kind::FrameSize:
      return "frame " + std::to_string(n.counter);
    case ShareNotice::Kind::Ended:
      return "end " + std::to_string(n.reason);
  }
  return "?";
}

TEST(ShareInbox, KeepsTheNewestAreaOneFrameAndTheEnd) {
  using K = ShareNotice::Kind;
  std::vector<ShareNotice> flood;
  for (std::uint64_t i = 1; i <= 10000; ++i) {
    flood.push_back(notice(K::Geometry, i));
    flood.push_back(notice(K::FrameSize, i));
  }
  auto ending = flood;
  ending.push_back(notice(K::Ended, 0, 3));
  const struct {
    const char* name;
    std::vector<ShareNotice> pushed;
    std::vector<std::string> taken;
  } cases[] = {
      {"a flood of areas and frames", flood, {"area 10000", "frame 1"}},
      {"the end after a flood", ending, {"area 10000", "frame 1", "end 3"}},
      {"a frame before a newer area is judged after it",
       {notice(K::FrameSize, 0), notice(K::Geometry, 1)},
       {"area 1", "frame 0"}},
      {"an older area never replaces a newer one",
       {notice(K::Geometry, 5), notice(K::Geometry, 4)},
       {"area 5"}},
      {"nothing is taken after the end",
       {notice(K::Ended, 0, 1), notice(K::Geometry, 5), notice(K::FrameSize, 5),
        notice(K::Ended, 0, 3)},
       {"end 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShareInbox inbox;
    std::size_t most = 0;
    for (const auto& n : c.pushed) {
      inbox.push(n);
      most = std::max(most, inbox.size());
    }
    EXPECT_LE(most, 3u);
    std::vector<std::string> taken;
    while (auto n = inbox.pop()) taken.push_back(describe(*n));
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(inbox.size(), 0u);
  }
  // What was taken leaves room: the next notices of the same kinds come through.
  ShareInbox inbox;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    inbox.push(notice(K::Geometry, i));
    inbox.push(notice(K::FrameSize, i));
    EXPECT_EQ(describe(*inbox.pop()), "area " + std::to_string(i));
    EXPECT_EQ(describe(*inbox.pop()), "frame " + std::to_string(i));
  }
}

class XvfbShare : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
  }
  capture::testing::XServer x{"3840x2160x24"};
  capture::testing::Helper helper;
};

TEST_F(XvfbShare, SourcesThenThumbnails) {
  ::unsetenv("QEV_NO_REAL_DEVICES");
  ASSERT_TRUE(helper.run("window doc ff0000 100 100 300 200\nwindow note 0000ff 500 100 200 150"));
  ShareFixture f;
  f.open_picking();
  auto listed = f.run(list_share_sources(f.app, "me"));
  ASSERT_TRUE(listed) << listed.error();
  const auto json = nlohmann::json::parse(listed.value());
  ASSERT_GE(json.size(), 3u) << json.dump();
  EXPECT_EQ(json[0]["surface"], "monitor");
  EXPECT_EQ(json[0]["size"], (nlohmann::json{{"width", 3840}, {"height", 2160}}));
  std::vector<std::string> windows;
  for (const auto& e : json) {
    if (e["surface"] == "window")
      windows.push_back(e["title"]);
    else
      EXPECT_TRUE(windows.empty()) << "monitors come first: " << json.dump();
    EXPECT_TRUE(e["appName"].is_null());
  }
  std::sort(windows.begin(), windows.end());
  EXPECT_EQ(windows, (std::vector<std::string>{"doc", "note"}));
  // The stored catalogue keeps the windows' app identities for the curtain.
  for (const auto& s : f.shares().sources)
    if (s.kind == capture::CaptureSourceKind::Window)
      EXPECT_EQ(s.app_ids, (std::vector<std::string>{"capture-helper", "CaptureHelper"}));

  // The monitor's preview: 192 x 108, every alpha 255.
  auto shot = f.run(share_source_thumbnail(f.app, json[0]["id"], "me"));
  ASSERT_TRUE(shot) << shot.error();
  const auto& bytes = shot.value();
  ASSERT_EQ(bytes.size(), 8u + 192 * 108 * 4);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\xc0\0\0\0\x6c\0\0\0", 8));
  for (std::size_t i = 8 + 3; i < bytes.size(); i += 4) ASSERT_EQ(std::uint8_t(bytes[i]), 255);
  EXPECT_EQ(f.run(share_source_thumbnail(f.app, "display:1", "me")).error(), kPickInactive);
  EXPECT_EQ(f.run(share_source_thumbnail(f.app, json[0]["id"], "earlier")).error(), kPickInactive);

  // Real devices switched off.
  ::setenv("QEV_NO_REAL_DEVICES", "1", 1);
  EXPECT_EQ(f.run(list_share_sources(f.app, "me")).error(), kSourcesUnreadable);
  EXPECT_EQ(f.run(share_source_thumbnail(f.app, json[0]["id"], "me")).error(), kNoPreview);
  ::unsetenv("QEV_NO_REAL_DEVICES");
}

TEST_F(XvfbShare, AWindowShareStartsPausesAndStops) {
  ::unsetenv("QEV_NO_REAL_DEVICES");
  ASSERT_TRUE(helper.run("window doc ff0000 100 100 320 240"));
  ShareFixture f;
  f.give_media_engine();
  const auto doc = f.listed_window("doc");
  ASSERT_FALSE(doc.empty());

  auto shared = std::make_shared<surface::overlay::SharedWindow>();
  f.app.managed().manage(shared);
  ASSERT_TRUE(f.run(pick_source(f.app, forms::SurfaceKind::Window, doc, "me")));
  EXPECT_EQ(f.share_state(), forms::ShareState::Starting);
  EXPECT_EQ(shared->get(), helper.window("doc")) << "the overlay follows the picked window";
  // Quality, Begin, then Start once the worker reports the captured size.
  std::vector<std::string> seen;
  for (int i = 0; i < 300 && std::find(seen.begin(), seen.end(), "Start 320x240") == seen.end();
       ++i) {
    for (auto& c : share_commands(f)) seen.push_back(c);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"Quality 0", "Begin 1", "Start 320x240"}));
  EXPECT_EQ(f.run(pick_source(f.app, forms::SurfaceKind::Window, doc, "me")).error(),
            kPickInactive);
  EXPECT_EQ(f.run(start_share(f.app)).error(), kShareRuns);
  // The viewers' rate goes to the output alone; the worker stays at the
  // capture's rate, so the share is not paced twice.
  ASSERT_TRUE(f.calls->state().parts.share_frame_rate);
  f.calls->state().parts.share_frame_rate(20);
  EXPECT_EQ(f.shares().active->output->fps(), 20u);
  EXPECT_NEAR(f.shares().active->worker->pacing().rate(), 30.0, 0.01);

  // Resume without a pause is refused and sends nothing; pause twice sends twice.
  EXPECT_EQ(f.run(pause_share(f.app, false)).error(), kResumeRefused);
  ASSERT_TRUE(f.run(pause_share(f.app, true)));
  ASSERT_TRUE(f.run(pause_share(f.app, true)));
  ASSERT_TRUE(f.run(pause_share(f.app, false)));
  auto after = share_commands(f);
  after.erase(std::remove(after.begin(), after.end(), "Resize"), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"Pause", "Pause", "Resume"}));

  // Stop: control ended first, the worker joined, the session told, the
  // starting stage left.
  const auto generation = f.shares().share_generation;
  ASSERT_TRUE(f.run(stop_share(f.app)));
  EXPECT_FALSE(f.shares().active);
  EXPECT_EQ(f.shares().share_generation, generation + 1);
  EXPECT_EQ(share_commands(f),
            (std::vector<std::string>{"EndControl " + std::to_string(generation), "Stop"}));
  EXPECT_EQ(f.share_state(), forms::ShareState::Idle);
  ASSERT_TRUE(f.run(stop_share(f.app))) << "stopping twice is no error";
}

// A meeting recording that wants the screen: the share's passed frames reach
// its recorder and the stop leaves an MP4 in the recording folder.
TEST_F(XvfbShare, AShareDuringARecordingIsRecordedToAFile) {
  ::unsetenv("QEV_NO_REAL_DEVICES");
  ASSERT_TRUE(helper.run("window rec 00ff00 50 50 320 240"));
  ShareFixture f;
  f.give_media_engine();
  const auto folder =
      std::filesystem::temp_directory_path() / ("qev-share-rec-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::mutex mu;
  std::vector<recording::ScreenRecordingOutcome> outcomes;
  auto outcome = std::make_shared<std::function<void(const recording::ScreenRecordingOutcome&)>>(
      [&](const recording::ScreenRecordingOutcome& o) {
        std::lock_guard lock(mu);
        outcomes.push_back(o);
      });
  proto::Uuid round;
  round.bytes[0] = 7;
  f.sharing->screen_targets->set_target(f.calls->state().generation, round, folder,
                                        [&](const auto&) { return outcome; });

  const auto id = f.listed_window("rec");
  ASSERT_TRUE(f.run(pick_source(f.app, forms::SurfaceKind::Window, id, "me")));
  std::vector<std::string> seen;
  for (int i = 0; i < 300 && std::find(seen.begin(), seen.end(), "Start 320x240") == seen.end();
       ++i) {
    for (auto& c : share_commands(f)) seen.push_back(c);
    std::this_thread::sleep_for(20ms);
  }
  // Recorded once the share is announced and its gate passes.
  auto recorder = f.shares().active->output->recorder();
  for (int i = 0; i < 300 && !recorder->running(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(recorder->running());
  EXPECT_FALSE(f.shares().active->output->held());
  // A repaint reaches the writer, which opens its staging folder.
  const auto writing = [&] {
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().filename().string().starts_with(".screen-recording-")) return true;
    return false;
  };
  for (int i = 0; i < 300 && !writing(); ++i) {
    ASSERT_TRUE(helper.run(i % 2 ? "color rec 00ff00" : "color rec ff0000"));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(writing());
  // A new size of the window reaches the session too.
  ASSERT_TRUE(helper.run("resize rec 400 300"));
  bool resized = false;
  for (int i = 0; i < 300 && !resized; ++i) {
    for (auto& c : share_commands(f)) resized = resized || c == "Resize";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(resized);
  // The share's own pause holds the recording back until the share resumes.
  ASSERT_TRUE(f.run(pause_share(f.app, true)));
  EXPECT_FALSE(recorder->accepting());
  ASSERT_TRUE(f.run(pause_share(f.app, false)));
  EXPECT_TRUE(recorder->accepting());

  ASSERT_TRUE(f.run(stop_share(f.app)));
  std::lock_guard lock(mu);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].kind, recording::ScreenRecordingOutcome::Kind::Started);
  ASSERT_EQ(outcomes[1].kind, recording::ScreenRecordingOutcome::Kind::Saved);
  EXPECT_EQ(outcomes[1].file.parent_path(), folder);
  std::ifstream file(outcomes[1].file, std::ios::binary);
  std::string head(8, '\0');
  file.read(head.data(), 8);
  EXPECT_EQ(head.substr(4), "ftyp") << "an MP4 file";
  std::filesystem::remove_all(folder);
}

// Between the real worker and the share's output: frames pass while open.
class FrameValve final : public engine::ScreenSink {
 public:
  explicit FrameValve(std::shared_ptr<engine::ScreenSink> next) : next_(std::move(next)) {}
  tavro::support::Result<void, std::string> deliver(const curtain::GateOutput& frame,
                                                    std::uint64_t now) override {
    if (!open.load()) return {};
    auto r = next_->deliver(frame, now);
    ++passed;
    return r;
  }
  void stop() override { next_->stop(); }
  std::atomic<bool> open{true};
  std::atomic<std::uint64_t> passed{0};

 private:
  std::shared_ptr<engine::ScreenSink> next_;
};

// The share task's notices while a command holds the Calls lock: a flood of
// capture areas stays within the inbox's bound, the newest area and the end
// still arrive in order, and a frame of an area whose notice was still on its
// way never proves that area.
TEST_F(XvfbShare, NoticesWhileTheCallsLockIsHeldStayBoundedAndInOrder) {
  ::unsetenv("QEV_NO_REAL_DEVICES");
  ASSERT_TRUE(helper.run("window doc ff0000 100 100 320 240"));
  struct Tap {
    std::shared_ptr<FrameValve> valve;
    engine::ShareWorkerEvents events;
  };
  auto tap = std::make_shared<Tap>();
  auto deps = system_sharing_deps();
  deps.start_worker =
      [tap](const engine::ShareStart& start, std::shared_ptr<curtain::ShareGateHandle> gate,
            std::shared_ptr<engine::ScreenSink> sink, engine::ShareWorkerEvents events) {
        tap->valve = std::make_shared<FrameValve>(std::move(sink));
        tap->events = events;
        return engine::start_share_worker(start, std::move(gate), tap->valve, std::move(events));
      };
  ShareFixture f(std::move(deps));
  struct Untap {  // what the share holds goes before the fixture's runtime
    std::shared_ptr<Tap> tap;
    ~Untap() { *tap = Tap{}; }
  } untap{tap};
  f.give_media_engine();
  const auto doc = f.listed_window("doc");
  ASSERT_TRUE(f.run(pick_source(f.app, forms::SurfaceKind::Window, doc, "me")));
  // Repaints keep frames coming until `done`.
  const auto until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      EXPECT_TRUE(helper.run(i % 2 ? "color doc ff0000" : "color doc 00ff00"));
      std::this_thread::sleep_for(20ms);
    }
    return done();
  };
  const auto verified_at = [&](double x) {
    const auto share = f.state->snapshot().share;
    return share.exclusion_verified && share.region && share.region->x == x;
  };
  ASSERT_TRUE(until([&] { return f.state->snapshot().share.exclusion_verified; }));
  std::shared_ptr<ShareTask> task;
  std::shared_ptr<recording::GatedScreenOutput> output;
  {
    auto guard = f.calls->lock_blocking();
    task = f.shares().task;
    output = f.shares().active->output;
  }
  const auto area = [](double x) {
    return engine::ShareWorkerEvent{engine::ShareWorkerEvent::Geometry{
        capture::CaptureGeometry{x, 100, 320, 240, 320, 240, capture::CaptureSourceKind::Window}}};
  };

  {
    auto guard = f.calls->lock_blocking();
    // A frame notice the task takes and waits with ...
    const auto before = tap->valve->passed.load();
    output->set_recordable(false);  // the next frame is reported
    ASSERT_TRUE(until([&] { return tap->valve->passed.load() > before; }));
    tap->valve->open = false;
    output->set_recordable(true);
    ASSERT_TRUE(until([&] { return task->queued() == 0; }));
    // ... while a new area comes, and a frame of it.
    tap->events(area(7));
    const auto value = task->counter.load();
    tap->valve->open = true;
    ASSERT_TRUE(until([&] {
      const auto last = output->last_delivered();
      return last && last->share_value == value;
    }));
  }
  EXPECT_TRUE(until([&] { return verified_at(7); }))
      << "the new area is proven by a frame reported after its notice";

  // A flood of areas, then the end, while the lock is held.
  std::size_t seen_before = 0;
  {
    auto guard = f.calls->lock_blocking();
    (void)share_commands(f);
    for (int i = 0; i < 5000; ++i) {
      tap->events(area(1000 + i));
      ASSERT_LE(task->queued(), 3u) << "after " << i + 1 << " areas";
    }
    tap->events(engine::ShareWorkerEvent{engine::ShareWorkerEvent::Stopped{std::nullopt}});
    EXPECT_LE(task->queued(), 3u);
    seen_before = f.recorder->seen().size();
  }
  std::vector<std::string> after;
  for (int i = 0; i < 500 && std::find(after.begin(), after.end(), "Abort 0") == after.end(); ++i) {
    for (auto& c : share_commands(f)) after.push_back(c);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(std::find(after.begin(), after.end(), "Abort 0"), after.end());
  EXPECT_EQ(after.back(), "Abort 0") << "the end comes last";
  // The newest area was shown before the end; at most one older one (taken
  // before the flood filled the inbox) came before it.
  std::vector<double> regions;
  const auto seen = f.recorder->seen();
  for (std::size_t i = seen_before; i < seen.size(); ++i) {
    const auto& r = seen[i].share.region;
    if (r && (regions.empty() || regions.back() != r->x)) regions.push_back(r->x);
  }
  ASSERT_FALSE(regions.empty());
  EXPECT_LE(regions.size(), 2u);
  EXPECT_EQ(regions.back(), 5999.0);
}

TEST(ShareThumbnail, EncodingIsLittleEndianSizeThenRows) {
  auto image = capture::CaptureImage::create(2, 1, {1, 2, 3, 255, 4, 5, 6, 255}).value();
  EXPECT_EQ(encode_thumbnail(image),
            std::string("\x02\0\0\0\x01\0\0\0\x01\x02\x03\xff\x04\x05\x06\xff", 16));
}

}  // namespace
}  // namespace qev::app::sharing
