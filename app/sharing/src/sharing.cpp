/*
 * Runs the sharing of a window or monitor into a call, from opening the picker through capture to
 * pausing and stopping. The picker is opened, sources are listed, and one of that list is picked;
 * the pick builds the capture pipeline and spawns a task. Callbacks from the worker and the output
 * only queue notices, and the task handles them one at a time under the Calls lock, the same lock
 * that guards the shared ShareCalls state. Blocking work runs through run_blocking, and generation
 * numbers let work that resumes late see that its call or share has gone.
 */
#include "qev/app/sharing/sharing.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/frames/state.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/overlay.hpp"
#include "qev/engine/share_module.hpp"
#include "qev/forms/replies.hpp"
#include "qev/log/log.hpp"
#include "tavro/support/random.hpp"

namespace qev::app::sharing {

using tavro::support::Err;
using tavro::support::Ok;
using Text = tavro::support::Result<std::string, std::string>;

namespace {

std::shared_ptr<state::AppState> app_state(surface::App& app) {
  return app.managed().get<state::AppState>();
}

// Applies the change to the managed AppState and sends the resulting snapshot to the listeners.
// Without an AppState the change is dropped silently.
void emit_update(surface::App& app, const std::function<void(state::AppSnapshot&)>& change) {
  auto st = app_state(app);
  if (!st) return;
  app.events().emit_snapshot(st->update(change));
}

state::AppSnapshot snapshot_copy(surface::App& app) {
  auto st = app_state(app);
  return st ? st->snapshot() : state::AppSnapshot{};
}

// Only the two stages before a running share are undone, so a state that has moved on is left
// alone. Someone else's share may have been in view while the user was picking: if sharer is set
// the state falls back to Viewing, otherwise to Idle.
void clear_share_stage(state::AppSnapshot& s) {
  if (s.share.state == forms::ShareState::Picking || s.share.state == forms::ShareState::Starting)
    s.share.state = s.share.sharer ? forms::ShareState::Viewing : forms::ShareState::Idle;
}

void log_step(std::string_view message, std::string_view state) {
  QEV_INFO("qev_diagnostics")
      .text("area", "share")
      .text("event", "step")
      .text("state", state)
      .msg("{}", message);
}

// A random version 4 UUID, lower-case and hyphenated.
std::string share_id() {
  auto b = tavro::support::random_bytes(16);
  // The top four bits of byte 6 become the version and the top two of byte 8 the variant: 0xab
  // turns into 0x4b, and 0xff into 0xbf. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

// Blocking: the output closed, the worker joined, the recording's workers joined.
// The worker is told first, so a frame refused on the way is no failure.
void release_share(ActiveShare& share) {
  // stop_local_share has already stopped the worker and the output when it comes here, while
  // pick_source passes in a share that still runs, so both cases have to work. With an output,
  // close_share_output also takes care of the worker; without one the worker is shut down
  // directly.
  if (share.worker) share.worker->worker().stop(std::nullopt);
  if (share.output) {
    recording::close_share_output(*share.output, share.worker.get());
  } else if (share.worker) {
    share.worker->shutdown();
  }
  share.worker.reset();
}

// Does nothing without an engine, and the result of the send is discarded, so callers cannot learn
// from it whether the command arrived.
void send_share(calls::CallState& call, engine::ShareRequest::Value v) {
  if (call.engine) (void)call.engine->send(engine::cmd::Share{engine::share_command(std::move(v))});
}

}  // namespace

// Keeps at most one notice of each kind, so a slow reader never faces a growing queue. A geometry
// replaces a waiting one unless its counter is lower. A second FrameSize adds nothing, because
// on_notice reads the size from the output and not from the notice. While an Ended waits, later
// notices are dropped.
void ShareInbox::push(ShareNotice n) {
  if (ended_) return;
  switch (n.kind) {
    case ShareNotice::Kind::Geometry:
      if (!geometry_ || geometry_->counter <= n.counter) geometry_ = std::move(n);
      return;
    case ShareNotice::Kind::FrameSize:
      if (!frame_) frame_ = std::move(n);
      return;
    case ShareNotice::Kind::Ended:
      ended_ = std::move(n);
      return;
  }
}

// The slot order is the handling order, not the order of arrival. After Geometry 2, FrameSize,
// Geometry 3 and Ended, the pops give Geometry 3, FrameSize, Ended and then nullopt. Geometry has
// to precede FrameSize, since a frame is judged against the area handled last.
std::optional<ShareNotice> ShareInbox::pop() {
  for (auto* slot : {&geometry_, &frame_, &ended_})
    if (*slot) return std::exchange(*slot, std::nullopt);
  return std::nullopt;
}

std::size_t ShareInbox::size() const {
  return std::size_t(geometry_.has_value()) + frame_.has_value() + ended_.has_value();
}

// The mutex lets capture callbacks push while the coroutine pops. The wake follows once the lock
// is released, so the woken reader does not run straight into it.
void ShareTask::push(ShareNotice n) {
  {
    std::lock_guard lock(mu_);
    inbox_.push(std::move(n));
  }
  wake_.notify();
}

std::optional<ShareNotice> ShareTask::pop() {
  std::lock_guard lock(mu_);
  return inbox_.pop();
}

std::size_t ShareTask::queued() const {
  std::lock_guard lock(mu_);
  return inbox_.size();
}

// The flag is set before the wake, so a share_task woken by it finds the flag and ends. Notices
// still queued are then never handled.
void ShareTask::cancel() {
  cancelled_.store(true);
  wake_.notify();
}

namespace {

// One notice of the running share under the Calls lock; false ends the task.
boost::asio::awaitable<bool> on_notice(surface::App& app, Sharing& sharing,
                                       std::uint64_t call_generation,
                                       std::uint64_t share_generation, const ShareNotice& n) {
  auto guard = co_await sharing.calls()->lock();
  auto& call = sharing.calls()->state();
  auto& sh = sharing.shares();
  // The notice was popped before the lock was obtained, so its share may have been stopped or
  // replaced in the meantime. Both generations were fixed when the task was spawned; a mismatch
  // ends the task without touching the share that runs now.
  if (call.generation != call_generation || sh.share_generation != share_generation || !sh.active)
    co_return false;
  if (n.kind == ShareNotice::Kind::Ended) {
    // The stop sends EndControl with the share's own generation, so it has to come before the
    // Abort that ends the share for the session. It also cancels the very task that is running
    // here, which the false below ends anyway.
    co_await stop_local_share(sharing, call);
    send_share(call, engine::share_cmd::Abort{n.reason});
    co_return false;
  }
  if (n.kind == ShareNotice::Kind::FrameSize) {
    if (!sh.active->output) co_return true;
    auto& output = *sh.active->output;
    const auto seen = output.last_delivered();
    // A frame of another area than the one handled last proves nothing of it:
    // the next frame is reported again, after the area's own notice.
    if (seen && seen->share_value != sh.geometry_counter) {
      output.rearm();
      co_return true;
    }
    // Read once, so that the value handed to expect and the check for local_share_ready agree
    // within this notice even if the gate changes meanwhile.
    const bool passing = gate_passes(*sh.active->gate);
    if (seen && seen->fresh) {
      // The gate admitted a frame: the share is announced, or its size changed.
      const std::pair size{seen->width, seen->height};
      // Say the first admitted frame is 1280x720: Start goes out with that size. A later fresh
      // frame of 1920x1080 sends CaptureSize, and another of the same size sends nothing, because
      // sent_size already holds it.
      if (!sh.announced) {
        send_share(call, engine::share_cmd::Start{sh.active->track, seen->width, seen->height,
                                                  sh.source_kind == 0 ? proto::ShareSurface::Monitor
                                                                      : proto::ShareSurface::Window,
                                                  std::nullopt, proto::Marks::Vector});
        sh.announced = true;
        // What the others see may be recorded from now on.
        output.set_recordable(true);
      } else if (sh.sent_size != size) {
        send_share(call, engine::share_cmd::CaptureSize{seen->width, seen->height});
      }
      sh.sent_size = size;
      // Checked first so that repeated frame notices do not emit a snapshot that changes nothing.
      if (!snapshot_copy(app).share.exclusion_verified)
        emit_update(app, [](state::AppSnapshot& s) { s.share.exclusion_verified = true; });
    }
    // Until the share is announced, every frame it was not told of is reported.
    if (seen) output.expect(*seen, passing, !sh.announced);
    if (sh.announced && passing) sharing.screen_targets->local_share_ready();
    co_return true;
  }
  // An equal counter still passes; only an area older than the one already handled is skipped.
  if (n.counter < sh.geometry_counter) co_return true;
  sh.geometry_counter = n.counter;
  // The first frame of the new area is reported.
  if (sh.active->output) sh.active->output->rearm();
  const auto& g = n.geometry;
  // A new capture area withdraws a granted control and releases held input,
  // then becomes the area the controller's input lands in.
  if (sh.adapter) {
    sh.adapter->await_region(call.generation, share_generation, n.counter);
    sh.adapter->set_region(
        call.generation, share_generation, n.counter,
        ControlRegion{g.x, g.y, g.width, g.height, g.output_width, g.output_height});
  }
  // A new area is unproven until the gate admits a frame of it.
  emit_update(app, [&](state::AppSnapshot& s) {
    s.share.region = forms::ShareRegion{g.x, g.y, g.width, g.height};
    s.share.exclusion_verified = false;
  });
  co_return true;
}

boost::asio::awaitable<void> share_task(surface::App& app, std::weak_ptr<Sharing> weak,
                                        std::shared_ptr<ShareTask> task,
                                        std::uint64_t call_generation,
                                        std::uint64_t share_generation) {
  for (;;) {
    // Checked before each pop, so a cancelled task leaves its queue unread. The loop drains the
    // notices that are waiting before it sleeps, and a wake that brings none merely leads back
    // here.
    if (task->cancelled()) co_return;
    auto n = task->pop();
    if (!n) {
      co_await task->wake().wait();
      continue;
    }
    // Sharing is locked only while one notice is handled, so a task waiting for its next wake does
    // not keep it alive. The app is held by plain reference and has to outlive the task.
    auto sharing = weak.lock();
    if (!sharing) co_return;
    if (!co_await on_notice(app, *sharing, call_generation, share_generation, *n)) co_return;
  }
}

// The pipeline: gate, screen source, gated output, worker.
tavro::support::Result<ActiveShare, std::string> start_share_capture(
    Sharing& sharing, rtc::RtcFactory& factory, const capture::CaptureSource& source,
    const core::CurtainSettings& curtain, std::shared_ptr<ShareTask> task,
    std::shared_ptr<media::FrameHub> preview) {
  // The gate comes first because the worker and pick_source's gate_passes check share this one
  // handle. Its policy depends on the kind of source and on whether the curtain is enabled.
  auto gate = curtain::ShareGate::create(engine::share_gate_policy(source.kind, curtain.enabled),
                                         curtain::GateConfig{});
  if (!gate) return Err(std::string(kGateRefused));
  ActiveShare share;
  share.gate = std::make_shared<curtain::ShareGateHandle>(std::move(gate).value());
  // A width of 0 means the size is unknown and replaces both sides, giving 1920x1080 whatever the
  // height says. A source of 1200x0 keeps its 0 height, fails the range check below and is refused
  // with kScreenSourceFailed, as is one with a side above 8192.
  const std::uint32_t width = source.width == 0 ? 1920 : source.width;
  const std::uint32_t height = source.width == 0 ? 1080 : source.height;
  const bool fits = width > 0 && height > 0 && width <= 8192 && height <= 8192;
  auto screen =
      fits ? std::optional(factory.create_screen_source(share_id(), width, height)) : std::nullopt;
  if (!screen || !*screen) {
    log_step("share start failed", "start_create-screen");
    return Err(std::string(kScreenSourceFailed));
  }
  share.source = (*screen)->source;
  share.track = (*screen)->track;
  share.output = std::make_shared<recording::GatedScreenOutput>(
      engine::screen_source_sink(share.source),
      [track = share.track](bool on) {
        if (track) track->set_enabled(on);
      },
      std::move(preview),
      [task](std::uint8_t, std::uint64_t value) {
        // Runs as the output reports a frame, so it only queues; the session is told later, under
        // the Calls lock.
        ShareNotice n;
        n.kind = ShareNotice::Kind::FrameSize;
        n.counter = value;
        task->push(std::move(n));
      },
      std::make_shared<recording::ScreenRecorder>(recording::installed_screen_writers()));
  engine::ShareStart start{source.id, 30, false, {}};
  // The matcher is set only with the curtain on. It holds its own copy of the covered apps and
  // returns true as soon as one of the given ids matches one of them.
  if (curtain.enabled)
    start.curtain =
        [apps = curtain.custom.covered_apps(core::Os::Linux)](const std::vector<std::string>& ids) {
          return std::any_of(apps.begin(), apps.end(), [&](const core::AppIdentity& app) {
            return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
              return core::app_identity_matches(core::Os::Linux, app.id, id);
            });
          });
        };
  auto worker = sharing.deps().start_worker(
      start, share.gate, share.output,
      [task, output = share.output](const engine::ShareWorkerEvent& e) {
        ShareNotice n;
        if (const auto* g = std::get_if<engine::ShareWorkerEvent::Geometry>(&e.value)) {
          n.kind = ShareNotice::Kind::Geometry;
          // Each new area takes the next counter, and the output is given it before the notice is
          // queued. Frames can then be told apart by area: with area 2 already handled, a last
          // frame still carrying 1 makes on_notice rearm the output instead of announcing its
          // size.
          n.counter = ++task->counter;
          n.geometry = g->geometry;
          output->set_share_value(n.counter);
        } else {
          const auto& reason = std::get<engine::ShareWorkerEvent::Stopped>(e.value).reason;
          n.kind = ShareNotice::Kind::Ended;
          if (reason) log_step("share step failed", "stop_" + *reason);
          // No reason gives 0, a reason with empty text 1, and a reason with text 3. Only the last
          // two are logged as failures, so an ordinary stop leaves no error line.
          n.reason = reason ? (reason->empty() ? 1 : 3) : 0;
        }
        task->push(std::move(n));
      });
  // The output already exists at this point and is stopped before the share is dropped. Two of the
  // worker's errors are reported as a missing exclusion, the others as a failed capture.
  if (!worker) {
    const auto code = engine::text(worker.error());
    log_step("share start failed", "start_" + std::string(code));
    share.output->stop();
    return Err(std::string(worker.error() == engine::ShareStartError::ExclusionUnavailable ||
                                   worker.error() == engine::ShareStartError::CurtainRefuses
                               ? kExclusionUnavailable
                               : kCaptureFailed));
  }
  share.worker = std::move(worker).value();
  return share;
}

// The picking guard: a call, the page's call, picking open, nothing to confirm.
bool picking_open(const calls::CallState& call, const ShareCalls& sh,
                  const state::AppSnapshot& snap, std::string_view expected_call) {
  return call.engine && snap.me.id == expected_call && sh.picking && !sh.confirmation_pending;
}

}  // namespace

