// A screen share between two application processes under Xvfb: A shares a
// test window through the page commands, B's frame hub receives it, a window
// of a curtain-listed application is painted over, both snapshots follow
// pause, resume and stop; B controls A's window and draws on the share. The
// figures (frame rate, repaint-to-frame delay and the sharer's CPU at 1080p
// with the curtain on and off) are a test of their own, labelled perf. With
// their windows, B's share window shows A's window and B's pen strokes land
// in A's overlay over it, B controls A's window from its share page, and
// the share pages carry the call's controls and the contact exchange.
// Three processes speaking tones of their own are recorded by one of them
// while it shares a window: tracks, video and manifest in its session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <unistd.h>

#include "qev/call_harness/harness.hpp"
#include "qev/core/invite.hpp"
#include "recording_steps.hpp"

namespace qev::call_harness {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// User and system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Repaints the window "doc" in two greys every 16 ms, from a thread of its
// own, until it is stopped or goes.
class Repainting {
 public:
  explicit Repainting(WindowHelper& windows)
      : thread_([this, &windows] {
          for (int i = 0; running_.load(); ++i) {
            windows.run(std::string("color doc ") + (i % 2 ? "202020" : "e0e0e0"));
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
          }
        }) {}
  ~Repainting() { stop(); }
  void stop() {
    if (running_.exchange(false)) thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

struct Call {
  std::unique_ptr<Harness> h;
  Peer* a = nullptr;
  Peer* b = nullptr;
  WindowHelper* windows = nullptr;
  std::string ida, idb;
};

// A and B in one call on a display with the test window "doc" at 1920x1080.
void start_call(Call& c, const ProcessOptions& options = {}) {
  std::string error;
  c.h = Harness::start({.xvfb = true, .screen = "2560x1440x24"}, error);
  ASSERT_TRUE(c.h) << error;
  c.windows = c.h->windows();
  ASSERT_TRUE(c.windows);
  ASSERT_TRUE(c.windows->run("window doc ff0000 0 0 1920 1080"));
  // Over it, a window of an application that A's curtain lists.
  ASSERT_TRUE(c.windows->run("window notes ffffff 600 300 300 200 class=secret-notes"));
  c.a = c.h->add_peer("a", options);
  c.b = c.h->add_peer("b", options);
  ASSERT_TRUE(c.a && c.b);
  const auto code = core::InviteCode::generate().value().str();
  for (auto* p : {c.a, c.b}) ASSERT_EQ(p->request("join " + code), "ok");
  for (auto* p : {c.a, c.b})
    ASSERT_TRUE(p->wait_snapshot([](const nlohmann::json& s) {
      return s["join"]["state"] == "inCall" && !s["roster"].empty() &&
             s["roster"][0]["state"] == "connected";
    })) << p->name()
        << " " << p->snapshot()["roster"].dump();
  c.ida = c.a->id();
  c.idb = c.b->id();
}

// A picks the window titled `title` through the page's commands.
void share_window(Peer& a, const std::string& ida, const std::string& title, bool curtain) {
  ASSERT_EQ(a.command("set_curtain_enabled", {{"enabled", curtain}}), "ok");
  ASSERT_EQ(a.command("start_share"), "ok");
  if (!curtain) {
    EXPECT_EQ(a.command("list_share_sources", {{"expectedCall", ida}}),
              "error Diese Quellenauswahl ist nicht mehr aktiv.")
        << "nothing is listed before the confirmation";
    ASSERT_EQ(a.command("confirm_share_without_curtain", {{"expectedCall", ida}}), "ok");
  }
  const auto listed = a.command("list_share_sources", {{"expectedCall", ida}});
  ASSERT_TRUE(listed.starts_with("ok [")) << listed;
  std::string id;
  for (const auto& e : nlohmann::json::parse(listed.substr(3)))
    if (e["title"] == title && e["surface"] == "window") id = e["id"];
  ASSERT_FALSE(id.empty()) << listed;
  ASSERT_EQ(
      a.command("pick_source", {{"surface", "window"}, {"sourceId", id}, {"expectedCall", ida}}),
      "ok");
}

bool viewing(const nlohmann::json& s, const std::string& sharer) {
  return s["share"]["state"] == "viewing" && s["share"]["sharer"] == sharer;
}

struct Figures {
  double fps = 0;
  double delay_median_ms = 0, delay_max_ms = 0;
  double cpu_percent = 0;
  std::string size;
};

// Repaints at A, each timed until B's frames show it; then A's window
// repainted at 60 Hz for three seconds while B counts the frames it gets.
Figures measure(Call& c) {
  Figures f;
  std::vector<double> delays;
  const char* colours[] = {"00ff00", "0000ff", "ffff00", "00ffff", "ff00ff", "ffffff"};
  for (int i = 0; i < 12; ++i) {
    const std::string colour = colours[i % 6];
    const auto t0 = now_ns();
    EXPECT_TRUE(c.windows->run("color doc " + colour));
    const auto seen = std::strtoll(
        c.b->request("await_screen " + c.ida + " " + colour + " 5000", 10s).c_str(), nullptr, 10);
    EXPECT_GT(seen, 0) << "B never saw " << colour;
    if (seen > 0) delays.push_back(static_cast<double>(seen - t0) / 1e6);
  }
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    f.delay_median_ms = delays[delays.size() / 2];
    f.delay_max_ms = delays.back();
  }

  Repainting repainting(*c.windows);
  std::this_thread::sleep_for(500ms);
  const double cpu0 = cpu_seconds(c.a->process().pid());
  const auto t0 = Clock::now();
  const auto seen = nlohmann::json::parse(c.b->request("screen " + c.ida + " 3000", 20s));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu1 = cpu_seconds(c.a->process().pid());
  repainting.stop();
  f.fps = seen["frames"].get<double>() / wall;
  f.cpu_percent = 100.0 * (cpu1 - cpu0) / wall;
  f.size = std::to_string(seen["sourceWidth"].get<int>()) + "x" +
           std::to_string(seen["sourceHeight"].get<int>());
  return f;
}

void print(const char* label, const Figures& f) {
  std::printf(
      "[ figure ] window share %s, curtain %s: %.1f frames/s at B, repaint-to-frame delay "
      "median %.0f ms (max %.0f ms), A's CPU %.0f%%\n",
      f.size.c_str(), label, f.fps, f.delay_median_ms, f.delay_max_ms, f.cpu_percent);
}

TEST(ShareEndToEnd, AWindowShareReachesTheOtherProcessAndFollowsPauseAndStop) {
  Call c;
  start_call(c);
  ASSERT_FALSE(HasFatalFailure());
  Peer& a = *c.a;
  Peer& b = *c.b;

  ASSERT_EQ(a.command("add_custom_app", {{"identity", {{"os", "linux"}, {"id", "Secret-Notes"}}}}),
            "ok");
  share_window(a, c.ida, "doc", true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a.wait_snapshot(
      [&](const nlohmann::json& s) {
        return s["share"]["state"] == "sharing" && s["me"]["sharing"] == true;
      },
      30s))
      << a.snapshot()["share"].dump();
  EXPECT_EQ(a.snapshot()["share"]["curtain"], "armed");
  // A window share whose frames the gate lets through is proven, with the open policy.
  EXPECT_TRUE(a.wait_snapshot(
      [](const nlohmann::json& s) {
        return s["share"]["exclusionVerified"] == true &&
               s["share"]["surfacePolicy"]["hud"] == "allowed";
      },
      10s))
      << a.snapshot()["share"].dump();
  ASSERT_TRUE(b.wait_snapshot([&](const nlohmann::json& s) { return viewing(s, c.ida); }, 30s))
      << b.snapshot()["share"].dump();
  const auto viewed = b.snapshot();
  EXPECT_EQ(viewed["share"]["surface"], "window");
  EXPECT_EQ(viewed["share"]["size"], (nlohmann::json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(viewed["roster"][0]["sharing"], true);

  // B's frames show the window: red at first.
  ASSERT_GT(
      std::strtoll(b.request("await_screen " + c.ida + " ff0000 20000", 30s).c_str(), nullptr, 10),
      0)
      << b.request("screen " + c.ida + " 500");
  // The listed window is painted over where it lies on the shared one.
  // The pixel there, then the one at the centre (the shared window's own).
  const auto notes = [&] {
    for (int i = 0; i < 10; ++i) {
      const auto seen = nlohmann::json::parse(b.request("screen " + c.ida + " 1500 750 400", 10s));
      if (seen["pixel"].is_array()) {
        auto out = seen["pixel"].get<std::vector<int>>();
        for (int v : seen["centre"]) out.push_back(v);
        return out;
      }
    }
    return std::vector<int>{};
  };
  const auto masked = notes();
  ASSERT_EQ(masked.size(), 6u);
  EXPECT_TRUE(std::all_of(masked.begin(), masked.begin() + 3, [](int v) { return v < 40; }))
      << "the notes window shows: " << masked[0] << "," << masked[1] << "," << masked[2];

  // Paused: B sees the held share, and its frames stop showing A's window.
  ASSERT_EQ(a.command("pause_share", {{"paused", true}}), "ok");
  EXPECT_TRUE(b.wait_snapshot(
      [&](const nlohmann::json& s) {
        return viewing(s, c.ida) && s["share"]["curtain"] == "paused";
      },
      20s))
      << b.snapshot()["share"].dump();
  EXPECT_TRUE(c.windows->run("color doc 00ff00"));
  EXPECT_EQ(b.request("await_screen " + c.ida + " 00ff00 1500", 10s), "-1")
      << "a paused share shows no new content";
  ASSERT_EQ(a.command("pause_share", {{"paused", false}}), "ok");
  EXPECT_TRUE(b.wait_snapshot(
      [&](const nlohmann::json& s) {
        return viewing(s, c.ida) && s["share"]["curtain"] != "paused";
      },
      20s))
      << b.snapshot()["share"].dump();
  EXPECT_GT(
      std::strtoll(b.request("await_screen " + c.ida + " 00ff00 10000", 20s).c_str(), nullptr, 10),
      0)
      << "resumed: " << b.request("screen " + c.ida + " 500");

  ASSERT_EQ(a.command("stop_share"), "ok");
  EXPECT_TRUE(a.wait_snapshot(
      [](const nlohmann::json& s) {
        return s["share"]["state"] == "idle" && s["me"]["sharing"] == false;
      },
      20s))
      << a.snapshot()["share"].dump();
  EXPECT_TRUE(b.wait_snapshot(
      [](const nlohmann::json& s) {
        return s["share"]["state"] == "idle" && s["share"]["sharer"].is_null() &&
               s["roster"][0]["sharing"] == false;
      },
      20s))
      << b.snapshot()["share"].dump();

  // The same window again with the curtain off, for the figures beside it.
  share_window(a, c.ida, "doc", false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(b.wait_snapshot([&](const nlohmann::json& s) { return viewing(s, c.ida); }, 30s))
      << b.snapshot()["share"].dump();
  EXPECT_EQ(a.snapshot()["share"]["curtain"], "off");
  // Without the curtain nothing is painted over: the window's place shows
  // what the shared window itself shows there (a window is captured whole,
  // not what lies over it).
  // The gate may still paint over the first frames of the new share, until
  // its next look at the listed windows finds the curtain off.
  // Every channel counts: the doc is green by now and the paint black, alike in red.
  const auto painted_over = [](const std::vector<int>& seen) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(seen[i] - seen[i + 3]) > 40) return true;
    return false;
  };
  auto open = notes();
  for (int tries = 0; tries < 20 && open.size() == 6u && painted_over(open); ++tries) {
    std::this_thread::sleep_for(250ms);
    open = notes();
  }
  ASSERT_EQ(open.size(), 6u);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(open[i], open[i + 3], 40)
        << "without the curtain the notes window shows: " << open[0] << "," << open[1] << ","
        << open[2];
  ASSERT_EQ(a.command("stop_share"), "ok");
  for (auto* p : {c.a, c.b}) EXPECT_EQ(p->request("leave"), "ok");
}

// The figures, with the curtain on and off in one run. They measure the
// machine as much as the code: labelled perf, left out of the test script.
TEST(ShareEndToEnd, FiguresAtFullHd) {
  Call c;
  start_call(c);
  ASSERT_FALSE(HasFatalFailure());
  for (const bool curtain : {true, false}) {
    share_window(*c.a, c.ida, "doc", curtain);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        c.b->wait_snapshot([&](const nlohmann::json& s) { return viewing(s, c.ida); }, 30s));
    ASSERT_TRUE(c.windows->run("color doc ff0000"));
    ASSERT_GT(std::strtoll(c.b->request("await_screen " + c.ida + " ff0000 20000", 30s).c_str(),
                           nullptr, 10),
              0);
    print(curtain ? "on" : "off", measure(c));
    ASSERT_EQ(c.a->command("stop_share"), "ok");
    ASSERT_TRUE(c.b->wait_snapshot(
        [](const nlohmann::json& s) { return s["share"]["state"] == "idle"; }, 20s));
  }
  for (auto* p : {c.a, c.b}) EXPECT_EQ(p->request("leave"), "ok");
}

// The guard arguments a window passes, from its own snapshot.
nlohmann::json guards(Peer& p, bool with_generation) {
  const auto s = p.snapshot();
  nlohmann::json g = {{"expectedCall", s["me"]["id"]},
                      {"expectedCallGeneration", s["callGeneration"]},
                      {"expectedSharer", s["share"]["sharer"]},
                      {"expectedShare", s["share"]["id"]}};
  if (with_generation) g["expectedGeneration"] = s["share"]["control"]["generation"];
  return g;
}

nlohmann::json pointer(const char* kind, double x, double y) {
  nlohmann::json in = {{"kind", kind}, {"x", x}, {"y", y}};
  if (std::string_view(kind) == "mouseDown") in["clickCount"] = 1;
  return in;
}

nlohmann::json key(const char* kind, int code, std::optional<std::uint64_t> flags = {}) {
  nlohmann::json in = {{"kind", kind}, {"keyCode", code}};
  if (flags) in["flags"] = *flags;
  return in;
}

// The next report of the window helper that is no button motion noise.
std::string next_report(WindowHelper& w) {
  return w.report(10s).value_or("(none)");
}

// B asks to control A's share, A grants; B's clicks and keys reach A's test
// window through XTest, a held key is let go when A revokes. Prints the delay
// from B's command to A's X event.
TEST(ShareEndToEnd, RemoteControlFromTheOtherProcess) {
  Call c;
  start_call(c);
  ASSERT_FALSE(HasFatalFailure());
  Peer& a = *c.a;
  Peer& b = *c.b;
  share_window(a, c.ida, "doc", true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(b.wait_snapshot([&](const nlohmann::json& s) { return viewing(s, c.ida); }, 30s))
      << b.snapshot()["share"].dump();
  ASSERT_TRUE(a.wait_snapshot(
      [](const nlohmann::json& s) {
        return s["share"]["state"] == "sharing" && s["share"]["id"].is_number();
      },
      30s));

  ASSERT_EQ(b.command("request_control", guards(b, false)), "ok");
  ASSERT_TRUE(a.wait_snapshot(
      [](const nlohmann::json& s) { return s["share"]["control"]["incoming"].is_object(); }, 20s))
      << a.snapshot()["share"]["control"].dump();
  const auto incoming = a.snapshot()["share"]["control"]["incoming"];
  EXPECT_EQ(incoming["peerId"], c.idb);
  auto grant = guards(a, false);
  grant["requester"] = incoming["peerId"];
  grant["requestId"] = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(a.command("grant_control", grant), "ok \"ignored\"") << "another request id";
  grant["requestId"] = incoming["requestId"];
  ASSERT_EQ(a.command("grant_control", grant), "ok \"sent\"");
  ASSERT_TRUE(b.wait_snapshot(
      [&](const nlohmann::json& s) {
        return s["share"]["control"]["controlling"] == c.ida &&
               s["share"]["control"]["generation"].is_string();
      },
      20s))
      << b.snapshot()["share"]["control"].dump();
  ASSERT_TRUE(a.wait_snapshot(
      [&](const nlohmann::json& s) { return s["share"]["control"]["controller"] == c.idb; }, 20s));

  // Clicks at a quarter of the shared window land at its pixel (480, 270).
  auto& w = *c.windows;
  auto input = guards(b, true);
  const auto send = [&](const nlohmann::json& in) {
    auto args = input;
    args["input"] = in;
    return b.command("share_control_input", args);
  };
  EXPECT_EQ(send(nlohmann::json{{"kind", "mouseMove"}, {"x", 1.5}, {"y", 0}}),
            "error Die Steuerungseingabe ist ungültig.");
  std::vector<double> delays;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    ASSERT_EQ(send(pointer("mouseDown", 0.25, 0.25)), "ok");
    const auto pressed = next_report(w);
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_EQ(pressed, "button doc press 1 480 270");
    ASSERT_EQ(send(pointer("mouseUp", 0.25, 0.25)), "ok");
    EXPECT_EQ(next_report(w), "button doc release 1 480 270");
  }
  std::sort(delays.begin(), delays.end());
  std::printf(
      "[ figure ] remote control, B's command to A's X event: median %.1f ms, p99 %.1f ms\n",
      delays[delays.size() / 2], delays[delays.size() * 99 / 100]);

  // Keys, one from the numeric keypad (its flag passes the same mask on both sides).
  ASSERT_EQ(send(key("keyDown", 0)), "ok");
  EXPECT_EQ(next_report(w), "key doc press a");
  ASSERT_EQ(send(key("keyUp", 0)), "ok");
  EXPECT_EQ(next_report(w), "key doc release a");
  ASSERT_EQ(send(key("keyDown", 83, 0x200000)), "ok");
  // The keypad's 1 key, read without Num Lock.
  EXPECT_EQ(next_report(w), "key doc press KP_End");
  ASSERT_EQ(send(key("keyUp", 83, 0x200000)), "ok");
  EXPECT_EQ(next_report(w), "key doc release KP_End");

  // B draws on the share: A gets the stroke as its windows would.
  const auto viewer = [&](nlohmann::json extra) {
    auto args = nlohmann::json::object();
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  };
  (void)a.request("events qev://ptr");
  ASSERT_EQ(b.command("set_pen", viewer({{"on", true}})), "ok");
  ASSERT_EQ(b.command("stroke_points",
                      viewer({{"sid", 4},
                              {"points", {{{"x", 0.0}, {"y", 0.0}}, {{"x", 1.0}, {"y", 0.5}}}}})),
            "ok");
  ASSERT_EQ(b.command("stroke_end", viewer({{"sid", 4}})), "ok");
  // The points and the end travel on different channels: either may come
  // first, and a loaded link may have to resend the end.
  nlohmann::json strokes = nlohmann::json::array();
  const auto kind_of = [&](const char* kind) {
    const auto it = std::find_if(strokes.begin(), strokes.end(),
                                 [&](const nlohmann::json& e) { return e["kind"] == kind; });
    return it == strokes.end() ? nlohmann::json() : *it;
  };
  for (const auto limit = Clock::now() + 30s;
       (kind_of("stroke").is_null() || kind_of("strokeEnd").is_null()) && Clock::now() < limit;
       std::this_thread::sleep_for(50ms)) {
    for (auto& e : nlohmann::json::parse(a.request("events qev://ptr")))
      if (e["kind"] == "stroke" || e["kind"] == "strokeEnd") strokes.push_back(e);
  }
  ASSERT_EQ(strokes.size(), 2u) << strokes.dump();
  const auto stroke = kind_of("stroke"), end = kind_of("strokeEnd");
  ASSERT_TRUE(stroke.is_object() && end.is_object()) << strokes.dump();
  EXPECT_EQ(stroke["peerId"], c.idb);
  EXPECT_EQ(stroke["sid"], 4);
  EXPECT_EQ(stroke["points"][1]["x"], 1.0);
  EXPECT_NEAR(stroke["points"][1]["y"].get<double>(), 0.5, 1e-4);
  EXPECT_EQ(end["peerId"], c.idb);
  EXPECT_EQ(end["sid"], 4);
  // B's own pen shows in B's marks.
  EXPECT_TRUE(
      b.wait_snapshot([](const nlohmann::json& s) { return s["share"]["marks"] == "pen"; }, 10s))
      << b.snapshot()["share"].dump();
  ASSERT_EQ(b.command("set_pen", viewer({{"on", false}})), "ok");
  EXPECT_TRUE(
      b.wait_snapshot([](const nlohmann::json& s) { return s["share"]["marks"] == "off"; }, 10s));

  // A key still down when A revokes is let go.
  ASSERT_EQ(send(key("keyDown", 11)), "ok");
  EXPECT_EQ(next_report(w), "key doc press b");
  auto revoke = guards(a, true);
  ASSERT_EQ(a.command("revoke_control", revoke), "ok");
  EXPECT_EQ(next_report(w), "key doc release b");
  EXPECT_TRUE(b.wait_snapshot(
      [](const nlohmann::json& s) { return s["share"]["control"]["controlling"].is_null(); }, 20s))
      << b.snapshot()["share"]["control"].dump();
  // Input after the revoke is dropped quietly.
  EXPECT_EQ(send(key("keyDown", 0)), "ok");
  EXPECT_EQ(w.report(1s), std::nullopt);

  // Control again, then a flood of clicks far beyond the queue's 128: the
  // queue revokes the control, later inputs answer its text, and A's window
  // gets no more clicks than B's commands had taken.
  ASSERT_EQ(b.command("request_control", guards(b, false)), "ok");
  ASSERT_TRUE(a.wait_snapshot(
      [](const nlohmann::json& s) { return s["share"]["control"]["incoming"].is_object(); }, 20s));
  grant = guards(a, false);
  grant["requester"] = c.idb;
  grant["requestId"] = a.snapshot()["share"]["control"]["incoming"]["requestId"];
  ASSERT_EQ(a.command("grant_control", grant), "ok \"sent\"");
  ASSERT_TRUE(b.wait_snapshot(
      [&](const nlohmann::json& s) { return s["share"]["control"]["controlling"] == c.ida; }, 20s));
  auto flood = guards(b, true);
  flood["input"] = pointer("click", 0.25, 0.25);
  const auto flooded =
      nlohmann::json::parse(b.request("flood 3000 share_control_input " + flood.dump(), 120s));
  const int taken = flooded["ok"].get<int>();
  // B hears of the revoke while it floods or, on a fast sender, only after.
  const int refused =
      flooded["errors"].value("The remote-control input queue is full; control was revoked.", 0);
  EXPECT_EQ(taken + refused, 3000) << flooded.dump();
  EXPECT_TRUE(b.wait_snapshot(
      [](const nlohmann::json& s) { return s["share"]["control"]["controlling"].is_null(); }, 20s))
      << "the flood ended B's control";
  int presses = 0;
  for (auto r = w.report(2s); r; r = w.report(2s)) presses += r->starts_with("button doc press");
  std::printf("flood: %d of 3000 clicks taken, %d reached A's window\n", taken, presses);
  EXPECT_LE(presses, taken);
  EXPECT_LT(presses, 3000) << "A's full queue dropped the rest";
  ASSERT_EQ(a.command("stop_share"), "ok");
  for (auto* p : {c.a, c.b}) EXPECT_EQ(p->request("leave"), "ok");
}

// A page's answer (JSON) in one of a peer's windows.
nlohmann::json page(Peer& p, const std::string& label, const std::string& expression) {
  return nlohmann::json::parse(p.request("page@" + label + " " + expression), nullptr, false);
}

// Asks until `done` holds for the answer, at most `limit`; the last answer.
nlohmann::json until(const std::function<nlohmann::json()>& ask,
                     const std::function<bool(const nlohmann::json&)>& done,
                     std::chrono::milliseconds limit = 30s) {
  const auto end = Clock::now() + limit;
  nlohmann::json last = ask();
  while (!done(last) && Clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    last = ask();
  }
  return last;
}

bool near(const nlohmann::json& rgb, int r, int g, int b) {
  if (!rgb.is_array() || rgb.size() < 3) return false;
  const int want[3] = {r, g, b};
  for (int i = 0; i < 3; ++i)
    if (std::abs(rgb[i].get<int>() - want[i]) > 40) return false;
  return true;
}

// B draws a stroke through the pen on its share window's picture, from
// (x0, y) to (x1, y) in fractions of the picture, as pointer events. They
// fall on whole CSS pixels, as a mouse's do: the answer is the fraction of
// the picture's height that the stroke really lies at (false without a
// picture).
std::string stroke_script(double x0, double x1, double y) {
  return "(() => { const c = document.getElementById('marks'); const b = c.getBoundingClientRect();"
         " const p = qevShare.place(); if (!p) return false;"
         " const top = Math.round(b.top + p.y + " +
         std::to_string(y) +
         " * p.height);"
         " const at = (fx) => ({clientX: Math.round(b.left + p.x + fx * p.width), clientY: top,"
         " button: 0, pointerId: 1, bubbles: true});"
         " c.dispatchEvent(new PointerEvent('pointerdown', at(" +
         std::to_string(x0) + ")));" +
         " for (let i = 1; i <= 10; i++) c.dispatchEvent(new PointerEvent('pointermove', at(" +
         std::to_string(x0) + " + i * " + std::to_string((x1 - x0) / 10) + ")));" +
         " c.dispatchEvent(new PointerEvent('pointerup', at(" + std::to_string(x1) +
         "))); return (top - b.top - p.y) / p.height; })()";
}

// A and B with their windows; A shares "doc" with the curtain on and B views it.
void viewed_with_windows(Call& c) {
  start_call(c, ProcessOptions{.args = {"--windows"}});
  if (::testing::Test::HasFatalFailure()) return;
  share_window(*c.a, c.ida, "doc", true);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(c.b->wait_snapshot([&](const nlohmann::json& s) { return viewing(s, c.ida); }));
}

TEST(ShareWindows, TheShareWindowAndTheOverlayBetweenTwoInstances) {
  Call c;
  viewed_with_windows(c);
  if (HasFatalFailure()) return;
  Peer& a = *c.a;
  Peer& b = *c.b;

  // B's share window opens by itself and shows A's window, pixel for pixel
  // in colour, through the frame scheme (away from the curtain-listed
  // window, which A's curtain paints over).
  const auto shown =
      until([&] { return nlohmann::json::parse(b.request("window share")); },
            [](const nlohmann::json& w) { return w["exists"] == true && w["visible"] == true; });
  ASSERT_EQ(shown["visible"], true) << shown.dump();
  const auto pixel = [&](double fx, double fy) {
    return page(b, "share",
                "qevShare.pixel(" + std::to_string(fx) + ", " + std::to_string(fy) + ")");
  };
  const auto red = until([&] { return pixel(0.15, 0.7); },
                         [](const nlohmann::json& p) { return near(p, 255, 0, 0); });
  ASSERT_TRUE(near(red, 255, 0, 0)) << red.dump();
  ASSERT_TRUE(c.windows->run("color doc 00ff00"));
  const auto green = until([&] { return pixel(0.15, 0.7); },
                           [](const nlohmann::json& p) { return near(p, 0, 255, 0); });
  EXPECT_TRUE(near(green, 0, 255, 0)) << green.dump();

  // A's own share window shows A's share as B gets it.
  ASSERT_EQ(a.command("open_share_window@pill"), "ok");
  const auto own = until([&] { return page(a, "share", "qevShare.pixel(0.15, 0.7)"); },
                         [](const nlohmann::json& p) { return near(p, 0, 255, 0); });
  EXPECT_TRUE(near(own, 0, 255, 0)) << own.dump();

  // A's overlay lies exactly over the shared window, directly above it.
  const unsigned long doc = c.windows->window("doc");
  const auto over = [&](int x, int y) {
    return until([&] { return nlohmann::json::parse(a.request("window overlay")); },
                 [&](const nlohmann::json& w) {
                   return w["exists"] == true && w["visible"] == true && w["x"] == x && w["y"] == y;
                 });
  };
  auto overlay = over(0, 0);
  ASSERT_EQ(overlay["visible"], true) << overlay.dump();
  EXPECT_EQ(std::tuple(overlay["width"].get<int>(), overlay["height"].get<int>()),
            std::tuple(1920, 1080));
  EXPECT_EQ(overlay["below"].get<unsigned long>(), doc) << "directly above the shared window";
  EXPECT_EQ(overlay["inputRects"], 0) << "no input shape: clicks pass through";

  // With the pen off a click on the overlay reaches the window below.
  ASSERT_TRUE(c.windows->run("click 100 700"));
  EXPECT_EQ(c.windows->report(), "button doc press 1 100 700");
  EXPECT_EQ(c.windows->report(), "button doc release 1 100 700");

  // What the screen shows of the shared window before any mark is drawn.
  const auto shot_file = c.h->root() / "screen.ppm";
  const auto plain = c.windows->shot(0, 0, 1920, 1080, shot_file);
  ASSERT_EQ(plain.size(), 1920u * 1080u);

  // B draws with the pen: A's overlay shows the stroke where B drew it.
  ASSERT_EQ(page(b, "share", "(document.getElementById('pen').click(), true)"), true);
  ASSERT_TRUE(
      b.wait_snapshot([](const nlohmann::json& s) { return s["share"]["marks"] == "pen"; }));
  const auto drawn = page(b, "share", stroke_script(0.1, 0.3, 0.7));
  ASSERT_TRUE(drawn.is_number()) << drawn.dump();
  const double fy = drawn.get<double>();
  const auto strokes =
      until([&] { return page(a, "overlay", "qevOverlay.strokes()"); },
            [](const nlohmann::json& n) { return n.is_number() && n.get<int>() >= 1; });
  ASSERT_EQ(strokes, 1);
  const auto mark =
      until([&] { return page(a, "overlay", "qevOverlay.pixel(0.2, " + std::to_string(fy) + ")"); },
            [](const nlohmann::json& p) { return p.is_array() && p[3].get<int>() > 200; });
  ASSERT_TRUE(mark.is_array() && mark[3].get<int>() > 200) << mark.dump();
  EXPECT_EQ(page(a, "overlay", "qevOverlay.pixel(0.2, 0.2)")[3], 0) << "transparent elsewhere";
  // The stroke has one colour wherever it shows: in B's own share window as
  // in A's overlay.
  const auto own_mark = page(b, "share", "qevShare.mark(0.2, " + std::to_string(fy) + ")");
  ASSERT_TRUE(own_mark.is_array() && own_mark.size() == 4) << own_mark.dump();
  EXPECT_GT(own_mark[3].get<int>(), 200) << own_mark.dump();
  EXPECT_TRUE(near(own_mark, mark[0].get<int>(), mark[1].get<int>(), mark[2].get<int>()))
      << "B's share window " << own_mark.dump() << ", A's overlay " << mark.dump();
  const std::uint32_t drawn_colour = std::uint32_t(mark[0].get<int>()) << 16 |
                                     std::uint32_t(mark[1].get<int>()) << 8 |
                                     std::uint32_t(mark[2].get<int>());
  // On the screen itself (Xvfb has no compositor, so nothing blends the
  // overlay): the shared window stays visible through it where nothing is drawn.
  const auto screen = [&](int x, int y) {
    const auto p = c.windows->pixel(x, y);
    return p ? nlohmann::json::array({(*p >> 16) & 0xff, (*p >> 8) & 0xff, *p & 0xff})
             : nlohmann::json();
  };
  for (const auto& [x, y] : {std::pair{384, 216}, std::pair{1880, 1000}, std::pair{384, 720}}) {
    const auto seen = until([&] { return screen(x, y); },
                            [](const nlohmann::json& p) { return near(p, 0, 255, 0); });
    EXPECT_TRUE(near(seen, 0, 255, 0)) << x << "," << y << ": " << seen.dump();
  }

  // Pixel by pixel, the screen with the stroke on the overlay: outside the
  // stroke's band it shows what it showed before; inside, the stroke's own
  // colour or the window's pixel, nothing else (no black of a clear overlay
  // pixel). The share and call windows lie above the overlay and show the
  // stroke in their own pictures: they are left out.
  const int cy = static_cast<int>(std::floor(fy * 1080));
  const auto stroke_colour = [&](std::uint32_t p) {
    const auto channel = [](std::uint32_t v, int shift) { return int(v >> shift & 0xff); };
    return std::abs(channel(p, 16) - channel(drawn_colour, 16)) <= 8 &&
           std::abs(channel(p, 8) - channel(drawn_colour, 8)) <= 8 &&
           std::abs(channel(p, 0) - channel(drawn_colour, 0)) <= 8;
  };
  const auto centre = until([&] { return nlohmann::json(c.windows->pixel(384, cy).value_or(0)); },
                            [&](const nlohmann::json& p) { return p == drawn_colour; });
  ASSERT_EQ(centre, drawn_colour) << "the stroke never showed on the screen";
  std::vector<std::array<int, 4>> above;
  for (const char* title : {"Qev", "Qev Anruf"})
    for (const auto& g : c.windows->geometry(title))
      if (g != std::array{0, 0, 1920, 1080}) above.push_back(g);
  const auto left_out = [&](int x, int y) {
    return std::any_of(above.begin(), above.end(), [&](const auto& g) {
      return x >= g[0] && y >= g[1] && x < g[0] + g[2] && y < g[1] + g[3];
    });
  };
  // The stroke from 0.1 to 0.3 of the width, 4 px wide with round ends; B's
  // events fall on its whole CSS pixels, about 1.7 of A's.
  const auto in_band = [&](int x, int y) {
    return x >= 192 - 5 && x <= 576 + 5 && y >= cy - 4 && y <= cy + 4;
  };
  const auto marked = c.windows->shot(0, 0, 1920, 1080, shot_file);
  ASSERT_EQ(marked.size(), plain.size());
  long outside = 0, foreign = 0, stroke_pixels = 0;
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) {
      if (left_out(x, y)) continue;
      const auto before = plain[std::size_t(y) * 1920 + x];
      const auto now = marked[std::size_t(y) * 1920 + x];
      if (!in_band(x, y)) {
        outside += now != before;
      } else if (stroke_colour(now)) {
        ++stroke_pixels;
      } else {
        foreign += now != before;
      }
    }
  std::printf(
      "[ figure ] overlay without a compositor: %ld pixels differ outside the stroke, "
      "%ld in its band are neither the stroke nor the window, %ld show the stroke\n",
      outside, foreign, stroke_pixels);
  EXPECT_EQ(outside, 0) << "the overlay covers the shared window outside the stroke";
  EXPECT_EQ(foreign, 0) << "the stroke shows other colours than its own";
  EXPECT_GE(stroke_pixels, 384 * 3) << "the stroke is drawn as B drew it";

