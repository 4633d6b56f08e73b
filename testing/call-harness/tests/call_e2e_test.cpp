// Whole calls between application processes: each peer has its own app
// state, settings store, memory secret store, call service and real engine,
// on the loopback signaling server with a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "qev/call_harness/harness.hpp"
#include "qev/core/invite.hpp"
#include "qev/crypto/hash.hpp"
#include "qev_test_paths.hpp"
#include "recording_steps.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::call_harness {
namespace {

using Clock = std::chrono::steady_clock;

std::string new_code() {
  return core::InviteCode::generate().value().str();
}

// Every one of `others` listed as connected, and nobody else.
bool sees_connected(const nlohmann::json& s, const std::vector<std::string>& others) {
  if (s["join"]["state"] != "inCall" || s["roster"].size() != others.size()) return false;
  return std::all_of(others.begin(), others.end(), [&](const std::string& id) {
    return std::any_of(s["roster"].begin(), s["roster"].end(), [&](const nlohmann::json& r) {
      return r["id"] == id && r["state"] == "connected";
    });
  });
}

bool idle(const nlohmann::json& s) {
  return s["join"]["state"] == "idle" && s["roster"].empty();
}

struct Joined {
  std::vector<Peer*> peers;
  std::vector<std::string> ids;
};

// `n` peers join one room in turn; the time from the first join to every
// peer seeing every other connected.
double join_all(Harness& h, Joined& j, std::size_t n, const std::string& code) {
  j.ids.clear();
  for (std::size_t i = j.peers.size(); i < n; ++i) {
    auto* p = h.add_peer("peer" + std::to_string(j.peers.size()));
    EXPECT_NE(p, nullptr);
    if (!p) return -1;
    j.peers.push_back(p);
  }
  const auto start = Clock::now();
  for (auto* p : j.peers) EXPECT_EQ(p->request("join " + code), "ok") << p->name();
  for (auto* p : j.peers) {
    EXPECT_TRUE(p->wait_snapshot(
        [](const nlohmann::json& s) { return !s["me"]["id"].get<std::string>().empty(); }));
    j.ids.push_back(p->id());
  }
  for (std::size_t i = 0; i < j.peers.size(); ++i) {
    std::vector<std::string> others;
    for (std::size_t k = 0; k < j.ids.size(); ++k)
      if (k != i) others.push_back(j.ids[k]);
    EXPECT_TRUE(j.peers[i]->wait_snapshot([&](const nlohmann::json& s) {
      return sees_connected(s, others);
    })) << j.peers[i]->name()
        << " last saw " << j.peers[i]->snapshot()["roster"].dump();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unique_ptr<Harness> harness() {
  std::string error;
  auto h = Harness::start({}, error);
  EXPECT_NE(h, nullptr) << error;
  return h;
}

// A harness with two peers in one new call; null when that did not come about.
std::unique_ptr<Harness> two_in_a_call(Joined& j) {
  auto h = harness();
  if (!h) return nullptr;
  join_all(*h, j, 2, new_code());
  if (j.ids.size() != 2u) return nullptr;
  return h;
}

// A harness with two peers in one new call, the first with a suite container
// of its own (where Gofa takes the hand-off); null when that did not come about.
std::unique_ptr<Harness> two_in_a_call_with_container(Joined& j, std::filesystem::path& container) {
  auto h = harness();
  if (!h) return nullptr;
  container = h->root() / "suite";
  std::filesystem::create_directories(container);
  j.peers.push_back(h->add_peer("peer0", {{}, {"TAVRO_CONTAINER_DIR=" + container.string()}, {}}));
  if (!j.peers[0]) return nullptr;
  join_all(*h, j, 2, new_code());
  if (j.ids.size() != 2u) return nullptr;
  return h;
}

// A request given up on (a loaded peer answers late) must not lend its reply
// to the next one: every later answer would be one behind.
TEST(CallHarness, AReplyThatComesLateIsNotTakenForTheNextOne) {
  Peer p("late", "/dev/null");
  ASSERT_TRUE(p.process().spawn(
      {"/bin/sh", "-c",
       "read a; read b; echo \"to $a\"; echo \"to $b\"; read c; echo \"to $c\"; read d"},
      {}, "/dev/null", true));
  EXPECT_EQ(p.request("first", 0ms), "");  // given up on at once
  EXPECT_EQ(p.request("second"), "to second");
  EXPECT_EQ(p.request("third"), "to third");
  EXPECT_EQ(p.snapshot(), nlohmann::json::object());  // never answered
}

TEST(CallEndToEnd, TwoProcessesCallHearEachOtherAndLeave) {
  auto h = harness();
  ASSERT_TRUE(h);
  Joined j;
  const double seconds = join_all(*h, j, 2, new_code());
  ASSERT_EQ(j.ids.size(), 2u);
  std::printf("[ figure ] join to other participant connected, 2 processes: %.0f ms\n",
              seconds * 1000);
  EXPECT_TRUE(audio_grows(*j.peers[0], j.ids[1])) << "no audio from B at A";
  EXPECT_TRUE(audio_grows(*j.peers[1], j.ids[0])) << "no audio from A at B";

  const auto before = j.peers[1]->snapshot();
  EXPECT_EQ(j.peers[1]->request("leave"), "ok");
  const auto left = j.peers[1]->snapshot();
  EXPECT_TRUE(idle(left)) << left["join"].dump();
  for (const char* kept : {"devices", "door", "contacts", "updates", "curtain"})
    EXPECT_EQ(left[kept], before[kept]) << kept << " survives the call";
  EXPECT_TRUE(j.peers[0]->wait_snapshot([](const nlohmann::json& s) {
    return s["join"]["state"] == "inCall" && s["roster"].empty();
  })) << "A sees B gone";
  EXPECT_EQ(j.peers[0]->request("leave"), "ok");
  EXPECT_TRUE(idle(j.peers[0]->snapshot()));

  // Again in the same processes: the media engine is made and its plugins loaded.
  const double warm = join_all(*h, j, 2, new_code());
  std::printf("[ figure ] join to other participant connected, 2 processes, second call: %.0f ms\n",
              warm * 1000);
}

TEST(CallEndToEnd, SwitchingTheMicrophoneMidCallKeepsTheAudioFlowing) {
  auto h = harness();
  ASSERT_TRUE(h);
  Joined j;
  join_all(*h, j, 2, new_code());
  ASSERT_EQ(j.ids.size(), 2u);
  ASSERT_TRUE(audio_grows(*j.peers[1], j.ids[0]));
  // B's received packet count from A, read as fast as the peer answers; the
  // gap is the longest time without a new packet around the switch.
  auto& b = *j.peers[1];
  auto last = b.audio_from(j.ids[0]);
  auto last_growth = Clock::now();
  Clock::duration gap{};
  const auto watch = [&](Clock::duration span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      const auto now_packets = b.audio_from(j.ids[0]);
      const auto now = Clock::now();
      if (now_packets > last) {
        gap = std::max(gap, now - last_growth);
        last = now_packets;
        last_growth = now;
      }
    }
  };
  watch(1s);
  EXPECT_EQ(j.peers[0]->request("mic qev_microphone_b"), "ok");
  watch(3s);
  gap = std::max(gap, Clock::now() - last_growth);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
  std::printf("[ figure ] longest gap of A's audio at B around a microphone switch: %lld ms\n",
              static_cast<long long>(ms));
  EXPECT_LT(ms, 500);
  const auto recorded = h->devices_in_use(false);
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), "qev_microphone_b"), recorded.end());
  // The choice made in the call is saved as A's microphone.
  EXPECT_TRUE(j.peers[0]->wait_snapshot([](const nlohmann::json& s) {
    return s["settings"]["devices"]["audioIn"] == "qev_microphone_b";
  })) << j.peers[0]->snapshot()["settings"]["devices"].dump();
  for (auto* p : j.peers) EXPECT_EQ(p->request("leave"), "ok");
}

