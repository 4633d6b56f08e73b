// What the server keeps and how far a peer can make it grow: the test views
// only on request, a bounded send queue per connection, nothing kept for an
// addressee that is not there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "qev/log/capture.hpp"
#include "raw_client.hpp"
#include "send_queue.hpp"
#include "server_support.hpp"

namespace qev::signal_server {
namespace {

using namespace qev::signal::testing;
using namespace qev::signal_server::testing;

std::unique_ptr<SignalServer> serve_with(Runtime& rt, ServerOptions o) {
  auto s = SignalServer::start(rt.executor(), std::move(o));
  EXPECT_TRUE(s);
  return std::move(s).value();
}

// Participant `n` on a raw connection of its own, joined.
std::unique_ptr<RawClient> joined(const SignalServer& server, int n,
                                  std::optional<int> receive_buffer = {}) {
  auto c = std::make_unique<RawClient>(server.port(), target_for(participant(n)),
                                       "t" + std::to_string(n), receive_buffer);
  c->send(proto::Envelope::join(kRoom, participant(n)).to_json().value());
  return c;
}

constexpr std::size_t kBulk = 60000;

std::string bulky_offer(int from, int to, std::size_t i) {
  return offer(kRoom, participant(from).id, participant(to).id,
               "v=" + std::to_string(i) + "\r\n" + std::string(kBulk, 'x'))
      .to_json()
      .value();
}

// The number in "v=<i>" of an offer frame, or -1 for any other frame.
long offer_number(const std::string& frame) {
  auto e = proto::Envelope::read_json(frame);
  if (!e || e->type != proto::EnvelopeType::Offer || !e->sdp) return -1;
  return std::stol(e->sdp->substr(2));
}

std::vector<log::CapturedEvent> overflow_lines(const log::Capture& cap) {
  std::vector<log::CapturedEvent> out;
  for (auto& e : cap.events_for("qev_signal_server"))
    if (e.message == "send queue full: connection closed") out.push_back(e);
  return out;
}

TEST(SignalServerBounds, ReceivedTextsAndTokensAreKeptOnlyWhenATestAsks) {
  Runtime rt;
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    ServerOptions o;
    o.keep_test_views = keep;
    auto server = serve_with(rt, o);
    auto a = joined(*server, 1);
    a->read();  // presence
    auto b = joined(*server, 2);
    b->read();  // presence
    for (std::size_t i = 0; i < 20; ++i) a->send(bulky_offer(1, 2, i));
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(offer_number(b->read()), static_cast<long>(i));
    EXPECT_EQ(server->received(participant(1).id).size(), keep ? 21u : 0u);
    EXPECT_EQ(server->resume_tokens().size(), keep ? 2u : 0u);
    EXPECT_EQ(server->upgrades(), 2u);
  }
}

TEST(SignalServerBounds, SendQueueOverflowsOnEitherLimitAndThenTakesNothing) {
  using impl::SendQueue;
  boost::asio::io_context io;
  struct Row {
    const char* name;
    impl::SendQueueLimits limits;
    std::size_t fitting;  // frames of 10 bytes that fit
  };
  const Row rows[] = {
      {"frames", {3, 1000}, 3}, {"bytes", {100, 35}, 3}, {"bytes exactly", {100, 30}, 3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::atomic<std::size_t> peak{0};
    SendQueue q(r.limits, std::make_shared<signal::WakeSignal>(io.get_executor()), peak);
    for (std::size_t i = 0; i < r.fitting; ++i)
      EXPECT_EQ(q.push(std::string(10, 'x')), SendQueue::Pushed::Queued);
    EXPECT_EQ(peak.load(), 10 * r.fitting);
    ASSERT_TRUE(q.pop());  // one leaves: one more fits
    EXPECT_EQ(q.push(std::string(10, 'y')), SendQueue::Pushed::Queued);
    EXPECT_EQ(q.push(std::string(10, 'z')), SendQueue::Pushed::Overflowed);
    EXPECT_TRUE(q.overflowed());
    EXPECT_FALSE(q.pop());  // what waited is gone
    EXPECT_EQ(q.push("late"), SendQueue::Pushed::Refused);
    q.push_close("bye");
    EXPECT_FALSE(q.pop());
  }
  // The server's own last words pass a full queue, once.
  std::atomic<std::size_t> peak{0};
  SendQueue q({1, 1000}, std::make_shared<signal::WakeSignal>(io.get_executor()), peak);
  EXPECT_EQ(q.push("frame"), SendQueue::Pushed::Queued);
  q.push_close("error");
  q.push_close("again");
  EXPECT_EQ(q.push("after"), SendQueue::Pushed::Refused);
  EXPECT_EQ(q.pop()->text, "frame");
  const auto last = q.pop();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->close);
  EXPECT_EQ(last->text, "error");
  EXPECT_FALSE(q.pop());
}

ServerOptions small_queue() {
  ServerOptions o;
  o.send_queue_frames = 64;
  o.send_queue_bytes = std::size_t{1} << 20;
  // The sender sends 12 MB at once, far over its own bound, which is not what
  // these tests are about. On a loaded machine the server also reads it slower
  // than it sends for seconds, which would count as flooding.
  o.inbound.bytes_per_second = o.inbound.byte_burst = 1e9;
  o.inbound.flood_close_after = std::chrono::hours(1);
  o.reader_stall = std::chrono::milliseconds(100);
  return o;
}

TEST(SignalServerBounds, AddresseeThatNeverReadsIsDroppedAndCannotGrowTheServer) {
  Runtime rt;
  qev::log::Capture cap;
  ServerOptions o = small_queue();
  o.overflow_close_grace = std::chrono::milliseconds(100);
  auto server = serve_with(rt, o);
  const std::string ida = participant(1).id, idb = participant(2).id;
  auto b = joined(*server, 2, 4096);  // never reads
  auto a = joined(*server, 1);
  ASSERT_TRUE(eventually([&] { return server->members(kRoom).size() == 2; }));

  // 12 MB: far more than the queue and the kernel's buffers hold together.
  for (std::size_t i = 0; i < 200; ++i) a->send(bulky_offer(1, 2, i));
  EXPECT_TRUE(eventually([&] { return server->members(kRoom) == std::vector<std::string>{ida}; }));
  EXPECT_LE(server->send_queue_peak(), o.send_queue_bytes);
  EXPECT_GE(server->send_queue_peak(), o.send_queue_bytes - kBulk - 1000);  // it did fill up

  const auto lines = overflow_lines(cap);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, qev::log::Level::Warn);
  EXPECT_EQ(lines[0].value("participant"), idb.substr(0, 6) + "-");
  EXPECT_EQ(lines[0].value("close_code"), "1008");

