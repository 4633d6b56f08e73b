#pragma once
// The action worker: serves the requests that other applications of the suite
// queue for this app's actions. A round cleans up the app's share of the
// queue, then claims, runs and settles its pending requests one by one, oldest
// first, and announces every change on the change bus.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tavro/graph/change_bus.hpp"
#include "tavro/graph/container.hpp"

namespace tavro::graph {

class CoreStore;
struct QueuedAction;

// What a run hook gives back: a result text (stored as resultJSON with
// "done") or an error text (stored as errorText with "failed").
struct ActionOutcome {
  bool failed = false;
  std::string text;

  static ActionOutcome result(std::string json) { return {false, std::move(json)}; }
  static ActionOutcome error(std::string message) { return {true, std::move(message)}; }
};

// Called on whichever thread runs the round, with the request's actionId and
// paramsJSON. An exception counts as an internal failure of the action.
using RunHook =
    std::function<ActionOutcome(std::string_view action_id, std::string_view params_json)>;
using InstantSource = std::function<Instant()>;

inline constexpr std::chrono::seconds kStaleRunningAge{900};
inline constexpr std::chrono::seconds kExpiryAge{120};
inline constexpr std::chrono::seconds kPruningAge{2'592'000};
inline constexpr std::chrono::seconds kQueueLockWait{10};

inline constexpr std::string_view kAbandonedRunText =
    "Die Aktion wurde abgebrochen: die App wurde beendet, bevor sie fertig war.";
inline constexpr std::string_view kExpiredRequestText =
    "Der Befehl ist verfallen: die App hat ihn nicht rechtzeitig angenommen.";
inline constexpr std::string_view kRunHookPanicText =
    "Die Aktion ist mit einem internen Fehler abgebrochen.";

Instant system_now();

// How the worker follows its change bus.
struct WorkerTiming {
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(100);
  std::chrono::nanoseconds settle = std::chrono::milliseconds(200);
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(60);
};

class ActionWorker : public std::enable_shared_from_this<ActionWorker> {
 public:
  static std::shared_ptr<ActionWorker> create(Container container, SuiteApp app, RunHook run_hook,
                                              InstantSource now = system_now,
                                              WorkerTiming timing = {});
  ~ActionWorker();
  ActionWorker(const ActionWorker&) = delete;
  ActionWorker& operator=(const ActionWorker&) = delete;

  // Runs a round on the calling thread; the number of requests claimed and
  // run. Calls arriving while a round runs merge into one further pass. A
  // claimed request whose creation is already past the expiry age is failed
  // as expired instead of run.
  std::uint64_t run_round();
  // Binds the worker to its change bus (a round after every settled change
  // and at least every heartbeat), then runs one round on the calling thread.
  void start();
  // Unbinds it; returns once a round in progress has ended.
  void stop();

  SuiteApp app() const { return app_; }
  // Observers for the binding's owner and for tests.
  bool round_requested() const { return requested_; }
  bool stopping() const { return stopped_; }

 private:
  struct Private {};

 public:
  ActionWorker(Private, Container container, SuiteApp app, RunHook run_hook, InstantSource now,
               WorkerTiming timing);

 private:
  std::uint64_t run_pass();
  // Runs one claimed request and stores its outcome.
  void settle(CoreStore& store, const QueuedAction& action);

  Container container_;
  ChangeBus bus_;
  RunHook run_hook_;
  InstantSource now_;
  WorkerTiming timing_;
  SuiteApp app_;
  std::mutex subscription_mutex_;
  ChangeSubscription subscription_;  // guarded by subscription_mutex_
  std::mutex round_lock_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace tavro::graph
