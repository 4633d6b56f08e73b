/*
 * Runs the audio routes on one worker that takes commands from an inbox, so switches, restarts and
 * device changes do not overlap. The public methods queue commands, and the worker drains the
 * inbox into batches that Loop works through, reporting each new state to the sink. An epoch
 * number, raised by each deactivation, lets the worker drop commands that were meant for an
 * earlier activation. Joining stops the worker first and then cuts the device listener off from
 * it.
 */
#include "qev/app/devices/audio_route_worker.hpp"

#include "qev/app/devices/call_audio_release.hpp"

#include <algorithm>

#include "qev/log/diag.hpp"
#include "qev/log/log.hpp"

namespace qev::app::devices {

// Outlives the constructor because the worker's body holds it too. The epoch is raised by
// deactivate() and written back by the worker after it has stopped the routes.
struct AudioRouteWorker::Shared {
  std::atomic<std::uint64_t> epoch{0};
  std::mutex gate;  // orders deactivations and the stop
  std::mutex sequence_mu;
  std::uint64_t sequence = 0;
  // Guards post, which the listener may call while join() is clearing it.
  std::mutex post_mu;
  std::function<bool(AudioCommand)> post;
  RouteStateSink sink;
};

namespace {

using Cmd = AudioCommand::Kind;

// A restart that is dropped gives its claim up, so its sender stops waiting.
void abandon(const AudioCommand& c) {
  // A claim is 0 while open, 1 once the worker has taken it and 2 when given up. The exchange
  // succeeds just from 0, so a restart already taken keeps its 1.
  std::uint8_t open = 0;
  if (c.claim) c.claim->compare_exchange_strong(open, 2);
}

template <class Envelopes>
void abandon_all(const Envelopes& dropped) {
  for (const auto& e : dropped) abandon(e.command);
}

DirectionState state_of(const AudioRoute& r) {
  return {r.choices, r.selected, r.applied};
}

// One batch of commands; answers the final report when the worker must end.
class Loop {
 public:
  Loop(AudioRoutes& routes, media::AudioInbox<AudioCommand>& inbox,
       std::atomic<std::uint64_t>& shared_epoch, const RouteStateSink& sink)
      : routes_(routes), inbox_(inbox), shared_epoch_(shared_epoch), sink_(sink) {}

  // The report carries the number of the last Switch handled, which lets the receiver match a
  // state to the request it asked for.
  void publish(const RouteReport& report) {
    if (!sink_) return;
    sink_({AudioSwitchOutcome::Kind::Applied, state_of(routes_.route(AudioDirection::Input)),
           state_of(routes_.route(AudioDirection::Output)), report, sequence_});
  }
  void store_epoch() { shared_epoch_.store(routes_.epoch); }