  // The sender is still served: the room tells it that the addressee left.
  bool alone = false;
  while (!alone) {
    auto e = proto::Envelope::read_json(a->read());
    ASSERT_TRUE(e);
    alone =
        e->type == proto::EnvelopeType::Presence && e->participants && e->participants->size() == 1;
  }
}

TEST(SignalServerBounds, SlowReaderGetsWhatFitAndThenACloseCode) {
  Runtime rt;
  qev::log::Capture cap;
  ServerOptions o = small_queue();
  o.overflow_close_grace = std::chrono::seconds(60);  // time enough to read, on any machine
  auto server = serve_with(rt, o);
  auto b = joined(*server, 2, 4096);
  auto a = joined(*server, 1);
  ASSERT_TRUE(eventually([&] { return server->members(kRoom).size() == 2; }));
  for (std::size_t i = 0; i < 200; ++i) a->send(bulky_offer(1, 2, i));
  ASSERT_TRUE(eventually([&] { return !overflow_lines(cap).empty(); }));

  // What was on its way arrives whole and in order; what waited is gone; then the close.
  long next = 0;
  try {
    for (;;) {
      const long n = offer_number(b->read());
      if (n < 0) continue;
      EXPECT_EQ(n, next);
      next = n + 1;
    }
  } catch (const boost::system::system_error&) {
  }
  EXPECT_EQ(b->close_code(), 1008);
  EXPECT_GT(next, 0);
  EXPECT_LT(next, 200);
  EXPECT_TRUE(eventually(
      [&] { return server->members(kRoom) == std::vector<std::string>{participant(1).id}; }));
}

// The relay's contract: a frame for an addressee that is not in the room is
// dropped, not kept for later; frames a client queued while the server was
// down reach only those who are back.
TEST(SignalServerBounds, FramesForAnAddresseeThatIsNotBackAreDropped) {
  Runtime rt;
  qev::log::Capture cap;
  ServerOptions o;
  o.keep_test_views = true;
  auto server = serve_with(rt, o);
  const std::uint16_t port = server->port();
  const std::string ida = participant(1).id, idb = participant(2).id;
  auto a = start_client(rt, server->url(), 1, fast_policy(0.01), {}, 1000);
  ASSERT_TRUE(a.log->wait_for<signal::events::Connected>());
  server->stop();
  server.reset();
  ASSERT_TRUE(a.log->wait_for<signal::events::ReconnectScheduled>());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(a.client->send(offer(kRoom, ida, idb, "v=" + std::to_string(i))));

  o.port = port;
  server = serve_with(rt, o);
  EXPECT_EQ(server->wait_received(ida, 4).size(), 4u);  // the join and the three offers
  auto dropped = [&] {
    std::size_t n = 0;
    for (const auto& e : cap.events_for("qev_signal_server::relay"))
      n += e.message == "addressee is not in the room: frame dropped";
    return n;
  };
  EXPECT_TRUE(eventually([&] { return dropped() == 3; }));

  auto b = joined(*server, 2);
  ASSERT_TRUE(a.log->wait_for(presence_of({ida, idb})));
  ASSERT_TRUE(a.client->send(offer(kRoom, ida, idb, "v=7")));
  long got = -1;
  while (got < 0) got = offer_number(b->read());
  EXPECT_EQ(got, 7);  // the first offer it sees is the one sent after it came back
}

}  // namespace
}  // namespace qev::signal_server
