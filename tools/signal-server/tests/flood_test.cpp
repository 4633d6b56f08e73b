// A member that sends too much is throttled by its own bound and then closed;
// its room-mates lose nothing and keep their pace. Below the end-to-end test,
// the two rules behind it on an injected clock: the token buckets of one
// connection and the fair shares of an addressee's queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "inbound_bound.hpp"
#include "member.hpp"
#include "qev/log/capture.hpp"
#include "raw_client.hpp"
#include "send_queue.hpp"
#include "server_support.hpp"

namespace qev::signal_server {
namespace {

using namespace qev::signal::testing;
using namespace qev::signal_server::testing;
using Clock = std::chrono::steady_clock;
using impl::InboundBound;
using impl::Sender;
using impl::SendQueue;

const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);

// Frames arriving `gap` apart (or as soon as the connection is read again, when
// it is throttled), `count` of them, each of `bytes`.
struct Segment {
  Clock::duration gap;
  std::size_t bytes;
  int count;
};
// The server runs nothing from `from` (after the start) for `length`.
struct Stall {
  Clock::duration from, length;
};
struct Driven {
  int waited = 0;                // frames that had to wait
  std::optional<int> closed_at;  // the frame on which the connection was found flooding
};

Driven drive(const InboundLimits& limits, const std::vector<Segment>& segments,
             const std::vector<Stall>& stalls = {}) {
  // The first moment from `t` on at which the server runs, and its time lost until then.
  const auto runs_at = [&](Clock::time_point t) {
    for (const auto& s : stalls)
      if (t >= kStart + s.from && t < kStart + s.from + s.length) t = kStart + s.from + s.length;
    return t;
  };
  const auto lost = [&](Clock::time_point t) {
    Clock::duration d{};
    for (const auto& s : stalls)
      d += std::clamp(t - (kStart + s.from), Clock::duration{}, s.length);
    return d;
  };
  InboundBound bound(limits, kStart);
  Driven out;
  auto arrival = kStart;
  auto ready = kStart;
  int i = 0;
  for (const auto& s : segments) {
    for (int k = 0; k < s.count; ++k, ++i) {
      arrival += s.gap;
      // The reader looks for the next frame once the last one is relayed.
      const auto looks = runs_at(ready);
      if (arrival > looks) bound.idle(looks, lost(looks));
      const auto now = runs_at(std::max(arrival, looks));
      const auto v = bound.admit(s.bytes, now, lost(now));
      if (v.flooding) {
        out.closed_at = i;
        return out;
      }
      if (v.ready_at > now) ++out.waited;
      ready = v.ready_at;
    }
  }
  return out;
}

TEST(SignalServerFlood, BucketsPassACallThrottleABurstAndCloseAFlood) {
  InboundLimits l;
  l.frames_per_second = 100;
  l.frame_burst = 10;
  l.bytes_per_second = 10000;
  l.byte_burst = 20000;
  l.flood_close_after = std::chrono::seconds(1);
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Row {
    const char* name;
    std::vector<Segment> segments;
    int waited;                      // -1: some
    std::optional<int> closed_near;  // the frame, give or take two (rounding)
    std::vector<Stall> stalls = {};
  };
  std::vector<Stall> mostly_stalled;  // 0.9 s of every second, for 6 s
  for (int k = 0; k < 6; ++k)
    mostly_stalled.push_back({milliseconds(1000 * k + 50), milliseconds(900)});
  const Row rows[] = {
      {"a call's pace, for long", {{milliseconds(10), 100, 3000}}, 0, std::nullopt},
      {"its whole burst at once", {{{}, 100, 10}}, 0, std::nullopt},
      {"one frame past its burst waits", {{{}, 100, 11}}, 1, std::nullopt},
      // 10 ms of waiting for each frame past the burst: past 1 s after 101 of them.
      {"a flood of frames", {{{}, 100, 1000}}, -1, 110},
      {"idle for long, then a flood", {{seconds(3), 100, 1}, {{}, 100, 1000}}, -1, 110},
      // 0.4 s for each 4000 bytes past the burst of five such frames.
      {"a flood of bytes at a frame pace", {{milliseconds(10), 4000, 100}}, -1, 7},
      {"a burst, then at half the rate",
       {{{}, 100, 30}, {milliseconds(20), 100, 2000}},
       -1,
       std::nullopt},
      // Frames past the burst wait, and a sender that keeps adding to them as
      // fast as they drain stays over its bound.
      {"a burst, then just below the rate",
       {{{}, 100, 30}, {milliseconds(11), 100, 2000}},
       -1,
       110},
      // 0.8 s of waiting, then a quiet time that fills both buckets: forgiven.
      {"throttled twice with a quiet time between",
       {{{}, 100, 90}, {seconds(2), 100, 1}, {{}, 100, 89}},
       -1,
       std::nullopt},
      {"throttled twice without one", {{{}, 100, 90}, {{}, 100, 90}}, -1, 110},
      {"a frame larger than the byte burst waits, once", {{{}, 25000, 1}}, 1, std::nullopt},
      // What an honest member sent while the server was held up comes at once
      // when it runs again: it is not charged with the server's delay.
      {"at 80 % of the rate through a server stall three times the limit",
       {{milliseconds(12), 100, 600}},
       0,
       std::nullopt,
       {{milliseconds(500), seconds(3)}}},
      {"at the full rate through a server stalled most of the time",
       {{milliseconds(10), 100, 600}},
       0,
       std::nullopt,
       mostly_stalled},
      // A stall is no licence: a member over its bound stays so.
      // The stall's time is credited to it as to anyone (it might have sent
      // at the rate meanwhile); never idle and read at its rate, it is at its
      // bound all the same.
      {"a flood through a server stall",
       {{{}, 100, 1000}},
       -1,
       314,
       {{milliseconds(500), seconds(3)}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Driven d = drive(l, r.segments, r.stalls);
    if (r.waited >= 0) EXPECT_EQ(d.waited, r.waited);
    if (r.waited < 0) EXPECT_GT(d.waited, 0);
    ASSERT_EQ(d.closed_at.has_value(), r.closed_near.has_value());
    if (r.closed_near) EXPECT_NEAR(*d.closed_at, *r.closed_near, 2);
  }
}

TEST(SignalServerFlood, AStallClockCountsOnlyTicksThatCameLate) {
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  impl::StallClock c(ms(10), kStart);
  c.tick(kStart + ms(10));
  c.tick(kStart + ms(22));  // a little late: jitter, not lost
  EXPECT_EQ(c.lost(kStart + ms(30)), ms(0));
  EXPECT_EQ(c.lost(kStart + ms(522)), ms(490));  // overdue: counted before the tick comes
  c.tick(kStart + ms(522));
  EXPECT_EQ(c.lost(kStart + ms(525)), ms(490));
  c.tick(kStart + ms(532));
  EXPECT_EQ(c.lost(kStart + ms(2000)), ms(490 + 1458));
}

// Whether `wake` was notified since its last wait (consumes the notification).
bool woken(boost::asio::io_context& io, const std::shared_ptr<signal::WakeSignal>& wake) {
  bool done = false;
  boost::asio::co_spawn(io, wake->wait(), [&](std::exception_ptr) { done = true; });
  io.restart();
  io.poll();
  const bool was = done;
  if (!done) {
    wake->notify();
    io.restart();
    io.poll();
  }
  return was;
}

TEST(SignalServerFlood, EachSenderHasAFairShareOfAnAddresseesQueue) {
  boost::asio::io_context io;
  auto now = kStart;
  std::atomic<std::size_t> peak{0};
  auto writer = std::make_shared<signal::WakeSignal>(io.get_executor());
  SendQueue q({8, 1000, std::chrono::milliseconds(100)}, writer, peak, [&] { return now; });
  const int ka = 0, kb = 0, kc = 0;
  const Sender a{&ka, std::make_shared<signal::WakeSignal>(io.get_executor())};
  const Sender b{&kb, std::make_shared<signal::WakeSignal>(io.get_executor())};
  const Sender c{&kc, std::make_shared<signal::WakeSignal>(io.get_executor())};
  using P = SendQueue::Pushed;

  // Four room-mates: two frames and 250 bytes each.
  EXPECT_EQ(q.push_from("a0", a, 4), P::Queued);
  EXPECT_EQ(q.push_from("a1", a, 4), P::Queued);
  EXPECT_EQ(q.push_from("a2", a, 4), P::Wait);
  EXPECT_EQ(q.push_from("b0", b, 4), P::Queued);        // the others are not held back by a
  EXPECT_EQ(q.push(std::string(300, 's')), P::Queued);  // nor the server's own frames
  EXPECT_FALSE(woken(io, a.wake));
  EXPECT_EQ(q.pop()->text, "a0");  // the reader takes one: a may try again
  EXPECT_TRUE(woken(io, a.wake));
  EXPECT_EQ(q.push_from("a2", a, 4), P::Queued);

  // A sender with nothing waiting gets one frame in, however large.
  EXPECT_EQ(q.push_from(std::string(600, 'c'), c, 4), P::Queued);
  EXPECT_EQ(q.push_from("c1", c, 4), P::Wait);

  // The reader takes nothing for the stall time: senders go past their share,
  // up to the queue's own bounds, and the queue overflows.
  EXPECT_EQ(q.push_from("a3", a, 4), P::Wait);
  EXPECT_EQ(q.stalled_at(), now + std::chrono::milliseconds(100));
  now += std::chrono::milliseconds(99);
  EXPECT_EQ(q.push_from("a3", a, 4), P::Wait);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(q.push_from("a3", a, 4), P::Queued);
  EXPECT_EQ(q.push_from("a4", a, 4), P::Queued);
  EXPECT_EQ(q.push_from("a5", a, 4), P::Queued);  // the eighth frame
  EXPECT_EQ(q.push_from("a6", a, 4), P::Overflowed);
  EXPECT_TRUE(woken(io, c.wake));  // c stops waiting too
  EXPECT_EQ(q.push_from("c1", c, 4), P::Refused);
  EXPECT_FALSE(q.pop());
}

TEST(SignalServerFlood, AClosingQueueLetsItsWaitingSendersGo) {
  boost::asio::io_context io;
  std::atomic<std::size_t> peak{0};
  auto writer = std::make_shared<signal::WakeSignal>(io.get_executor());
  const int ka = 0;
  const Sender a{&ka, std::make_shared<signal::WakeSignal>(io.get_executor())};
  using P = SendQueue::Pushed;
  for (const bool flooding : {false, true}) {
    SCOPED_TRACE(flooding ? "closed for flooding" : "connection gone");
    SendQueue q({4, 1000, std::chrono::seconds(60)}, writer, peak);
    EXPECT_EQ(q.push_from("a0", a, 2), P::Queued);
    EXPECT_EQ(q.push_from("a1", a, 2), P::Queued);
    EXPECT_EQ(q.push_from("a2", a, 2), P::Wait);
    if (flooding)
      q.close_now(1008, "rate limit exceeded");
    else
      q.shut();
    EXPECT_TRUE(woken(io, a.wake));
    EXPECT_EQ(q.push_from("a2", a, 2), P::Refused);
    if (flooding) {  // what waited is dropped; the close goes out at once
      const auto last = q.pop();
      ASSERT_TRUE(last);
      EXPECT_TRUE(last->close);
      EXPECT_EQ(last->code, 1008);
      EXPECT_EQ(last->reason, "rate limit exceeded");
    }
    EXPECT_FALSE(q.pop());
  }
}

// The honest members' p99 latency under a flood: under 2 s, or within a few
// times that of a quiet room on the same server at the same time when the
// machine itself is slower. Under the sanitizers, reading the flood that the
// bound lets through costs the honest members' own threads several times
// more, and that counts in what they see.
constexpr double kStarvedMs = 2000;
#if defined(__SANITIZE_ADDRESS__)
constexpr double kQuietRoomFactor = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr double kQuietRoomFactor = 8;
#else
constexpr double kQuietRoomFactor = 2;
#endif
#else
constexpr double kQuietRoomFactor = 2;
#endif

// The p99 latency of what honest members got from each other.
double honest_p99(const std::vector<std::shared_ptr<Member>>& members, int frames) {
  std::vector<double> latencies;
  for (const auto& m : members) {
    const auto s = m->stats();
    for (const auto& from : members) {
      if (from == m) continue;
      EXPECT_EQ(s.received.count(from->id()) ? s.received.at(from->id()) : 0u,
                static_cast<std::uint64_t>(frames));
      EXPECT_EQ(s.out_of_order.count(from->id()), 0u);
      if (!s.latencies_ms.count(from->id())) continue;
      const auto& l = s.latencies_ms.at(from->id());
      latencies.insert(latencies.end(), l.begin(), l.end());
    }
  }
  return percentile(latencies, 0.99);
}

bool all_received(const std::vector<std::shared_ptr<Member>>& members, int frames) {
  for (const auto& m : members) {
    const auto s = m->stats();
    for (const auto& from : members)
      if (from != m && (s.received.count(from->id()) ? s.received.at(from->id()) : 0) <
                           static_cast<std::uint64_t>(frames))
        return false;
  }
  return true;
}

// Four honest members send reactions at a call's pace while a fifth sends as
// fast as it can: small reactions to the room, or large offers to each in
// turn. Four more members in a room of their own do the same, without a flood.
TEST(SignalServerFlood, AFlooderIsThrottledAndClosedWhileItsRoomMatesLoseNothing) {
  constexpr int kFrames = 150;  // each, 50 a second
  struct Row {
    const char* name;
    std::size_t sdp_bytes;  // 0: reactions
  };
  for (const Row& row : {Row{"reactions", 0}, Row{"large offers", 60000}}) {
    SCOPED_TRACE(row.name);
    qev::log::Capture cap;
    // The flooder and the honest members each run on their own threads, and
    // the server on two of its own, so that only the server stands between them.
    Runtime honest_rt(2);
    Runtime flood_rt(1);
    Runtime server_rt(2);
    // A bound the server reads past even where the sanitizers and a loaded
    // machine slow it: a server that reads a member more slowly than its bound
    // cannot tell it from one that sends at that pace, and closes neither.
    ServerOptions options;
    options.inbound.frames_per_second = 100;
    options.inbound.frame_burst = 50;
    const auto& bound = options.inbound;
    auto server = SignalServer::start(server_rt.executor(), options).value();
    std::vector<std::shared_ptr<Member>> honest, quiet;
    std::vector<std::string> honest_ids;
    for (int i = 1; i <= 4; ++i) {
      honest.push_back(
          Member::join(honest_rt.executor(), server->port(), std::string(kRoom), participant(i)));
      honest_ids.push_back(honest.back()->id());
      quiet.push_back(
          Member::join(honest_rt.executor(), server->port(), room_name(1), participant(i)));
    }
    auto flooder =
        Member::join(flood_rt.executor(), server->port(), std::string(kRoom), participant(5));
    for (auto& m : honest) m->count_only(flooder->id());
    ASSERT_TRUE(eventually([&] { return server->members(kRoom).size() == 5; }));
    ASSERT_TRUE(eventually([&] { return server->members(room_name(1)).size() == 4; }));

    const auto t0 = Clock::now();
    flooder->send_flat_out(row.sdp_bytes ? honest_ids : std::vector<std::string>{}, row.sdp_bytes);
    for (auto& m : honest) m->send_paced(kFrames, std::chrono::milliseconds(20));
    for (auto& m : quiet) m->send_paced(kFrames, std::chrono::milliseconds(20));

    ASSERT_TRUE(eventually([&] { return flooder->stats().ended; }))
        << "the flooder sent " << flooder->sent() << " frames in "
        << std::chrono::duration<double>(Clock::now() - t0).count() << " s; a room mate got "
        << (honest[0]->stats().received.count(flooder->id())
                ? honest[0]->stats().received.at(flooder->id())
                : 0);
    const double flood_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(flooder->stats().close_code, 1008);
    EXPECT_EQ(flooder->stats().close_reason, "rate limit exceeded");
    ASSERT_TRUE(
        eventually([&] { return all_received(honest, kFrames) && all_received(quiet, kFrames); }));

    for (auto& m : honest) {
      const auto s = m->stats();
      EXPECT_FALSE(s.ended) << "an honest member was closed";
      // What came of the flood is what its bound let through.
      if (!row.sdp_bytes) {
        const auto got = s.received.count(flooder->id()) ? s.received.at(flooder->id()) : 0;
        EXPECT_LE(got, bound.frame_burst + bound.frames_per_second * flood_seconds + 100);
        EXPECT_LT(got, flooder->sent());
      }
    }
    const double p99 = honest_p99(honest, kFrames);
    const double quiet_p99 = honest_p99(quiet, kFrames);
    // How fast is for the benchmarks; here only a starved room fails (on two
    // loaded cores under the sanitizers the honest p99 reached 535 ms while a
    // quiet room's was 52 ms).
    std::printf("honest p99 %.1f ms, quiet room p99 %.1f ms\n", p99, quiet_p99);
    EXPECT_LT(p99, std::max(kStarvedMs, kQuietRoomFactor * quiet_p99))
        << "a quiet room's p99: " << quiet_p99 << " ms";

    std::size_t flood_lines = 0;
    for (const auto& e : cap.events_for("qev_signal_server::relay")) {
      EXPECT_NE(e.message, "send queue full: connection closed");
      if (e.message != "inbound rate bound exceeded: connection closed") continue;
      ++flood_lines;
      EXPECT_EQ(e.level, qev::log::Level::Warn);
      EXPECT_EQ(e.value("participant"), participant(5).id.substr(0, 6) + "-");
    }
    EXPECT_EQ(flood_lines, 1u);
    EXPECT_EQ(server->members(kRoom).size(), 4u);
    server->stop();
  }
}

// Members sending at 40 % of a (small) bound while the server's only thread is
// held up for three times the close limit: their frames of that time come at
// once when it runs again, and nobody is closed for it.
TEST(SignalServerFlood, HonestMembersOutlastAStalledServer) {
  constexpr int kFrames = 120;  // each, 20 a second
  qev::log::Capture cap;
  Runtime members_rt(2);
  Runtime server_rt(1);
  ServerOptions o;
  o.inbound.frames_per_second = 50;
  o.inbound.frame_burst = 10;
  o.inbound.flood_close_after = std::chrono::seconds(1);
  auto server = SignalServer::start(server_rt.executor(), o).value();
  std::vector<std::shared_ptr<Member>> members;
  for (int i = 1; i <= 3; ++i)
    members.push_back(
        Member::join(members_rt.executor(), server->port(), std::string(kRoom), participant(i)));
  ASSERT_TRUE(eventually([&] { return server->members(kRoom).size() == 3; }));
  for (auto& m : members) m->send_paced(kFrames, std::chrono::milliseconds(50));
  ASSERT_TRUE(eventually([&] { return members[0]->sent() >= 20; }));
  boost::asio::post(server_rt.executor(),
                    [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
  const auto one_closed = [&] {
    return std::any_of(members.begin(), members.end(),
                       [](const auto& m) { return m->stats().ended; });
  };
  EXPECT_TRUE(eventually([&] { return all_received(members, kFrames) || one_closed(); },
                         std::chrono::seconds(60)));
  EXPECT_FALSE(one_closed()) << "a member was closed";
  EXPECT_TRUE(all_received(members, kFrames));
  for (const auto& e : cap.events_for("qev_signal_server::relay"))
    EXPECT_NE(e.message, "inbound rate bound exceeded: connection closed");
  EXPECT_EQ(server->members(kRoom).size(), 3u);
  server->stop();
}

}  // namespace
}  // namespace qev::signal_server