  // The stroke never reaches the frames B receives: a repaint of A's window
  // shows at the stroke's place in B's picture too.
  ASSERT_TRUE(c.windows->run("color doc 0000ff"));
  const auto under = until([&] { return pixel(0.2, 0.7); },
                           [](const nlohmann::json& p) { return near(p, 0, 0, 255); });
  EXPECT_TRUE(near(under, 0, 0, 255)) << under.dump();

  // The overlay follows the shared window when it moves.
  ASSERT_TRUE(c.windows->run("move doc 300 200"));
  overlay = over(300, 200);
  EXPECT_EQ(std::tuple(overlay["x"].get<int>(), overlay["y"].get<int>()), std::tuple(300, 200))
      << overlay.dump();

  // Raised over the overlay, the window soon has it directly above again.
  ASSERT_TRUE(c.windows->run("raise doc"));
  const auto restacked = until([&] { return nlohmann::json::parse(a.request("window overlay")); },
                               [&](const nlohmann::json& w) { return w["below"] == doc; });
  EXPECT_EQ(restacked["below"].get<unsigned long>(), doc) << restacked.dump();

  // A's own pen on: the overlay takes the click (a stroke of A's own) and
  // the window below gets nothing; off again, clicks pass once more.
  ASSERT_EQ(a.command("set_pen", {{"on", true}}), "ok");
  const auto input = [&](bool some) {
    return until([&] { return nlohmann::json::parse(a.request("window overlay")); },
                 [&](const nlohmann::json& w) { return (w["inputRects"].get<int>() > 0) == some; });
  };
  EXPECT_GT(input(true)["inputRects"].get<int>(), 0);
  // Xvfb cannot blend: the whole overlay shows (the share's own picture under
  // the marks) and takes the pen.
  EXPECT_EQ(until([&] { return page(a, "overlay", "qevOverlay.whole()"); },
                  [](const nlohmann::json& v) { return v == true; }),
            true);
  // ... once the window's own shape is whole too: the page tells first.
  EXPECT_EQ(until([&] { return nlohmann::json::parse(a.request("window overlay")); },
                  [](const nlohmann::json& w) { return w.value("drawnWhole", false); })
                .value("drawnWhole", false),
            true);
  const auto before = page(a, "overlay", "qevOverlay.strokes()").get<int>();
  ASSERT_TRUE(c.windows->run("click 500 900"));
  const auto taken = until([&] { return page(a, "overlay", "qevOverlay.strokes()"); },
                           [&](const nlohmann::json& n) { return n.get<int>() > before; });
  EXPECT_EQ(taken, before + 1) << "A's own stroke";
  EXPECT_EQ(c.windows->report(300ms), std::nullopt) << "the overlay took the click";
  ASSERT_EQ(a.command("set_pen", {{"on", false}}), "ok");
  EXPECT_EQ(input(false)["inputRects"], 0);
  ASSERT_TRUE(c.windows->run("click 400 800"));
  EXPECT_EQ(c.windows->report(), "button doc press 1 100 600");
}

// B asks for control from its share window's page, A grants it, and B's
// pointer and keys over the picture in that page reach A's window; B's page
// then gives control up.
TEST(ShareWindows, ControlAskedForAndUsedFromTheSharePage) {
  Call c;
  viewed_with_windows(c);
  if (HasFatalFailure()) return;
  Peer& a = *c.a;
  Peer& b = *c.b;
  const auto shown = until([&] { return page(b, "share", "qevShare.size()"); },
                           [](const nlohmann::json& v) { return v.is_array(); });
  ASSERT_TRUE(shown.is_array()) << "B's share page never showed a picture";
  const auto button = [&] {
    return page(b, "share", "document.getElementById('control').textContent");
  };
  ASSERT_EQ(until(button, [](const nlohmann::json& t) { return t == "Steuerung anfragen"; }),
            "Steuerung anfragen");

  ASSERT_EQ(page(b, "share", "(document.getElementById('control').click(), true)"), true);
  ASSERT_TRUE(a.wait_snapshot(
      [](const nlohmann::json& s) { return s["share"]["control"]["incoming"].is_object(); }, 20s))
      << a.snapshot()["share"]["control"].dump();
  auto grant = guards(a, false);
  grant["requester"] = a.snapshot()["share"]["control"]["incoming"]["peerId"];
  grant["requestId"] = a.snapshot()["share"]["control"]["incoming"]["requestId"];
  ASSERT_EQ(a.command("grant_control", grant), "ok \"sent\"");
  ASSERT_EQ(until(button, [](const nlohmann::json& t) { return t == "Steuerung beenden"; }),
            "Steuerung beenden");

  // A press and release at a quarter of the picture: A's window gets them
  // near its pixel (480, 270) (the page's events fall on whole CSS pixels).
  const std::string press = R"((() => {
    const marks = document.getElementById('marks');
    const box = marks.getBoundingClientRect();
    const at = {clientX: box.left + place.x + place.width / 4, clientY: box.top + place.y + place.height / 4,
                pointerId: 1, bubbles: true};
    marks.dispatchEvent(new PointerEvent('pointerdown', Object.assign({button: 0, buttons: 1}, at)));
    marks.dispatchEvent(new PointerEvent('pointerup', Object.assign({button: 0}, at)));
    document.getElementById('stage').dispatchEvent(new KeyboardEvent('keydown', {code: 'KeyA', bubbles: true}));
    document.getElementById('stage').dispatchEvent(new KeyboardEvent('keyup', {code: 'KeyA', bubbles: true}));
    return true;
  })())";
  std::string line = press;  // the peer reads one request a line
  std::replace(line.begin(), line.end(), '\n', ' ');
  ASSERT_EQ(page(b, "share", line), true);
  for (const char* what : {"press", "release"}) {
    const auto report = c.windows->report();
    ASSERT_TRUE(report) << "A's window got no " << what;
    int x = 0, y = 0;
    char seen[16] = {};
    ASSERT_EQ(std::sscanf(report->c_str(), "button doc %15s 1 %d %d", seen, &x, &y), 3) << *report;
    EXPECT_EQ(std::string(seen), what);
    EXPECT_NEAR(x, 480, 4) << *report;
    EXPECT_NEAR(y, 270, 4) << *report;
  }
  EXPECT_EQ(c.windows->report(), "key doc press a");
  EXPECT_EQ(c.windows->report(), "key doc release a");

  // B gives control up from the page.
  ASSERT_EQ(page(b, "share", "(document.getElementById('control').click(), true)"), true);
  ASSERT_TRUE(a.wait_snapshot(
      [](const nlohmann::json& s) { return s["share"]["control"]["controller"].is_null(); }, 20s))
      << a.snapshot()["share"]["control"].dump();
  EXPECT_EQ(until(button, [](const nlohmann::json& t) { return t == "Steuerung anfragen"; }),
            "Steuerung anfragen");
}