// A turns its camera on: B decodes A's pictures and its frame hub shows the
// test pattern (luma rising from left to right); A's camera off ends the
// pattern at B within a second.
TEST(CallEndToEnd, TheCameraOfACallReachesTheOtherPeerAndStopsWhenOff) {
  auto h = harness();
  ASSERT_TRUE(h);
  Joined j;
  join_all(*h, j, 2, new_code());
  ASSERT_EQ(j.ids.size(), 2u);
  auto& a = *j.peers[0];
  auto& b = *j.peers[1];
  struct Pictures {
    int patterns = -1, others = -1;
    long long last_pattern_ms = -1;
    std::uint32_t width = 0, height = 0;
  };
  const auto pictures_at_b = [&](int ms) {
    std::istringstream reply(b.request("pictures " + j.ids[0] + " " + std::to_string(ms), 30s));
    std::string ok;
    Pictures p;
    reply >> ok >> p.patterns >> p.others >> p.last_pattern_ms >> p.width >> p.height;
    EXPECT_EQ(ok, "ok") << reply.str();
    return p;
  };
  // Before the camera is on, A's video sender carries its placeholder, whose
  // black keep-alive frames B decodes (more of them the longer joining took):
  // what must not come is a picture.
  const auto before = pictures_at_b(1000);
  EXPECT_EQ(before.patterns, 0) << "no pictures before the camera is on";
  std::printf("[ figure ] frames of A decoded at B before A's camera is on: %lld\n",
              static_cast<long long>(b.video_from(j.ids[0])));
  EXPECT_EQ(a.request(R"(command set_camera_mode {"mode":"always"})"), "ok");
  EXPECT_TRUE(a.wait_snapshot([](const nlohmann::json& s) {
    return s["media"]["cameraGate"] == "sending" && s["media"]["cameraMode"] == "always";
  })) << a.snapshot()["media"].dump()
      << a.snapshot()["errors"].dump();
  EXPECT_TRUE(b.wait_snapshot([&](const nlohmann::json& s) {
    for (const auto& r : s["roster"])
      if (r["id"] == j.ids[0]) return r["camera"] == true;
    return false;
  })) << b.snapshot()["roster"].dump();
  const auto pictures_until = Clock::now() + 30s;
  while (b.video_from(j.ids[0]) < 5 && Clock::now() < pictures_until)
    std::this_thread::sleep_for(200ms);
  ASSERT_GE(b.video_from(j.ids[0]), 5);
  const auto on = pictures_at_b(1500);
  EXPECT_GE(on.patterns, 3);
  // The encoder may start small; the camera's 4:3 stays.
  EXPECT_NEAR(double(on.width) / std::max(1u, on.height), 4.0 / 3.0, 0.1)
      << on.width << "x" << on.height;

  // Off: the sender keeps its track, but no more of the pattern comes.
  EXPECT_EQ(a.request(R"(command set_camera_mode {"mode":"off"})"), "ok");
  const auto off = pictures_at_b(2500);
  std::printf("[ figure ] last picture of A's pattern at B after A's camera off: %lld ms\n",
              off.last_pattern_ms);
  EXPECT_LT(off.last_pattern_ms, 1000);
  EXPECT_EQ(a.snapshot()["media"]["cameraGate"], "off");
  for (auto* p : j.peers) EXPECT_EQ(p->request("leave"), "ok");
}

// A's pictures reach B's frame hub while A's camera is on; once A has left,
// a window of B that subscribes to A's camera again is shown nothing, not the
// last picture A sent.
TEST(CallEndToEnd, AParticipantsLastPictureIsGoneOnceTheyLeave) {
  Joined j;
  auto h = two_in_a_call(j);
  ASSERT_TRUE(h);
  auto& a = *j.peers[0];
  auto& b = *j.peers[1];
  const auto pictures_of_a = [&](int ms) {
    std::istringstream reply(b.request("pictures " + j.ids[0] + " " + std::to_string(ms), 30s));
    std::string ok;
    int patterns = -1, others = -1;
    reply >> ok >> patterns >> others;
    EXPECT_EQ(ok, "ok") << reply.str();
    return std::pair{patterns, others};
  };
  ASSERT_EQ(a.request(R"(command set_camera_mode {"mode":"always"})"), "ok");
  const auto until = Clock::now() + 30s;
  while (pictures_of_a(500).first < 1 && Clock::now() < until) {
  }
  ASSERT_GE(pictures_of_a(1000).first, 1) << "A's pictures never reached B's frame hub";

  ASSERT_EQ(a.request("leave"), "ok");
  ASSERT_TRUE(b.wait_snapshot([](const nlohmann::json& s) { return s["roster"].empty(); }))
      << b.snapshot()["roster"].dump();
  const auto after = pictures_of_a(1000);
  EXPECT_EQ(after.first, 0) << "a stale picture of A was shown";
  EXPECT_EQ(after.second, 0);
  EXPECT_EQ(b.request("leave"), "ok");
}

// B renames itself during the call, from the people page and from the
// settings window: each new name reaches A's roster while the call runs.
TEST(CallEndToEnd, ANameChangedInACallReachesTheOtherSide) {
  Joined j;
  auto h = two_in_a_call(j);
  ASSERT_TRUE(h);
  auto& a = *j.peers[0];
  auto& b = *j.peers[1];
  const std::vector<std::pair<std::string, std::string>> renames = {
      {"set_display_name", R"({"name": "Berta Neu"})"},
      {"update_settings", R"({"patch": {"profile.displayName": "Berta Weiter"}})"}};
  for (const auto& [command, args] : renames) {
    SCOPED_TRACE(command);
    ASSERT_EQ(b.request("command " + command + " " + args), "ok");
    const std::string want = command == "set_display_name" ? "Berta Neu" : "Berta Weiter";
    EXPECT_TRUE(a.wait_snapshot(
        [&](const nlohmann::json& s) {
          return s["roster"].size() == 1 && s["roster"][0]["name"] == want;
        },
        30s))
        << a.snapshot()["roster"].dump();
  }
  for (auto* p : j.peers) EXPECT_EQ(p->request("leave"), "ok");
}

// The call window of B (its page under Xvfb, pulling through the frame
// scheme) shows a tile with A's test pattern once A's camera is on, then its
// own preview first; B chooses its camera there; A's camera off takes A's
// tile away.
TEST(CallEndToEnd, TheCallWindowShowsTheCamerasThatSend) {
  std::string error;
  auto h = Harness::start({.xvfb = true}, error);
  ASSERT_TRUE(h) << error;
  Joined j;
  j.peers.push_back(h->add_peer("peer0"));
  j.peers.push_back(h->add_peer("peer1", ProcessOptions{.args = {"--pill"}}));
  ASSERT_TRUE(j.peers[0] && j.peers[1]);
  join_all(*h, j, 2, new_code());
  ASSERT_EQ(j.ids.size(), 2u);
  auto& a = *j.peers[0];
  auto& b = *j.peers[1];
  const auto tiles = [&] {
    return nlohmann::json::parse(b.request("page@pill qevPill.tiles()"), nullptr, false);
  };
  // The keys of the tiles that show a picture, in their order.
  const auto shown = [&] {
    std::vector<std::string> keys;
    for (const auto& t : tiles())
      if (t["shown"] == true) keys.push_back(t["key"]);
    return keys;
  };
  // How much brighter the right eighth of a tile's middle row is than its
  // left eighth (darkest pixels): the pattern's rising luma, or null.
  const auto rise = [&](const std::string& key) {
    return nlohmann::json::parse(
        b.request(
            "page@pill (() => { const k = " + nlohmann::json(key).dump() +
            "; if (!qevPill.pixel(k, 0, 0)) return null;"
            " const l = (fx) => { const p = qevPill.pixel(k, fx, 0.5);"
            " return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; };"
            " let left = 255, right = 255; for (let i = 0; i < 12; i++) {"
            " left = Math.min(left, l(i / 96)); right = Math.min(right, l(1 - (i + 1) / 96)); }"
            " return Math.round(right - left); })()"),
        nullptr, false);
  };
  const auto wait_for = [](const std::function<bool()>& done) {
    const auto end = Clock::now() + 30s;
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(200ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return tiles().is_array(); })) << "no call window";
  EXPECT_TRUE(shown().empty()) << "no tile while nobody sends video: " << tiles().dump();

  const std::string theirs = "peer " + j.ids[0];
  EXPECT_EQ(a.request(R"(command set_camera_mode {"mode":"always"})"), "ok");
  EXPECT_TRUE(wait_for([&] { return shown() == std::vector<std::string>{theirs}; }))
      << tiles().dump();
  EXPECT_TRUE(wait_for([&] {
    const auto r = rise(theirs);
    return r.is_number() && r.get<int>() > 80;
  })) << rise(theirs).dump();
  for (const auto& t : tiles())
    if (t["key"] == theirs) EXPECT_EQ(t["name"], a.snapshot()["me"]["name"]);

  EXPECT_EQ(b.request(R"(command set_camera_mode {"mode":"always"})"), "ok");
  EXPECT_TRUE(wait_for([&] {
    return shown() == std::vector<std::string>{"self", theirs};
  })) << tiles().dump();
  EXPECT_TRUE(wait_for([&] {
    const auto r = rise("self");
    return r.is_number() && r.get<int>() > 80;
  })) << rise("self").dump();

  // B chooses the pattern by its name in the call window: the call's camera
  // runs on it and the choice is saved.
  const auto page = [&](const std::string& expression) {
    return nlohmann::json::parse(b.request("page@pill " + expression), nullptr, false);
  };
  ASSERT_TRUE(wait_for([&] {
    return page("document.getElementById('camera-choice').hidden") == false;
  })) << b.snapshot()["devices"].dump();
  EXPECT_EQ(page("[...document.getElementById('camera-choice').options].map((o) => o.textContent)"),
            nlohmann::json::array({"Standardkamera", "Test pattern"}));
  page(
      "(() => { const c = document.getElementById('camera-choice'); c.value = 'pattern:0'; "
      "c.dispatchEvent(new Event('change')); return 1; })()");
  EXPECT_TRUE(wait_for([&] {
    const auto s = b.snapshot();
    return s["settings"]["devices"]["camera"] == "pattern:0" &&
           s["media"]["cameraGate"] == "sending" && s["media"]["cameraDevice"].is_object() &&
           s["media"]["cameraDevice"]["id"] == "pattern:0";
  })) << b.snapshot()["media"].dump()
      << " / " << page("document.getElementById('problem').textContent");
  EXPECT_TRUE(wait_for([&] {
    return page("document.getElementById('camera-choice').disabled") == false &&
           page("document.getElementById('camera-choice').value") == "pattern:0";
  }));
  EXPECT_TRUE(wait_for([&] {
    const auto r = rise("self");
    return shown() == std::vector<std::string>{"self", theirs} && r.is_number() &&
           r.get<int>() > 80;
  })) << tiles().dump();

  EXPECT_EQ(a.request(R"(command set_camera_mode {"mode":"off"})"), "ok");
  EXPECT_TRUE(wait_for([&] {
    const auto t = tiles();
    return t.size() == 1 && t[0]["key"] == "self";
  })) << tiles().dump();
  EXPECT_EQ(shown(), std::vector<std::string>{"self"});
  for (auto* p : j.peers) EXPECT_EQ(p->request("leave"), "ok");
}

