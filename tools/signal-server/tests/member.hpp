#pragma once
// A room member for the flood tests and the load benchmark: it dials the
// server on a runtime, joins, and from then on reads every frame on its own,
// counting the reactions of each sender (in order, with their latency) while
// the test makes it send at a pace, or as fast as it can.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "qev/asio/websocket.hpp"
#include "qev/proto/envelope.hpp"
#include "support.hpp"

namespace qev::signal_server::testing {

using MemberClock = std::chrono::steady_clock;

// Room `i` of many: a valid room id of its own.
inline std::string room_name(int i) {
  constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string r = "QEVLOADR";
  for (int k = 0; k < 4; ++k) r += kBase32[(i >> (5 * (3 - k))) & 31];
  return r;
}

class Member : public std::enable_shared_from_this<Member> {
 public:
  struct Stats {
    std::map<std::string, std::uint64_t> received;      // reactions by sender id
    std::map<std::string, std::uint64_t> out_of_order;  // reactions whose number was not the next
    std::map<std::string, std::vector<double>> latencies_ms;  // by sender
    bool ended = false;                                       // the connection ended
    std::uint16_t close_code = 0;                             // of the server's close frame
    std::string close_reason;
  };

  // Dials and joins; throws when the server does not take it within 20 s.
  // Without `read_frames` it only counts the frames it gets (a load generator).
  static std::shared_ptr<Member> join(boost::asio::any_io_executor ex, std::uint16_t port,
                                      std::string room, proto::Participant p,
                                      bool read_frames = true) {
    auto m = std::shared_ptr<Member>(new Member(ex, std::move(room), std::move(p), read_frames));
    auto joined = boost::asio::co_spawn(m->strand_, m->dial(port), boost::asio::use_future);
    if (joined.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      m->stop();
      throw std::runtime_error("test member: the dial took longer than its limit");
    }
    joined.get();
    boost::asio::co_spawn(m->strand_, m->read_loop(m), boost::asio::detached);
    return m;
  }

  const std::string& id() const { return me_.id; }

  // Broadcasts `count` reactions, one every `interval`.
  void send_paced(int count, std::chrono::milliseconds interval) {
    boost::asio::co_spawn(strand_, paced(shared_from_this(), count, interval),
                          boost::asio::detached);
  }
  // Sends as fast as the connection takes them until it ends or `stop_sending`:
  // one broadcast reaction again and again (the same number each time), or
  // (with `to`) offers of `sdp_bytes` to those members in turn.
  void send_flat_out(std::vector<std::string> to = {}, std::size_t sdp_bytes = 0) {
    boost::asio::co_spawn(strand_, flat_out(shared_from_this(), std::move(to), sdp_bytes),
                          boost::asio::detached);
  }
  void stop_sending() { stop_sending_ = true; }
  // Frames of this sender are only counted, not read (a flood, read by the
  // receivers' threads, would otherwise slow the reading of all the rest).
  void count_only(const std::string& sender) {
    std::lock_guard lock(mu_);
    count_only_ = "\"from\":\"" + sender + "\"";
    count_only_id_ = sender;
  }
  bool sending() const { return sending_; }
  std::uint64_t sent() const { return sent_; }

  Stats stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }
  std::uint64_t received_total() const { return received_total_; }  // every frame

