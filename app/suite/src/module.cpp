/*
 * Announces Qev in the container that the suite's applications share and keeps its contacts, their
 * status and its finished calls published there. setup registers the application, creates the
 * action worker and the publisher, and has a separate thread write the action rows before that
 * thread starts the worker. From then on sync compares each app snapshot with what was handed out
 * before and submits the difference. Both work on the managed Suite state, so register_state has
 * to run before setup; its mutex guards the container, the publisher and the published state. A
 * suite that cannot be used is logged, and Qev starts without it.
 */
#include "qev/app/suite/module.hpp"

#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "qev/app/suite/host.hpp"
#include "qev/forms/call_node.hpp"
#include "qev/log/log.hpp"
#include "qev/media/device_gate.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/graph/action_queue.hpp"
#include "tavro/graph/core_store.hpp"
#include "tavro/support/text.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::app::suite {

namespace tg = tavro::graph;

namespace {

std::optional<tg::ContactStatus> suite_status(const std::optional<forms::ContactStatus>& s) {
  // A missing status and a value outside the cases below both give nothing, which advance takes as
  // no news about the contact.
  if (!s) return std::nullopt;
  switch (*s) {
    case forms::ContactStatus::Available:
      return tg::ContactStatus::Available;
    case forms::ContactStatus::Dnd:
      return tg::ContactStatus::DoNotDisturb;
    case forms::ContactStatus::Busy:
      return tg::ContactStatus::Busy;
    case forms::ContactStatus::Away:
      return tg::ContactStatus::Away;
  }
  return std::nullopt;
}

std::string observed_text(Instant now) {
  return forms::rfc3339_utc_seconds(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
}

}  // namespace

// Returns what differs from the last accepted snapshot and remembers it in the same step, so each
// difference is handed out once. The object has no lock of its own; sync calls this under the
// suite's mutex.
Publication PublishedState::advance(const state::AppSnapshot& s, Instant now) {
  Publication out;
  // A snapshot that comes late or twice is ignored: after revision 7, neither 7 nor 5 changes
  // anything.
  if (s.revision <= revision) return out;
  revision = s.revision;
  // Before the contacts are loaded an empty list says nothing, and publishing it would remove the
  // contact nodes already in the store.
  if (s.contacts.loaded) {
    ContactList list;
    for (const auto& item : s.contacts.items) list.emplace_back(item.id, item.name);
    // Nothing is remembered at first, so even an empty first list is published and clears nodes
    // left from before.
    if (!contacts || *contacts != list) {
      contacts = list;
      out.contacts = std::move(list);
    }
    tg::ContactStatusMap next = statuses;
    // Statuses of contacts that are no longer in the list go first, so the export does not keep
    // removed contacts.
    std::erase_if(next, [&](const auto& entry) {
      for (const auto& item : s.contacts.items)
        if (item.id == entry.first) return false;
      return true;
    });
    for (const auto& item : s.contacts.items) {
      const auto status = suite_status(item.status);
      // A contact without a status at the moment keeps its last known entry.
      if (!status) continue;
      auto it = next.find(item.id);
      // An unchanged status keeps its old time: Busy seen at 10:00 and again at 10:05 stays at
      // 10:00, and Away at 10:07 gets a new entry. With a fresh time on each snapshot the map
      // would differ, and be published, every time.
      if (it != next.end() && it->second.status == *status) continue;
      next[item.id] = tg::ContactStatusEntry{*status, observed_text(now)};
    }
    if (next != statuses) {
      statuses = next;
      out.statuses = std::move(next);
    }
  }
  // A call counts from the first snapshot that shows InCall until one that shows Idle; other join
  // states in between leave it open. Both times are those of the observation.
  if (!call && s.join.state == forms::JoinState::InCall) call = RunningCall{now, {}};
  if (call && s.join.state == forms::JoinState::Idle) {
    out.finished_call = FinishedCall{proto::Uuid::random_v4().to_string(),
                                     std::move(call->participants), call->started_at, now};
    call.reset();
  } else if (call) {
    // Names are collected over the whole call in the order they first appear, so someone who left
    // stays listed. Two entries with the same trimmed name become one participant.
    for (const auto& entry : s.roster) {
      const std::string name(tavro::support::trim_white_space(entry.name));
      if (name.empty()) continue;
      bool seen = false;
      for (const std::string& p : call->participants) seen = seen || p == name;
      if (!seen) call->participants.push_back(name);
    }
  }
  return out;
}

SuiteModule::SuiteModule(SuiteOptions options) : options_(std::move(options)) {}

// May run once per application; a second Suite ends in an exception.
void register_suite_state(surface::App& app) {
  if (!app.managed().manage(std::make_shared<Suite>()))
    throw std::logic_error("state for type " + std::string(kSuiteStateType) +
                           " is already managed");
}

void SuiteModule::register_state(surface::App& app) {
  register_suite_state(app);
}

namespace {

// A suite that turned out unusable after the start: Qev leaves it again.
void stay_out(surface::App& app, const std::string& text) {
  // Without a container sync returns early. Letting go of the publisher here does not cut off a
  // running drain, which holds its own shared pointer.
  if (auto suite = app.managed().get<Suite>()) {
    std::lock_guard lock(suite->mutex);
    suite->container.reset();
    suite->registration.reset();
    suite->publisher.reset();
  }
  QEV_WARN(kSuiteLogTarget).msg("suite: Qev stays out of the suite: {}", text);
}

// Writes the action rows. A writer lock held by another application only
// delays them: the attempts go on until the rows are written, another error
// comes, or the application ends.
tg::GraphResult<void> register_catalogue(const tg::Container& container, tg::Instant at,
                                         std::chrono::nanoseconds wait,
                                         const std::atomic<bool>& stopping) {
  // Keeps the warning to one, however many attempts follow.
  bool told = false;
  for (;;) {
    auto done = [&]() -> tg::GraphResult<void> {
      // The store is opened anew for each attempt, and a lock timeout while opening is retried
      // just like one while writing.
      auto store = tg::CoreStore::open(container);
      if (!store) return tavro::support::err(std::move(store).error());
      return tg::ActionRegistry::register_actions(*store, wait, catalogue_rows(at));
    }();
    // stopping is looked at only after an attempt has timed out, so teardown may have to wait for
    // the attempt that is running.
    if (done || done.error().kind != tg::GraphErrorKind::LockTimeout || stopping) return done;
    if (!told) {
      QEV_WARN(kSuiteLogTarget)
          .msg("suite: the actions wait for the store's writer lock: {}", done.error().text());
      told = true;
    }
  }
}

}  // namespace

surface::VoidResult SuiteModule::setup(surface::App& app) {
  // Nothing is set up in this case; the container stays unset and sync has nothing to do.
  if (media::real_devices_disabled(app.env())) return tavro::support::Ok{};
  const auto give_up = [](const std::string& text) {
    QEV_WARN(kSuiteLogTarget).msg("suite: Qev stays out of the suite: {}", text);
    return tavro::support::Ok{};
  };
  auto container = tg::container_dir();
  if (!container) return give_up(container.error().text());
  auto executable = tg::AppRegistry::current_executable();
  if (!executable) return give_up(executable.error().text());
  auto registered = tg::AppRegistry(container.value())
                        .register_app(tg::SuiteApp::Qev, executable.value(), options_.version);
  if (!registered) return give_up(registered.error().text());
  // The exported statuses are emptied to match the empty PublishedState set below. A failure here
  // is only logged, as the rest works without it.
  if (auto reset = tg::write_contacts_export(container.value(), {}); !reset) {
    QEV_WARN(kSuiteLogTarget)
        .msg("suite: the contact status could not be reset: {}", reset.error().text());
  }
  // The default hook shares ownership of its host, so the host lives as long as the worker can
  // call it.
  auto hook = options_.make_run_hook
                  ? options_.make_run_hook(app)
                  : tg::RunHook([host = std::make_shared<AppActionHost>(app)](
                                    std::string_view id, std::string_view params) {
                      return actions::run(*host, id, params);
                    });
  auto worker = tg::ActionWorker::create(container.value(), tg::SuiteApp::Qev, std::move(hook));
  auto spawn = options_.spawn;
  auto publisher = std::make_shared<SerialPublisher>(
      [&app, spawn](std::function<void()> job) {
        if (spawn)
          spawn(app, std::move(job));
        else
          app.runtime().spawn(std::move(job));
      },
      [](const std::string& line) {
        QEV_WARN(kSuiteLogTarget).msg("suite: not published ({})", line);
      });
  auto suite = app.managed().get<Suite>();
  if (!suite) return give_up("the suite state is not registered");
  // Stands in for joining the detached thread: it has to be fulfilled exactly once on each path,
  // because teardown waits for it.
  auto round_done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(suite->mutex);
    suite->container = container.value();
    suite->published = PublishedState{};
    suite->registration.emplace(std::move(registered).value());
    suite->worker = worker;
    suite->publisher = std::move(publisher);
    suite->first_round = round_done->get_future().share();
  }
  // The worker's rounds reach the application: they end before it does.
  app.on_teardown([suite] {
    std::shared_future<void> round;
    std::shared_ptr<tg::ActionWorker> worker;
    {
      // Copies are taken under the lock and waited for outside it. The registering thread may need
      // this mutex in stay_out before it fulfils the promise, so waiting with the lock held would
      // never end.
      std::lock_guard lock(suite->mutex);
      round = suite->first_round;
      worker = suite->worker;
    }
    // The flag comes before the wait, or the attempts could go on as long as another application
    // holds the writer lock. The worker is stopped after the wait, when the thread can no longer
    // start it.
    suite->stopping = true;
    if (round.valid()) round.wait();
    if (worker) worker->stop();
  });
  // The core store's writer lock may be held by another application for a
  // while: the action rows are written on the worker's thread, never on the
  // start's.
  const tg::Instant registered_at = options_.now();
  try {
    std::thread([&app, suite, worker, round_done, container = container.value(), registered_at,
                 wait = options_.registration_wait] {
      tavro::support::name_this_thread(kActionThreadName);
      // Fulfils the promise when the thread's function is left, on the early return as well as
      // after the worker's start.
      struct Done {
        std::shared_ptr<std::promise<void>> p;
        ~Done() { p->set_value(); }
      } done{round_done};
      if (auto listed = register_catalogue(container, registered_at, wait, suite->stopping);
          !listed)
        return stay_out(app, listed.error().text());
      QEV_INFO(kSuiteLogTarget).msg("suite: Qev announced, actions registered");
      worker->start();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread was started that could fulfil the promise, so it happens here; teardown would
    // otherwise wait forever.
    round_done->set_value();
    stay_out(app, e.what());
  }
  return tavro::support::Ok{};
}

void SuiteModule::sync(surface::App& app, const state::AppSnapshot& snapshot) {
  auto suite = app.managed().get<Suite>();
  if (!suite) return;
  const Instant now = options_.now();
  std::optional<tg::Container> container;
  Publication publication;
  std::shared_ptr<SerialPublisher> publisher;
  {
    // Taking the difference needs the lock, handing it over does not: submit runs after the block,
    // so the spawn function is not called with the suite's mutex held.
    std::lock_guard lock(suite->mutex);
    if (!suite->container) return;
    container = suite->container;
    publication = suite->published.advance(snapshot, now);
    publisher = suite->publisher;
  }
  if (publication.empty() || !publisher) return;
  publisher->submit(std::move(*container), std::move(publication), now);
}

std::shared_ptr<surface::SurfaceModule> make_suite_module(std::string version) {
  SuiteOptions options;
  options.version = std::move(version);
  return std::make_shared<SuiteModule>(std::move(options));
}

}  // namespace qev::app::suite