// The lines of a peer's log files that hold `needle`, in file order.
std::vector<std::string> log_lines(const Peer& p, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(p.root())) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A's microphone stops delivering (its source suspended) while B is there to
// hear it: A's session sees its capture statistics stall and tells the call's
// audio, whose route worker takes the stall and restarts the microphone.
TEST(CallEndToEnd, AStalledMicrophoneIsReportedAndRestarted) {
  auto h = harness();
  ASSERT_TRUE(h);
  Joined j;
  join_all(*h, j, 2, new_code());
  ASSERT_EQ(j.ids.size(), 2u);
  auto& a = *j.peers[0];
  ASSERT_TRUE(audio_grows(*j.peers[1], j.ids[0]));
  const std::string pactl = "PULSE_SERVER=" + h->pulse_server() + " pactl ";
  ASSERT_EQ(std::system((pactl + "suspend-source qev_microphone 1").c_str()), 0);
  // The log files keep the fields, not the messages: the session's stall
  // report counts its stalls, the worker's restart names its cause.
  const std::string stall = "\"stalls\":", restart = "\"state\":\"start_stalled\"";
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until && (log_lines(a, stall).empty() || log_lines(a, restart).empty()))
    std::this_thread::sleep_for(200ms);
  (void)std::system((pactl + "suspend-source qev_microphone 0").c_str());
  EXPECT_FALSE(log_lines(a, stall).empty());
  EXPECT_FALSE(log_lines(a, restart).empty());
  for (auto* p : j.peers) EXPECT_EQ(p->request("leave"), "ok");
}

