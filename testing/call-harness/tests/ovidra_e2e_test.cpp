// The Ovidra capture through the page commands of an application process,
// with a private PulseAudio daemon whose null sink's monitor is the
// microphone and a player that speaks into that sink; and a capture during a
// two-process call on loopback, which holds the caller's audio back until it
// is cancelled.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <thread>

#include "qev/call_harness/harness.hpp"
#include "qev/core/ids.hpp"
#include "qev/core/invite.hpp"
#include "qev/proto/uuid.hpp"

namespace qev::call_harness {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A mono 16-bit WAV: `voiced` seconds of a vowel-like sound in syllables,
// then `quiet` seconds of silence.
void write_voice(const fs::path& path, double voiced, double quiet) {
  constexpr std::uint32_t kRate = 48000;
  const auto frames = static_cast<std::uint32_t>((voiced + quiet) * kRate);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16), u16(1), u16(1), u32(kRate), u32(kRate * 2), u16(2), u16(16);
  out.write("data", 4);
  u32(frames * 2);
  for (std::uint32_t n = 0; n < frames; ++n) {
    const double t = double(n) / kRate;
    const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
    const double voice = std::sin(2 * M_PI * 150 * t) + 0.5 * std::sin(2 * M_PI * 300 * t) +
                         0.25 * std::sin(2 * M_PI * 1500 * t);
    const double s = t < voiced ? 0.2 * syllable * voice : 0.0;
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767))));
  }
}

// The voice on the speaker sink whose monitor is the microphone. While no
// client asks it for low latency, a null sink renders two seconds ahead: a
// player's first seconds go to a monitor that nobody records yet, and a
// microphone opened later hears a player only after the silence rendered
// before it. A recorder asking for 10 ms keeps the sink in real time once
// what was rendered before it has run out.
struct Speaker {
  explicit Speaker(Harness& h) : harness(h) {
    EXPECT_TRUE(steady.spawn(
        {"parec", "--raw", "--latency-msec=10", "--device=qev_speaker.monitor", "/dev/null"}, env(),
        h.root() / "parec.log", false));
  }
  std::vector<std::string> env() const { return {"PULSE_SERVER=" + harness.pulse_server()}; }
  // Before the microphone opens: two seconds after the recorder connected
  // (with time for it to connect) the sink renders in real time.
  void wait_real_time() const { std::this_thread::sleep_until(since + std::chrono::seconds(3)); }
  // Once the microphone listens, so that it hears the voice from its start.
  bool say(const fs::path& voice) {
    return player.spawn({"paplay", "--device=qev_speaker", voice.string()}, env(),
                        harness.root() / "paplay.log", false);
  }
  Harness& harness;
  Clock::time_point since = Clock::now();
  Process steady, player;
};

std::string ok_json(const std::string& reply) {
  return reply.starts_with("ok ") ? reply.substr(3) : std::string();
}

// A peer whose microphone is the monitor of the harness's speaker sink.
ProcessOptions listening_peer() {
  return {.env = {"TAVRO_ALLOW_HARDWARE=1", "TAVRO_ALLOW_SYSTEM_EFFECTS=1"},
          .settings = {{"devices", {{"audioIn", "qev_speaker.monitor"}}}}};
}

// A and B join one new room and each sees the other connected.
::testing::AssertionResult in_a_call(Peer& a, Peer& b) {
  const std::string code = core::InviteCode::generate().value().str();
  for (auto* p : {&a, &b})
    if (const auto reply = p->request("join " + code); reply != "ok")
      return ::testing::AssertionFailure() << "join: " << reply;
  for (auto* p : {&a, &b})
    if (!p->wait_snapshot([](const nlohmann::json& s) {
          return s["join"]["state"] == "inCall" && s["roster"].size() == 1 &&
                 s["roster"][0]["state"] == "connected";
        }))
      return ::testing::AssertionFailure() << "not connected";
  return ::testing::AssertionSuccess();
}

struct Capture {
  explicit Capture(Peer& p) : peer(p) {}
  Peer& peer;
  std::string token;
  std::string request = proto::Uuid::random_v4().to_string();
  std::uint64_t session = 0;

  bool consent() {
    const auto reply = ok_json(peer.request("command ovidra_consent {}"));
    if (reply.empty()) return false;
    token = nlohmann::json::parse(reply).get<std::string>();
    return true;
  }
  nlohmann::json start() {
    const auto reply =
        peer.request("command ovidra_capture_start " +
                     nlohmann::json{{"ownerToken", token}, {"requestId", request}}.dump());
    if (ok_json(reply).empty()) return reply;
    auto session_json = nlohmann::json::parse(ok_json(reply));
    session = session_json["sessionId"].get<std::uint64_t>();
    return session_json;
  }
  nlohmann::json next() {
    const auto reply =
        peer.request("command ovidra_capture_next_phase " +
                     nlohmann::json{{"ownerToken", token}, {"sessionId", session}}.dump());
    return ok_json(reply).empty() ? nlohmann::json(reply) : nlohmann::json::parse(ok_json(reply));
  }
  std::string cancel() {
    return peer.request("command ovidra_capture_cancel " +
                        nlohmann::json{{"ownerToken", token}, {"requestId", request}}.dump());
  }
};

