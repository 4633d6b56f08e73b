// The contacts service and its status refresh.
#include "qev/app/contacts/service.hpp"

#include "qev/app/contact_chat/client.hpp"

#include <deque>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/async/waker.hpp"
#include "qev/engine/door_listener.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::app::contacts {

using tavro::support::Err;

namespace {

// Thrown inside an update that must not apply; the state stays as it was.
struct NotApplied {};

}  // namespace

// One refresh loop: its end is watched by the next restart and by a halt.
struct Contacts::Loop {
  // Starts at false; refresh_loop's end mark sends true once. A watch keeps its value, so a waiter
  // that comes after the end does not hang.
  async::WatchSender<bool> done_tx;
  async::WatchReceiver<bool> done_rx;
  Loop() {
    auto [tx, rx] = async::make_watch(false);
    done_tx = std::move(tx);
    done_rx = std::move(rx);
  }
};

// A status above Away becomes nullopt, and refresh_loop then leaves the contact's status unset.
// The cast takes the number over as it is, so the engine's and the form's enumerators must keep
// the same values.
PeekRoom door_peek(std::shared_ptr<engine::SignalingConnector> connector,
                   std::shared_ptr<engine::EngineClock> clock) {
  return [connector, clock](std::string url, crypto::SecretString code)
             -> boost::asio::awaitable<std::optional<forms::ContactStatus>> {
    const auto status =
        co_await engine::DoorListener::peek(connector, std::move(url), std::move(code), clock);
    if (status > static_cast<std::uint8_t>(engine::ContactStatus::Away)) co_return std::nullopt;
    co_return static_cast<forms::ContactStatus>(status);
  };
}

Contacts::Contacts(surface::App& app, PeekRoom peek) : app_(app), peek_(std::move(peek)) {
  auto [tx, rx] = async::make_watch<std::uint64_t>(0);
  generation_tx_ = std::move(tx);
  generation_rx_ = std::move(rx);
}

// One object is managed under two types, so the calls side can ask for ContactsStepAside without
// knowing Contacts. It has to be owned by a shared_ptr, since spawn_restart and change call
// shared_from_this.
std::shared_ptr<Contacts> Contacts::register_service(surface::App& app, PeekRoom peek) {
  auto service = std::make_shared<Contacts>(app, std::move(peek));
  app.managed().manage(service);
  app.managed().manage<calls::ContactsStepAside>(service);
  return service;
}

std::shared_ptr<Contacts> Contacts::get(surface::App& app) {
  return app.managed().get<Contacts>();
}

std::uint64_t Contacts::generation() const {
  std::shared_lock lock(generation_mu_);
  return generation_;
}

std::uint64_t Contacts::bump_generation() {
  std::unique_lock lock(generation_mu_);
  return bump_generation_locked();
}

// The caller holds generation_mu_ exclusively. Raising the number is what cancels a refresh: a
// loop started with 4 stops once it reads 5, and the send wakes it if it is waiting.
std::uint64_t Contacts::bump_generation_locked() {
  const auto next = ++generation_;
  generation_tx_.send(next);
  return next;
}

// The caller holds generation_mu_, shared or exclusive; is_current takes the lock itself and must
// not be called with it held. A generation counts as current while its number is the latest, a
// refresh is wanted, the start view is free and the signaling url is still the one the loop began
// with.
bool Contacts::is_current_locked(std::uint64_t generation, const std::string& url) const {
  if (generation != generation_ || !(active_.load() || requested_.load())) return false;
  auto st = app_.managed().get<state::AppState>();
  if (!st) return false;
  const auto s = st->snapshot();
  return start_view_free(s) && s.settings.signaling.url == url;
}

bool Contacts::is_current(std::uint64_t generation, const std::string& url) const {
  std::shared_lock lock(generation_mu_);
  return is_current_locked(generation, url);
}

void Contacts::spawn_restart(std::uint64_t generation) {
  // Posted, never run inline: the caller may hold locks that the loop's
  // first snapshot needs again.
  boost::asio::post(app_.runtime().executor(), [self = shared_from_this(), generation] {
    boost::asio::co_spawn(
        self->app_.runtime().executor(),
        [self, generation]() -> boost::asio::awaitable<void> {
          co_await self->restart_refresh(generation);
        },
        boost::asio::detached);
  });
}

// active_ is set even when real devices are disabled; in that case no loop starts and the
// generation stays as it is.
void Contacts::start_refresh() {
  active_.store(true);
  if (media::real_devices_disabled(app_.env())) return;
  spawn_restart(bump_generation());
}