// B asks for control from its share window's page and A declines: B's page
// says so and offers to ask again.
TEST(ShareWindows, AControlRequestDeclinedIsToldOnTheSharePage) {
  Call c;
  viewed_with_windows(c);
  if (HasFatalFailure()) return;
  Peer& a = *c.a;
  Peer& b = *c.b;
  const auto read = [&](const std::string& id) {
    return page(b, "share",
                "(() => { const e = document.getElementById('" + id +
                    "'); return [e.hidden, e.textContent]; })()");
  };
  const nlohmann::json offered = {false, "Steuerung anfragen"};
  ASSERT_EQ(
      until([&] { return read("control"); }, [&](const nlohmann::json& v) { return v == offered; }),
      offered);
  ASSERT_EQ(page(b, "share", "(document.getElementById('control').click(), true)"), true);
  ASSERT_TRUE(a.wait_snapshot(
      [](const nlohmann::json& s) { return s["share"]["control"]["incoming"].is_object(); }, 20s))
      << a.snapshot()["share"]["control"].dump();
  EXPECT_EQ(read("problem"), nlohmann::json::array({true, ""})) << "nothing said while it is asked";
  auto deny = guards(a, false);
  deny["requester"] = a.snapshot()["share"]["control"]["incoming"]["peerId"];
  deny["requestId"] = a.snapshot()["share"]["control"]["incoming"]["requestId"];
  ASSERT_EQ(a.command("deny_control", deny), "ok \"sent\"");
  const nlohmann::json told = {false, "Die Steuerung wurde nicht freigegeben."};
  EXPECT_EQ(
      until([&] { return read("problem"); }, [&](const nlohmann::json& v) { return v == told; }),
      told);
  EXPECT_EQ(read("control"), offered);
}

