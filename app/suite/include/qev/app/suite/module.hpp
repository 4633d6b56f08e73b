#pragma once
// The suite module, the last surface module: at start it announces Qev in the
// suite container, empties the contact status file, lists the five actions
// and starts their worker; from every snapshot it derives what the suite was
// not yet told and hands it to the publisher. A suite that cannot be used is
// logged once and the program runs without it.
//
// The five actions (`qev.open`, `qev.joinPersonalRoom`, `qev.knockContact`, `qev.openContactChat`,
// `qev.refreshContactStatus`) run on the thread "qev-suite-act" for sibling applications through
// the application host: card, personal-room and contact calls refuse while a call runs or starts,
// and contact refresh runs every 30 s at most. The publisher runs one job at a time, folding
// waiting jobs into the newest. `open_in_gofa` accepts, waits for the file, checks the meeting
// package and opens it with the desktop's program for ".gofa".
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qev/app/suite/publisher.hpp"
#include "qev/app/surface/module.hpp"
#include "tavro/graph/action_worker.hpp"
#include "tavro/graph/app_registry.hpp"
#include "tavro/graph/core_store.hpp"

namespace qev::app::suite {

inline constexpr std::string_view kSuiteLogTarget = "qev_app::surface::suite";
// Linux names threads with at most 15 characters.
inline constexpr char kActionThreadName[] = "qev-suite-act";

struct RunningCall {
  Instant started_at;
  std::vector<std::string> participants;  // distinct, in order of first appearance
};

// What the suite was last told.
struct PublishedState {
  std::uint64_t revision = 0;
  std::optional<ContactList> contacts;
  tavro::graph::ContactStatusMap statuses;
  std::optional<RunningCall> call;

  // What this snapshot adds; nothing for a revision not above the last one.
  Publication advance(const state::AppSnapshot& snapshot, Instant now);
};

// The module's managed state.
struct Suite {
  std::mutex mutex;
  std::optional<tavro::graph::Container> container;  // set by a successful setup
  PublishedState published;
  std::optional<tavro::graph::AppPresence> registration;
  std::shared_ptr<tavro::graph::ActionWorker> worker;
  std::shared_ptr<SerialPublisher> publisher;
  // Ready once the action thread has registered the actions and run the
  // worker's first round (or given up).
  std::shared_future<void> first_round;
  // Raised at the application's teardown: the action thread stops waiting.
  std::atomic<bool> stopping{false};
};

inline constexpr std::string_view kSuiteStateType = "qev_app::surface::suite::Suite";
// The module's register step: a fresh `Suite` in the managed state. A second
// one is a fault of the program's set-up: it stops with an error naming the type.
void register_suite_state(surface::App& app);

struct SuiteOptions {
  std::string version;  // the build's version text
  // The worker's run hook; the product's runs the actions on an AppActionHost.
  std::function<tavro::graph::RunHook(surface::App&)> make_run_hook;
  // Where publication drains run (the runtime's pool in the product).
  std::function<void(surface::App&, std::function<void()>)> spawn;
  std::function<Instant()> now = tavro::graph::system_now;
  // Each attempt's wait for the core store's writer lock; a lock that another
  // application holds longer is waited out attempt after attempt.
  std::chrono::nanoseconds registration_wait = tavro::graph::kCoreWriteWait;
};

class SuiteModule final : public surface::SurfaceModule {
 public:
  explicit SuiteModule(SuiteOptions options);
  std::string_view name() const override { return "suite"; }
  void register_state(surface::App& app) override;
  surface::VoidResult setup(surface::App& app) override;
  void sync(surface::App& app, const state::AppSnapshot& snapshot) override;

 private:
  SuiteOptions options_;
};

std::shared_ptr<surface::SurfaceModule> make_suite_module(std::string version);

}  // namespace qev::app::suite