void Contacts::stop_refresh() {
  active_.store(false);
  bump_generation();
}

// The view is checked before the devices, so its text wins when both refuse. A missing AppState
// counts as a view that is not free.
std::optional<std::string> Contacts::gate_text() const {
  auto st = app_.managed().get<state::AppState>();
  if (!st || !start_view_free(st->snapshot())) return std::string(kNotFreeView);
  if (media::real_devices_disabled(app_.env())) return std::string(kTestEnvironment);
  return std::nullopt;
}

Outcome Contacts::load_gate() {
  if (auto refused = gate_text()) return Err(std::move(*refused));
  start_refresh();
  return {};
}

// A single refresh for when active_ is not set: requested_ stands in for it in the currency checks
// until the loop has finished. With active_ set this succeeds without starting another loop.
Outcome Contacts::request_refresh() {
  if (auto refused = gate_text()) return Err(std::move(*refused));
  if (!active_.load()) {
    requested_.store(true);
    spawn_restart(bump_generation());
  }
  return {};
}

void Contacts::observe_snapshot(const state::AppSnapshot& s) {
  bool restart = false;
  {
    std::lock_guard lock(view_mu_);
    // Snapshots can arrive late or twice: after revision 7, another 7 or a 6 is dropped, so an old
    // view cannot replace a newer one. The first snapshot passes whatever its revision and counts
    // as a change.
    if (view_.url && s.revision <= view_.revision) return;
    const bool free = start_view_free(s);
    const std::string& url = s.settings.signaling.url;
    const bool changed = !view_.url || free != view_.free || url != *view_.url;
    view_ = View{s.revision, free, url};
    if (!changed) return;
    restart = free && active_.load();
  }
  // Acted on without the view's lock: a restarted loop publishes a snapshot
  // whose sync comes back here on this thread.
  if (restart) {
    if (!media::real_devices_disabled(app_.env())) spawn_restart(bump_generation());
  } else {
    // A changed view that needs no restart still raises the generation, which ends a loop working
    // for the old view or url.
    bump_generation();
  }
}

// Steps aside just for the call it was asked for: if the join is over or call_generation belongs
// to another call, the refresh goes on untouched. The wait comes after the lock is released, as
// the ending loop needs generation_mu_ for its own checks.
boost::asio::awaitable<void> Contacts::step_aside_for_call(std::string generation) {
  std::uint64_t raised = 0;
  {
    // Checked and raised under one lock: a refresh that a change of the view
    // starts in between is not halted.
    std::unique_lock lock(generation_mu_);
    auto st = app_.managed().get<state::AppState>();
    if (!st) co_return;
    const auto s = st->snapshot();
    if (s.join.state != forms::JoinState::Joining || s.call_generation != generation) co_return;
    raised = bump_generation_locked();
  }
  co_await await_refresh_end(raised);
}

boost::asio::awaitable<void> Contacts::halt_refresh() {
  co_await await_refresh_end(bump_generation());
}

// The caller has just raised the generation to this value. If it has moved on since, the slot
// belongs to a newer restart and is left alone. The slot's lock is released before the wait, since
// a mutex must not be held across a suspension.
boost::asio::awaitable<void> Contacts::await_refresh_end(std::uint64_t generation) {
  std::shared_ptr<Loop> running;
  {
    std::lock_guard lock(slot_mu_);
    if (generation == this->generation()) running = std::move(slot_);
  }
  if (running) co_await running->done_rx.wait_for([](bool done) { return done; });
  // The ended loop could not clear the loading flag itself, because guarded refuses its old
  // generation. With a newer generation the flag is that refresh's business.
  if (this->generation() == generation) publish(clear_contacts_loading);
}

boost::asio::awaitable<void> Contacts::restart_refresh(std::uint64_t generation) {
  std::shared_ptr<Loop> previous;
  {
    std::lock_guard lock(slot_mu_);
    previous = std::move(slot_);
  }
  // The previous loop ends by itself: its generation has moved on.
  if (previous) co_await previous->done_rx.wait_for([](bool done) { return done; });
  auto st = app_.managed().get<state::AppState>();
  if (!st) co_return;
  std::string url = st->snapshot().settings.signaling.url;
  std::lock_guard lock(slot_mu_);
  // Checked with slot_mu_ held, together with filling the slot. await_refresh_end raises the
  // generation first and looks at the slot second, so it either finds this loop there or this
  // check sees the new number. The lock order is slot_mu_ before generation_mu_.
  if (!is_current(generation, url)) co_return;
  auto loop = std::make_shared<Loop>();
  slot_ = loop;
  boost::asio::co_spawn(
      app_.runtime().executor(),
      [self = shared_from_this(), generation, url = std::move(url),
       loop]() mutable -> boost::asio::awaitable<void> {
        co_await self->refresh_loop(generation, std::move(url), std::move(loop));
      },
      boost::asio::detached);
}