  // Looks ahead for the last Deactivate, because activations, device changes and restarts queued
  // before it would be undone at once. In a batch of Activate, Switch, Deactivate, the Activate is
  // skipped, but the Switch still runs since it changes the stored selection.
  std::optional<RouteReport> batch(std::vector<media::AudioEnvelope<AudioCommand>> batch) {
    std::optional<std::size_t> last_deactivate;
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (batch[i].command.kind == Cmd::Deactivate) last_deactivate = i;
    const auto deactivate_follows = [&](std::size_t i) {
      return last_deactivate && *last_deactivate > i;
    };
    // Remembers the epoch already reconciled in this batch. For two DevicesChanged, a Switch and
    // another DevicesChanged, all in the current epoch, the second is dropped, while the last runs
    // again because the Switch resets this value.
    std::optional<std::uint64_t> reconciled_for;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Checked before each command so that a stop need not wait for the whole batch. Claims of
      // the remaining restarts are given up before the routes are stopped.
      if (inbox_.stopping()) {
        for (std::size_t j = i; j < batch.size(); ++j) abandon(batch[j].command);
        return routes_.stop();
      }
      auto& c = batch[i].command;
      switch (c.kind) {
        case Cmd::DevicesChanged:
          if (deactivate_follows(i) || c.epoch != routes_.epoch || reconciled_for == c.epoch) break;
          publish(routes_.reconcile());
          reconciled_for = c.epoch;
          break;
        case Cmd::Activate: {
          // A skipped Activate leaves its promise unset. Once the promise is destroyed, get() on
          // the caller's future throws std::future_error, so callers must be ready for that.
          if (deactivate_follows(i) || c.epoch != routes_.epoch) break;
          // A request without a reply can rely on the reconcile just made; one with a reply gets a
          // fresh report.
          if (!c.reply && routes_.active && reconciled_for == c.epoch) break;
          routes_.active = true;
          const auto report = routes_.reconcile();
          // The sink sees the new state before the waiting caller is released.
          publish(report);
          if (c.reply) c.reply->set_value(report);
          reconciled_for = c.epoch;
          break;
        }
        case Cmd::Switch: {
          sequence_ = c.sequence;
          auto& r = routes_.route(c.direction);
          r.awaited.reset();  // the user chose anew
          RouteReport report;
          if (r.selected == c.device) {
            // Choosing the device already selected does nothing to a healthy route, but serves as
            // a retry when a direction has failed.
            if (routes_.active && routes_.any_failed()) report = routes_.reconcile();
          } else {
            r.selected = c.device;
            // A failed direction needs reconcile(), which stops both directions before opening
            // them again. Otherwise just the chosen direction is switched, by force.
            if (routes_.active && routes_.any_failed())
              report = routes_.reconcile();
            else
              routes_.apply(c.direction, true, report);
          }
          publish(report);
          reconciled_for.reset();
          break;
        }
        case Cmd::Deactivate: {
          const auto report = routes_.stop();
          // stop() has raised the routes' epoch, so the shared value is written back to match.
          store_epoch();
          if (sink_)
            sink_({AudioSwitchOutcome::Kind::Inactive,
                   state_of(routes_.route(AudioDirection::Input)),
                   state_of(routes_.route(AudioDirection::Output)), report, sequence_});
          // persist_audio_selection passes over Inactive outcomes, so a stop with issues is
          // published again as Applied, the kind that it acts on.
          if (!report.issues.empty()) publish(report);
          if (c.reply) c.reply->set_value(report);
          reconciled_for.reset();
          break;
        }
        case Cmd::Restart:
          // restart_allowed comes last because it may take the claim; a stale command must not get
          // that far.
          if (deactivate_follows(i) || c.epoch != routes_.epoch || !restart_allowed(c)) {
            abandon(c);
            break;
          }
          QEV_INFO(log::kDiagnosticsTarget)
              .text("area", "audio")
              .text("event", c.direction == AudioDirection::Input ? "input" : "output")
              .text("state", c.claim   ? "start_stalled"
                             : c.token ? "start_media_check"
                                       : "start_requested")
              .msg("audio route restart");
          restart(c.direction);
          break;
      }
    }
    return std::nullopt;
  }

 private:
  // The claim is taken as the last step, once token, deadline and route state have passed, so a
  // refused restart still has an open claim for abandon() to give up. If the claim is no longer 0,
  // the exchange fails and the restart is dropped. Without a claim, just the token is checked.
  bool restart_allowed(const AudioCommand& c) {
    if (c.token && !c.token->valid()) return false;
    if (!c.claim) return true;
    if (c.deadline && std::chrono::steady_clock::now() > *c.deadline) return false;
    if (!routes_.active || routes_.any_failed()) return false;
    std::uint8_t open = 0;
    return c.claim->compare_exchange_strong(open, 1);
  }

  // Opens again the device now in use, which may differ from the selected one, for instance when
  // the system default is selected. An inactive route still publishes an empty report.
  void restart(AudioDirection d) {
    RouteReport report;
    if (!routes_.active) return publish(report);
    if (routes_.any_failed()) return publish(routes_.reconcile());
    auto& core = routes_.core();
    if (d == AudioDirection::Input && !media::microphone_consent(*core.directory, false)) {
      report.issues.push_back({std::string(route_text::kConsent), IssueKind::ConsentDenied, d});
      return publish(report);
    }
    const auto current = core.current(d);
    // Starts as a failure so that a direction with no current device is reported as failed. An
    // empty result means success.
    SwitchResult result = media::AudioSwitchFailure{media::AudioSwitchFailure::Kind::NoTarget, {}};
    if (current) result = switch_route(core, d, *current);
    if (!result) {
      report.switched.push_back(d);
    } else {
      (void)media::audio_switch_error_text(*result);
      report.issues.push_back({std::string(d == AudioDirection::Input ? route_text::kInputFailed
                                                                      : route_text::kOutputFailed),
                               IssueKind::SwitchFailed, d});
    }
    publish(report);
  }

