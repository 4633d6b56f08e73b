// A call with 720p video both ways between two bridge peers in two network
// namespaces, over a link of 1 Mbit/s and 50 ms each way that steps down to
// 300 kbit/s and back. Runs inside the test namespace (scripts/netns-run);
// skipped elsewhere. Prints the figures of every second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "coturn.hpp"
#include "link_shaper.hpp"
#include "shaped_side.hpp"

namespace rtc_bridge::test {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

// The far peer: a process in the far namespace, spoken to over its standard
// input and output, stopped by its process id.
class FarPeer {
 public:
  std::function<void(const json&)> on_candidate;

  bool start(const std::string& ns, const std::string& address) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("ip", "ip", "netns", "exec", ns.c_str(), QEV_SHAPED_PEER, address.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) return false;
    reader_ = std::thread([this] { read_lines(); });
    return true;
  }
  ~FarPeer() {
    if (pid_ > 0) {
      send({{"quit", true}});
      close(to_);
      int status = 0;
      // A peer that does not end in time is killed; the test has its figures.
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(milliseconds(100));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
  }
  void send(const json& message) {
    const auto line = shaped_line(message);
    std::lock_guard lock(write_mu_);
    [[maybe_unused]] auto n = write(to_, line.data(), line.size());
  }
  // The first message carrying `key`, taken off the list.
  std::optional<json> wait_for(const std::string& key,
                               milliseconds timeout = milliseconds(20'000)) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = messages_.begin(); it != messages_.end(); ++it)
        if (it->contains(key)) {
          found = std::move(*it);
          messages_.erase(it);
          return true;
        }
      return ended_;
    });
    return found;
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(from_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.empty() || line[0] != '@') continue;
        auto message = json::parse(line.substr(1), nullptr, false);
        if (!message.is_object()) continue;
        if (message.contains("candidate") && on_candidate) {
          on_candidate(message);
          continue;
        }
        std::lock_guard lock(mu_);
        messages_.push_back(std::move(message));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::mutex write_mu_, mu_;
  std::condition_variable cv_;
  std::deque<json> messages_;
  bool ended_ = false;
};

struct Second {
  int t = 0;
  json near, far;
  LinkFigures to_far, to_near;
};

// One direction's figures over the seconds [from, to): video sent by the
// sender, loss and frames at the receiver, the worst wait on the link.
struct Window {
  double link_bps = 0, video_bps = 0, loss = 0, frames_per_second = 0, fewest_frames = 1e9,
         worst_wait_ms = 0, worst_audio_ms = 0, typical_audio_ms = 0;  // the median second's worst
};

Window window(const std::vector<Second>& s, int from, int to, bool near_to_far) {
  auto sender = [&](const Second& x) -> const json& { return near_to_far ? x.near : x.far; };
  auto receiver = [&](const Second& x) -> const json& { return near_to_far ? x.far : x.near; };
  const auto& a = s[static_cast<std::size_t>(from)];
  const auto& b = s[static_cast<std::size_t>(to)];
  Window w;
  w.video_bps =
      (sender(b).value("video_bytes_sent", 0.0) - sender(a).value("video_bytes_sent", 0.0)) * 8 /
      (to - from);
  double link_bytes = 0;
  double received = 0, lost = 0;
  for (const char* kind : {"video", "audio"}) {
    received += receiver(b).value(std::string(kind) + "_received", 0.0) -
                receiver(a).value(std::string(kind) + "_received", 0.0);
    lost += receiver(b).value(std::string(kind) + "_lost", 0.0) -
            receiver(a).value(std::string(kind) + "_lost", 0.0);
  }
  w.loss = received + lost > 0 ? lost / (received + lost) : 1.0;
  for (int i = from + 1; i <= to; ++i) {
    const auto& x = s[static_cast<std::size_t>(i)];
    const auto& y = s[static_cast<std::size_t>(i - 1)];
    w.fewest_frames = std::min(w.fewest_frames,
                               receiver(x).value("frames", 0.0) - receiver(y).value("frames", 0.0));
    const auto& link = near_to_far ? x.to_far : x.to_near;
    w.worst_wait_ms = std::max(w.worst_wait_ms, link.worst_wait.count() / 1000.0);
    w.worst_audio_ms = std::max(w.worst_audio_ms, link.worst_audio_wait.count() / 1000.0);
    link_bytes += static_cast<double>(link.bytes);
  }
  w.link_bps = link_bytes * 8 / (to - from);
  w.frames_per_second =
      (receiver(b).value("frames", 0.0) - receiver(a).value("frames", 0.0)) / (to - from);
  std::vector<double> audio;
  for (int i = from + 1; i <= to; ++i) {
    const auto& x = s[static_cast<std::size_t>(i)];
    audio.push_back((near_to_far ? x.to_far : x.to_near).worst_audio_wait.count() / 1000.0);
  }
  std::sort(audio.begin(), audio.end());
  w.typical_audio_ms = audio[audio.size() / 2];
  return w;
}

// 40 s at 1 Mbit/s, 20 s at 300 kbit/s, 30 s at 1 Mbit/s again.
constexpr int kDown = 40, kUp = 60, kEnd = 90;

struct ShapedCall {
  std::vector<Second> seconds;
  std::string skipped, failed;
};

// The call, every second of it; the tests of this program read it.
ShapedCall run_shaped_call() {
  ShapedCall call;
  if (!test_addresses() || test_addresses()->server != "10.77.0.1") {
    call.skipped = "needs the test network namespace (run through scripts/netns-run)";
    return call;
  }
  ShapedLink link("10.78.0.1", "10.78.0.2", 111);  // our offers' Opus payload type
  std::string why;
  if (!link.up(why)) {
    call.skipped = why;
    return call;
  }
  link.shape(1'000'000, milliseconds(50));

  FarPeer far;
  ShapedSide near("10.78.0.1", [&](std::shared_ptr<IceCandidate> c) {
    far.send(
        {{"candidate", c->candidate()}, {"mid", c->sdp_mid()}, {"mline", c->sdp_mline_index()}});
  });
  far.on_candidate = [&](const json& m) {
    near.add_remote_candidate(m.value("mid", ""), m.value("mline", 0), m.value("candidate", ""));
  };
  auto fail = [&](const char* what) {
    call.failed = what;
    return call;
  };
  if (!far.start(link.far_namespace(), "10.78.0.2")) return fail("the far peer did not start");
  if (!near.add_tracks()) return fail("no tracks");
  auto offer = create_offer(*near.pc);
  if (!offer.success) return fail("no offer");
  const std::string offer_text = offer.description->stringify();
  if (!set_local(*near.pc, std::move(offer.description)).success) return fail("offer refused");
  far.send({{"offer", offer_text}});
  const auto answer = far.wait_for("answer");
  if (!answer) return fail("the far peer did not answer");
  auto answer_description =
      create_session_description(SdpType::Answer, answer->value("answer", ""));
  if (!answer_description.ok() || !near.set_remote_description(std::move(*answer_description)))
    return fail("answer refused");
  if (!eventually([&] { return near.connected(); }, milliseconds(20'000)))
    return fail("no connection");
  near.start_media();
  far.send({{"start", true}});
  if (!far.wait_for("started")) return fail("the far peer did not start its media");

  auto& seconds = call.seconds;
  auto next = std::chrono::steady_clock::now();
  for (int t = 0; t <= kEnd; ++t) {
    Second s;
    s.t = t;
    far.send({{"figures", true}});
    s.near = near.figures();
    const auto reply = far.wait_for("figures", milliseconds(5'000));
    if (!reply) return fail("the far peer stopped answering");
    s.far = (*reply)["figures"];
    std::tie(s.to_far, s.to_near) = link.take_figures();
    // Second t's figures are of the link as it was until now: the step comes
    // after them (while the far peer's reply was awaited it would already
    // have queued packets at the new rate into the second before).
    if (t == kDown) link.shape(300'000, milliseconds(50));
    if (t == kUp) link.shape(1'000'000, milliseconds(50));
    seconds.push_back(std::move(s));
    const auto& x = seconds.back();
    fprintf(stderr,
            "t=%2d near: sent %8.0f est %8.0f frames %5d | far: sent %8.0f est %8.0f frames %5d | "
            "link waits %4lld/%4lld ms (audio %4lld/%4lld) drops %llu/%llu\n",
            t, x.near.value("video_bytes_sent", 0.0) * 8, x.near.value("estimate", 0.0),
            x.near.value("frames", 0), x.far.value("video_bytes_sent", 0.0) * 8,
            x.far.value("estimate", 0.0), x.far.value("frames", 0),
            static_cast<long long>(x.to_far.worst_wait.count() / 1000),
            static_cast<long long>(x.to_near.worst_wait.count() / 1000),
            static_cast<long long>(x.to_far.worst_audio_wait.count() / 1000),
            static_cast<long long>(x.to_near.worst_audio_wait.count() / 1000),
            static_cast<unsigned long long>(x.to_far.dropped),
            static_cast<unsigned long long>(x.to_near.dropped));
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
  }
  return call;
}

const ShapedCall& shaped_call() {
  static const ShapedCall call = run_shaped_call();
  return call;
}

TEST(ShapedLink, VideoFollowsTheLinkBothWays) {
  const auto& call = shaped_call();
  if (!call.skipped.empty()) GTEST_SKIP() << call.skipped;
  ASSERT_TRUE(call.failed.empty()) << call.failed;
  const auto& seconds = call.seconds;
  for (const bool near_to_far : {true, false}) {
    SCOPED_TRACE(near_to_far ? "near to far" : "far to near");
    const auto settled = window(seconds, 20, kDown, near_to_far);
    const auto low = window(seconds, kDown + 5, kUp, near_to_far);
    const auto again = window(seconds, kUp + 20, kEnd, near_to_far);
    fprintf(stderr,
            "%s: at 1 Mbit/s the link carried %.0f bit/s (video %.0f), loss %.2f %%, %.1f frames/s "
            "(fewest %.0f in "
            "a second), audio waited at most %.0f ms (%.0f ms in the median second; any packet "
            "%.0f ms); at 300 "
            "kbit/s %.0f bit/s (video %.0f), loss %.2f %%; back at 1 Mbit/s %.0f bit/s\n",
            near_to_far ? "near to far" : "far to near", settled.link_bps, settled.video_bps,
            settled.loss * 100, settled.frames_per_second, settled.fewest_frames,
            settled.worst_audio_ms, settled.typical_audio_ms, settled.worst_wait_ms, low.link_bps,
            low.video_bps, low.loss * 100, again.link_bps);
    // What the sender puts on the link (video, audio and their headers)
    // settles at 70 to 100 % of it, without loss, with frames arriving and
    // no audio packet waiting more than 200 ms (the link's 50 ms included).
    EXPECT_GE(settled.link_bps, 700'000);
    EXPECT_LE(settled.link_bps, 1'000'000);
    EXPECT_LT(settled.loss, 0.02);
    EXPECT_GE(settled.frames_per_second, 20);
    EXPECT_LE(settled.worst_audio_ms, 200);
    // At 300 kbit/s it follows down, and back up once the link is back.
    EXPECT_LE(low.link_bps, 300'000);
    EXPECT_GE(low.link_bps, 150'000);
    EXPECT_GE(again.link_bps, 600'000);
  }
}

// The step down itself, second by second: within one second of the drop
// both estimates are under the new capacity; from the third second on no
// audio packet waits on the link for 200 ms or more (its 50 ms included) and
// video frames arrive in every second again.
TEST(ShapedLink, StepDownIsFollowedWithinASecond) {
  const auto& call = shaped_call();
  if (!call.skipped.empty()) GTEST_SKIP() << call.skipped;
  ASSERT_TRUE(call.failed.empty()) << call.failed;
  const auto& seconds = call.seconds;
  for (const bool near_to_far : {true, false}) {
    SCOPED_TRACE(near_to_far ? "near to far" : "far to near");
    auto sender = [&](int t) -> const json& {
      const auto& x = seconds[static_cast<std::size_t>(t)];
      return near_to_far ? x.near : x.far;
    };
    auto receiver = [&](int t) -> const json& {
      const auto& x = seconds[static_cast<std::size_t>(t)];
      return near_to_far ? x.far : x.near;
    };
    auto link = [&](int t) -> const LinkFigures& {
      const auto& x = seconds[static_cast<std::size_t>(t)];
      return near_to_far ? x.to_far : x.to_near;
    };
    for (int t = kDown + 1; t <= kDown + 8; ++t)
      fprintf(stderr, "%s t=%d: estimate %.0f, audio waited %lld ms, %d frames, %llu drops\n",
              near_to_far ? "near to far" : "far to near", t, sender(t).value("estimate", 0.0),
              static_cast<long long>(link(t).worst_audio_wait.count() / 1000),
              receiver(t).value("frames", 0) - receiver(t - 1).value("frames", 0),
              static_cast<unsigned long long>(link(t).dropped));
    EXPECT_LT(sender(kDown + 1).value("estimate", 0.0), 300'000);
    for (int t = kDown + 3; t <= kUp; ++t) {
      EXPECT_LT(link(t).worst_audio_wait.count(), 200'000) << "second " << t;
      EXPECT_GE(receiver(t).value("frames", 0) - receiver(t - 1).value("frames", 0), 3)
          << "second " << t;
    }
  }
}

}  // namespace
}  // namespace rtc_bridge::test