// A file dropped at A goes through `send_files`; B's snapshot lists it, B
// accepts, and find_transfer answers the stored file with the same bytes;
// shown from B's call window, the file manager on B's session bus is asked
// to select the file itself.
TEST(CallEndToEnd, AFileSentThroughTheCommandsArrivesWhole) {
  Joined j;
  auto h = harness();
  ASSERT_TRUE(h);
  const std::string bus = h->session_bus("b");
  ASSERT_FALSE(bus.empty());
  Process file_manager;
  ASSERT_TRUE(file_manager.spawn({QEV_DESKTOP_BUS_STANDIN_PROGRAM, "--file-manager"},
                                 {"DBUS_SESSION_BUS_ADDRESS=" + bus},
                                 h->root() / "file-manager.log", true));
  ASSERT_EQ(file_manager.read_line(10s), "ready");
  j.peers.push_back(h->add_peer("peer0"));
  j.peers.push_back(h->add_peer("peer1", {.env = {"DBUS_SESSION_BUS_ADDRESS=" + bus}}));
  ASSERT_TRUE(j.peers[0] && j.peers[1]);
  join_all(*h, j, 2, new_code());
  ASSERT_EQ(j.ids.size(), 2u);
  Peer& a = *j.peers[0];
  Peer& b = *j.peers[1];

  // A peer's hello comes first on the ordered control channel: once each side
  // shows the other's chat message, each holds the other's limits.
  const auto has_text = [](const nlohmann::json& s, const std::string& text) {
    for (const auto& m : s["chat"]["messages"])
      if (m["text"] == text && !m["mine"].get<bool>()) return true;
    return false;
  };
  // Each side sends until the other shows one (a message sent before the
  // channel opened waits for it).
  const auto reaches = [&](Peer& from, Peer& to, const std::string& text) {
    for (int attempt = 0; attempt < 30; ++attempt) {
      EXPECT_EQ(from.request("command send_chat " +
                             nlohmann::json{{"text", "\u00a0 " + text + "\t"}}.dump()),
                "ok");
      if (to.wait_snapshot([&](const nlohmann::json& s) { return has_text(s, text); }, 1s))
        return true;
    }
    return false;
  };
  ASSERT_TRUE(reaches(a, b, "Hallo von A")) << b.snapshot()["chat"].dump();
  ASSERT_TRUE(reaches(b, a, "Hallo von B")) << a.snapshot()["chat"].dump();
  EXPECT_EQ(b.request(R"(command send_chat {"text": " \u3000 "})"),
            "error Die Nachricht ist leer.");

  const auto payload = h->root() / "outbox" / "bericht.bin";
  std::filesystem::create_directories(payload.parent_path());
  std::string bytes(300'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
  std::ofstream(payload, std::ios::binary) << bytes;

  const nlohmann::json args = {{"paths", {payload.string()}}};
  EXPECT_EQ(a.request("command send_files " + args.dump()),
            "error Wähle Dateien über den Dialog oder per Drag & Drop aus.")
      << "not dropped";
  EXPECT_EQ(a.request("drop " + payload.string()), "ok");
  ASSERT_EQ(a.request("command send_files " + args.dump()), "ok");

  std::string tid;
  ASSERT_TRUE(b.wait_snapshot([&](const nlohmann::json& s) {
    for (const auto& t : s["transfers"])
      if (t["direction"] == "receive" && t["state"] == "offered" && t["name"] == "bericht.bin") {
        tid = t["tid"];
        return true;
      }
    return false;
  })) << "B: "
      << b.snapshot()["transfers"].dump() << " A: " << a.snapshot()["transfers"].dump()
      << " B files: " << b.snapshot()["settings"]["files"].dump()
      << " B errors: " << b.snapshot()["errors"].dump();
  EXPECT_EQ(b.request("find " + tid), "error Die Datei ist noch nicht fertig.");
  std::string upper = tid;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_EQ(b.request("command accept_file " + nlohmann::json{{"tid", upper}}.dump()), "ok");
  ASSERT_TRUE(b.wait_snapshot([&](const nlohmann::json& s) {
    for (const auto& t : s["transfers"])
      if (t["tid"] == tid && t["state"] == "done" && t.contains("finalPath")) return true;
    return false;
  })) << b.snapshot()["transfers"].dump();
  EXPECT_TRUE(a.wait_snapshot([&](const nlohmann::json& s) {
    return !s["transfers"].empty() && s["transfers"][0]["direction"] == "send" &&
           s["transfers"][0]["state"] == "done";
  })) << a.snapshot()["transfers"].dump();

  const std::string found = b.request("find " + tid);
  ASSERT_TRUE(found.starts_with("ok /")) << found;
  const std::filesystem::path stored = found.substr(3);
  EXPECT_TRUE(stored.string().starts_with((b.root() / "data").string())) << stored;
  std::ifstream in(stored, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(crypto::sha256(tavro::support::as_bytes(got)),
            crypto::sha256(tavro::support::as_bytes(bytes)));
  EXPECT_EQ(b.request("command reveal_received@pill " + nlohmann::json{{"tid", tid}}.dump()), "ok");
  EXPECT_EQ(file_manager.read_line(10s), "show file://" + stored.string());
  for (auto* p : j.peers) EXPECT_EQ(p->request("leave"), "ok");
}

// The share window's controls at A, as B sees them: mute and unmute, a
// reaction, a control meant for an earlier call, and leaving.
TEST(CallEndToEnd, TheWindowControlsReachTheOtherParticipant) {
  Joined j;
  auto h = two_in_a_call(j);
  ASSERT_TRUE(h);
  Peer& a = *j.peers[0];
  Peer& b = *j.peers[1];
  const std::string ida = j.ids[0];
  const auto control = [&](const std::string& expected, const std::string& name) {
    return a.request("command share_control " +
                     nlohmann::json{{"expectedCall", expected}, {"control", name}}.dump());
  };
  const auto a_muted_at_b = [&](bool muted) {
    return b.wait_snapshot([&](const nlohmann::json& s) {
      for (const auto& r : s["roster"])
        if (r["id"] == ida) return r["muted"] == muted;
      return false;
    });
  };
  const auto reaction_at_b = [&](const std::string& emoji) {
    return b.wait_snapshot([&](const nlohmann::json& s) {
      for (const auto& r : s["reactions"]["items"])
        if (r["participantId"] == ida && r["emoji"] == emoji) return true;
      return false;
    });
  };

  ASSERT_EQ(control(ida, "mute"), "ok");
  EXPECT_TRUE(a_muted_at_b(true)) << b.snapshot()["roster"].dump();
  ASSERT_EQ(control(ida, "unmute"), "ok");
  EXPECT_TRUE(a_muted_at_b(false)) << b.snapshot()["roster"].dump();

  // Meant for another call: answered, nothing done.
  EXPECT_EQ(control("an-earlier-call", "mute"), "ok");
  EXPECT_EQ(control("an-earlier-call", "reactLike"), "ok");
  ASSERT_EQ(control(ida, "reactLove"), "ok");
  EXPECT_TRUE(reaction_at_b("\u2764\uFE0F")) << b.snapshot()["reactions"].dump();
  EXPECT_FALSE(a.snapshot()["me"]["muted"].get<bool>());
  const auto at_b = b.snapshot();
  for (const auto& r : at_b["reactions"]["items"]) EXPECT_NE(r["emoji"], "\U0001F44D");

  ASSERT_EQ(control(ida, "toggleReactions"), "ok");
  EXPECT_EQ(a.snapshot()["reactions"]["open"], true);
  EXPECT_EQ(a.snapshot()["reactions"]["window"], "share");
  EXPECT_EQ(control(ida, "pauseShare"), "error Es läuft keine Bildschirmfreigabe.");

  ASSERT_EQ(control(ida, "leave"), "ok");
  EXPECT_TRUE(idle(a.snapshot())) << a.snapshot()["join"].dump();
  EXPECT_TRUE(b.wait_snapshot([](const nlohmann::json& s) {
    return s["join"]["state"] == "inCall" && s["roster"].empty();
  })) << "B sees A gone";
  EXPECT_EQ(control(ida, "mute"), "ok") << "a late control of the ended call";
  EXPECT_EQ(b.request("leave"), "ok");
}

// A asks to record, B consents: A records B's received audio into a track of
// a session folder of its own; B records nothing. A stops the round and the
// session is captured in its manifest.
TEST(CallEndToEnd, ARecordingWithConsentIsMadeOnTheInitiatorsMachineOnly) {
  Joined j;
  auto h = two_in_a_call(j);
  ASSERT_TRUE(h);
  Peer& a = *j.peers[0];
  Peer& b = *j.peers[1];
  const auto guard = consent_guard;
  EXPECT_EQ(a.request("command start_recording_consent " + guard(a).dump()),
            "error Aufnehmen braucht gofa auf diesem Gerät.");
  ASSERT_EQ(a.request("gofa"), "ok");
  const auto round = consented_recording(a, b);
  ASSERT_FALSE(round.empty());
  const auto id = a.snapshot()["meetingRecordings"][0]["id"].get<std::string>();
  const auto folder = a.root() / "data" / "recordings" / id;
  // B's voice reaches A's recording for a while: two seconds from its track's
  // start (a round stopped before it has no voice to hand off).
  ASSERT_TRUE(audio_grows(a, j.ids[1]));
  ASSERT_TRUE(records_voice_of(folder, j.ids[1]));
  std::this_thread::sleep_for(2s);

  auto stop = guard(a);
  stop["round"] = round;
  ASSERT_EQ(a.request("command stop_recording_consent " + stop.dump()), "ok");
  ASSERT_TRUE(a.wait_snapshot([&](const nlohmann::json& s) {
    return !s["meetingRecordings"].empty() && s["meetingRecordings"][0]["state"] == "processing";
  })) << a.snapshot()["meetingRecordings"].dump();
  const auto manifest = manifest_at(folder, "captured");
  ASSERT_TRUE(manifest.is_object()) << "no manifest in " << folder;
  ASSERT_EQ(manifest["stage"], "captured") << manifest.dump();
  EXPECT_EQ(manifest["callUuid"], id);
  EXPECT_GE(manifest["durationMs"].get<std::int64_t>(), 2000);
  // B's track, beside A's own voice when A's microphone delivered in time.
  nlohmann::json of_b;
  for (const auto& t : manifest["tracks"]) {
    EXPECT_TRUE(t["participant"] == j.ids[1] ||
                (t["participant"] == j.ids[0] && t["local"] == true))
        << t.dump();
    if (t["participant"] == j.ids[1]) of_b = t;
  }
  ASSERT_TRUE(of_b.is_object()) << manifest["tracks"].dump();
  EXPECT_FALSE(of_b["local"].get<bool>());
  EXPECT_GT(std::filesystem::file_size(folder / of_b["file"].get<std::string>()), 44u + 16'000u)
      << "more than half a second of B";
  EXPECT_FALSE(std::filesystem::exists(b.root() / "data" / "recordings"));
  EXPECT_TRUE(b.snapshot()["meetingRecordings"].empty());
  for (auto* p : j.peers) EXPECT_EQ(p->request("leave"), "ok");
}

// Three processes: A records with B's and C's consent, and each of the two
// remote voices reaches A's recording for the whole recording, not only its
// first moments.
TEST(CallEndToEnd, BothRemoteVoicesOfAThreeProcessCallFillTheirTracks) {
  auto h = harness();
  ASSERT_TRUE(h);
  Joined j;
  // A's recording takes its own microphone as well.
  ProcessOptions with_microphone;
  with_microphone.env = {"TAVRO_ALLOW_HARDWARE=1", "TAVRO_ALLOW_SYSTEM_EFFECTS=1"};
  j.peers.push_back(h->add_peer("peer0", with_microphone));
  ASSERT_TRUE(j.peers.back());
  join_all(*h, j, 3, new_code());
  ASSERT_EQ(j.ids.size(), 3u);
  Peer& a = *j.peers[0];
  ASSERT_TRUE(audio_grows(a, j.ids[1]));
  ASSERT_TRUE(audio_grows(a, j.ids[2]));
  ASSERT_EQ(a.request("gofa"), "ok");
  const auto round = consented_recording(a, {j.peers[1], j.peers[2]});
  ASSERT_FALSE(round.empty());
  const auto id = a.snapshot()["meetingRecordings"][0]["id"].get<std::string>();
  const auto folder = a.root() / "data" / "recordings" / id;
  std::this_thread::sleep_for(4s);
  auto stop = consent_guard(a);
  stop["round"] = round;
  ASSERT_EQ(a.request("command stop_recording_consent " + stop.dump()), "ok");
  const auto manifest = manifest_at(folder, "captured");
  ASSERT_TRUE(manifest.is_object()) << "no manifest in " << folder;
  ASSERT_EQ(manifest["stage"], "captured") << manifest.dump();
  const auto duration_ms = manifest["durationMs"].get<std::int64_t>();
  for (std::size_t i = 1; i < 3; ++i) {
    nlohmann::json track;
    for (const auto& t : manifest["tracks"])
      if (t["participant"] == j.ids[i]) track = t;
    ASSERT_TRUE(track.is_object())
        << "no track of " << j.ids[i] << ": " << manifest["tracks"].dump();
    // 16 kHz, two bytes a sample: at least the recording's length less a second.
    const auto bytes = std::filesystem::file_size(folder / track["file"].get<std::string>());
    EXPECT_GT(bytes, 44u + static_cast<std::uintmax_t>((duration_ms - 1000) * 32))
        << j.ids[i] << "'s track of a " << duration_ms << " ms recording; A has "
        << a.audio_from(j.ids[i]) << " packets from it";
  }
  for (auto* p : j.peers) EXPECT_EQ(p->request("leave"), "ok");
}

// With a suite container the application sees for itself whether Gofa takes
// meetings: A records a call with B, the hand-off lands in A's container, a
// Gofa stand-in (its own process) takes it and answers, and A's recording is
// settled and removed.
TEST(CallEndToEnd, ARecordingIsHandedToGofaAndRemovedOnceTaken) {
  Joined j;
  std::filesystem::path container;
  auto h = two_in_a_call_with_container(j, container);
  ASSERT_TRUE(h);
  Peer& a = *j.peers[0];
  Peer& b = *j.peers[1];
  const auto guard = consent_guard;
  EXPECT_EQ(a.request("command start_recording_consent " + guard(a).dump()),
            "error Aufnehmen braucht gofa auf diesem Gerät.");
  Process gofa;
  ASSERT_TRUE(
      gofa.spawn({QEV_GOFA_STANDIN_PROGRAM, container.string()}, {}, h->root() / "gofa.log", true));
  ASSERT_EQ(gofa.read_line(30s), "ready");
  // Gofa registered itself and posted the change: A's next look finds it.
  ASSERT_TRUE(a.wait_snapshot(
      [](const nlohmann::json& s) { return s["recordingAvailable"] == true; }, 30s));

  const auto round = consented_recording(a, b);
  ASSERT_FALSE(round.empty());
  const auto id = a.snapshot()["meetingRecordings"][0]["id"].get<std::string>();
  ASSERT_TRUE(audio_grows(a, j.ids[1]));
  auto stop = guard(a);
  stop["round"] = round;
  ASSERT_EQ(a.request("command stop_recording_consent " + stop.dump()), "ok");

  // Handed off, answered by Gofa, settled: the entry and the folder go.
  ASSERT_EQ(gofa.read_line(60s), "result " + id);
  EXPECT_TRUE(
      a.wait_snapshot([](const nlohmann::json& s) { return s["meetingRecordings"].empty(); }, 60s))
      << a.snapshot()["meetingRecordings"].dump();
  EXPECT_FALSE(std::filesystem::exists(a.root() / "data" / "recordings" / id));
  EXPECT_FALSE(std::filesystem::exists(container / "handoff" / "call-result" / id))
      << "the answer left the container";
  EXPECT_TRUE(b.snapshot()["meetingRecordings"].empty());
  gofa.stop();
  for (auto* p : j.peers) EXPECT_EQ(p->request("leave"), "ok");
}

// A records a call with B. While it records, B sends A a file, A sends B a
// file and a folder, and both chat: the package that Gofa takes carries the
// files, the folder's archive and both texts as the call's chat.
TEST(CallEndToEnd, FilesAndChatOfARecordedCallAreInItsPackage) {
  Joined j;
  std::filesystem::path container;
  auto h = two_in_a_call_with_container(j, container);
  ASSERT_TRUE(h);
  const auto taken = h->root() / "taken";
  std::filesystem::create_directories(taken);
  Peer& a = *j.peers[0];
  Peer& b = *j.peers[1];
  Process gofa;
  ASSERT_TRUE(gofa.spawn({QEV_GOFA_STANDIN_PROGRAM, container.string(), "0.15.0", taken.string()},
                         {}, h->root() / "gofa.log", true));
  ASSERT_EQ(gofa.read_line(30s), "ready");
  ASSERT_TRUE(a.wait_snapshot(
      [](const nlohmann::json& s) { return s["recordingAvailable"] == true; }, 30s));
  const auto round = consented_recording(a, b);
  ASSERT_FALSE(round.empty());
  const auto id = a.snapshot()["meetingRecordings"][0]["id"].get<std::string>();
  ASSERT_TRUE(audio_grows(a, j.ids[1]));
  ASSERT_TRUE(records_voice_of(a.root() / "data" / "recordings" / id, j.ids[1]));

  const auto has_text = [](const nlohmann::json& s, const std::string& text) {
    for (const auto& m : s["chat"]["messages"])
      if (m["text"] == text) return true;
    return false;
  };
  for (auto [from, to, text] :
       {std::tuple{&a, &b, "Notiz von A"}, std::tuple{&b, &a, "Notiz von B"}}) {
    ASSERT_EQ(from->request("command send_chat " + nlohmann::json{{"text", text}}.dump()), "ok");
    ASSERT_TRUE(to->wait_snapshot([&](const nlohmann::json& s) { return has_text(s, text); }, 20s))
        << to->snapshot()["chat"].dump();
  }
  // B sends a file, A a file and a folder; the other side accepts each.
  std::map<std::string, std::string> contents;  // file name -> its bytes
  std::string folder_name;                      // the packed folder as it is offered
  for (auto [from, to, name] : {std::tuple{&b, &a, "von-b.txt"}, std::tuple{&a, &b, "von-a.txt"},
                                std::tuple{&a, &b, "mappe"}}) {
    const bool folder = std::string_view(name) == "mappe";
    const auto path = from->root() / "outbox" / name;
    std::filesystem::create_directories(folder ? path : path.parent_path());
    const std::string bytes = std::string("Inhalt ") + name;
    std::ofstream(folder ? path / "darin.txt" : path, std::ios::binary) << bytes;
    if (!folder) contents[name] = bytes;
    ASSERT_EQ(from->request("drop " + path.string()), "ok");
    ASSERT_EQ(
        from->request("command send_files " + nlohmann::json{{"paths", {path.string()}}}.dump()),
        "ok");
    std::string tid;
    ASSERT_TRUE(to->wait_snapshot([&](const nlohmann::json& s) {
      for (const auto& t : s["transfers"])
        if (t["direction"] == "receive" && t["state"] == "offered" &&
            t["name"].get<std::string>().starts_with(name)) {
          tid = t["tid"];
          if (folder) folder_name = t["name"];
          return true;
        }
      return false;
    })) << to->snapshot()["transfers"].dump();
    ASSERT_EQ(to->request("command accept_file " + nlohmann::json{{"tid", tid}}.dump()), "ok");
    ASSERT_TRUE(to->wait_snapshot([&](const nlohmann::json& s) {
      for (const auto& t : s["transfers"])
        if (t["tid"] == tid && t["state"] == "done") return true;
      return false;
    })) << to->snapshot()["transfers"].dump();
  }

  auto stop = consent_guard(a);
  stop["round"] = round;
  ASSERT_EQ(a.request("command stop_recording_consent " + stop.dump()), "ok");
  ASSERT_EQ(gofa.read_line(60s), "result " + id);
  const auto package = taken / id;
  std::ifstream in(package / "manifest.json");
  const auto manifest = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << "no manifest in " << package;
  std::map<std::string, std::string> texts, files;  // text -> sender; file name -> its bytes
  std::size_t attachments = 0;
  for (const auto& item : manifest["contextItems"]) {
    if (item["attachments"].empty()) texts[item["text"]] = item["senderId"];
    for (const auto& attachment : item["attachments"]) {
      ++attachments;
      std::ifstream file(package / attachment["payloadReference"].get<std::string>(),
                         std::ios::binary);
      files[attachment["originalName"]] = std::string(std::istreambuf_iterator<char>(file), {});
    }
  }
  EXPECT_EQ(manifest["contextItems"].size(), 5u) << "each file and text once";
  EXPECT_EQ(attachments, 3u);
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"Notiz von A", j.ids[0]},
                                                       {"Notiz von B", j.ids[1]}}))
      << manifest["contextItems"].dump();
  ASSERT_TRUE(files.contains(folder_name)) << manifest["contextItems"].dump();
  EXPECT_FALSE(files[folder_name].empty()) << "the folder's archive was kept";
  files.erase(folder_name);
  EXPECT_EQ(files, contents) << manifest["contextItems"].dump();
  gofa.stop();
  for (auto* p : j.peers) EXPECT_EQ(p->request("leave"), "ok");
}