  AudioRoutes& routes_;
  media::AudioInbox<AudioCommand>& inbox_;
  std::atomic<std::uint64_t>& shared_epoch_;
  const RouteStateSink& sink_;
  std::uint64_t sequence_ = 0;
};

}  // namespace

AudioRouteWorker::AudioRouteWorker(BackendMake backend, ServiceStart service,
                                   std::string input_choice, std::string output_choice,
                                   RouteStateSink sink)
    : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  auto shared = shared_;
  // The service and the backend are created inside the worker's body, so a failed start is
  // reported through the sink and not by the constructor.
  worker_ = std::make_unique<media::AudioWorker<AudioCommand, RouteReport>>(
      [shared, backend = std::move(backend), service = std::move(service),
       in = std::move(input_choice), out = std::move(output_choice)](
          media::AudioInbox<AudioCommand>& inbox) mutable -> RouteReport {
        auto started = service();
        if (!started) {
          // No failure is reported when the worker is already being stopped.
          if (!inbox.stopping() && shared->sink)
            shared->sink({AudioSwitchOutcome::Kind::StartFailed, {}, {}, {}, 0});
          return {};
        }
        auto directory = std::move(*started);
        std::weak_ptr<Shared> weak = shared;
        directory->set_listener(std::make_shared<const std::function<void()>>([weak] {
          auto s = weak.lock();
          if (!s) return;
          // The lock is held through the call, so join() cannot clear post halfway. post is empty
          // until the constructor sets it and again after join(), hence the check.
          std::lock_guard lock(s->post_mu);
          if (s->post)
            s->post({AudioCommand::Kind::DevicesChanged,
                     s->epoch.load(),
                     nullptr,
                     {},
                     0,
                     {},
                     {},
                     {},
                     {}});
        }));
        auto core = std::make_shared<RouteCore>(backend(directory), directory);
        AudioRoutes routes(core, std::move(in), std::move(out));
        Loop loop(routes, inbox, shared->epoch, shared->sink);
        // Stops the routes, silences the listener and then gives up the claims of restarts still
        // queued, so that their senders do not wait for a worker that has ended.
        const auto finish = [&] {
          auto report = routes.stop();
          directory->clear_listener();
          abandon_all(inbox.take_rest());
          return report;
        };
        if (inbox.stopping()) return finish();
        // Publishes the device choices and the selection before the first command is taken.
        loop.publish(routes.reconcile());
        loop.store_epoch();
        for (;;) {
          auto first = inbox.next();
          if (!first) return finish();
          std::vector<media::AudioEnvelope<AudioCommand>> batch;
          // Everything already queued joins the batch, which is what lets Loop see a later
          // Deactivate before it runs earlier commands.
          batch.push_back(std::move(*first));
          while (auto more = inbox.try_next()) batch.push_back(std::move(*more));
          if (inbox.stopping()) {
            abandon_all(batch);
            return finish();
          }
          // A value means that batch() has already stopped the routes, so finish() is not used, as
          // it would stop them a second time.
          if (auto last = loop.batch(std::move(batch))) {
            directory->clear_listener();
            abandon_all(inbox.take_rest());
            return *last;
          }
        }
      });
  std::lock_guard lock(shared_->post_mu);
  shared_->post = [w = worker_.get()](AudioCommand c) { return w->send(std::move(c)); };
}

AudioRouteWorker::~AudioRouteWorker() {
  (void)join();
}

// The lock spans numbering and sending, so queue order matches number order. A number counts just
// when the send succeeds: after 4, a refused 5 leaves the last sequence at 4 and the next attempt
// uses 5 again.
bool AudioRouteWorker::switch_device(AudioDirection direction, std::string device) {
  std::lock_guard lock(shared_->sequence_mu);
  const auto sequence = shared_->sequence + 1;
  if (!worker_->send({AudioCommand::Kind::Switch,
                      0,
                      nullptr,
                      std::move(device),
                      sequence,
                      direction,
                      {},
                      {},
                      {}}))
    return false;
  shared_->sequence = sequence;
  return true;
}

