#pragma once
// The session clock as the peer links use it: the session time now, and a
// wait until a session time. The steady clock is the product's; the manual
// clock lets tests move time by hand, so no test sleeps through a time-out.
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qev/session/session_time.hpp"

namespace qev::session {

class LinkClock {
 public:
  virtual ~LinkClock() = default;
  virtual SessionTime now() const = 0;
  // Completes once now() reaches `deadline`; supports cancellation.
  virtual boost::asio::awaitable<void> sleep_until(SessionTime deadline) = 0;
};

class SteadyLinkClock final : public LinkClock {
 public:
  explicit SteadyLinkClock(MonotonicInstant start) : start_(start) {}
  SessionTime now() const override { return session_clock_nanos(start_); }
  boost::asio::awaitable<void> sleep_until(SessionTime deadline) override;
  MonotonicInstant start() const { return start_; }

 private:
  MonotonicInstant start_;
};

class ManualLinkClock final : public LinkClock {
 public:
  SessionTime now() const override;
  boost::asio::awaitable<void> sleep_until(SessionTime deadline) override;
  void advance(Nanos duration);
  void set(SessionTime now);

 private:
  void wake_all();
  mutable std::mutex mu_;
  SessionTime now_ = 0;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> sleepers_;
};

}  // namespace qev::session
