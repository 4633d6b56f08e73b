#pragma once
// The calendar section of the snapshot and its refreshes. This platform has
// no calendar access of its own: every refresh yields `unavailable` with no
// calendars and no entries, through the same fence, loop and time limit that
// real access would use.
//
// The fence: a requester (an access request) raises the request and the pass
// counters; a refresh begins a pass (for an access request only while its
// request number is still the newest); a pass's result is applied only while
// it is the newest pass; the fence is settled when the newest pass has been
// applied.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/async/watch.hpp"
#include "qev/engine/clock.hpp"
#include "qev/forms/snapshot_sections.hpp"

namespace qev::app::calls {

inline constexpr std::chrono::seconds kCalendarAccessLimit{15};
inline constexpr std::chrono::seconds kCalendarRefreshPeriod{60};
inline constexpr std::string_view kCalendarStartView =
    "Kalender-Einladungen sind nur aus der freien Startansicht verfügbar.";
inline constexpr std::string_view kCalendarEntryStale =
    "Dieser Kalendereintrag ist nicht mehr aktuell.";
inline constexpr std::string_view kCalendarDataStale = "Kalenderdaten sind nicht mehr aktuell.";
inline constexpr std::string_view kCalendarUnavailable =
    "Kalenderzugriff ist nicht mehr verfügbar.";
inline constexpr std::string_view kCalendarTimeout =
    "Der Kalenderstatus konnte nicht rechtzeitig aktualisiert werden. Bitte erneut versuchen.";

class RefreshFence {
 public:
  RefreshFence();
  // An access request: both counters raised; the new request number.
  std::uint64_t request();
  // A refresh that nobody waits for (the loop, an early refresh): a new pass.
  std::uint64_t begin_unconditional();
  // A pass for `request` while no newer request exists.
  std::optional<std::uint64_t> begin(std::uint64_t request);
  // Applies `publish` (under the fence lock) and marks the pass completed
  // only while `pass` is the newest; false when it was superseded.
  bool complete(std::uint64_t pass, const std::function<void()>& publish);
  bool settled() const;
  // Completes once the fence is settled.
  boost::asio::awaitable<void> wait_settled() const;

  struct Counters {
    std::uint64_t requests = 0, passes = 0, completed = 0;
  };
  Counters counters() const;

 private:
  mutable std::mutex mu_;
  Counters c_;
  async::WatchSender<std::uint64_t> completed_tx_;
  async::WatchReceiver<std::uint64_t> completed_rx_;
};

// The calendar's managed state.
struct Calendar {
  RefreshFence fence;
  std::mutex cache_mu;
  std::optional<forms::CalendarSnapshot> cache;  // absent until the first result
  std::uint64_t cache_pass = 0;
  std::shared_ptr<engine::EngineClock> clock;
  // The platform's status; here always `unavailable`. Tests replace it.
  std::function<boost::asio::awaitable<forms::CalendarSnapshot>()> platform;
};

// The calendar state, made on first use (real clock, the unavailable platform).
std::shared_ptr<Calendar> ensure_calendar(surface::App& app);

// Applies a result for `pass` (cache, snapshot when it differs, completed counter).
bool apply_refresh(surface::App& app, Calendar& calendar, std::uint64_t pass,
                   forms::CalendarSnapshot result);
// Starts one refresh and returns at once.
void request_refresh(surface::App& app);
// The loop for the life of the process: one refresh now, then one every 60 s.
void start_calendar_refresh_loop(surface::App& app);
// The refresh of an access request; completes when the fence is settled.
boost::asio::awaitable<void> refresh_calendar_status_within(surface::App& app,
                                                            std::shared_ptr<Calendar> calendar,
                                                            std::uint64_t request);
boost::asio::awaitable<Outcome> request_calendar_access(surface::App& app);
boost::asio::awaitable<Outcome> join_calendar_invitation(surface::App& app, std::string calendar_id,
                                                         std::string uid, std::string start);
// RFC 3339 date-time: date, "T", "t" or " ", time with an optional fraction, offset.
bool is_rfc3339_date_time(std::string_view text);

void bind_calendar_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::calls
