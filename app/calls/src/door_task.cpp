/*
 * Runs the door of the personal room as one coroutine task and offers the app's commands on top of
 * it. Callers wrap their work in a step and queue it; the task runs the steps one by one against a
 * `DoorCore`, so the core's state needs no lock, and answers come back through one-shot replies.
 * Between steps the task pumps the core and serves its deadlines, then sleeps on a waker shared by
 * queue and core. A link adapter turns listener notices into door outcomes. The commands check the
 * start-view gate or the shown knock before they act.
 */
#include "qev/app/calls/door_task.hpp"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/calendar.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/invites.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/async/one_shot.hpp"
#include "qev/engine/door_listener.hpp"

namespace qev::app::calls {

namespace {

using tavro::support::Err;
namespace ev = signal::events;

// Adapts the engine's listener to `DoorLink`. It pushes nothing itself: the waker given to
// `set_wake` signals that notices wait, and `poll` then turns them into outcomes.
class EngineDoorLink final : public DoorLink {
 public:
  EngineDoorLink(std::unique_ptr<engine::DoorListener> listener,
                 std::shared_ptr<engine::EngineClock> clock)
      : listener_(std::move(listener)), clock_(std::move(clock)) {}

  // Any status other than `Sent` becomes false, so the caller learns that no challenge went out
  // but not why.
  bool request_callback(std::string_view visitor, std::uint64_t number) override {
    return listener_->challenge(visitor, number) == engine::DoorChallengeStatus::Sent;
  }
  void cancel_callback(std::string_view visitor, std::uint64_t number) override {
    listener_->cancel_challenge(visitor, number);
  }
  bool announce(std::string_view name, bool dnd) override { return listener_->announce(name, dnd); }
  // Pausing comes before leaving, so the listener is already paused while the room is being left.
  // The local `client` keeps its own handle for the whole wait, which ends at the deadline at the
  // latest if the connection does not report closed.
  boost::asio::awaitable<bool> close(engine::MonotonicInstant deadline) override {
    listener_->pause();
    auto client = listener_->client();
    client->leave();
    co_return co_await engine::wait_bounded(client->closed(), *clock_, deadline);
  }
  void set_wake(std::shared_ptr<async::Waker> wake) override {
    listener_->notices().set_wake(std::move(wake));
  }

  // Drains the waiting notices without blocking. Outcomes keep the order of their causes, because
  // events raised by a notice are collected before the next notice is popped. For example, a
  // Connected followed by a Disconnected gives Listening, then Connecting.
  std::vector<DoorOutcome> poll() override {
    std::vector<DoorOutcome> out;
    // After `Ended` was reported the link stays silent and the listener is not touched again, so
    // the caller sees `Ended` once.
    if (ended_) return out;
    auto& notices = listener_->notices();
    bool closed = false;
    while (auto notice = notices.try_pop()) {
      if (std::holds_alternative<ev::Connected>(*notice)) {
        // The listener runs only while connected: this resumes it, and the branches below pause it
        // on a lost, redialling or abandoned connection until the next Connected.
        listener_->resume();
        out.emplace_back(door_outcome::Status{forms::DoorState::Listening});
      } else if (std::holds_alternative<ev::Dialling>(*notice) ||
                 std::holds_alternative<ev::Disconnected>(*notice)) {
        listener_->pause();
        out.emplace_back(door_outcome::Status{forms::DoorState::Connecting});
      } else if (std::holds_alternative<ev::GaveUp>(*notice) ||
                 std::holds_alternative<ev::Terminal>(*notice)) {
        listener_->pause();
        out.emplace_back(door_outcome::Status{forms::DoorState::Offline});
      } else if (std::holds_alternative<ev::Closed>(*notice)) {
        closed = true;
        // Leaving the loop here skips the event collection at its end; the one after the loop
        // picks up what is left, so `Ended` still comes last.
        break;
      } else if (auto* in = std::get_if<ev::Inbound>(&*notice)) {
        inbound(in->envelope, out);
      }
      take_events(out);
    }
    // Expiry is checked on each poll, even when no notice arrived, so it is reported only if
    // someone polls once the time is up. An expired attempt looks the same to the caller as a
    // refused one.
    if (auto expired = listener_->take_expired(listener_->now()))
      out.emplace_back(door_outcome::Refused{expired->contact, expired->request});
    take_events(out);
    // A notice queue that has finished without a Closed notice ends the link as well.
    if (closed || notices.finished()) {
      ended_ = true;
      out.emplace_back(door_outcome::Ended{});
    }
    return out;
  }

