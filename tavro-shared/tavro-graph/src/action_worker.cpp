#include "tavro/graph/action_worker.hpp"

#include "qev/log/log.hpp"
#include "tavro/graph/action_queue.hpp"
#include "tavro/graph/core_store.hpp"

namespace tavro::graph {
namespace {
constexpr std::string_view kActionWorkerLog = "tavro_graph::action_worker";
}  // namespace

Instant system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::shared_ptr<ActionWorker> ActionWorker::create(Container container, SuiteApp app,
                                                   RunHook run_hook, InstantSource now,
                                                   WorkerTiming timing) {
  return std::make_shared<ActionWorker>(Private{}, std::move(container), app, std::move(run_hook),
                                        std::move(now), timing);
}

ActionWorker::ActionWorker(Private, Container container, SuiteApp app, RunHook run_hook,
                           InstantSource now, WorkerTiming timing)
    : container_(std::move(container)),
      bus_(ChangeBus::open(container_.path)),
      run_hook_(std::move(run_hook)),
      now_(std::move(now)),
      timing_(timing),
      app_(app) {}

ActionWorker::~ActionWorker() {
  stopped_ = true;
  ChangeSubscription gone;
  {
    std::lock_guard lock(subscription_mutex_);
    gone = std::move(subscription_);
  }
  // `gone` stops and joins its thread here, or lets it end by itself when the
  // last reference was dropped from inside its handler.
}

std::uint64_t ActionWorker::run_round() {
  requested_ = true;
  std::lock_guard round(round_lock_);
  std::uint64_t total = 0;
  while (requested_.exchange(false) && !stopped_) total += run_pass();
  return total;
}

void ActionWorker::start() {
  stopped_ = false;
  std::weak_ptr<ActionWorker> weak = weak_from_this();
  ChangeSubscription fresh =
      bus_.subscribe(timing_.poll_interval, timing_.settle, timing_.heartbeat, [weak] {
        if (auto worker = weak.lock()) worker->run_round();
      });
  ChangeSubscription old;
  {
    std::lock_guard lock(subscription_mutex_);
    old = std::exchange(subscription_, std::move(fresh));
  }
  old = ChangeSubscription();  // stops and joins outside the slot's lock
  run_round();
}

void ActionWorker::stop() {
  stopped_ = true;
  ChangeSubscription gone;
  {
    std::lock_guard lock(subscription_mutex_);
    gone = std::move(subscription_);
  }
  gone = ChangeSubscription();
  std::lock_guard round(round_lock_);  // a round in progress has ended
}

std::uint64_t ActionWorker::run_pass() {
  const std::string_view app_text = text(app_);
  auto opened = CoreStore::open(container_);
  if (!opened) {
    QEV_WARN(kActionWorkerLog)
        .text("app", app_text)
        .msg("action worker: core store unavailable: {}", opened.error().text());
    return 0;
  }
  CoreStore& store = *opened;

  Instant now = now_();
  if (auto n = ActionQueue::fail_stale(store, kQueueLockWait, kAbandonedRunText, now,
                                       now - kStaleRunningAge, app_);
      !n) {
    QEV_WARN(kActionWorkerLog)
        .text("app", app_text)
        .msg("action worker: stale check failed: {}", n.error().text());
  } else if (*n > 0) {
    QEV_WARN(kActionWorkerLog)
        .text("app", app_text)
        .msg("action worker: failed {} abandoned running action(s)", *n);
    bus_.post();
  }

  now = now_();
  if (auto n = ActionQueue::expire(store, kQueueLockWait, kExpiredRequestText, now,
                                   now - kExpiryAge, app_);
      !n) {
    QEV_WARN(kActionWorkerLog)
        .text("app", app_text)
        .msg("action worker: expiry check failed: {}", n.error().text());
  } else if (*n > 0) {
    QEV_INFO(kActionWorkerLog)
        .text("app", app_text)
        .msg("action worker: {} queued action(s) expired unrun", *n);
    bus_.post();
  }

  now = now_();
  if (auto n = ActionQueue::prune(store, kQueueLockWait, now - kPruningAge, app_); !n) {
    QEV_WARN(kActionWorkerLog)
        .text("app", app_text)
        .msg("action worker: pruning finished actions failed: {}", n.error().text());
  }

  std::uint64_t count = 0;
  while (!stopped_) {
    now = now_();
    auto claimed = ActionQueue::claim_next(store, kQueueLockWait, app_, now);
    if (!claimed) {
      QEV_WARN(kActionWorkerLog)
          .text("app", app_text)
          .msg("action worker: claim failed: {}", claimed.error().text());
      break;
    }
    if (!*claimed) break;
    const QueuedAction& action = **claimed;
    // The expiry above compared parsed times too, but a request can arrive
    // between the two steps with a creation time already past the limit.
    if (action.createdAt < now - kExpiryAge) {
      if (auto stored = ActionQueue::store_failure(store, kQueueLockWait, action.id,
                                                   kExpiredRequestText, now);
          !stored) {
        QEV_WARN(kActionWorkerLog)
            .text("app", app_text)
            .msg("action worker: could not store the outcome of {}: {}", action.actionId,
                 stored.error().text());
      }
      bus_.post();
      continue;
    }
    settle(store, action);
    ++count;
  }
  return count;
}

void ActionWorker::settle(CoreStore& store, const QueuedAction& action) {
  ActionOutcome outcome;
  try {
    outcome = run_hook_(action.actionId, action.paramsJSON);
  } catch (...) {
    outcome = ActionOutcome::error(std::string(kRunHookPanicText));
  }
  const Instant now = now_();
  auto stored =
      outcome.failed
          ? ActionQueue::store_failure(store, kQueueLockWait, action.id, outcome.text, now)
          : ActionQueue::store_result(store, kQueueLockWait, action.id, outcome.text, now);
  if (!stored) {
    QEV_WARN(kActionWorkerLog)
        .text("app", text(app_))
        .msg("action worker: could not store the outcome of {}: {}", action.actionId,
             stored.error().text());
  }
  bus_.post();
}

}  // namespace tavro::graph