TEST(CallEndToEnd, FiveProcessesMeshAndTheSixthFindsTheRoomFull) {
  auto h = harness();
  ASSERT_TRUE(h);
  Joined j;
  const auto code = new_code();
  const double seconds = join_all(*h, j, 5, code);
  ASSERT_EQ(j.ids.size(), 5u);
  std::printf("[ figure ] join to every participant connected, 5 processes: %.0f ms\n",
              seconds * 1000);

  auto* sixth = h->add_peer("sixth");
  ASSERT_NE(sixth, nullptr);
  EXPECT_EQ(sixth->request("join " + code), "ok");
  EXPECT_TRUE(sixth->wait_snapshot([](const nlohmann::json& s) {
    return s["join"]["state"] == "idle" &&
           s["join"]["error"] == "Der Raum ist voll (höchstens fünf Teilnehmer)." &&
           s["join"]["errorCode"] == "err.roomFull";
  })) << sixth->snapshot()["join"].dump();

  for (auto* p : j.peers) EXPECT_EQ(p->request("leave"), "ok");
  const double warm = join_all(*h, j, 5, new_code());
  std::printf("[ figure ] join to every participant connected, 5 processes, second call: %.0f ms\n",
              warm * 1000);
}

// Both `a` and `b` in one call, each seeing the other connected.
void expect_together(Peer& a, Peer& b) {
  for (auto* p : {&a, &b})
    ASSERT_TRUE(p->wait_snapshot(
        [](const nlohmann::json& s) { return !s["me"]["id"].get<std::string>().empty(); }));
  const std::string ida = a.id(), idb = b.id();
  EXPECT_TRUE(a.wait_snapshot([&](const nlohmann::json& s) { return sees_connected(s, {idb}); }))
      << a.snapshot()["roster"].dump();
  EXPECT_TRUE(b.wait_snapshot([&](const nlohmann::json& s) { return sees_connected(s, {ida}); }))
      << b.snapshot()["roster"].dump();
}