// The call's controls and the contact exchange from the share pages: A
// pauses and resumes its own share from its page; from the page that shows
// A's share, B mutes, turns its camera on and off, opens the chat and the
// reactions and reacts, becomes A's contact and leaves.
TEST(ShareWindows, TheSharePagesCallControlsAndContactExchange) {
  Call c;
  viewed_with_windows(c);
  if (HasFatalFailure()) return;
  Peer& a = *c.a;
  Peer& b = *c.b;
  const auto shows = [](Peer& p, const std::string& expression, const nlohmann::json& want) {
    const auto got = until([&] { return page(p, "share", expression); },
                           [&](const nlohmann::json& v) { return v == want; });
    EXPECT_EQ(got, want) << p.name() << ": " << expression;
    return got == want;
  };
  const auto click = [](Peer& p, const std::string& id) {
    return page(p, "share", "(document.getElementById('" + id + "').click(), true)") == true;
  };
  const std::string button =
      "(id) => { const e = document.getElementById(id);"
      " return [e.hidden, e.disabled, e.textContent]; }";
  const auto state = [&](const std::string& id) { return "(" + button + ")('" + id + "')"; };
  ASSERT_TRUE(until([&] { return page(b, "share", "qevShare.size()"); },
                    [](const nlohmann::json& v) { return v.is_array(); })
                  .is_array())
      << "B's share page never showed a picture";

  // A's own page: pause and resume; B's page offers neither (not its share).
  ASSERT_EQ(a.command("open_share_window@pill"), "ok");
  ASSERT_TRUE(shows(a, state("pause"), {false, false, "Pausieren"}));
  EXPECT_EQ(page(b, "share", "document.getElementById('pause').hidden"), true);
  ASSERT_TRUE(click(a, "pause"));
  EXPECT_TRUE(b.wait_snapshot(
      [&](const nlohmann::json& s) {
        return viewing(s, c.ida) && s["share"]["curtain"] == "paused";
      },
      20s))
      << b.snapshot()["share"].dump();
  ASSERT_TRUE(shows(a, state("pause"), {false, false, "Fortsetzen"}));
  ASSERT_TRUE(c.windows->run("color doc 00ff00"));
  ASSERT_TRUE(click(a, "pause"));
  const auto resumed = until([&] { return page(b, "share", "qevShare.pixel(0.15, 0.7)"); },
                             [](const nlohmann::json& p) { return near(p, 0, 255, 0); });
  EXPECT_TRUE(near(resumed, 0, 255, 0)) << "resumed: " << resumed.dump();
  EXPECT_TRUE(shows(a, state("pause"), {false, false, "Pausieren"}));

  // B mutes and unmutes from its page; A hears of it.
  const auto b_muted_at_a = [&](bool muted) {
    return a.wait_snapshot([&](const nlohmann::json& s) {
      for (const auto& r : s["roster"])
        if (r["id"] == c.idb) return r["muted"] == muted;
      return false;
    });
  };
  ASSERT_TRUE(shows(b, state("mute"), {false, false, "Stumm"}));
  ASSERT_TRUE(click(b, "mute"));
  EXPECT_TRUE(b_muted_at_a(true)) << a.snapshot()["roster"].dump();
  ASSERT_TRUE(shows(b, state("mute"), {false, false, "Stumm aus"}));
  ASSERT_TRUE(click(b, "mute"));
  EXPECT_TRUE(b_muted_at_a(false)) << a.snapshot()["roster"].dump();

  // B's camera from its page: off (a camera in its automatic mode counts
  // as on), always on, and off again.
  const auto b_camera_at_a = [&](bool on) {
    return a.wait_snapshot(
        [&](const nlohmann::json& s) {
          for (const auto& r : s["roster"])
            if (r["id"] == c.idb) return r["camera"] == on;
          return false;
        },
        30s);
  };
  const auto camera_mode = [&](const std::string& mode) {
    return b.wait_snapshot(
        [&](const nlohmann::json& s) { return s["media"]["cameraMode"] == mode; }, 20s);
  };
  if (b.snapshot()["media"]["cameraMode"] != "off") {
    ASSERT_TRUE(shows(b, state("camera"), {false, false, "Kamera aus"}));
    ASSERT_TRUE(click(b, "camera"));
    ASSERT_TRUE(camera_mode("off")) << b.snapshot()["media"].dump();
  }
  ASSERT_TRUE(shows(b, state("camera"), {false, false, "Kamera an"}));
  ASSERT_TRUE(click(b, "camera"));
  EXPECT_TRUE(camera_mode("always")) << b.snapshot()["media"].dump();
  EXPECT_TRUE(b_camera_at_a(true)) << a.snapshot()["roster"].dump();
  ASSERT_TRUE(shows(b, state("camera"), {false, false, "Kamera aus"}));
  EXPECT_EQ(b.snapshot()["settings"]["media"]["alwaysSendVideo"], true);
  ASSERT_TRUE(click(b, "camera"));
  EXPECT_TRUE(camera_mode("off")) << b.snapshot()["media"].dump();
  EXPECT_TRUE(b_camera_at_a(false)) << a.snapshot()["roster"].dump();
  EXPECT_TRUE(shows(b, state("camera"), {false, false, "Kamera an"}));

  // The chat opened and closed; the reactions picker opened in this window,
  // a reaction that reaches A, and the picker closed again.
  const auto chat_open = [](bool open) {
    return [open](const nlohmann::json& s) { return s["chat"]["open"] == open; };
  };
  ASSERT_TRUE(click(b, "chat"));
  EXPECT_TRUE(b.wait_snapshot(chat_open(true), 20s)) << b.snapshot()["chat"].dump();
  EXPECT_TRUE(shows(b, "document.getElementById('chat').getAttribute('aria-pressed')", "true"));
  ASSERT_TRUE(click(b, "chat"));
  EXPECT_TRUE(b.wait_snapshot(chat_open(false), 20s)) << b.snapshot()["chat"].dump();
  const std::string picker = "document.getElementById('reaction-picker').hidden";
  EXPECT_EQ(page(b, "share", picker), true);
  ASSERT_TRUE(click(b, "reactions"));
  ASSERT_TRUE(shows(b, picker, false));
  EXPECT_EQ(b.snapshot()["reactions"]["window"], "share");
  ASSERT_EQ(page(b, "share",
                 "(document.querySelector('#reaction-picker [data-control=reactClap]').click(), "
                 "true)"),
            true);
  EXPECT_TRUE(a.wait_snapshot(
      [&](const nlohmann::json& s) {
        for (const auto& r : s["reactions"]["items"])
          if (r["participantId"] == c.idb && r["emoji"] == "\U0001F44F") return true;
        return false;
      },
      20s))
      << a.snapshot()["reactions"].dump();
  ASSERT_TRUE(click(b, "reactions"));
  EXPECT_TRUE(shows(b, picker, true));

  // B asks A, the sharer, to become contacts: B's card goes to A with the
  // request; A takes it up, and each ends up in the other's contacts.
  ASSERT_TRUE(shows(b, state("contact"), {false, false, "Als Kontakt hinzufügen"}));
  EXPECT_EQ(page(a, "share", "document.getElementById('contact').hidden"), true)
      << "A's own share names nobody to become contacts with";
  ASSERT_TRUE(click(b, "contact"));
  const auto entry = [](const nlohmann::json& s, const std::string& id) {
    for (const auto& r : s["roster"])
      if (r["id"] == id) return r;
    return nlohmann::json();
  };
  ASSERT_TRUE(a.wait_snapshot(
      [&](const nlohmann::json& s) {
        const auto r = entry(s, c.idb);
        return r.is_object() && r["doorChallengePending"] == true && r["contactAvailable"] == true;
      },
      20s))
      << a.snapshot()["roster"].dump();
  EXPECT_TRUE(shows(b, state("contact"), {false, true, "Kontaktanfrage gesendet …"}));
  ASSERT_EQ(a.command("share_contact@share",
                      {{"expectedCall", c.ida}, {"peer", c.idb}, {"action", "add"}}),
            "ok");
  for (Peer* p : {&a, &b})
    EXPECT_TRUE(p->wait_snapshot(
        [](const nlohmann::json& s) { return s["contacts"]["items"].size() == 1; }, 20s))
        << p->name() << " " << p->snapshot()["contacts"].dump();
  EXPECT_TRUE(shows(b, "document.getElementById('contact').hidden", true))
      << "nothing left to offer";

  // B leaves from its page.
  ASSERT_TRUE(shows(b, state("leave"), {false, false, "Verlassen"}));
  ASSERT_TRUE(click(b, "leave"));
  EXPECT_TRUE(
      b.wait_snapshot([](const nlohmann::json& s) { return s["join"]["state"] == "idle"; }, 20s))
      << b.snapshot()["join"].dump();
  EXPECT_TRUE(a.wait_snapshot([](const nlohmann::json& s) { return s["roster"].empty(); }, 20s));
  ASSERT_EQ(a.command("stop_share"), "ok");
  EXPECT_EQ(a.request("leave"), "ok");
}