 private:
  // Tries the envelope as an answer to a call-back first: an invite becomes an offer, an ended
  // attempt a refusal. Only when it is neither is it read as presence, and no outcome is added if
  // that yields no new visitors.
  void inbound(const proto::Envelope& envelope, std::vector<DoorOutcome>& out) {
    auto result = listener_->on_envelope(envelope, listener_->now());
    if (auto* invite = std::get_if<engine::DoorInvite>(&result)) {
      out.emplace_back(
          door_outcome::Offer{invite->contact, invite->request, invite->code.grouped()});
      return;
    }
    if (auto* ended = std::get_if<engine::door_event::AttemptEnded>(&result)) {
      out.emplace_back(door_outcome::Refused{ended->contact, ended->request});
      return;
    }
    auto fresh = listener_->on_presence(envelope);
    if (!fresh || fresh->empty()) return;
    // No identity: a presence entry proves nothing, and the door offer of a
    // later call-back is signed with the visitor's session key only, which
    // proves its participant id again, never a contact identity.
    door_outcome::Visitors v;
    for (auto& k : *fresh) v.visitors.push_back(DoorVisitor{k.id, std::nullopt, k.name, k.hue});
    out.emplace_back(std::move(v));
  }
  // Moves the listener's collected events into outcomes. It is called after each handled notice
  // and once more at the end of a poll, since checking for expiry may raise events too.
  void take_events(std::vector<DoorOutcome>& out) {
    for (auto& e : listener_->take_events()) {
      if (auto* ended = std::get_if<engine::door_event::AttemptEnded>(&e))
        out.emplace_back(door_outcome::Refused{ended->contact, ended->request});
      else if (auto* chat = std::get_if<engine::door_event::PresencesChanged>(&e))
        out.emplace_back(door_outcome::ChatVisitors{std::move(chat->presences)});
    }
  }

  std::unique_ptr<engine::DoorListener> listener_;
  std::shared_ptr<engine::EngineClock> clock_;
  // Set by `poll` when it reports `Ended` and never cleared; a new connection needs a new link.
  bool ended_ = false;
};

// The quit flow's handle on the door: leaves the personal room before the exit.
class DoorAtExit final : public surface::DoorService {
 public:
  // Holds the service weakly, so this handle does not keep the door alive.
  DoorAtExit(surface::App& app, std::weak_ptr<calls::DoorService> door)
      : app_(app), door_(std::move(door)) {}
  void stop(surface::Done done) override {
    auto door = door_.lock();
    // With the service already gone there is nothing to leave, but `done` must still be called or
    // the quit flow would keep waiting.
    if (!door) return done();
    boost::asio::co_spawn(
        app_.runtime().executor(),
        [door, done]() -> boost::asio::awaitable<void> {
          // The lambda owns a strong reference, which keeps the service alive until its shutdown
          // has finished; `done` runs only after that.
          co_await door->shutdown();
          done();
        },
        boost::asio::detached);
  }

