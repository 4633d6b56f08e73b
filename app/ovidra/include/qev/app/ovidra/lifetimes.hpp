#pragma once
// Which window may run an Ovidra capture: the settings window and the panel,
// each through lifetimes that begin with the window's consent (an owner
// token) and end when the window goes or the panel hides. Each lifetime keeps
// the request ids its window used, at most 256, each usable for one start.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qev/app/surface/app.hpp"
#include "qev/async/mutex.hpp"
#include "qev/async/watch.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::ovidra {

template <class T>
using Result = tavro::support::Result<T, std::string>;

inline constexpr std::string_view kWindowRefused = "Dieses Fenster darf Ovidra nicht verwenden.";
inline constexpr std::string_view kRegistryNotReady =
    "Die Ovidra-Fensterverwaltung ist noch nicht bereit.";
inline constexpr std::string_view kTokenInvalid = "Die Ovidra-Fensterfreigabe ist ungültig.";
inline constexpr std::string_view kConsentFirst = "Bitte bestätige zuerst die Ovidra-Aufnahme.";
inline constexpr std::string_view kTokenExpired = "Die Ovidra-Fensterfreigabe ist abgelaufen.";
inline constexpr std::string_view kRequestReused =
    "Diese Ovidra-Anfrage-ID wurde bereits verwendet.";
inline constexpr std::string_view kTooManyRequests =
    "Zu viele Ovidra-Aufnahmen für dieses Fenster.";
inline constexpr std::size_t kRequestLimit = 256;

// Exactly 36 lower-case hexadecimal digits in groups of 8-4-4-4-12.
std::optional<proto::Uuid> parse_canonical_uuid(std::string_view text);

// The next value of a process-wide counter that starts at 1 and skips 0 when it wraps.
std::uint64_t next_counter(std::atomic<std::uint64_t>& counter);

// The two windows that may capture.
bool capture_window(std::string_view label);

struct OvidraWindowOwner {
  std::string label;
  std::uint64_t generation = 0;
  auto operator<=>(const OvidraWindowOwner&) const = default;
};

// One request id's stop state: live, or stopped for good.
class OvidraCaptureRequest {
 public:
  explicit OvidraCaptureRequest(bool stopped = false);
  // One-way and idempotent; wakes every waiter.
  void stop();
  bool stopped() const { return stopped_.load(); }
  // Completes once the request is stopped.
  boost::asio::awaitable<void> wait_stopped() const;

 private:
  std::atomic<bool> stopped_;
  async::WatchSender<bool> tx_;
  async::WatchReceiver<bool> rx_;
};

using RequestTable = std::map<proto::Uuid, std::shared_ptr<OvidraCaptureRequest>>;

class OvidraWindowLifetimes {
 public:
  // The label's token, made at its first consent of a lifetime.
  proto::Uuid grant(const std::string& label);
  std::optional<OvidraWindowOwner> owner_of(const std::string& label) const;
  bool token_matches(const OvidraWindowOwner& owner, const proto::Uuid& token) const;
  bool is_current(const OvidraWindowOwner& owner) const;
  // Ends the label's lifetime; its owner when there was one.
  std::optional<OvidraWindowOwner> revoke(const std::string& label);

  // The captures lock, held by start, cancel and drain around their table work.
  async::AsyncMutex& captures_lock() { return captures_mu_; }
  // Under the captures lock: the owner's table, made empty when missing.
  RequestTable& table(const OvidraWindowOwner& owner) { return captures_[owner]; }
  // Under the captures lock: the owner's whole table, taken out.
  RequestTable take_table(const OvidraWindowOwner& owner);

  static Result<std::shared_ptr<OvidraCaptureRequest>> register_request(RequestTable& table,
                                                                        const proto::Uuid& id);
  static Result<std::shared_ptr<OvidraCaptureRequest>> request_for_cancel(RequestTable& table,
                                                                          const proto::Uuid& id);

 private:
  struct Lifetime {
    std::uint64_t generation = 0;
    std::optional<proto::Uuid> token;
  };
  mutable std::mutex windows_mu_;
  std::map<std::string, Lifetime> windows_;
  async::AsyncMutex captures_mu_;
  std::map<OvidraWindowOwner, RequestTable> captures_;
};

// `ovidra_consent`: the window's token as canonical text.
Result<std::string> ovidra_consent(surface::App& app, const std::string& window);
// The owner behind a window's token, or the refusal.
Result<OvidraWindowOwner> ovidra_window_check(surface::App& app, const std::string& window,
                                              std::string_view owner_token);
// The check, and the owner found equal to `expected`.
Result<void> ovidra_window_lease_valid(surface::App& app, const std::string& window,
                                       std::string_view owner_token,
                                       const OvidraWindowOwner& expected);

}  // namespace qev::app::ovidra