// The page commands through the application's dispatch: A makes an ad-hoc
// room, B joins with what A's clipboard holds; then B joins A's personal room
// through A's personal invitation.
TEST(CallEndToEnd, JoinByTheInvitationOnTheClipboard) {
  std::string error;
  auto h = Harness::start({.xvfb = true}, error);
  ASSERT_TRUE(h) << error;
  Peer* a = h->add_peer("a");
  Peer* b = h->add_peer("b");
  ASSERT_TRUE(a && b);

  ASSERT_EQ(a->request("command create_adhoc_room {}"), "ok");
  const auto invitation = nlohmann::json::parse(a->request("clipboard")).get<std::string>();
  const auto code = a->snapshot()["join"]["code"].get<std::string>();
  ASSERT_NE(invitation.find(code), std::string::npos) << invitation;
  ASSERT_EQ(b->request("command join " + nlohmann::json{{"input", invitation}}.dump()), "ok");
  expect_together(*a, *b);
  EXPECT_EQ(b->snapshot()["join"]["code"], code);
  EXPECT_EQ(b->request("command copy_personal_invite {}"),
            "error Der persönliche Link ist nur in der freien Startansicht verfügbar.");
  for (auto* p : {a, b}) EXPECT_EQ(p->request("command leave {}"), "ok");

  ASSERT_EQ(a->request("command copy_personal_invite {}"), "ok");
  const auto personal = nlohmann::json::parse(a->request("clipboard")).get<std::string>();
  ASSERT_NE(personal.find("://room/"), std::string::npos) << personal;
  EXPECT_TRUE(a->snapshot()["door"]["enabled"].get<bool>());
  ASSERT_EQ(a->request("command join_personal_room {}"), "ok");
  ASSERT_EQ(b->request("command join " + nlohmann::json{{"input", personal}}.dump()), "ok");
  expect_together(*a, *b);
  EXPECT_EQ(a->snapshot()["join"]["code"], b->snapshot()["join"]["code"]);
  EXPECT_NE(a->snapshot()["join"]["code"], code);
  for (auto* p : {a, b}) EXPECT_EQ(p->request("command leave {}"), "ok");
}

