#pragma once
// Test fixtures: a running Asio runtime, participants and envelopes in their
// wire forms, and a log of a client's events that tests wait on (bounded).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "qev/proto/envelope.hpp"
#include "qev/signal/client.hpp"
#include "runtime.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::signal::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kRoom = "ABCDEFGHJK23";

inline std::string sealed(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(28 + seed % 5, seed);
  return "s1:" + tavro::support::base64url_encode(bytes);
}

inline proto::Participant participant(int n) {
  proto::Participant p;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", 0xa000 + n);
  p.id = buf;
  p.displayName = sealed(static_cast<std::uint8_t>(n));
  return p;
}

inline proto::Envelope offer(std::string_view room, const std::string& from, const std::string& to,
                             std::string sdp = "v=0\r\n") {
  const std::vector<std::uint8_t> key(32, 7), sig(64, 9);
  return proto::Envelope::description(proto::DescriptionKind::Offer, room, from, to, sdp,
                                      tavro::support::base64url_encode(key), tavro::support::base64_encode(sig));
}

inline proto::Envelope ice(std::string_view room, const std::string& from, const std::string& to, std::string sdp) {
  return proto::Envelope::ice(room, from, to, proto::IceCandidate{std::move(sdp), "0", 0});
}

// Collects a client's events as they arrive.
class EventLog {
 public:
  EventLog(boost::asio::any_io_executor ex, QueueReceiver<SignalingEvent> rx) : s_(std::make_shared<State>()) {
    boost::asio::co_spawn(
        ex,
        [](QueueReceiver<SignalingEvent> q, std::shared_ptr<State> s) -> boost::asio::awaitable<void> {
          while (auto e = co_await q.next()) {
            std::lock_guard lock(s->mu);
            s->events.push_back(std::move(*e));
            s->cv.notify_all();
          }
          std::lock_guard lock(s->mu);
          s->ended = true;
          s->cv.notify_all();
        }(std::move(rx), s_),
        [](std::exception_ptr) {});
  }

  // The index of the first event at or after `from` that satisfies `pred`,
  // waiting at most `limit` (a bound for a broken run, never a timing rule).
  std::optional<std::size_t> wait_for(const std::function<bool(const SignalingEvent&)>& pred, std::size_t from = 0,
                                      std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(s_->mu);
    std::optional<std::size_t> found;
    s_->cv.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < s_->events.size(); ++i)
        if (pred(s_->events[i])) {
          found = i;
          return true;
        }
      return s_->ended;
    });
    return found;
  }
  template <class E>
  std::optional<std::size_t> wait_for(std::size_t from = 0, std::chrono::milliseconds limit = 20s) {
    return wait_for([](const SignalingEvent& e) { return std::holds_alternative<E>(e); }, from, limit);
  }
  std::vector<SignalingEvent> events() const {
    std::lock_guard lock(s_->mu);
    return s_->events;
  }
  SignalingEvent at(std::size_t i) const {
    std::lock_guard lock(s_->mu);
    return s_->events.at(i);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.emplace_back(event_name(e));
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SignalingEvent> events;
    bool ended = false;
  };
  std::shared_ptr<State> s_;
};

// A presence whose participant ids are exactly `ids` (in any order).
inline std::function<bool(const SignalingEvent&)> presence_of(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return [ids](const SignalingEvent& e) {
    auto* in = std::get_if<events::Inbound>(&e);
    if (!in || in->envelope.type != proto::EnvelopeType::Presence || !in->envelope.participants) return false;
    std::vector<std::string> got;
    for (const auto& p : *in->envelope.participants) got.push_back(p.id);
    std::sort(got.begin(), got.end());
    return got == ids;
  };
}

// Scales every duration but the handshake limit, which stays at 5 s of real
// time so that a loaded machine (sanitizers, two cores) still connects.
inline SignalingPolicy fast_policy(double scale) {
  SignalingPolicy p;
  p.time_scale = scale;
  p.handshake_timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(5.0 / scale));
  return p;
}

struct Started {
  SignalingClientPtr client;
  std::unique_ptr<EventLog> log;
};

inline Started start_client(Runtime& rt, const std::string& url, int n, SignalingPolicy policy,
                            std::vector<std::string> anchors = {}, std::optional<std::uint32_t> max_attempts = {}) {
  auto config = SignalingClient::make(url, kRoom, participant(n));
  EXPECT_TRUE(config) << url;
  config->policy = policy;
  config->jitter_seed = static_cast<std::uint64_t>(n);
  config->extra_trust_anchors_pem = std::move(anchors);
  if (max_attempts) config->max_attempts = *max_attempts;
  auto started = SignalingClient::start(std::move(config).value(), rt.executor());
  return Started{started.client, std::make_unique<EventLog>(rt.executor(), std::move(started.events))};
}

// Clients 1 and 2 in one room of the server at `url`.
struct TwoClients {
  TwoClients(Runtime& rt, const std::string& url, double scale)
      : a(start_client(rt, url, 1, fast_policy(scale))),
        b(start_client(rt, url, 2, fast_policy(scale))) {}
  // Whether `log` came to list both.
  bool both_listed(EventLog& log) { return log.wait_for(presence_of({ida, idb})).has_value(); }

  Started a, b;
  const std::string ida = participant(1).id, idb = participant(2).id;
};

}  // namespace qev::signal::testing
