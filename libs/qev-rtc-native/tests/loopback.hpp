#pragma once
// Two backend peer connections in one process, connected on loopback through
// offer, answer and trickled candidates. The backend's asynchronous
// operations run on an io_context of the fixture's own thread; tests wait for
// them with `run`.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qev/rtc_native/factory.hpp"

namespace qev::rtc::native::test {

using namespace std::chrono_literals;

// Every event one connection reported, in order.
class EventLog {
 public:
  void add(RtcPeerEvent e);
  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  std::vector<RtcPeerEvent> events() const;
  void clear();
  // Runs inside the sink, on the stack's thread, before recording.
  std::function<void(const RtcPeerEvent&)> on_event;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RtcPeerEvent> events_;
};

template <class T>
std::vector<T> all_of(const std::vector<RtcPeerEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
  return out;
}

// Polls `pred` every 25 ms, up to `tries` times.
template <class P>
bool eventually(P pred, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

bool has_channel_state(const std::vector<RtcPeerEvent>& events, ChannelKind kind, DataChannelState state);

class Loopback {
 public:
  // The ICE agent gathers on 127.0.0.1; `options` may add the rest.
  explicit Loopback(NativeFactoryTestOptions options = {});
  ~Loopback();

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // Results have no default value, which use_future needs: carry an optional.
    auto wrapped = [op = std::move(op)]() mutable -> boost::asio::awaitable<std::optional<T>> {
      std::optional<T> result(co_await std::move(op));
      co_return result;
    };
    return std::move(*boost::asio::co_spawn(io_, std::move(wrapped), boost::asio::use_future).get());
  }

  // A new connection of the shared factory, logging into `log`.
  std::unique_ptr<RtcPeer> make_peer(const std::shared_ptr<EventLog>& log);

  // Offer from a, answer from b, candidates forwarded both ways once the
  // receiving side has its remote description.
  bool negotiate();
  bool wait_connected(std::chrono::milliseconds timeout = 20s);
  // Opens the four channels on both sides (before negotiating, so that the
  // first offer carries them).
  bool open_all_channels();
  // Waits until all four are open on both sides.
  bool wait_all_open();
  // The usual start of a call: all four channels, negotiated, connected and open.
  bool connect_all();
  int candidate_failures() const { return *failures_; }

  boost::asio::io_context& io() { return io_; }

  std::shared_ptr<NativeRtcFactory> factory;
  std::shared_ptr<EventLog> a_log = std::make_shared<EventLog>();
  std::shared_ptr<EventLog> b_log = std::make_shared<EventLog>();
  std::unique_ptr<RtcPeer> a;
  std::unique_ptr<RtcPeer> b;

 private:
  struct Relay;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  std::future<void> ran_;  // ready once the runner's io_.run() returned
  std::shared_ptr<int> failures_ = std::make_shared<int>(0);
  std::shared_ptr<Relay> a_to_b_;
  std::shared_ptr<Relay> b_to_a_;
};

}  // namespace qev::rtc::native::test