// User and system CPU seconds of a process and the processes below it (the
// web engine's processes of a peer's windows).
double cpu_tree(pid_t pid) {
  double total = cpu_seconds(pid);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    if (fields >> state >> parent && parent == pid) total += cpu_tree(std::stoi(name));
  }
  return total;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Frame delivery to B's share page at 1080p through the frame scheme: the
// delay from A's repaint to B's page painting it, the frames B's page paints
// a second while A's window repaints at 60 Hz, and B's CPU with its web
// engine's processes.
TEST(ShareWindows, FiguresOfTheSharePageAt1080p) {
  Call c;
  start_call(c, ProcessOptions{.args = {"--windows"}});
  if (HasFatalFailure()) return;
  Peer& b = *c.b;
  share_window(*c.a, c.ida, "doc", false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(b.wait_snapshot([&](const nlohmann::json& s) { return viewing(s, c.ida); }));
  const auto sub = until([&] { return page(b, "share", "qevShare.subscription()"); },
                         [](const nlohmann::json& id) { return id.is_number(); });
  ASSERT_TRUE(sub.is_number());
  // The whole picture: the page asks for 1920x1080 whatever its window's size.
  ASSERT_EQ(page(b, "share",
                 "(qev.invoke('frame_resize', {subscription: " + sub.dump() +
                     ", size: {width: 1920, height: 1080}}), true)"),
            true);
  const auto full = until([&] { return page(b, "share", "qevShare.size()"); },
                          [](const nlohmann::json& z) {
                            return z == nlohmann::json{1920, 1080};
                          });
  ASSERT_EQ(full, (nlohmann::json{1920, 1080}));

  // Repaints at A, each timed until B's page paints it.
  std::vector<double> delays;
  const std::pair<const char*, std::array<int, 3>> colours[] = {
      {"00ff00", {0, 255, 0}},   {"0000ff", {0, 0, 255}},   {"ffff00", {255, 255, 0}},
      {"00ffff", {0, 255, 255}}, {"ff00ff", {255, 0, 255}}, {"ffffff", {255, 255, 255}}};
  for (int i = 0; i < 12; ++i) {
    const auto& [hex, rgb] = colours[i % 6];
    const double t0 = static_cast<double>(wall_ms());
    ASSERT_TRUE(c.windows->run(std::string("color doc ") + hex));
    const auto seen = until([&] { return page(b, "share", "qevShare.paints()"); },
                            [&](const nlohmann::json& paints) {
                              for (const auto& p : paints)
                                if (p[0].get<double>() >= t0 &&
                                    near(nlohmann::json{p[1], p[2], p[3]}, rgb[0], rgb[1], rgb[2]))
                                  return true;
                              return false;
                            },
                            10s);
    for (const auto& p : seen)
      if (p[0].get<double>() >= t0 &&
          near(nlohmann::json{p[1], p[2], p[3]}, rgb[0], rgb[1], rgb[2])) {
        delays.push_back(p[0].get<double>() - t0);
        break;
      }
  }
  ASSERT_FALSE(delays.empty());
  std::sort(delays.begin(), delays.end());

  Repainting repainting(*c.windows);
  std::this_thread::sleep_for(500ms);
  const double cpu0 = cpu_tree(b.process().pid());
  const double from = static_cast<double>(wall_ms());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(3s);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double to = static_cast<double>(wall_ms());
  const double cpu1 = cpu_tree(b.process().pid());
  repainting.stop();
  int painted = 0;
  for (const auto& p : page(b, "share", "qevShare.paints()"))
    if (p[0].get<double>() >= from && p[0].get<double>() <= to) ++painted;
  std::printf(
      "[ figure ] share page 1920x1080 through the qev-frames scheme: %.1f frames/s painted, "
      "repaint-to-paint delay median %.0f ms (max %.0f ms), B's CPU with its web processes "
      "%.0f%%; the frame WebSocket is not offered\n",
      painted / wall, delays[delays.size() / 2], delays.back(), 100.0 * (cpu1 - cpu0) / wall);
  EXPECT_GT(painted, 0);
}

// The samples of one of the recording's tracks (16-bit mono, after "data").
std::vector<std::int16_t> track_samples(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto at = bytes.find("data");
  std::vector<std::int16_t> out;
  if (at == std::string::npos || bytes.size() < at + 8) return out;
  out.resize((bytes.size() - at - 8) / 2);
  std::memcpy(out.data(), bytes.data() + at + 8, out.size() * 2);
  return out;
}

// The one of `tones` with the most power in the track (Goertzel at 16 kHz).
int dominant_tone(const std::vector<std::int16_t>& samples, const std::vector<int>& tones) {
  int best = 0;
  double best_power = 0;
  for (int hz : tones) {
    const double k = 2 * std::cos(2 * M_PI * hz / 16'000.0);
    double s1 = 0, s2 = 0;
    for (auto v : samples) {
      const double s0 = v + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    if (power > best_power) {
      best_power = power;
      best = hz;
    }
  }
  return best;
}

// How long a track sounds: its 100 ms stretches above silence (RMS > 300).
std::int64_t sounding_ms(const std::vector<std::int16_t>& samples) {
  std::int64_t ms = 0;
  for (std::size_t at = 0; at + 1'600 <= samples.size(); at += 1'600) {
    double sum = 0;
    for (std::size_t k = at; k < at + 1'600; ++k) sum += double(samples[k]) * samples[k];
    if (std::sqrt(sum / 1'600) > 300) ms += 100;
  }
  return ms;
}

// Where a track first sounds: its first 100 ms stretch above silence; -1 for none.
std::int64_t first_sound_ms(const std::vector<std::int16_t>& samples) {
  for (std::size_t at = 0; at + 1'600 <= samples.size(); at += 1'600) {
    double sum = 0;
    for (std::size_t k = at; k < at + 1'600; ++k) sum += double(samples[k]) * samples[k];
    if (std::sqrt(sum / 1'600) > 300) return static_cast<std::int64_t>(at / 16);
  }
  return -1;
}

// Three processes in a call, each speaking a tone of its own: A records with
// B's and C's consent and shares a window for five seconds. A's session has
// every voice in a track of its own, the share as a playable MP4 and the
// manifest; B and C record nothing.
TEST(RecordingEndToEnd, ThreeVoicesAndAShareLandInTheInitiatorsSession) {
  const std::vector<int> tones{330, 550, 770};
  std::string error;
  auto h = Harness::start({.xvfb = true, .screen = "1280x800x24", .tones = tones}, error);
  ASSERT_TRUE(h) << error;
  auto* windows = h->windows();
  ASSERT_TRUE(windows);
  ASSERT_TRUE(windows->run("window doc ff0000 0 0 640 480"));
  std::vector<Peer*> peers;
  for (std::size_t i = 0; i < 3; ++i) {
    ProcessOptions options;
    options.settings["devices"]["audioIn"] = "qev_tone_" + std::to_string(tones[i]);
    // A's recording takes its own microphone as well.
    if (i == 0) options.env = {"TAVRO_ALLOW_HARDWARE=1", "TAVRO_ALLOW_SYSTEM_EFFECTS=1"};
    peers.push_back(h->add_peer(std::string(1, static_cast<char>('a' + i)), options));
    ASSERT_TRUE(peers.back());
  }
  Peer& a = *peers[0];
  // A hears B and C before anything is recorded (a connection made anew
  // counts its packets from 0 again).
  const auto hears = [&](Peer& listener, const std::string& speaker) {
    auto base = listener.audio_from(speaker);
    for (const auto limit = Clock::now() + 30s; Clock::now() < limit;) {
      std::this_thread::sleep_for(100ms);
      const auto now = listener.audio_from(speaker);
      if (base >= 0 && now > base) return true;
      if (now < base || base < 0) base = now;
    }
    return false;
  };
  const auto code = core::InviteCode::generate().value().str();
  for (auto* p : peers) ASSERT_EQ(p->request("join " + code), "ok");
  std::vector<std::string> ids;
  for (auto* p : peers) {
    ASSERT_TRUE(p->wait_snapshot([](const nlohmann::json& s) {
      if (s["join"]["state"] != "inCall" || s["roster"].size() != 2) return false;
      return std::all_of(s["roster"].begin(), s["roster"].end(),
                         [](const nlohmann::json& r) { return r["state"] == "connected"; });
    })) << p->name()
        << " " << p->snapshot()["roster"].dump();
    ids.push_back(p->id());
  }
  for (std::size_t i = 1; i < 3; ++i)
    ASSERT_TRUE(hears(a, ids[i])) << "A hears " << a.audio_from(ids[i]) << " packets from "
                                  << peers[i]->name();
  ASSERT_EQ(a.request("gofa"), "ok");
  const auto round = consented_recording(a, {peers[1], peers[2]});
  ASSERT_FALSE(round.empty());
  const auto id = a.snapshot()["meetingRecordings"][0]["id"].get<std::string>();
  const auto folder = a.root() / "data" / "recordings" / id;

  // Five seconds of the window, repainted as a user would work in it.
  share_window(a, ids[0], "doc", true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a.wait_snapshot(
      [](const nlohmann::json& s) { return s["share"]["exclusionVerified"] == true; }, 30s))
      << a.snapshot()["share"].dump();
  const char* colours[] = {"00ff00", "0000ff", "ffff00", "00ffff", "ff00ff"};
  for (int i = 0; i < 25; ++i) {
    EXPECT_TRUE(windows->run(std::string("color doc ") + colours[i % 5]));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(a.command("stop_share"), "ok");

  // Then B shares the window for three seconds: A records what it shows.
  Peer& b = *peers[1];
  ASSERT_TRUE(
      b.wait_snapshot([](const nlohmann::json& s) { return s["share"]["state"] == "idle"; }, 30s))
      << "B still sees A's share: " << b.snapshot()["share"].dump();
  share_window(b, ids[1], "doc", true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a.wait_snapshot([&](const nlohmann::json& s) { return viewing(s, ids[1]); }, 30s))
      << a.snapshot()["share"].dump();
  for (int i = 0; i < 15; ++i) {
    EXPECT_TRUE(windows->run(std::string("color doc ") + colours[i % 5]));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(b.command("stop_share"), "ok");

  auto stop = consent_guard(a);
  stop["round"] = round;
  ASSERT_EQ(a.request("command stop_recording_consent " + stop.dump()), "ok");
  auto manifest = manifest_at(folder, "captured", 60s);
  ASSERT_TRUE(manifest.is_object()) << "no manifest in " << folder;
  ASSERT_EQ(manifest["stage"], "captured") << manifest.dump();
  EXPECT_GE(manifest["durationMs"].get<std::int64_t>(), 5000);
  std::printf("recording: %lld ms, %llu chunks dropped\n",
              static_cast<long long>(manifest["durationMs"].get<std::int64_t>()),
              static_cast<unsigned long long>(manifest["droppedChunks"].get<std::uint64_t>()));

  // Each track carries its participant's tone for most of the recording: A's
  // own voice, and B's and C's as A received them.
  const auto duration_ms = manifest["durationMs"].get<std::int64_t>();
  std::map<std::string, std::pair<int, std::int64_t>> heard;  // tone, sounding ms
  for (const auto& t : manifest["tracks"]) {
    const auto samples = track_samples(folder / t["file"].get<std::string>());
    heard[t["participant"].get<std::string>()] = {dominant_tone(samples, tones),
                                                  sounding_ms(samples)};
    std::printf("track %s (local %d): first sounds at %lld ms\n",
                t["file"].get<std::string>().c_str(), t["local"].get<bool>() ? 1 : 0,
                static_cast<long long>(first_sound_ms(samples)));
  }
  ASSERT_EQ(heard.size(), 3u) << manifest["tracks"].dump();
  // A writer starved of CPU (three sanitizer-built processes on two cores)
  // drops what its queue cannot hold, 10 ms a chunk, and says so: only audio
  // lost without being counted fails.
  const auto dropped_ms =
      static_cast<std::int64_t>(manifest["droppedChunks"].get<std::uint64_t>()) * 10;
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(heard.contains(ids[i])) << peers[i]->name() << ": " << manifest["tracks"].dump();
    EXPECT_EQ(heard[ids[i]].first, tones[i]) << peers[i]->name();
    EXPECT_GE(heard[ids[i]].second + dropped_ms, duration_ms / 2)
        << peers[i]->name() << "'s voice sounds for " << heard[ids[i]].second << " of "
        << duration_ms << " ms";
  }

  // A's own share, then B's as A received it: each a playable H.264 MP4.
  ASSERT_EQ(manifest["videos"].size(), 2u) << manifest.dump();
  const double lengths[] = {5.0, 3.0};
  for (std::size_t v = 0; v < 2; ++v) {
    const std::string file = "video/share-0" + std::to_string(v + 1) + ".mp4";
    EXPECT_EQ(manifest["videos"][v]["file"], file);
    std::string report;
    if (FILE* p =
            ::popen(("gst-discoverer-1.0 '" + (folder / file).string() + "' 2>&1").c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) report += buf;
      ::pclose(p);
    }
    EXPECT_NE(report.find("H.264"), std::string::npos) << report;
    // A's own share at its size; B's at the size of the first frame A received
    // of it (a connection may begin with a smaller picture).
    unsigned width = 0, height = 0;
    const auto w = report.find("Width: "), h = report.find("Height: ");
    ASSERT_TRUE(w != std::string::npos && h != std::string::npos) << report;
    std::sscanf(report.c_str() + w, "Width: %u", &width);
    std::sscanf(report.c_str() + h, "Height: %u", &height);
    if (v == 0) {
      EXPECT_EQ(std::pair(width, height), std::pair(640u, 480u)) << report;
    } else {
      EXPECT_TRUE(width >= 2 && width <= 640 && height >= 2 && height <= 480) << report;
    }
    int hours = 0, minutes = 0;
    double seconds = 0;
    const auto at = report.find("Duration: ");
    ASSERT_NE(at, std::string::npos) << report;
    ASSERT_EQ(std::sscanf(report.c_str() + at, "Duration: %d:%d:%lf", &hours, &minutes, &seconds),
              3);
    const double duration = hours * 3600 + minutes * 60 + seconds;
    if (v == 0) {
      EXPECT_NEAR(duration, lengths[v], 1.5) << report;
    } else {
      // B's share is recorded from the first frame A received of it, which on
      // a loaded machine can come seconds after B began; never longer than shown.
      EXPECT_GT(duration, 0.3) << report;
      EXPECT_LT(duration, lengths[v] + 1.5) << report;
    }
  }

  for (auto* p : {peers[1], peers[2]}) {
    EXPECT_FALSE(std::filesystem::exists(p->root() / "data" / "recordings")) << p->name();
    EXPECT_TRUE(p->snapshot()["meetingRecordings"].empty());
  }
  for (auto* p : peers) EXPECT_EQ(p->request("leave"), "ok");
}

}  // namespace
}  // namespace qev::call_harness
