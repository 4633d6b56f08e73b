// Calls between the bridge and a real browser (Debian's chromium, headless,
// with its fake camera and microphone) inside the test network namespace: the
// page is served from loopback and signals over plain HTTP requests. Skipped
// where chromium or the namespace is missing. Prints each call's figures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "coturn.hpp"
#include "shaped_side.hpp"

extern char** environ;

namespace rtc_bridge::test {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kChromium = "/usr/bin/chromium";

// The page: takes the bridge's offer, answers (with only one video codec when
// the address names it), trickles candidates both ways and reports its
// statistics every half second.
constexpr const char* kPage = R"html(<!doctype html><meta charset="utf-8"><script>
const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});
async function main() {
  const codec = new URLSearchParams(location.search).get('codec');
  const stream = await navigator.mediaDevices.getUserMedia(
      {audio: true, video: {width: 640, height: 360, frameRate: 30}});
  const pc = new RTCPeerConnection();
  pc.onicecandidate = e => { if (e.candidate) post('/candidate', e.candidate.toJSON()); };
  const offer = await (await fetch('/offer')).json();
  await pc.setRemoteDescription(offer);
  for (const t of pc.getTransceivers()) {
    const kind = t.receiver.track.kind;
    const track = stream.getTracks().find(x => x.kind === kind);
    if (track) { await t.sender.replaceTrack(track); t.direction = 'sendrecv'; }
    if (codec && kind === 'video') {
      const only = RTCRtpReceiver.getCapabilities('video').codecs.filter(
          c => c.mimeType.toLowerCase() === 'video/' + codec.toLowerCase());
      if (!only.length) { post('/report', {error: 'codec missing: ' + codec}); return; }
      t.setCodecPreferences(only);
    }
  }
  await pc.setLocalDescription(await pc.createAnswer());
  await post('/answer', pc.localDescription.toJSON());
  let seen = 0;
  setInterval(async () => {
    const list = await (await fetch('/candidates')).json();
    for (; seen < list.length; ++seen) await pc.addIceCandidate(list[seen]);
  }, 100);
  setInterval(async () => {
    const out = {state: pc.connectionState, t: performance.now()};
    const stats = await pc.getStats();
    stats.forEach(s => {
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded')
        out.available = s.availableOutgoingBitrate || 0;
      if (s.type === 'outbound-rtp' && s.kind === 'video') {
        out.video_sent = s.bytesSent;
        const c = stats.get(s.codecId);
        if (c) out.sent_codec = c.mimeType;
      }
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.video_received = s.bytesReceived;
        out.frames_decoded = s.framesDecoded || 0;
      }
      if (s.type === 'inbound-rtp' && s.kind === 'audio') out.audio_received = s.packetsReceived;
    });
    post('/report', out);
  }, 500);
}
main().catch(e => post('/report', {error: String(e)}));
</script>)html";

// A small HTTP server on loopback for the page: one request per connection.
class PageServer {
 public:
  std::function<std::string(const std::string& method, const std::string& path,
                            const std::string& body)>
      handle;