SharingDeps system_sharing_deps() {
  SharingDeps d;
  d.list_sources =
      []() -> tavro::support::Result<std::vector<capture::CaptureSource>, std::string> {
    // An error here returns before the sources are enumerated.
    if (auto off = capture::capture_devices_disabled(); !off) return Err(off.error());
    return capture::list_capture_sources();
  };
  d.thumbnail = [](std::string_view id) { return capture::capture_source_thumbnail(id); };
  d.start_worker = [](const engine::ShareStart& start,
                      std::shared_ptr<curtain::ShareGateHandle> gate,
                      std::shared_ptr<engine::ScreenSink> sink, engine::ShareWorkerEvents events) {
    return engine::start_share_worker(start, std::move(gate), std::move(sink), std::move(events));
  };
  // Steady time in nanoseconds, which does not jump when the system clock is set.
  // pause_local_share relies on that when it subtracts the share's origin.
  d.now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
  return d;
}

namespace {
std::mutex& registration_mutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

// Made with the machine's deps on first use once the call service exists.
tavro::support::Result<std::shared_ptr<Sharing>, std::string> Sharing::get(surface::App& app) {
  // Held over both the lookup and the registration, so two first callers cannot each create a
  // Sharing with its own state.
  std::lock_guard lock(registration_mutex());
  if (auto s = app.managed().get<Sharing>()) return s;
  auto service = calls::Calls::get(app);
  if (!service) return Err(std::string(calls::kNotReady));
  auto sharing = std::make_shared<Sharing>(std::move(service).value(), system_sharing_deps());
  sharing->screen_targets = recording::screen_recording_targets(app.managed());
  app.managed().manage(sharing);
  return sharing;
}

// Registers a Sharing with the caller's deps, which Sharing::get then finds instead of building
// one with the system's. Returns null while the call service is not there.
std::shared_ptr<Sharing> register_sharing(surface::App& app, SharingDeps deps) {
  std::lock_guard lock(registration_mutex());
  auto service = calls::Calls::get(app);
  if (!service) return nullptr;
  auto sharing = std::make_shared<Sharing>(std::move(service).value(), std::move(deps));
  sharing->screen_targets = recording::screen_recording_targets(app.managed());
  app.managed().manage(sharing);
  return sharing;
}

// True only while the gate is enforcing, ready and not paused, all read under one hold of the
// gate's lock. The function takes that lock itself, so do not call it with the gate already
// locked.
bool gate_passes(curtain::ShareGateHandle& gate) {
  auto g = gate.lock();
  return g->state().kind == curtain::EnforcementState::Kind::Enforcing && g->ready() &&
         !g->paused();
}

// Returns nullopt when the source may be shared. Windows pass with the curtain on or off, displays
// only with it off, and a value outside the enum falls through to kUnsupportedSource.
std::optional<std::string_view> source_refusal(capture::CaptureSourceKind kind,
                                               bool curtain_enabled) {
  switch (kind) {
    case capture::CaptureSourceKind::Window:
      return std::nullopt;
    case capture::CaptureSourceKind::Display:
      if (curtain_enabled) return kCurtainMonitor;
      return std::nullopt;
  }
  return kUnsupportedSource;
}

// The layout is width and height as four bytes each, lowest byte first, then the raw pixels. A
// width of 320 is written as 40 01 00 00 in hex. A reader depends on this 8-byte header, so both
// sides have to change together.
std::string encode_thumbnail(const capture::CaptureImage& image) {
  std::string out;
  out.reserve(8 + image.pixels().size());
  for (std::uint32_t v : {image.width(), image.height()})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  out.append(reinterpret_cast<const char*>(image.pixels().data()), image.pixels().size());
  return out;
}

// Takes no lock, so the caller must hold the Calls lock. With the curtain off, the first call
// (confirm false) sets confirmation_pending, which keeps picking_open false; a second call with
// confirm true clears it and listing can begin. With the curtain on, the first call is enough and
// a confirm is refused.
Outcome open_share_picker(surface::App& app, Sharing& sharing, const calls::CallState& call,
                          const state::AppSnapshot& snap, bool confirm) {
  auto& sh = sharing.shares();
  if (!call.engine) return Err(std::string(calls::kNoCall));
  if (sh.active) return Err(std::string(kShareRuns));
  if (!confirm) {
    sh.confirmation_pending = !snap.settings.curtain.enabled;
  } else {
    if (!sh.confirmation_pending || snap.settings.curtain.enabled)
      return Err(std::string(kConfirmFirst));
    sh.confirmation_pending = false;
  }
  sh.picking = true;
  // Raised on every opening, so a source listing still running for an earlier one is rejected when
  // it returns.
  ++sh.share_generation;
  emit_update(app, [](state::AppSnapshot& s) { s.share.state = forms::ShareState::Picking; });
  return Ok();
}

boost::asio::awaitable<Outcome> confirm_curtain(surface::App& app,
                                                std::optional<std::string> expected_call,
                                                bool confirm) {
  auto sharing = Sharing::get(app);
  if (!sharing) co_return Err(sharing.error());
  auto& sg = *sharing.value();
  auto guard = co_await sg.calls()->lock();
  const auto snap = snapshot_copy(app);
  // A request meant for another call is ignored and still reported as success. start_share passes
  // nullopt, which skips this check.
  if (expected_call && *expected_call != snap.me.id) co_return Ok();
  co_return open_share_picker(app, sg, sg.calls()->state(), snap, confirm);
}

boost::asio::awaitable<Outcome> start_share(surface::App& app) {
  co_return co_await confirm_curtain(app, std::nullopt, false);
}

boost::asio::awaitable<Text> list_share_sources(surface::App& app, std::string expected_call) {
  auto sharing = Sharing::get(app);
  if (!sharing) co_return Err(sharing.error());
  auto sg = std::move(sharing).value();
  std::uint64_t call_generation = 0, share_generation = 0;
  {
    // The lock covers only the check and the copying of the generations. Enumerating can take
    // long, and holding the lock over it would keep every other call and share action waiting.
    auto guard = co_await sg->calls()->lock();
    const auto& call = sg->calls()->state();
    if (!picking_open(call, sg->shares(), snapshot_copy(app), expected_call))
      co_return Err(std::string(kPickInactive));
    call_generation = call.generation;
    share_generation = sg->shares().share_generation;
  }
  auto listed = co_await calls::run_blocking([list = sg->deps().list_sources] {
    auto r = list();
    return r ? std::optional(std::move(r).value()) : std::nullopt;
  });
  // The outer optional is empty when the blocking job gave no result at all, the inner one when
  // the listing itself failed.
  if (!listed) co_return Err(std::string(kPickEnded));
  if (!*listed) co_return Err(std::string(kSourcesUnreadable));
  auto guard = co_await sg->calls()->lock();
  const auto& call = sg->calls()->state();
  auto& sh = sg->shares();
  // The call may have ended or the picker been reopened while the lock was free, and an old list
  // must not overwrite the state of the new one.
  if (!call.engine || call.generation != call_generation || sh.share_generation != share_generation)
    co_return Err(std::string(kCallChanged));
  std::vector<forms::ShareSource> entries;
  for (const auto& src : **listed) {
    forms::ShareSource e;
    e.id = src.id;
    e.title = src.title;
    e.appName = src.app_name;
    e.surface = src.kind == capture::CaptureSourceKind::Display ? forms::SurfaceKind::Monitor
                                                                : forms::SurfaceKind::Window;
    e.size = forms::Size{src.width, src.height};
    entries.push_back(std::move(e));
  }
  auto json = forms::to_json(std::span<const forms::ShareSource>(entries));
  if (!json) co_return Err(std::string(kSourcesUnreadable));
  // Stored only once the reply could be built, and moved only after the entries were copied from
  // it. Thumbnails and picks accept ids from this list alone.
  sh.sources = std::move(**listed);
  co_return Text(std::move(json).value());
}

boost::asio::awaitable<Text> share_source_thumbnail(surface::App& app, std::string source_id,
                                                    std::string expected_call) {
  auto sharing = Sharing::get(app);
  if (!sharing) co_return Err(sharing.error());
  auto sg = std::move(sharing).value();
  {
    auto guard = co_await sg->calls()->lock();
    const auto& sh = sg->shares();
    const bool listed = std::any_of(sh.sources.begin(), sh.sources.end(),
                                    [&](const auto& s) { return s.id == source_id; });
    if (!picking_open(sg->calls()->state(), sh, snapshot_copy(app), expected_call) || !listed)
      co_return Err(std::string(kPickInactive));
  }
  // The job works on copies of the function and the id, because the lock is no longer held.
  // Nothing is written to the share state afterwards, so the generations need no second check.
  auto image = co_await calls::run_blocking([shot = sg->deps().thumbnail, source_id] {
    auto r = shot(source_id);
    return r ? std::optional(std::move(r).value()) : std::nullopt;
  });
  if (!image) co_return Err(std::string(kPickEnded));
  if (!*image) co_return Err(std::string(kNoPreview));
  co_return Text(encode_thumbnail(**image));
}

boost::asio::awaitable<Outcome> pick_source(surface::App& app, forms::SurfaceKind surface,
                                            std::optional<std::string> source_id,
                                            std::string expected_call) {
  auto sharing = Sharing::get(app);
  if (!sharing) co_return Err(sharing.error());
  if (!source_id) co_return Err(std::string(kChooseSource));
  auto sg = std::move(sharing).value();
  // Held until this coroutine returns, including over the blocking release further down, so no
  // stop, pause or notice can meet a half-built share.
  auto guard = co_await sg->calls()->lock();
  auto& call = sg->calls()->state();
  auto& sh = sg->shares();
  const auto snap = snapshot_copy(app);
  if (!picking_open(call, sh, snap, expected_call)) co_return Err(std::string(kPickInactive));
  // A surface that is neither a window nor a monitor leaves kind empty, so nothing matches and the
  // answer is kSourceGone. An id listed under the other kind gets the same answer.
  std::optional<capture::CaptureSourceKind> kind;
  if (surface == forms::SurfaceKind::Window) kind = capture::CaptureSourceKind::Window;
  if (surface == forms::SurfaceKind::Monitor) kind = capture::CaptureSourceKind::Display;
  const auto it = std::find_if(sh.sources.begin(), sh.sources.end(), [&](const auto& s) {
    return kind && s.id == *source_id && s.kind == *kind;
  });
  if (it == sh.sources.end()) co_return Err(std::string(kSourceGone));
  // A copy, because sh.sources is cleared below while the source's kind and id are still needed.
  const capture::CaptureSource source = *it;
  if (auto refused = source_refusal(source.kind, snap.settings.curtain.enabled)) {
    log_step("share start refused", "refused");
    co_return Err(std::string(*refused));
  }
  // Checked before the session hears of the share: a Begin without a share
  // would leave it, and the windows, waiting for one that never starts.
  if (!call.factory) co_return Err(std::string(kNoMediaEngine));
  // The zero point for pause times, set before capture begins.
  sh.clock_origin = sg->deps().now();
  send_share(call, engine::share_cmd::Quality{static_cast<std::uint8_t>(
                       snap.settings.share.quality == core::ShareQuality::Motion ? 1 : 0)});
  (void)call.engine->send(engine::cmd::Share{engine::share::Begin{sh.share_generation}});
  // A window or a monitor here is never window-only: the policy stays open.
  emit_update(app, [](state::AppSnapshot& s) {
    s.share.state = forms::ShareState::Starting;
    s.share.quality = s.settings.share.quality == core::ShareQuality::Motion
                          ? forms::ShareQuality::Motion
                          : forms::ShareQuality::Detail;
    s.share.exclusion_verified = false;
    s.share.region.reset();
  });

  auto task = std::make_shared<ShareTask>(sg->calls()->runtime());
  auto frames = app.managed().get<frames::FramesState>();
  auto started = start_share_capture(*sg, *call.factory, source, snap.settings.curtain, task,
                                     frames ? frames->hub() : nullptr);
  // The session and the windows have already heard of the share, so both are told that it is over:
  // Abort for the session, and clear_share_stage to take the windows out of Starting.
  if (!started) {
    sh.picking = false;
    send_share(call, engine::share_cmd::Abort{3});
    // The share never starts: the windows leave the starting stage at once.
    emit_update(app, clear_share_stage);
    co_return Err(std::move(started).error());
  }
  if (sh.active) {
    auto old = std::make_shared<ActiveShare>(std::move(*sh.active));
    sg->screen_targets->local_share_ended(old->output);
    co_await calls::run_blocking([old] {
      release_share(*old);
      return true;
    });
  }
  sh.active = std::move(started).value();
  sg->screen_targets->local_share_started(sh.active->output, call.generation, sh.share_generation,
                                          [gate = sh.active->gate] { return gate_passes(*gate); });
  sh.picking = false;
  sh.sources.clear();
  sh.announced = false;
  sh.sent_size.reset();
  // The counters of a new share come from its new ShareTask. A value left over from the previous
  // share would make its first areas look outdated, and on_notice would skip them.
  sh.geometry_counter = 0;
  sh.source_kind = static_cast<std::uint8_t>(source.kind);
  sh.task = task;
  // The overlay follows a shared window.
  if (auto shared = app.managed().get<surface::overlay::SharedWindow>())
    shared->set(surface::overlay::parse_window_source_id(source.id));
  if (auto adapter = control_adapter(app, *sg, call))
    adapter->arm(call.generation, sh.share_generation);
  // The hooks stay in the call state, so they hold Sharing weakly and do nothing once it is gone.
  // stop_share takes no lock of its own; whoever calls it must already hold the Calls lock.
  std::weak_ptr<Sharing> weak = sg;
  call.parts.stop_share = [weak]() -> boost::asio::awaitable<void> {
    if (auto s = weak.lock()) co_await stop_local_share(*s, s->calls()->state());
  };
  call.parts.share_frame_rate = [weak](std::uint32_t fps) {
    auto s = weak.lock();
    if (!s) return;
    auto& sh = s->shares();
    if (!sh.active) return;
    // Only the output paces to the viewers' rate: a second pacer at the same
    // rate in front of it would cost frames that both would let through.
    if (sh.active->output) sh.active->output->set_fps(fps);
  };
  // Spawned last. The worker may have queued notices since it started, but on_notice waits for the
  // lock held here and therefore sees sh.active and the reset fields complete.
  boost::asio::co_spawn(sg->calls()->runtime(),
                        share_task(app, weak, task, call.generation, sh.share_generation),
                        boost::asio::detached);
  co_return Ok();
}

// Needs the Calls lock held by the caller, and keeps the caller waiting until the blocking release
// is done. It also serves when nothing is being captured: an open picker is closed and its list
// dropped before the early return.
boost::asio::awaitable<void> stop_local_share(Sharing& sharing, calls::CallState& call) {
  auto& sh = sharing.shares();
  // A controller loses control before anything of the share goes.
  if (sh.adapter) sh.adapter->release_control(call.generation);
  if (sh.active) send_share(call, engine::share_cmd::EndControl{sh.share_generation});
  // Raised after EndControl was sent with the old number. From here, notices and listings of the
  // old share no longer match.
  ++sh.share_generation;
  sh.picking = false;
  sh.confirmation_pending = false;
  sh.sources.clear();
  sh.announced = false;
  sh.sent_size.reset();
  if (auto task = std::exchange(sh.task, nullptr)) task->cancel();
  if (!sh.active) co_return;
  auto active = std::make_shared<ActiveShare>(std::move(*sh.active));
  // Emptied before the coroutine suspends, so sh.active never refers to a share being torn down;
  // the shared copy keeps its parts alive for the blocking job.
  sh.active.reset();
  // Stopped from here the worker reports no failure, and no frame goes out after.
  if (active->worker) active->worker->worker().stop(std::nullopt);
  if (active->output) {
    sharing.screen_targets->local_share_ended(active->output);
    active->output->stop();
  }
  // The recording's worker finishes its file and reports before the share is gone.
  co_await calls::run_blocking([active] {
    release_share(*active);
    return true;
  });
}

void publish_share_cleared(surface::App& app) {
  emit_update(app, clear_share_stage);
}

boost::asio::awaitable<Outcome> stop_share(surface::App& app) {
  auto sharing = Sharing::get(app);
  if (!sharing) co_return Err(sharing.error());
  auto sg = std::move(sharing).value();
  auto guard = co_await sg->calls()->lock();
  auto& call = sg->calls()->state();
  // The share is fully released before the session hears Stop and the windows leave the picking or
  // starting stage. With no share running, Stop is still sent if there is an engine.
  co_await stop_local_share(*sg, call);
  if (call.engine) (void)call.engine->send(engine::cmd::Share{engine::share::Stop{}});
  publish_share_cleared(app);
  co_return Ok();
}

Outcome pause_local_share(Sharing& sharing, calls::CallState& call, bool paused) {
  auto& sh = sharing.shares();
  if (!sh.active) return Err(std::string(kNoShare));
  if (!sh.clock_origin) return Err(std::string(kNoShareClock));
  const std::uint64_t now = sharing.deps().now();
  // Nanoseconds since the share was picked, held at 0 if the clock reads earlier: an origin of 400
  // and a reading of 1000 give 600, a reading of 300 gives 0. The unsigned subtraction would
  // otherwise wrap to a huge value.
  const std::uint64_t since = now > *sh.clock_origin ? now - *sh.clock_origin : 0;
  {
    auto gate = sh.active->gate->lock();
    if (paused) {
      gate->pause(since);
    } else if (gate->resume() != 255) {
      // A refused resume returns before the recorder and the session are told, so they stay paused
      // together with the gate.
      return Err(std::string(kResumeRefused));
    }
  }
  if (sh.active->output) {
    sh.active->output->recorder()->set_paused(paused);
    // A resumed share's next frame is reported: its recording may start now.
    if (!paused) sh.active->output->rearm();
  }
  return calls::Calls::send_to_engine(
      call, engine::cmd::Share{engine::share_command(engine::share_cmd::Pause{paused})});
}

boost::asio::awaitable<Outcome> pause_share(surface::App& app, bool paused) {
  auto sharing = Sharing::get(app);
  if (!sharing) co_return Err(sharing.error());
  auto sg = std::move(sharing).value();
  auto guard = co_await sg->calls()->lock();
  co_return pause_local_share(*sg, sg->calls()->state(), paused);
}

}  // namespace qev::app::sharing