// Applies a loop's change if its generation and url still hold, and returns whether it did. The
// shared lock spans the check and the update, so bump_generation cannot slip in between them. View
// and url are tested inside the update, on the very state being changed; the throw leaves that
// state as it was.
bool Contacts::guarded(std::uint64_t generation, const std::string& url,
                       const std::function<void(forms::ContactsSnapshot&)>& change) {
  std::optional<state::AppSnapshot> out;
  {
    std::shared_lock lock(generation_mu_);
    if (generation != generation_ || !(active_.load() || requested_.load())) return false;
    auto st = app_.managed().get<state::AppState>();
    if (!st) return false;
    try {
      out = st->update([&](state::AppSnapshot& s) {
        if (!start_view_free(s) || s.settings.signaling.url != url) throw NotApplied{};
        change(s.contacts);
      });
    } catch (const NotApplied&) {
      return false;
    }
  }
  // Emitted without the generation's lock: the modules' sync may raise it.
  app_.events().emit_snapshot(*out);
  return true;
}

// Applies without looking at the generation, for changes that hold whether or not a refresh runs.
void Contacts::publish(const std::function<void(forms::ContactsSnapshot&)>& change) {
  auto st = app_.managed().get<state::AppState>();
  if (!st) return;
  app_.events().emit_snapshot(st->update([&](state::AppSnapshot& s) { change(s.contacts); }));
}

boost::asio::awaitable<void> Contacts::refresh_loop(std::uint64_t generation, std::string url,
                                                    std::shared_ptr<Loop> loop) {
  // Its destructor reports the end on each way out, early returns and exceptions included;
  // otherwise the next restart or halt would wait forever. Being the first local, it is destroyed
  // after the others.
  struct EndMark {
    std::shared_ptr<Loop> loop;
    ~EndMark() { loop->done_tx.send(true); }
  } end_mark{loop};
  if (!is_current(generation, url)) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto wake = std::make_shared<async::Waker>(executor);
  // Registered before the generation is read below, so a raise that falls between that read and
  // the wait still rings the waker.
  generation_rx_.add_wake(wake);
  guarded(generation, url, refresh_started);

  // Shared by this coroutine, the blocking read and the probes' completions. These may outlive the
  // loop, so they hold it by shared_ptr and touch it under mu.
  struct Shared {
    std::mutex mu;
    bool read_done = false;
    std::optional<ContactList> list;
    std::vector<std::pair<std::string, std::optional<forms::ContactStatus>>> probed;
    std::size_t running = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto secrets = app_.managed().get<secret_store::Secrets>();
  // The read may end after this loop and its runtime are gone: it rings the
  // bell, never owning the waker whose timer must go with that runtime.
  boost::asio::post(calls::blocking_pool(), [shared, secrets, bell = wake->bell()] {
    // Stays empty when the secrets are missing, the load fails or it throws; the loop turns all
    // three into list_failed.
    std::optional<ContactList> list;
    try {
      if (secrets) {
        auto read = ContactsRecord(*secrets).load();
        if (read) list = std::move(read).value();
      }
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(shared->mu);
      shared->read_done = true;
      shared->list = std::move(list);
    }
    bell->notify();
  });
  for (;;) {
    if (this->generation() != generation) co_return;  // the read's result is dropped
    {
      std::lock_guard lock(shared->mu);
      if (shared->read_done) break;
    }
    co_await wake->wait();
  }
  ContactList list;
  {
    std::lock_guard lock(shared->mu);
    if (!shared->list) {
      guarded(generation, url, list_failed);
      co_return;
    }
    list = std::move(*shared->list);
    shared->list.reset();
  }
  guarded(generation, url, [&](forms::ContactsSnapshot& s) {
    list_loaded(s, list, contact_chat::contact_chat_unread_counts(app_));
  });

  // Holds indices into list, which is not changed from here on, so the references taken below stay
  // valid.
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < list.size(); ++i) queue.push_back(i);
  bool stopped = false;
  for (;;) {
    while (!stopped && !queue.empty() && this->generation() == generation) {
      {
        std::lock_guard lock(shared->mu);
        if (shared->running >= kMaxProbes) break;
        // Counted before the probe is spawned, so the limit holds however late it starts. With a
        // limit of 2 and three contacts, two probes start and the third waits for a completion.
        ++shared->running;
      }
      const Contact& contact = list[queue.front()];
      queue.pop_front();
      boost::asio::co_spawn(
          executor, peek_(url, crypto::SecretString(contact.code.str())),
          [shared, wake, id = contact.id](std::exception_ptr failed,
                                          std::optional<forms::ContactStatus> status) {
            {
              std::lock_guard lock(shared->mu);
              // A failed probe is entered too, without a status, so that the loop sees a result
              // and fills the free place.
              shared->probed.emplace_back(id, failed ? std::nullopt : status);
              --shared->running;
            }
            wake->notify();
          });
    }
    std::vector<std::pair<std::string, std::optional<forms::ContactStatus>>> probed;
    bool idle = false;
    {
      std::lock_guard lock(shared->mu);
      probed.swap(shared->probed);
      idle = shared->running == 0;
    }
    // No new probes start once the generation has moved on, but the loop stays until the running
    // ones have completed. Whoever waits for done_rx therefore knows that no probe of this loop is
    // left.
    if (this->generation() != generation) stopped = true;
    for (const auto& [id, status] : probed)
      if (status && !stopped)
        guarded(generation, url,
                [&](forms::ContactsSnapshot& s) { status_probed(s, id, *status); });
    if (idle && (stopped || queue.empty())) {
      guarded(generation, url, refresh_finished);
      // Cleared after refresh_finished, since guarded refuses a change when neither active_ nor
      // requested_ is set. A newer generation keeps the flag for its own loop.
      if (this->generation() == generation) requested_.store(false);
      co_return;
    }
    // Waits only after a pass without results: a completed probe has freed a place, so the queue
    // is looked at again first.
    if (probed.empty()) co_await wake->wait();
  }
}