// The caller names the epoch it saw, so an activation that a deactivation has overtaken is ignored
// by the worker.
std::future<RouteReport> AudioRouteWorker::activate_at(std::uint64_t epoch) {
  auto reply = std::make_shared<std::promise<RouteReport>>();
  auto answer = reply->get_future();
  (void)worker_->send(
      {AudioCommand::Kind::Activate, epoch, std::move(reply), {}, 0, {}, {}, {}, {}});
  return answer;
}

std::future<RouteReport> AudioRouteWorker::deactivate() {
  auto reply = std::make_shared<std::promise<RouteReport>>();
  auto answer = reply->get_future();
  // The gate makes raising the epoch and queueing the command one step with regard to stop(). From
  // epoch 3, a restart sent after this carries 4 and matches once the worker has handled the
  // Deactivate, while one still carrying 3 is then dropped.
  std::lock_guard gate(shared_->gate);
  shared_->epoch.fetch_add(1);
  (void)worker_->send({AudioCommand::Kind::Deactivate, 0, std::move(reply), {}, 0, {}, {}, {}, {}});
  return answer;
}

bool AudioRouteWorker::restart(AudioDirection direction) {
  return worker_->send(
      {AudioCommand::Kind::Restart, epoch(), nullptr, {}, 0, direction, {}, {}, {}});
}

bool AudioRouteWorker::restart_with_token(AudioDirection direction, rtc::AudioEpoch token) {
  return worker_->send(
      {AudioCommand::Kind::Restart, epoch(), nullptr, {}, 0, direction, std::move(token), {}, {}});
}

bool AudioRouteWorker::restart_guarded(
    AudioDirection direction, std::shared_ptr<std::atomic<std::uint8_t>> claim,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  AudioCommand c{
      AudioCommand::Kind::Restart, epoch(), nullptr, {}, 0, direction, {}, claim, deadline};
  // A copy is sent, so c still holds the claim if the inbox refuses it. The claim is then given up
  // here, since the worker will not see the command.
  if (worker_->send(c)) return true;
  abandon(c);
  return false;
}

void AudioRouteWorker::devices_changed() {
  (void)worker_->send(
      {AudioCommand::Kind::DevicesChanged, epoch(), nullptr, {}, 0, {}, {}, {}, {}});
}

std::uint64_t AudioRouteWorker::epoch() const {
  return shared_->epoch.load();
}

std::uint64_t AudioRouteWorker::last_sequence() const {
  std::lock_guard lock(shared_->sequence_mu);
  return shared_->sequence;
}

void AudioRouteWorker::stop() {
  std::lock_guard gate(shared_->gate);
  worker_->stop();
}

tavro::support::Result<RouteReport, media::AudioWorkerError> AudioRouteWorker::join() {
  // The order matters: the worker must end first, and post, which holds a raw pointer to it, is
  // cleared before the owner can be destroyed.
  stop();
  auto result = worker_->join();
  std::lock_guard lock(shared_->post_mu);
  shared_->post = nullptr;
  return result;
}

void log_route_state(const AudioSwitchOutcome& outcome) {
  using K = AudioSwitchOutcome::Kind;
  for (auto d : {AudioDirection::Input, AudioDirection::Output}) {
    std::string_view state;
    const auto& applied =
        d == AudioDirection::Input ? outcome.input.applied : outcome.output.applied;
    switch (outcome.kind) {
      case K::StartFailed:
        state = "unavailable";
        break;
      case K::Inactive:
        state = outcome.report.has_issue(d) ? "failed" : "inactive";
        break;
      case K::Applied:
        // An issue outranks a switch. An Applied outcome with neither for this direction leaves
        // the word empty, and nothing is logged.
        if (outcome.report.has_issue(d))
          state = "failed";
        else if (outcome.report.switched_dir(d))
          state = applied ? "active" : "inactive";
        break;
    }
    if (!state.empty()) log_route_state_word(d, state);
  }
}

}  // namespace qev::app::devices