// A new user's app with its panel shown, and what its page shows.
struct PanelPage {
  explicit PanelPage(Harness& h) {
    ProcessOptions options = listening_peer();
    options.args = {"--panel"};
    peer = h.add_peer("a", options);
  }
  nlohmann::json eval(const std::string& expression) {
    return nlohmann::json::parse(peer->request("page " + expression), nullptr, false);
  }
  bool shows(const std::string& expression, const nlohmann::json& want) {
    for (int i = 0; i < 600; ++i) {
      if (eval(expression) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << expression << " gave " << eval(expression);
    return false;
  }
  bool offered() {
    return peer->wait_snapshot(
               [](const nlohmann::json& s) { return s["identity"]["enabled"] == true; }) &&
           shows("document.getElementById('ovidra').hidden", false);
  }
  void click(const std::string& id) {
    peer->request("page (document.getElementById('" + id + "').click(), 1)");
  }
  Peer* peer = nullptr;
};

TEST(OvidraEndToEnd, ASpeakerOnTheMicrophoneGetsAProfile) {
  std::string error;
  auto h = Harness::start({}, error);
  ASSERT_TRUE(h) << error;
  const fs::path voice = h->root() / "voice.wav";
  write_voice(voice, 3.6, 1.5);
  Speaker speaker(*h);
  Peer* a = h->add_peer("a", listening_peer());
  ASSERT_TRUE(a);
  ASSERT_TRUE(
      a->wait_snapshot([](const nlohmann::json& s) { return s["identity"]["enabled"] == true; }));
  Capture capture(*a);
  ASSERT_TRUE(capture.consent());

  speaker.wait_real_time();
  const auto session = capture.start();
  ASSERT_TRUE(session.is_object()) << session.dump();
  EXPECT_EQ(session["callId"], nullptr);
  EXPECT_EQ(session["permissions"]["microphone"], "granted");
  nlohmann::json phase = capture.next();
  while (phase.is_object() && phase["phase"] == "preparing") phase = capture.next();
  ASSERT_TRUE(phase.is_object() && phase["phase"] == "listening") << phase.dump();
  // The capture's window runs from here.
  const auto began = Clock::now();
  ASSERT_TRUE(speaker.say(voice));
  for (;;) {
    phase = capture.next();
    if (!phase.is_object() || (phase["phase"] != "preparing" && phase["phase"] != "listening"))
      break;
  }
  const auto took = Clock::now() - began;
  speaker.player.stop();
  ASSERT_TRUE(phase.is_object()) << phase.dump();
  ASSERT_EQ(phase["phase"], "ready") << phase.dump();
  EXPECT_LT(took, std::chrono::seconds(6));
  std::printf(
      "capture ready after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const std::string identity = phase["identity"].get<std::string>();
  EXPECT_EQ(a->request("command save_ovidra_profile " +
                       nlohmann::json{{"identity", identity}, {"expectedCallId", nullptr}}.dump()),
            "ok");
  EXPECT_EQ(a->snapshot()["settings"]["profile"]["ovidra"]["identity"], identity);
}

// A new user's panel offers the capture. Silence first: the camera's preview
// shows while it listens, the capture asks for another try, and the page ends
// it, so the next click records again (the
// microphone, and a call's audio, are free meanwhile). Then the user speaks
// and the page saves the profile through the real commands; the offer goes.
TEST(OvidraEndToEnd, ANewUserRecordsTheProfileFromThePanelPage) {
  std::string error;
  auto h = Harness::start({.xvfb = true}, error);
  ASSERT_TRUE(h) << error;
  const fs::path voice = h->root() / "voice.wav";
  write_voice(voice, 3.6, 1.5);
  Speaker speaker(*h);
  PanelPage page(*h);
  ASSERT_TRUE(page.peer);
  Peer* a = page.peer;
  ASSERT_TRUE(page.offered());

  page.click("ovidra-start");
  // While it listens, the camera's picture shows (the moving test pattern:
  // darker on the left than on the right); it goes with the capture.
  EXPECT_TRUE(page.shows(
      "(() => { const c = document.getElementById('ovidra-preview'); if (c.hidden || !c.width) "
      "return null; const g = c.getContext('2d'); const y = c.height >> 1; const luma = (x) => { "
      "const d = g.getImageData(x, y, 1, 1).data; return d[0] + d[1] + d[2]; }; return [c.width, "
      "c.height, luma(4) < luma(c.width - 5)]; })()",
      nlohmann::json::array({96, 72, true})))
      << page.eval("document.getElementById('ovidra-preview-note').textContent");
  ASSERT_TRUE(page.shows("document.getElementById('ovidra-phase').textContent",
                         "Das war zu leise oder zu kurz. Bitte versuche es noch einmal."));
  EXPECT_TRUE(page.shows("document.getElementById('ovidra-preview').hidden", true));
  ASSERT_TRUE(page.shows("document.getElementById('ovidra-start').hidden", false));

  speaker.wait_real_time();
  page.click("ovidra-start");
  ASSERT_TRUE(page.shows(
      "document.getElementById('ovidra-phase').textContent.startsWith('Ich höre zu')", true));
  ASSERT_TRUE(speaker.say(voice));
  EXPECT_TRUE(page.shows("document.getElementById('ovidra-phase').textContent",
                         "Deine Klangsignatur ist gespeichert."));
  speaker.player.stop();
  const auto profile = a->snapshot()["settings"]["profile"]["ovidra"];
  EXPECT_TRUE(profile["identity"].is_string()) << profile.dump();
  EXPECT_EQ(profile["contactIdentityHandle"], a->snapshot()["identity"]["handle"]);
  EXPECT_TRUE(page.shows("document.getElementById('ovidra').hidden", true));
  EXPECT_TRUE(page.shows("document.getElementById('ovidra-error').hidden", true));
}

TEST(OvidraEndToEnd, ACaptureInACallHoldsTheAudioBackUntilItEnds) {
  std::string error;
  auto h = Harness::start({}, error);
  ASSERT_TRUE(h) << error;
  Peer* a = h->add_peer("a", listening_peer());
  Peer* b = h->add_peer("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(in_a_call(*a, *b));
  const std::string ida = a->id();
  // Audio from A reaches B, stops while A captures, and comes back after.
  const auto grows = [&](std::chrono::milliseconds limit) {
    const auto first = b->audio_from(ida);
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (b->audio_from(ida) > first) return true;
    }
    return false;
  };
  ASSERT_TRUE(grows(std::chrono::seconds(20)));
  Capture capture(*a);
  ASSERT_TRUE(capture.consent());
  const auto session = capture.start();
  ASSERT_TRUE(session.is_object()) << session.dump();
  EXPECT_TRUE(session["callId"].is_string());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // packets under way arrive
  EXPECT_FALSE(grows(std::chrono::seconds(2)));
  EXPECT_EQ(capture.cancel(), "ok");
  EXPECT_TRUE(grows(std::chrono::seconds(10)));
  for (auto* p : {a, b}) EXPECT_EQ(p->request("command leave {}"), "ok");
}

// B saves an Ovidra profile during a call with A, then a second one: each
// time A's roster shows B's new identity as proven, however the proof over
// the data channel and B's new presence through the server are ordered.
TEST(OvidraEndToEnd, AnIdentitySavedInACallIsShownVerifiedToTheOtherSide) {
  std::string error;
  auto h = Harness::start({}, error);
  ASSERT_TRUE(h) << error;
  Peer* a = h->add_peer("a");
  Peer* b = h->add_peer("b", listening_peer());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(in_a_call(*a, *b));
  const std::string idb = b->id();
  // The page learns the call's id from a capture it starts (and here ends at once).
  Capture capture(*b);
  ASSERT_TRUE(capture.consent());
  const auto session = capture.start();
  ASSERT_TRUE(session.is_object() && session["callId"].is_string()) << session.dump();
  EXPECT_EQ(capture.cancel(), "ok");
  for (std::uint8_t n : {1, 2}) {
    const std::array<std::uint8_t, 5> signature{n, 2, 3, 4, 5};
    const std::array<std::uint8_t, 16> seed{n, 9};
    const std::string identity = core::OvidraIdentity::derive(signature, seed).str();
    ASSERT_EQ(
        b->request(
            "command save_ovidra_profile " +
            nlohmann::json{{"identity", identity}, {"expectedCallId", session["callId"]}}.dump()),
        "ok");
    EXPECT_TRUE(a->wait_snapshot(
        [&](const nlohmann::json& s) {
          return s["roster"].size() == 1 && s["roster"][0]["id"] == idb &&
                 s["roster"][0]["ovidraSeed"] == identity;
        },
        30s))
        << "identity " << int(n) << ": " << a->snapshot()["roster"].dump();
  }
  for (auto* p : {a, b}) EXPECT_EQ(p->request("command leave {}"), "ok");
}

}  // namespace
}  // namespace qev::call_harness