boost::asio::awaitable<Outcome> Contacts::change(ContactChange request) {
  // Held across the suspensions below, so a second change starts after this one has ended.
  auto guard = co_await change_mu_.lock();
  auto secrets = app_.managed().get<secret_store::Secrets>();
  if (!secrets) co_return Err(std::string(kSecretsNotReady));
  auto claim = secrets->begin_exclusive();
  if (!claim) co_return Err(std::string(secret_store::text(claim.error())));
  auto st = app_.managed().get<state::AppState>();
  if (!st || !start_view_free(st->snapshot())) co_return Err(std::string(kNotFreeView));
  // Halted before the record is written, so a running loop cannot put the list it read earlier
  // over the changed one.
  co_await halt_refresh();
  const bool removal = std::holds_alternative<RemoveContact>(request);
  // Copied now, because request is moved into the blocking step before the id is needed again.
  const std::string removed_id = removal ? std::get<RemoveContact>(request).id : std::string();
  auto done = co_await calls::run_blocking([self = shared_from_this(), secrets, st,
                                            claim = std::make_shared<secret_store::ExclusiveGuard>(
                                                std::move(claim).value()),
                                            request = std::move(request)]() mutable -> Outcome {
    auto release = std::move(claim);  // the claim ends with this step
    // Checked again, since the view may have changed during the halt and the wait for a blocking
    // thread.
    if (!start_view_free(st->snapshot())) return Err(std::string(kNotFreeView));
    ContactsRecord record(*secrets);
    auto list = std::visit(
        [&](auto& r) -> Result<ContactList, SecretStoreError> {
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, AddContact>)
            return record.add(r.name, r.code, r.identity);
          else
            return record.remove(r.id);
        },
        request);
    if (!list) return Err(std::string(secret_store::text(list.error())));
    self->publish(
        [items = contact_items(list.value(), contact_chat::contact_chat_unread_counts(self->app_))](
            forms::ContactsSnapshot& s) mutable { update_contacts_snapshot(s, std::move(items)); });
    return {};
  });
  // Two layers: an empty done means the step gave no outcome at all, while an error inside it is
  // the step's own refusal with its text.
  if (!done) co_return Err(std::string(kSaveFailed));
  if (!*done) co_return std::move(*done);
  // The chat learns of the removal after the record has been saved, so a failed save leaves its
  // conversation alone.
  if (removal) co_await contact_chat::contact_removed(app_, removed_id);
  if (active_.load() && !media::real_devices_disabled(app_.env())) spawn_restart(bump_generation());
  co_return Outcome{};
}

}  // namespace qev::app::contacts