 private:
  surface::App& app_;
  std::weak_ptr<calls::DoorService> door_;
};

// Builds a random version 4 UUID in lower-case text. Each byte takes the low eight bits of one
// draw, and the generator is per thread, so no lock is needed.
std::string random_knock_id() {
  static thread_local std::mt19937_64 bits{std::random_device{}()};
  std::array<std::uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(bits());
  // These two lines set the version and variant bits. A sixth byte of 0xAB becomes 0x4B, so its
  // group starts with 4; an eighth byte of 0xFF becomes 0xBF, so its group starts with 8, 9, a or
  // b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in total.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::optional<state::AppSnapshot> snapshot_of(surface::App& app) {
  auto st = app.managed().get<state::AppState>();
  if (!st) return std::nullopt;
  return st->snapshot();
}

// The start-view gate and the door service, or the text that refuses.
tavro::support::Result<std::shared_ptr<DoorService>, std::string> gated_door(surface::App& app) {
  // Refusals come in a fixed order: no snapshot, then the gate's own text, then a missing service.
  // The door is looked up anew for each command, so no command holds on to a service that has been
  // replaced.
  auto snap = snapshot_of(app);
  if (!snap) return Err(std::string(kDoorGate));
  if (auto gate = door_only_in_start_view(*snap); !gate) return Err(gate.error());
  auto door = app.managed().get<DoorService>();
  if (!door) return Err(std::string(kDoorNotReady));
  return door;
}

}  // namespace

std::unique_ptr<DoorLink> engine_door_link(engine::SignalingConnector& connector,
                                           std::string_view url, const core::InviteCode& room,
                                           std::string_view display_name, bool do_not_disturb,
                                           std::shared_ptr<engine::EngineClock> clock) {
  // The clock is copied here and moved only afterwards, so listener and link measure deadlines on
  // the same clock. A failed connect becomes a null link.
  auto made =
      engine::DoorListener::connect(connector, url, room.str(), engine::PresenceMode::Tender,
                                    display_name, do_not_disturb, clock);
  if (!made) return nullptr;
  return std::make_unique<EngineDoorLink>(std::move(made).value(), std::move(clock));
}

DoorDeps native_door_deps(surface::App& app) {
  DoorDeps d;
  d.clock = engine::real_clock(app.runtime().executor());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 counts as 0; cast to unsigned, a negative count would wrap to a
  // huge value. 1.5 s after the epoch gives 1500.
  d.wall_base_ms =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // The call's timing: no attempt limit, factor 1.0, 20 s, 40 s, 10 s, 1 s, 250 ms.
  auto connector = engine::websocket_connector(app.runtime().executor());
  // Connector and clock are captured by value because the function is called long after this one
  // has returned.
  d.open = [connector, clock = d.clock](std::string_view url, const core::InviteCode& room,
                                        std::string_view name, bool dnd) {
    return engine_door_link(*connector, url, room, name, dnd, clock);
  };
  // The room is looked up at call time, so it may be registered after these dependencies are
  // built. `app` is held by reference and must outlive them. A success always carries a code,
  // which is created if none was stored.
  d.load_room = [&app]() -> tavro::support::Result<std::optional<core::InviteCode>, std::string> {
    auto room = app.managed().get<PersonalRoom>();
    if (!room) return Err(std::string(kDoorNotReady));
    auto code = room->load_or_create();
    if (!code) return Err(code.error());
    return std::optional<core::InviteCode>(std::move(code).value());
  };
  d.make_id = random_knock_id;
  return d;
}

// ---- the service ----

std::shared_ptr<DoorService> DoorService::start(surface::App& app, DoorDeps deps) {
  // The order matters: the sending end must be in place before the service is registered, because
  // from then on others can find it and send steps. The teardown hook holds it weakly, and the
  // first sync comes last, so the task starts with the current inputs if a snapshot exists.
  auto self = std::shared_ptr<DoorService>(new DoorService());
  auto [tx, rx] = signal::make_queue<Step>();
  self->steps_ = std::move(tx);
  app.managed().manage(self);
  app.managed().manage<DoorPause>(self);
  app.managed().manage<surface::DoorService>(std::make_shared<DoorAtExit>(app, self));
  // The task keeps the service, not the queue's sending end: `shutdown` or
  // the last sender gone ends it.
  boost::asio::co_spawn(app.runtime().executor(), run(self, app, std::move(deps), std::move(rx)),
                        boost::asio::detached);
  app.on_teardown([weak = std::weak_ptr<DoorService>(self)] {
    if (auto door = weak.lock()) door->stop_for_teardown();
  });
  if (auto snap = snapshot_of(app)) self->sync(*snap);
  return self;
}

void DoorService::stop_for_teardown() {
  // The flag must be set before the step is queued, or the task could wake, see nothing to stop
  // for and go back to sleep. The wait blocks the calling thread for at most 5 s. On this path the
  // task returns without running the core's shutdown.
  gone_ = true;
  // A step wakes the task; it finds `gone_` before running anything.
  (void)send([](DoorCore&) -> boost::asio::awaitable<void> { co_return; });
  (void)ended_future_.wait_for(std::chrono::seconds(5));
}

boost::asio::awaitable<void> DoorService::run(std::shared_ptr<DoorService> self, surface::App& app,
                                              DoorDeps deps, signal::QueueReceiver<Step> steps) {
  // Tells a teardown waiting in `stop_for_teardown` that the task is over.
  struct Ended {
    // Declared first, so destroyed last: by the time the promise is set, the core and its link to
    // `app` are gone. The `self` parameter outlives the locals, which keeps `service` valid in the
    // destructor.
    DoorService& service;
    ~Ended() { service.ended_.set_value(); }
  } ended{*self};
  auto wake = std::make_shared<async::Waker>(co_await boost::asio::this_coro::executor);
  steps.set_wake(wake);
  // Copied out before `deps` is moved into the core, as the loop needs the clock for its alarms.
  auto clock = deps.clock;
  DoorCore core(app, std::move(deps));
  core.set_wake(wake);
  for (;;) {
    // One command per turn, then the link and the deadlines: no source starves.
    bool took = false;
    if (self->gone_) co_return;
    // The step stays in this scope until its coroutine has finished, so the lambda's captures
    // remain valid while it is suspended.
    if (auto step = steps.try_pop()) {
      took = true;
      co_await (*step)(core);
      // Checked right after the step because the shutdown step sets `stop_` itself; pumping a core
      // that has been shut down must not follow.
      if (self->stop_ || self->gone_) co_return;
    } else if (steps.finished()) {
      // The queue is drained and no sender is left, so nobody can ask for a shutdown any more; the
      // task does it on its own.
      co_await core.shutdown();
      co_return;
    }
    core.pump();
    core.on_deadlines();
    // More steps may be waiting, so the task sleeps only after a turn that found the queue empty.
    if (took) continue;
    std::unique_ptr<engine::Alarm> alarm;
    // The alarm lives until the wait returns and is built anew each time, since a step or notice
    // may have moved the next deadline. Without a deadline only the waker ends the sleep.
    if (auto next = core.next_deadline()) alarm = clock->alarm(*next, wake);
    co_await wake->wait();
  }
}

// Queues a sync only when the door's inputs changed. After revision 7, a late snapshot with
// revision 6 is dropped; revision 8 with equal inputs is recorded but queues nothing. Pushing
// under the lock keeps the steps in revision order.
void DoorService::sync(const state::AppSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  if (snapshot.revision <= last_revision_ && last_inputs_) return;
  last_revision_ = snapshot.revision;
  auto inputs = door_inputs_from_snapshot(snapshot);
  if (last_inputs_ == inputs) return;
  last_inputs_ = inputs;
  steps_.push([](DoorCore& core) { return core.sync(); });
}

bool DoorService::send(Step step) {
  std::lock_guard lock(mu_);
  return steps_.push(std::move(step));
}

// Runs `body` on the task and waits for its result. An empty optional means no answer came, for
// instance because the queue took no more steps; the callers turn that into `kDoorNotReady`. The
// sender sits in a shared pointer so that the step can be copied.
template <class T>
boost::asio::awaitable<std::optional<T>> DoorService::ask(
    std::function<boost::asio::awaitable<T>(DoorCore&)> body) {
  auto [tx, shot] = async::make_reply<T>();
  auto reply = std::make_shared<async::ReplySender<T>>(std::move(tx));
  const bool sent =
      send([body = std::move(body), reply](DoorCore& core) -> boost::asio::awaitable<void> {
        reply->send(co_await body(core));
      });
  if (!sent) co_return std::nullopt;
  co_return co_await shot->wait();
}

boost::asio::awaitable<PauseReply> DoorService::pause_for_join(std::string generation) {
  auto r = co_await ask<PauseReply>(
      [generation](DoorCore& core) { return core.pause_for_join(generation); });
  if (!r) co_return Err(std::string(kDoorNotReady));
  co_return std::move(*r);
}

boost::asio::awaitable<tavro::support::Result<bool, std::string>> DoorService::take_incoming(
    std::string id) {
  auto r = co_await ask<bool>(
      [id](DoorCore& core) -> boost::asio::awaitable<bool> { co_return core.take_incoming(id); });
  if (!r) co_return Err(std::string(kDoorNotReady));
  co_return *r;
}

boost::asio::awaitable<Outcome> DoorService::clear_missed(std::string id) {
  // The bool only shows that the step ran. An unknown id is therefore not reported from here.
  auto r = co_await ask<bool>([id](DoorCore& core) -> boost::asio::awaitable<bool> {
    core.clear_missed(id);
    co_return true;
  });
  if (!r) co_return Err(std::string(kDoorNotReady));
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> DoorService::request_callback(std::string id) {
  // Two layers of failure: an empty `r` means the task gave no answer, while an error inside it is
  // the core's own refusal.
  auto r = co_await ask<Outcome>([id](DoorCore& core) -> boost::asio::awaitable<Outcome> {
    co_return core.request_callback(id);
  });
  if (!r) co_return Err(std::string(kDoorNotReady));
  co_return std::move(*r);
}

boost::asio::awaitable<tavro::support::Result<core::InviteCode, std::string>>
DoorService::callback_offer(std::string id) {
  using R = tavro::support::Result<core::InviteCode, std::string>;
  auto r = co_await ask<R>(
      [id](DoorCore& core) -> boost::asio::awaitable<R> { co_return core.callback_offer(id); });
  if (!r) co_return Err(std::string(kDoorNotReady));
  co_return std::move(*r);
}

boost::asio::awaitable<Outcome> DoorService::miss_incoming() {
  auto r = co_await ask<bool>([](DoorCore& core) -> boost::asio::awaitable<bool> {
    core.miss_incoming();
    co_return true;
  });
  if (!r) co_return Err(std::string(kDoorNotReady));
  co_return Outcome{};
}

// Does not wait for the task: success means the retry was queued, not that the door is connected.
Outcome DoorService::retry() {
  if (!send([](DoorCore& core) { return core.retry(); })) return Err(std::string(kDoorNotReady));
  return {};
}

boost::asio::awaitable<void> DoorService::shutdown() {
  auto self = shared_from_this();
  co_await ask<bool>([self](DoorCore& core) -> boost::asio::awaitable<bool> {
    co_await core.shutdown();
    // Set on the task, after the core has shut down, so the loop sees it as soon as this step
    // returns. The captured `self` keeps the service alive until then.
    self->stop_ = true;
    co_return true;
  });
  // The lock is taken only after the wait, because queuing the step needs the same mutex. Dropping
  // the sending end closes the service to further steps.
  std::lock_guard lock(mu_);
  steps_.reset();
}

// ---- the commands ----

boost::asio::awaitable<Outcome> set_do_not_disturb(surface::App& app, bool on) {
  // Checks the gate directly instead of through `gated_door`, so the setting can be saved even
  // when no door service is running.
  auto snap = snapshot_of(app);
  if (!snap) co_return Err(std::string(kDoorGate));
  if (auto gate = door_only_in_start_view(*snap); !gate) co_return Err(gate.error());
  auto settings = app.managed().get<DoorSettings>();
  if (!settings) co_return Err(std::string(kDoorSaveFailed));
  auto saved = co_await run_blocking([settings, on] { return settings->save(std::nullopt, on); });
  if (!saved) co_return Err(std::string(kDoorSaveFailed));
  // `saved` has two layers: the outer one is empty if the save gave no result, and the inner one
  // holds an error text if it failed. An empty inner value is the success case.
  if (*saved) co_return Err(**saved);
  // Turning it on also marks a knock that is ringing now as missed; turning it off needs no such
  // step.
  if (on)
    if (auto door = app.managed().get<DoorService>()) co_return co_await door->miss_incoming();
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> accept_door_knock(surface::App& app, std::string id) {
  auto door = gated_door(app);
  if (!door) co_return Err(door.error());
  // The knock is taken before joining, so a second accept of the same id finds nothing and gets
  // `kKnockStale`. If the join then fails, the knock stays taken.
  auto taken = co_await door.value()->take_incoming(std::move(id));
  if (!taken) co_return Err(taken.error());
  if (!taken.value()) co_return Err(std::string(kKnockStale));
  co_return co_await join_personal_room(app);
}

namespace {

// The knock window's buttons for a contact's message: accepting opens its
// conversation and shows the panel with it; a panel that cannot show closes
// the conversation again.
boost::asio::awaitable<Outcome> answer_message_notice(surface::App& app, std::string id,
                                                      bool accept) {
  namespace chat = contact_chat;
  if (!accept)
    co_return co_await chat::ask(app, [&](async::ReplySender<chat::Answer> r) {
      return chat::req::DismissMessageNotice{std::move(id), std::move(r)};
    });
  auto opened = co_await chat::ask(app, [&](async::ReplySender<chat::Answer> r) {
    return chat::req::OpenMessageNotice{std::move(id), std::move(r)};
  });
  if (!opened) co_return opened;
  auto shown = co_await surface::panel::show_for_knock(app);
  // The failed result of closing is dropped on purpose, so the caller gets the panel's error,
  // which is the cause.
  if (!shown) {
    (void)co_await chat::open_chat(app, std::nullopt);
    co_return Err(shown.error());
  }
  if (*shown) request_refresh(app);
  co_return Outcome{};
}

}  // namespace

boost::asio::awaitable<Outcome> knock_control(surface::App& app, std::string id, bool accept) {
  auto window = app.managed().get<surface::knock::State>();
  if (!window) co_return Err(std::string(surface::kKnockNotReady));
  // Only the knock the window shows, once its page reported ready for it.
  if (!window->shows_ready(id)) co_return Err(std::string(kKnockStale));
  auto snap = snapshot_of(app);
  if (!snap || !is_knock_view_subject(*snap, id)) co_return Err(std::string(kKnockStale));
  // The notice is a door knock only if all five conditions hold; otherwise it is treated as a
  // contact's message. With do-not-disturb on, for example, the answer goes to the message path
  // even if `incoming` is set.
  const bool door_case = snap->join.state == forms::JoinState::Idle && snap->door.enabled &&
                         !snap->door.do_not_disturb &&
                         snap->share.surface_policy.popover == forms::PopoverPolicy::Allowed &&
                         snap->door.incoming;
  if (!door_case) co_return co_await answer_message_notice(app, std::move(id), accept);
  if (accept) co_return co_await accept_door_knock(app, std::move(id));
  auto door = gated_door(app);
  if (!door) co_return Err(door.error());
  // Dismissing ignores whether the knock was still there: a knock already gone is what the user
  // wanted, so only an unreachable door is an error.
  auto taken = co_await door.value()->take_incoming(std::move(id));
  if (!taken) co_return Err(taken.error());
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> call_back_missed_knock(surface::App& app, std::string id) {
  auto door = gated_door(app);
  if (!door) co_return Err(door.error());
  // Uses the code the core holds for this knock to start a call; `request_callback` is the earlier
  // step that asks the visitor for it.
  auto code = co_await door.value()->callback_offer(std::move(id));
  if (!code) co_return Err(code.error());
  co_return co_await start_checked(app, std::move(code).value());
}

void bind_door_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("retry_door", [&app](commands::Call call) {
    run_command(app, std::move(call), [&app]() -> boost::asio::awaitable<Outcome> {
      auto door = gated_door(app);
      if (!door) co_return Err(door.error());
      co_return door.value()->retry();
    });
  });
  // The door commands that take a knock id under `key`.
  auto bind_id = [&](std::string_view name, std::string key,
                     std::function<boost::asio::awaitable<Outcome>(std::string)> body) {
    // `key` and `body` are copied because `bind_id` and its arguments are gone when the command
    // arrives; `app` stays a reference. The argument must be read before `call` is moved into
    // `run_command`, and a bad one is answered here without running the command.
    dispatch.bind(name, [&app, key, body](commands::Call call) {
      auto id = commands::arg<std::string>(call, key);
      if (!id) return call.reply.fail(id.error());
      run_command(app, std::move(call),
                  [body, text = std::move(id).value()] { return body(text); });
    });
  };
  bind_id("request_missed_callback", "knockId",
          [&app](std::string id) -> boost::asio::awaitable<Outcome> {
            auto door = gated_door(app);
            if (!door) co_return Err(door.error());
            co_return co_await door.value()->request_callback(std::move(id));
          });
  bind_id("clear_missed_knock", "id", [&app](std::string id) -> boost::asio::awaitable<Outcome> {
    auto door = gated_door(app);
    if (!door) co_return Err(door.error());
    co_return co_await door.value()->clear_missed(std::move(id));
  });
  bind_id("dismiss_knock", "id", [&app](std::string id) -> boost::asio::awaitable<Outcome> {
    auto door = gated_door(app);
    if (!door) co_return Err(door.error());
    auto taken = co_await door.value()->take_incoming(std::move(id));
    if (!taken) co_return Err(taken.error());
    co_return Outcome{};
  });
  bind_id("accept_knock", "id",
          [&app](std::string id) { return accept_door_knock(app, std::move(id)); });
  bind_id("call_back_missed_knock", "knockId",
          [&app](std::string id) { return call_back_missed_knock(app, std::move(id)); });
  dispatch.bind("set_do_not_disturb", [&app](commands::Call call) {
    auto on = commands::arg<bool>(call, "on");
    if (!on) return call.reply.fail(on.error());
    run_command(app, std::move(call),
                [&app, v = on.value()] { return set_do_not_disturb(app, v); });
  });
  dispatch.bind("respond_waiting_door_challenge", [&app](commands::Call call) {
    run_command(app, std::move(call), [&app] { return respond_waiting_door_challenge(app); });
  });
  dispatch.bind("knock_control", [&app](commands::Call call) {
    auto id = commands::arg<std::string>(call, "id");
    if (!id) return call.reply.fail(id.error());
    auto accept = commands::arg<bool>(call, "accept");
    if (!accept) return call.reply.fail(accept.error());
    run_command(app, std::move(call), [&app, text = std::move(id).value(), a = accept.value()] {
      return knock_control(app, text, a);
    });
  });
}

}  // namespace qev::app::calls
