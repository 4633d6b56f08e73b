#pragma once
// The application behind the suite actions: reads of the snapshot and the
// contact list, the card, the two call starts (the user's own commands, which
// refuse while a call runs or starts) and the contact refresh.
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qev/app/suite/actions.hpp"
#include "qev/app/surface/app.hpp"

namespace qev::app::suite {

inline constexpr std::chrono::seconds kActionWait{6};
inline constexpr std::chrono::seconds kContactRefreshInterval{30};
inline constexpr std::string_view kActionFailed = "Qev konnte die Aktion nicht ausführen.";
inline constexpr std::string_view kChatNotReady = "Der Kontaktchat ist noch nicht bereit.";
inline constexpr std::string_view kCardNotShown = "suite: the card could not be shown";

using TaskOutcome = tavro::support::Result<void, std::string>;
// Done, failed with a text, or still running when the wait ended.
struct WaitedTask {
  bool finished = false;
  TaskOutcome outcome;
};

struct HostOptions {
  // Waits for a started call task: true once it finished. The product waits
  // up to `kActionWait`; tests decide at once.
  std::function<bool(std::future<TaskOutcome>&)> wait = [](std::future<TaskOutcome>& f) {
    return f.wait_for(kActionWait) == std::future_status::ready;
  };
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Starts `task` on the runtime and blocks the calling thread (never one of
// the runtime's) until it ended or `wait` gave up; a task that threw is
// kActionFailed.
WaitedTask run_with_wait(surface::App& app,
                         std::function<boost::asio::awaitable<TaskOutcome>()> task,
                         const std::function<bool(std::future<TaskOutcome>&)>& wait);

// Brings the card (the panel) to the front on the main thread; a failure is
// only logged.
void show_card_task(surface::App& app);

class AppActionHost final : public SuiteActionHost {
 public:
  explicit AppActionHost(surface::App& app, HostOptions options = {})
      : app_(app), options_(std::move(options)) {}

  Readiness readiness() override;
  HostResult<std::optional<std::string>> contact_name(const std::string& id) override;
  void show_card() override;
  HostResult<JoinOutcome> join_personal_room() override;
  HostResult<KnockOutcome> knock_contact(const std::string& id) override;
  HostResult<void> open_contact_chat(const std::string& id) override;
  bool begin_contact_refresh() override;
  HostResult<void> refresh_contacts() override;

 private:
  surface::App& app_;
  HostOptions options_;
  std::mutex refresh_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_contact_refresh_;
};

}  // namespace qev::app::suite