  // Drops the connection (from any thread).
  void stop() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->ws_->close_socket(); });
  }

 private:
  Member(boost::asio::any_io_executor ex, std::string room, proto::Participant p, bool read)
      : strand_(boost::asio::make_strand(ex)),
        ws_(ws::plain_websocket(strand_)),
        room_(std::move(room)),
        me_(std::move(p)),
        read_frames_(read) {}

  boost::asio::awaitable<void> dial(std::uint16_t port) {
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    if (auto ec = co_await ws_->connect(server)) throw boost::system::system_error(ec);
    boost::system::error_code ignored;
    ws_->socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    ws::UpgradeHeaders headers;
    headers.set.emplace_back("x-qev-resume-token", "t-" + me_.id);
    ws_->set_upgrade_headers(std::move(headers));
    const std::string target = "/room/" + room_ + "?participantId=" + me_.id + "&displayName=x";
    if (auto up = co_await ws_->handshake("127.0.0.1", target); up.error)
      throw boost::system::system_error(up.error);
    if (auto ec = co_await ws_->write(proto::Envelope::join(room_, me_).to_json().value(), true))
      throw boost::system::system_error(ec);
  }

  std::string reaction(std::uint64_t n) const {
    auto e = proto::Envelope::reaction_to(
        room_, me_.id, me_.id,
        proto::ReactionPayload{std::to_string(n), signal::testing::sealed(7),
                               std::to_string(MemberClock::now().time_since_epoch().count())});
    e.to.reset();  // to the whole room
    return e.to_json().value();
  }

  static boost::asio::awaitable<void> paced(std::shared_ptr<Member> self, int count,
                                            std::chrono::milliseconds interval) {
    self->sending_ = true;
    boost::asio::steady_timer timer(self->strand_);
    auto next = MemberClock::now();
    for (int i = 0; i < count && !self->stop_sending_; ++i) {
      const std::string text = self->reaction(self->sent_);
      if (co_await self->ws_->write(text, true)) break;
      ++self->sent_;
      // A member that fell behind does not catch up in a burst.
      next = std::max(next + interval, MemberClock::now());
      timer.expires_at(next);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    self->sending_ = false;
  }

  static boost::asio::awaitable<void> flat_out(std::shared_ptr<Member> self,
                                               std::vector<std::string> to, std::size_t sdp_bytes) {
    self->sending_ = true;
    // Made once: what costs the sender nothing is sent the fastest.
    const std::string sdp = "v=0\r\n" + std::string(sdp_bytes, 'x');
    std::vector<std::string> frames;
    for (const auto& peer : to)
      frames.push_back(
          signal::testing::offer(self->room_, self->me_.id, peer, sdp).to_json().value());
    if (frames.empty()) frames.push_back(self->reaction(0));
    while (!self->stop_sending_) {
      if (co_await self->ws_->write(frames[self->sent_ % frames.size()], true)) break;
      ++self->sent_;
    }
    self->sending_ = false;
  }

  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Member> self) {
    std::map<std::string, std::uint64_t> next;  // the number expected of each sender
    for (;;) {
      auto m = co_await self->ws_->read();
      if (m.error) break;
      ++self->received_total_;
      if (!self->read_frames_) continue;
      if (!m.data.starts_with(R"({"type":"reaction")")) continue;  // large offers go unread
      {
        std::lock_guard lock(self->mu_);
        if (!self->count_only_.empty() && m.data.find(self->count_only_) != std::string::npos) {
          ++self->stats_.received[self->count_only_id_];
          continue;
        }
      }
      auto e = proto::Envelope::read_json(m.data);
      if (!e || e->type != proto::EnvelopeType::Reaction || !e->reaction || !e->from) continue;
      const auto sent_at =
          MemberClock::time_point(MemberClock::duration(std::stoll(e->reaction->sentAt)));
      const double ms =
          std::chrono::duration<double, std::milli>(MemberClock::now() - sent_at).count();
      const std::uint64_t n = std::stoull(e->reaction->id);
      std::lock_guard lock(self->mu_);
      auto& expected = next[*e->from];
      if (n != expected) ++self->stats_.out_of_order[*e->from];
      expected = n + 1;
      ++self->stats_.received[*e->from];
      self->stats_.latencies_ms[*e->from].push_back(ms);
    }
    const auto why = self->ws_->close_info();
    std::lock_guard lock(self->mu_);
    self->stats_.ended = true;
    self->stats_.close_code = why.code;
    self->stats_.close_reason = why.reason;
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::unique_ptr<ws::WebSocket> ws_;
  std::string room_;
  proto::Participant me_;
  bool read_frames_;
  std::atomic<bool> stop_sending_{false};
  std::atomic<bool> sending_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> received_total_{0};
  mutable std::mutex mu_;
  Stats stats_;
  std::string count_only_;  // `"from":"<id>"` of the sender counted only
  std::string count_only_id_;
};

// The value below which `share` of the sorted `values` lie.
inline double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

}  // namespace qev::signal_server::testing