  bool start() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      return false;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~PageServer() {
    stop_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_.load()) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buffer[65536];
      std::size_t header_end = std::string::npos, wanted = 0;
      while (header_end == std::string::npos || in.size() < header_end + 4 + wanted) {
        const ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        if (header_end == std::string::npos &&
            (header_end = in.find("\r\n\r\n")) != std::string::npos) {
          const auto at = in.find("Content-Length: ");
          if (at != std::string::npos && at < header_end) wanted = std::stoul(in.substr(at + 16));
        }
        if (in.size() > (1u << 20)) break;
      }
      std::string reply_body;
      if (header_end != std::string::npos) {
        const auto first = in.substr(0, in.find("\r\n"));
        const auto space = first.find(' ');
        const auto method = first.substr(0, space);
        const auto path = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
        reply_body = handle(method, path, in.substr(header_end + 4));
      }
      const bool page = reply_body.rfind("<!doctype", 0) == 0;
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: " +
          std::string(page ? "text/html" : "application/json") +
          "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
          std::to_string(reply_body.size()) + "\r\n\r\n" + reply_body;
      (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Headless chromium in a process group of its own, stopped by that group's id.
class Browser {
 public:
  bool start(const std::string& url, const std::filesystem::path& profile) {
    std::vector<std::string> args{kChromium,
                                  "--headless=new",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--disable-default-apps",
                                  "--disable-extensions",
                                  "--use-fake-device-for-media-stream",
                                  "--use-fake-ui-for-media-stream",
                                  "--disable-features=WebRtcHideLocalIpsWithMdns,MediaRouter",
                                  "--user-data-dir=" + profile.string(),
                                  url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, kChromium, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  ~Browser() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(milliseconds(100));
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Our offer without transport-wide feedback: the browser estimates from loss alone.
std::string without_transport_feedback(const std::string& sdp) {
  std::string out;
  std::size_t start = 0;
  while (start < sdp.size()) {
    auto end = sdp.find("\r\n", start);
    if (end == std::string::npos) end = sdp.size();
    const auto line = sdp.substr(start, end - start);
    if (line.find("transport-cc") == std::string::npos &&
        line.find("transport-wide-cc") == std::string::npos &&
        line.find("goog-remb") == std::string::npos)
      out += line + "\r\n";
    start = end + 2;
  }
  return out;
}

struct CallFigures {
  json last;                  // the page's last report
  std::vector<json> seconds;  // one report a second
  int bridge_frames = 0;      // browser video decoded by the bridge
  std::string error;
  double bridge_estimate = 0, bridge_sent_bps = 0;
};

// One call: the bridge offers audio and video, the browser answers as
// `query` says; runs `seconds` once connected.
CallFigures call(const std::string& query, int seconds, bool feedback = true) {
  CallFigures f;
  std::mutex mu;
  std::condition_variable cv;
  std::string offer_text;
  json bridge_candidates = json::array();
  bool answered = false;
  std::string answer_text;

  ShapedSide bridge("10.77.0.1", [&](std::shared_ptr<IceCandidate> c) {
    std::lock_guard lock(mu);
    bridge_candidates.push_back({{"candidate", c->candidate()},
                                 {"sdpMid", c->sdp_mid()},
                                 {"sdpMLineIndex", c->sdp_mline_index()}});
  });
  PageServer server;
  server.handle = [&](const std::string& method, const std::string& path,
                      const std::string& body) -> std::string {
    if (method == "GET" && path.rfind("/offer", 0) == 0) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return !offer_text.empty(); });
      return json{{"type", "offer"}, {"sdp", offer_text}}.dump();
    }
    if (method == "GET" && path == "/candidates") {
      std::lock_guard lock(mu);
      return bridge_candidates.dump();
    }
    if (method == "GET") return kPage;
    const auto message = json::parse(body, nullptr, false);
    if (message.is_discarded()) return "{}";
    if (path == "/answer") {
      std::lock_guard lock(mu);
      answer_text = message.value("sdp", "");
      answered = true;
      cv.notify_all();
    } else if (path == "/candidate") {
      bridge.add_remote_candidate(message.value("sdpMid", ""), message.value("sdpMLineIndex", 0),
                                  message.value("candidate", ""));
    } else if (path == "/report") {
      std::lock_guard lock(mu);
      if (message.contains("error")) f.error = message.value("error", "");
      f.last = message;
    }
    return "{}";
  };
  if (!server.start() || !bridge.add_tracks()) {
    f.error = "could not start";
    return f;
  }
  auto offer = create_offer(*bridge.pc);
  if (!offer.success) {
    f.error = "no offer";
    return f;
  }
  const std::string text = offer.description->stringify();
  auto local = create_session_description(SdpType::Offer,
                                          feedback ? text : without_transport_feedback(text));
  if (!local.ok() || !set_local(*bridge.pc, std::move(*local)).success) {
    f.error = "offer refused";
    return f;
  }
  {
    std::lock_guard lock(mu);
    offer_text = feedback ? text : without_transport_feedback(text);
    cv.notify_all();
  }
  const auto profile =
      std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") /
      ("chromium-" + std::to_string(getpid()) + "-" + std::to_string(server.port()));
  Browser browser;
  if (!browser.start("http://127.0.0.1:" + std::to_string(server.port()) + "/" + query, profile)) {
    f.error = "chromium did not start";
    return f;
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(20),
                     [&] { return answered || !f.error.empty(); })) {
      f.error = "the page never answered";
      return f;
    }
    if (!f.error.empty()) return f;
  }
  auto answer = create_session_description(SdpType::Answer, answer_text);
  if (!answer.ok() || !bridge.set_remote_description(std::move(*answer))) {
    f.error = "answer refused: " + answer_text;
    return f;
  }
  if (!eventually([&] { return bridge.connected(); }, milliseconds(20'000))) {
    f.error = "never connected";
    return f;
  }
  bridge.start_media();
  json first_bridge = bridge.figures();
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard lock(mu);
    f.seconds.push_back(f.last);
  }
  const json figures = bridge.figures();
  f.bridge_frames = figures.value("frames", 0);
  f.bridge_estimate = figures.value("estimate", 0.0);
  f.bridge_sent_bps =
      (figures.value("video_bytes_sent", 0.0) - first_bridge.value("video_bytes_sent", 0.0)) * 8 /
      seconds;
  std::lock_guard lock(mu);
  return f;
}

bool runnable(std::string& why) {
  if (!std::filesystem::exists(kChromium)) {
    why = "needs chromium";
    return false;
  }
  if (!test_addresses() || test_addresses()->server != "10.77.0.1") {
    why = "needs the test network namespace (run through scripts/netns-run)";
    return false;
  }
  return true;
}

TEST(Browser, EachCodecTheBrowserAnswersWithIsDecodedBothWays) {
  std::string why;
  if (!runnable(why)) GTEST_SKIP() << why;
  // The answer names every codec, or VP9 alone, or H.264 alone: whatever the
  // browser then sends (it may keep to a codec the answer left out), the
  // bridge decodes it, and the browser decodes what the bridge sends.
  for (const std::string codec : {"", "VP9", "H264", "VP8"}) {
    SCOPED_TRACE(codec.empty() ? "every codec" : codec);
    const auto f = call(codec.empty() ? "" : "?codec=" + codec, 6);
    if (f.error.rfind("codec missing", 0) == 0) {
      fprintf(stderr, "%s: skipped (%s)\n", codec.c_str(), f.error.c_str());
      continue;
    }
    ASSERT_TRUE(f.error.empty()) << f.error;
    ASSERT_FALSE(f.seconds.empty());
    const auto& last = f.seconds.back();
    fprintf(stderr,
            "answer %s: browser sent %s, bridge decoded %d frames; browser decoded %d frames\n",
            codec.empty() ? "all" : codec.c_str(), last.value("sent_codec", "?").c_str(),
            f.bridge_frames, last.value("frames_decoded", 0));
    EXPECT_GE(f.bridge_frames, 30) << last.dump();
    EXPECT_GE(last.value("frames_decoded", 0), 30) << last.dump();
    EXPECT_GT(last.value("audio_received", 0), 100) << last.dump();
  }
}

TEST(Browser, OurFeedbackLetsTheBrowsersEstimateGrowAndWeFollowOurs) {
  std::string why;
  if (!runnable(why)) GTEST_SKIP() << why;
  const auto with = call("", 8, true);
  ASSERT_TRUE(with.error.empty()) << with.error;
  const auto without = call("", 8, false);
  ASSERT_TRUE(without.error.empty()) << without.error;
  auto estimate_at = [](const CallFigures& f, std::size_t second) {
    return f.seconds.size() > second ? f.seconds[second].value("available", 0.0) : 0.0;
  };
  for (std::size_t s = 0; s < with.seconds.size(); ++s)
    fprintf(stderr, "second %zu: browser's estimate %8.0f with our feedback, %8.0f without\n",
            s + 1, estimate_at(with, s), estimate_at(without, s));
  fprintf(stderr, "bridge: estimate %.0f bit/s, video sent %.0f bit/s in the last seconds\n",
          with.bridge_estimate, with.bridge_sent_bps);
  EXPECT_GT(estimate_at(with, 4), estimate_at(without, 4));
  // What we send follows our estimate: never far above it.
  EXPECT_GT(with.bridge_estimate, 0);
  EXPECT_LE(with.bridge_sent_bps, with.bridge_estimate * 1.2);
}

}  // namespace
}  // namespace rtc_bridge::test