// The panel's own page, as a new user meets it: a bad code shows its join
// error; A's invitation pasted into the page joins A's call, and the page
// shows the call and its room.
TEST(CallEndToEnd, APastedInvitationJoinsFromThePanelPage) {
  std::string error;
  auto h = Harness::start({.xvfb = true}, error);
  ASSERT_TRUE(h) << error;
  Peer* a = h->add_peer("a");
  Peer* b = h->add_peer("b", {.args = {"--panel"}});
  ASSERT_TRUE(a && b);
  auto page_shows = [&](const std::string& expression, const nlohmann::json& want) {
    for (int i = 0; i < 600; ++i) {
      if (nlohmann::json::parse(b->request("page " + expression), nullptr, false) == want)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << expression << " gave " << b->request("page " + expression);
    return false;
  };
  auto paste = [&](const std::string& text) {
    b->request(
        "page (document.getElementById('join-input').value = " + nlohmann::json(text).dump() +
        ", document.getElementById('join').requestSubmit(), 1)");
  };
  ASSERT_TRUE(page_shows("document.getElementById('join') !== null", true));

  paste("ABCD-EFGH");
  EXPECT_TRUE(page_shows("document.getElementById('join-error').hidden", false));

  ASSERT_EQ(a->request("command create_adhoc_room {}"), "ok");
  const auto invitation = nlohmann::json::parse(a->request("clipboard")).get<std::string>();
  const auto code = a->snapshot()["join"]["code"].get<std::string>();
  paste(invitation);
  expect_together(*a, *b);
  EXPECT_TRUE(page_shows("document.getElementById('status').textContent", "Im Gespräch"));
  EXPECT_TRUE(page_shows("document.getElementById('room').textContent", "Raum " + code));
  for (auto* p : {a, b}) EXPECT_EQ(p->request("command leave {}"), "ok") << p->name();

  // The page's own new room: B's call starts there, and the page shows it.
  EXPECT_TRUE(page_shows("document.getElementById('start').hidden", false));
  b->request("page (document.getElementById('new-room').click(), 1)");
  EXPECT_TRUE(
      b->wait_snapshot([](const nlohmann::json& s) { return s["join"]["code"].is_string(); }));
  const auto fresh = b->snapshot()["join"]["code"].get<std::string>();
  EXPECT_NE(fresh, code);
  EXPECT_TRUE(page_shows("document.getElementById('room').textContent", "Raum " + fresh));
  EXPECT_EQ(b->request("command leave {}"), "ok");
}

// The missed knock with this id, or null.
nlohmann::json missed_entry(const nlohmann::json& s, const nlohmann::json& id) {
  for (const auto& k : s["door"]["missed"])
    if (k["id"] == id) return k;
  return nullptr;
}

// A's door: B entering A's personal room rings at A as a knock, and A
// accepting it starts A's call there with B. A knock that A lets ring is
// missed after 25 s; A's call-back request reaches B, who waits alone and
// answers with its own personal room, and A's call-back rings at B's door.
TEST(CallEndToEnd, KnockOnThePersonalDoor) {
  std::string error;
  auto h = Harness::start({.xvfb = true}, error);
  ASSERT_TRUE(h) << error;
  Peer* a = h->add_peer("a");
  Peer* b = h->add_peer("b");
  ASSERT_TRUE(a && b);
  const auto door_is = [](std::string state) {
    return [state](const nlohmann::json& s) { return s["door"]["state"] == state; };
  };
  const auto knocked = [](const nlohmann::json& s) { return !s["door"]["incoming"].is_null(); };

  ASSERT_EQ(a->request("command copy_personal_invite {}"), "ok");
  const auto personal = nlohmann::json::parse(a->request("clipboard")).get<std::string>();
  ASSERT_TRUE(a->wait_snapshot(door_is("listening"), 30s)) << a->snapshot()["door"].dump();
  ASSERT_EQ(b->request("command join " + nlohmann::json{{"input", personal}}.dump()), "ok");
  ASSERT_TRUE(b->wait_snapshot(
      [](const nlohmann::json& s) { return s["signaling"]["state"] == "connected"; }, 30s));
  const auto entered = Clock::now();
  ASSERT_TRUE(a->wait_snapshot(knocked, 10s)) << a->snapshot()["door"].dump();
  const auto rang = std::chrono::duration<double>(Clock::now() - entered).count();
  std::printf("knock shown %.3f s after the visitor's connection\n", rang);
  EXPECT_LT(rang, 1.0);
  const auto knock = a->snapshot()["door"]["incoming"];
  EXPECT_EQ(knock["callbackStatus"], "idle");
  EXPECT_EQ(a->request("command accept_knock " + nlohmann::json{{"id", "no-such-knock"}}.dump()),
            "error Dieses Klopfen ist nicht mehr aktuell.");
  ASSERT_EQ(a->request("command accept_knock " + nlohmann::json{{"id", knock["id"]}}.dump()), "ok");
  expect_together(*a, *b);
  EXPECT_EQ(a->snapshot()["join"]["code"], b->snapshot()["join"]["code"]);
  EXPECT_TRUE(a->snapshot()["door"]["incoming"].is_null());
  EXPECT_EQ(a->request("command retry_door {}"),
            "error Die Tür ist nur in der freien Startansicht verfügbar.");
  // B first: A's door, open again once A is free, would see B still there.
  for (auto* p : {b, a}) EXPECT_EQ(p->request("command leave {}"), "ok");

  // The door opens again once A's call has ended; this knock rings unanswered.
  ASSERT_TRUE(a->wait_snapshot(door_is("listening"), 30s)) << a->snapshot()["door"].dump();
  ASSERT_EQ(b->request("command join " + nlohmann::json{{"input", personal}}.dump()), "ok");
  ASSERT_TRUE(a->wait_snapshot(knocked, 30s)) << a->snapshot()["door"].dump();
  const auto id = a->snapshot()["door"]["incoming"]["id"];
  ASSERT_TRUE(a->wait_snapshot(
      [&](const nlohmann::json& s) {
        return s["door"]["incoming"].is_null() && !missed_entry(s, id).is_null();
      },
      40s))
      << a->snapshot()["door"].dump();
  EXPECT_FALSE(b->snapshot()["join"]["doorChallengePending"].get<bool>());
  ASSERT_EQ(a->request("command request_missed_callback " + nlohmann::json{{"knockId", id}}.dump()),
            "ok");
  EXPECT_EQ(missed_entry(a->snapshot(), id)["callbackStatus"], "pending");
  EXPECT_TRUE(b->wait_snapshot(
      [](const nlohmann::json& s) { return s["join"]["doorChallengePending"] == true; }, 20s))
      << b->snapshot()["join"].dump();

  // B answers with its own personal room; A calls back into it, where B's
  // door rings once B has left A's room, and B lets A in.
  ASSERT_EQ(b->request("command respond_waiting_door_challenge {}"), "ok");
  ASSERT_TRUE(a->wait_snapshot(
      [&](const nlohmann::json& s) { return missed_entry(s, id)["callbackStatus"] == "available"; },
      20s))
      << a->snapshot()["door"].dump();
  ASSERT_EQ(a->request("command call_back_missed_knock " + nlohmann::json{{"knockId", id}}.dump()),
            "ok");
  EXPECT_EQ(b->request("command leave {}"), "ok");
  ASSERT_TRUE(b->wait_snapshot(knocked, 30s)) << b->snapshot()["door"].dump();
  const auto back = b->snapshot()["door"]["incoming"]["id"];
  ASSERT_EQ(b->request("command accept_knock " + nlohmann::json{{"id", back}}.dump()), "ok");
  expect_together(*a, *b);
  for (auto* p : {a, b}) EXPECT_EQ(p->request("command leave {}"), "ok");
}

// A saves B's door from B's room link with its contact identity and calls B
// there through the saved contact, named by an id in another UUID form.
TEST(CallEndToEnd, CallASavedContact) {
  auto h = harness();
  ASSERT_TRUE(h);
  Peer* a = h->add_peer("a");
  Peer* b = h->add_peer("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(
      b->wait_snapshot([](const nlohmann::json& s) { return s["identity"]["enabled"] == true; }));
  const auto handle = b->snapshot()["identity"]["handle"].get<std::string>();
  ASSERT_EQ(b->request("command join_personal_room {}"), "ok");
  const auto code = b->snapshot()["join"]["code"].get<std::string>();
  const std::string link = "qev://room/" + code;

  auto add = [&](const std::string& input) {
    return a->request("command add_contact " +
                      nlohmann::json{{"name", " Bo "}, {"input", input}}.dump());
  };
  EXPECT_EQ(add(link + "#contact"), "error Die Kontaktidentität im Link ist ungültig.");
  ASSERT_EQ(add("Hier ist meine Tür:\n" + link + "#contact=" + handle + "\nBis gleich"), "ok");
  const auto contacts = a->snapshot()["contacts"];
  ASSERT_EQ(contacts["items"].size(), 1u) << contacts.dump();
  EXPECT_EQ(contacts["items"][0]["name"], "Bo");
  std::string id = contacts["items"][0]["id"].get<std::string>();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });

  ASSERT_EQ(a->request("command join_contact " + nlohmann::json{{"id", "{" + id + "}"}}.dump()),
            "ok");
  expect_together(*a, *b);
  EXPECT_EQ(a->snapshot()["join"]["code"], b->snapshot()["join"]["code"]);
  EXPECT_EQ(a->request("command remove_contact " + nlohmann::json{{"id", id}}.dump()),
            "error Kontakte sind nur in der freien Startansicht verfügbar.");
  for (auto* p : {a, b}) EXPECT_EQ(p->request("command leave {}"), "ok");
  EXPECT_EQ(a->request("command remove_contact " + nlohmann::json{{"id", id}}.dump()), "ok");
  EXPECT_TRUE(a->snapshot()["contacts"]["items"].empty());
}

// The roster entry of `id` in `s`, or null.
nlohmann::json roster_entry(const nlohmann::json& s, const std::string& id) {
  for (const auto& r : s["roster"])
    if (r["id"] == id) return r;
  return nullptr;
}

// A and B become each other's contacts inside a call. A asks for B's door
// link, asks again (nothing new goes out), and the request runs out on A's
// clock; then A adds B (its card, then a new request) and B adds A (its
// answer, then saving A's card). B's answer carries the request A sent last,
// and A saves B on its arrival; afterwards A calls B's personal room through
// the saved contact. The display names are set before the call.
TEST(CallEndToEnd, BecomeContactsInACall) {
  auto h = harness();
  ASSERT_TRUE(h);
  Peer* a = h->add_peer("a");
  Peer* b = h->add_peer("b");
  ASSERT_TRUE(a && b);
  for (auto* p : {a, b})
    ASSERT_TRUE(
        p->wait_snapshot([](const nlohmann::json& s) { return s["identity"]["enabled"] == true; }));
  auto name = [](Peer* p, const std::string& n) {
    return p->request("command set_display_name " + nlohmann::json{{"name", n}}.dump());
  };
  // Stored as given; the call uses the normalised form.
  ASSERT_EQ(name(a, " Anna "), "ok");
  EXPECT_EQ(a->snapshot()["settings"]["profile"]["displayName"], "Anna");
  ASSERT_EQ(name(b, "Bo"), "ok");

  const auto code = new_code();
  for (auto* p : {a, b}) ASSERT_EQ(p->request("join " + code), "ok");
  expect_together(*a, *b);
  ASSERT_FALSE(HasFailure()) << a->snapshot().dump();
  const std::string ida = a->id(), idb = b->id();
  const auto entry = [](const std::string& id, const std::string& key, const nlohmann::json& v) {
    return [=](const nlohmann::json& s) { return roster_entry(s, id)[key] == v; };
  };
  ASSERT_TRUE(a->wait_snapshot(entry(idb, "doorOfferRequestable", true), 30s))
      << a->snapshot()["roster"].dump();
  EXPECT_EQ(roster_entry(b->snapshot(), ida)["name"], "Anna");
  // A name changed during the call reaches the other side.
  ASSERT_EQ(name(a, "Andere"), "ok");
  ASSERT_TRUE(b->wait_snapshot(entry(ida, "name", "Andere"), 20s))
      << b->snapshot()["roster"].dump();

  auto act = [&](Peer* p, const std::string& expected, const std::string& peer,
                 const std::string& action) {
    return p->request(
        "command share_contact@share " +
        nlohmann::json{{"expectedCall", expected}, {"peer", peer}, {"action", action}}.dump());
  };
  auto exchange = [](Peer* p) { return nlohmann::json::parse(p->request("exchange")); };
  std::string upper = idb;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  const struct {
    std::string peer, action, answer;
  } refused[] = {
      {idb.substr(0, 10), "request", "error Die Teilnehmerkennung ist ungültig."},
      {upper, "request", "error Die Teilnehmerkennung ist ungültig."},
      {std::string(32, 'a'), "request", "error Der Kontakt ist noch nicht verbunden."},
  };
  for (const auto& r : refused) EXPECT_EQ(act(a, ida, r.peer, r.action), r.answer) << r.peer;
  EXPECT_EQ(act(a, ida, idb, "befriend").rfind("error ", 0), 0u);

  ASSERT_EQ(act(a, ida, idb, "request"), "ok");
  EXPECT_EQ(exchange(a)["counter"], 1);
  EXPECT_EQ(exchange(a)["outgoing"][idb], 1);
  EXPECT_TRUE(roster_entry(a->snapshot(), idb)["doorOfferPending"].get<bool>());
  ASSERT_TRUE(b->wait_snapshot(entry(ida, "doorChallengePending", true), 20s))
      << b->snapshot()["roster"].dump();
  // Within the 120 s nothing new goes out, and an action meant for another call does nothing.
  EXPECT_EQ(act(a, ida, idb, "request"), "ok");
  EXPECT_EQ(act(a, idb, idb, "add"), "ok");
  EXPECT_EQ(exchange(a)["counter"], 1);
  EXPECT_FALSE(roster_entry(b->snapshot(), ida)["contactAvailable"].get<bool>());
  EXPECT_EQ(roster_entry(b->snapshot(), ida)["name"], "Andere");

  ASSERT_EQ(a->request("advance 121"), "ok");
  EXPECT_TRUE(a->wait_snapshot(
      [&](const nlohmann::json& s) {
        const auto r = roster_entry(s, idb);
        return r["doorOfferPending"] == false && r["doorOfferRequestable"] == true;
      },
      10s))
      << a->snapshot()["roster"].dump();
  EXPECT_TRUE(exchange(a)["outgoing"].empty());

  ASSERT_EQ(act(a, ida, idb, "add"), "ok");
  EXPECT_EQ(exchange(a)["outgoing"][idb], 2);
  ASSERT_TRUE(b->wait_snapshot(entry(ida, "contactAvailable", true), 20s))
      << b->snapshot()["roster"].dump();
  ASSERT_EQ(act(b, idb, ida, "add"), "ok");
  const auto saved_as = [](const std::string& n) {
    return [=](const nlohmann::json& s) {
      return s["contacts"]["items"].size() == 1 && s["contacts"]["items"][0]["name"] == n;
    };
  };
  EXPECT_TRUE(b->wait_snapshot(saved_as("Andere"), 20s)) << b->snapshot()["contacts"].dump();
  ASSERT_TRUE(a->wait_snapshot(saved_as("Bo"), 20s)) << a->snapshot()["contacts"].dump();
  EXPECT_TRUE(exchange(a)["outgoing"].empty());
  EXPECT_EQ(exchange(a)["counter"], 2);
  // Both told their sessions: the other is a stored contact now, nothing left to offer.
  for (auto [p, other] : {std::pair{a, idb}, std::pair{b, ida}})
    EXPECT_TRUE(p->wait_snapshot(entry(other, "contactAvailable", false), 20s))
        << p->name() << " " << p->snapshot()["roster"].dump();
  EXPECT_EQ(roster_entry(b->snapshot(), ida)["name"], "Andere");
  EXPECT_EQ(act(a, ida, idb, "add"), "ok");  // already stored: nothing missing

  // B's card held B's personal room: A reaches B there through the contact.
  for (auto* p : {a, b}) EXPECT_EQ(p->request("command leave {}"), "ok");
  ASSERT_EQ(b->request("command join_personal_room {}"), "ok");
  std::string id = a->snapshot()["contacts"]["items"][0]["id"].get<std::string>();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
  ASSERT_EQ(a->request("command join_contact " + nlohmann::json{{"id", "{" + id + "}"}}.dump()),
            "ok");
  expect_together(*a, *b);
  for (auto* p : {a, b}) EXPECT_EQ(p->request("command leave {}"), "ok");
}

// A contact's chat outside a call, as the panel drives it: the conversation
// opens under any form of the contact's id, a message waits as "pending" in
// the history file under the data folder (no chat session carries it yet),
// and removing the contact removes the file.
TEST(CallEndToEnd, AContactsChatIsKeptInItsHistoryFile) {
  auto h = harness();
  ASSERT_TRUE(h);
  Peer* a = h->add_peer("a");
  ASSERT_TRUE(a);
  auto command = [&](const std::string& name, const nlohmann::json& args) {
    return a->request("command " + name + " " + args.dump());
  };
  ASSERT_EQ(command("add_contact", {{"name", "Bo"}, {"input", new_code()}}), "ok");
  ASSERT_EQ(command("load_contacts", nlohmann::json::object()), "ok");
  const std::string id = a->snapshot()["contacts"]["items"][0]["id"];
  std::string braced = "{" + id + "}";
  std::transform(braced.begin(), braced.end(), braced.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(command("send_contact_chat", {{"key", "door: Bo"}, {"text", " "}}),
            "error Die Unterhaltung ist ungültig.");
  EXPECT_EQ(command("send_contact_chat", {{"key", id}, {"text", " "}}),
            "error Die Nachricht ist leer.");
  ASSERT_EQ(command("open_contact_chat", {{"key", braced}}), "ok");
  ASSERT_EQ(command("send_contact_chat", {{"key", id}, {"text", "  Hallo Bo  "}}), "ok");
  ASSERT_TRUE(a->wait_snapshot(
      [&](const nlohmann::json& s) {
        const auto& rows = s["contactChats"]["conversations"];
        return rows.size() == 1 && rows[0]["key"] == id && rows[0]["open"] == true &&
               rows[0]["entries"].size() == 1;
      },
      20s))
      << a->snapshot()["contactChats"].dump();
  const auto row = a->snapshot()["contactChats"]["conversations"][0];
  EXPECT_EQ(row["entries"][0]["text"], "Hallo Bo");
  EXPECT_EQ(row["entries"][0]["state"], "pending");
  const auto file = a->root() / "data" / "chats" / (id + ".json");
  const auto until = Clock::now() + 20s;
  while (!std::filesystem::exists(file) && Clock::now() < until) std::this_thread::sleep_for(50ms);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(R"("text":"Hallo Bo")"), std::string::npos) << text;
  // A dropped file is used up by its offer, also when no session can take it.
  const auto dropped = (a->root() / "home" / "note.txt").string();
  std::ofstream(dropped) << "x";
  ASSERT_EQ(a->request("drop " + dropped), "ok");
  EXPECT_EQ(command("offer_contact_file", {{"key", id}, {"path", dropped}}),
            "error Dateien können nur gesendet werden, solange der Kontakt verbunden ist.");
  EXPECT_EQ(command("offer_contact_file", {{"key", id}, {"path", dropped}}),
            "error Wähle Dateien über den Dialog oder per Drag & Drop aus.");
  EXPECT_EQ(command("close_contact_chat", nlohmann::json::object()), "ok");
  EXPECT_TRUE(a->wait_snapshot(
      [](const nlohmann::json& s) {
        return s["contactChats"]["conversations"][0]["open"] == false;
      },
      20s));
  ASSERT_EQ(command("remove_contact", {{"id", id}}), "ok");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(command("open_contact_chat", {{"key", id}}),
            "error Dieser Kontakt ist nicht mehr gespeichert.");
}

}  // namespace
}  // namespace qev::call_harness
