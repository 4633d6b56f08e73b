// The share and control sections of the snapshot as the session reports them,
// and the share module's events of a call.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/sharing/sharing.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/engine/annotation_module.hpp"
#include "qev/engine/share_module.hpp"
#include "qev/forms/events.hpp"

namespace qev::app::sharing {

namespace {

// Null for a value outside the enum, which apply_share_state() turns into an empty codec. With no
// default case, the compiler can warn when a codec is added.
const char* codec_name(proto::VideoCodec c) {
  switch (c) {
    case proto::VideoCodec::Vp8:
      return "vp8";
    case proto::VideoCodec::Vp9:
      return "vp9";
    case proto::VideoCodec::Av1:
      return "av1";
    case proto::VideoCodec::H264:
      return "h264";
  }
  return nullptr;
}

// Back to the defaults: no requests, no controller and no generation remain from the previous
// share.
void clear_control(forms::ShareControl& c) {
  c = forms::ShareControl{};
}

// Restricted while a display share runs with its exclusion unproven.
void set_surface_policy(forms::ShareSnapshot& sh, bool held) {
  // Only a local share can be restricted: watching a peer's monitor share has the state Viewing
  // and gets the full policy. An unverified monitor share denies the HUD, and its popover is
  // allowed only while the share is held.
  const bool restricted = sh.state == forms::ShareState::Sharing &&
                          sh.surface == forms::SurfaceKind::Monitor && !sh.exclusion_verified;
  if (restricted) {
    sh.surface_policy = forms::SurfacePolicy{
        forms::PillSurface::Chip, forms::HudPolicy::Denied,
        held ? forms::PopoverPolicy::Allowed : forms::PopoverPolicy::AfterPause, false};
  } else {
    sh.surface_policy = forms::SurfacePolicy{forms::PillSurface::Full, forms::HudPolicy::Allowed,
                                             forms::PopoverPolicy::Allowed, true};
  }
}

// A refused input ends the control session: the session is told to revoke it.
RemoteInputAdapter::Refused revoke_after_refusal(surface::App& app, std::uint64_t generation,
                                                 std::string sharer, std::uint32_t share,
                                                 std::uint64_t grant) {
  // Everything but app is captured by value, because the refusal may come after the event is gone.
  // The adapter calls this with its input mutex held, so the work is spawned and the wait for the
  // call lock happens elsewhere.
  return [&app, generation, sharer = std::move(sharer), share, grant] {
    boost::asio::co_spawn(
        app.runtime().executor(),
        [&app, generation, sharer, share, grant]() -> boost::asio::awaitable<void> {
          auto sharing = app.managed().get<Sharing>();
          if (!sharing) co_return;
          // The guard has to live to the end of the coroutine: call is a reference into the state
          // it protects.
          auto guard = co_await sharing->calls()->lock();
          auto& call = sharing->calls()->state();
          // By the time the lock is free the call may have ended or been replaced; the revoke is
          // then dropped.
          if (call.generation == generation && call.engine)
            call.engine->send(
                engine::cmd::Share{engine::share::RevokeControl{sharer, share, grant}});
        },
        boost::asio::detached);
  };
}

// Routes a call's share events three ways: to the input adapter, which decides whether remote
// input is applied, to the engine as commands, and to the snapshot that the interface sees. Where
// an event concerns both, the adapter is told before the snapshot is emitted.
class SnapshotShareEvents final : public calls::ShareEventSink {
 public:
  void on_annotation_event(surface::App& app, calls::CallState& call,
                           const engine::ev::Annotation& e) override;
  // call is used again after the events are handled and across the wait for stop_local_share(), so
  // the caller has to keep it valid until the coroutine ends.
  boost::asio::awaitable<void> on_share_event(surface::App& app, calls::CallState& call,
                                              const engine::ev::Share& e) override {
    const auto* event = dynamic_cast<const engine::ShareEvent*>(e.event.get());
    if (!event) co_return;
    // Either lookup may come back empty. The branches below then skip the part that depends on it.
    auto st = app.managed().get<state::AppState>();
    auto sharing = app.managed().get<Sharing>();
    auto adapter = sharing ? sharing->shares().adapter : nullptr;
    // Clears the local copy only. An adapter made for another call must not see this call's
    // events, but it stays where it is stored.
    if (adapter && adapter->owner() != call.generation) adapter.reset();
    if (const auto* input = std::get_if<engine::ShareEvent::RemoteInput>(&event->value)) {
      // This participant is passed as the sharer, so input aimed at somebody else's share does not
      // match the adapter's state.
      if (adapter && call.engine)
        adapter->dispatch(call.generation, input->sender, call.engine->participant_id(),
                          input->frame.shareId, input->frame.generation, input->frame.input,
                          revoke_after_refusal(app, call.generation, call.engine->participant_id(),
                                               input->frame.shareId, input->frame.generation));
    } else if (const auto* rate = std::get_if<engine::ShareEvent::FrameRate>(&event->value)) {
      // The viewers' rate paces the local share and its screen recording.
      const std::uint32_t fps = std::clamp<std::uint32_t>(rate->fps, 1, 30);
      // The paced rate is kept within 1 to 30: a reported 60 becomes 30, and 0 becomes 1.
      if (call.parts.share_frame_rate) call.parts.share_frame_rate(fps);
      if (call.recorders) call.recorders->set_frame_rate(fps);
      if (st)
        app.events().emit_snapshot(st->update(
            [&](state::AppSnapshot& s) { s.share.fps = static_cast<float>(rate->fps); }));
    } else if (std::holds_alternative<engine::ShareEvent::ControlUnavailable>(event->value)) {
      if (st) app.events().emit_snapshot(st->update(report_control_unavailable));
    } else if (const auto* shares = std::get_if<engine::ShareEvent::Shares>(&event->value)) {
      // Whether a local share is active is passed along, so that the adapter keeps its token and
      // region while the share is still starting.
      if (adapter && call.engine)
        adapter->on_share_state(call.generation, call.engine->participant_id(), shares->state,
                                sharing->shares().active.has_value());
      // The annotation module follows the current share (none unbinds it).
      if (call.engine) {
        // Sent on every share update; without a current share the target keeps its defaults.
        engine::annotation_cmd::SetTarget target;
        if (shares->state.current && !shares->state.current->sharer.empty()) {
          target.sharer = shares->state.current->sharer;
          target.generation = shares->state.current->id;
        }
        call.engine->send(engine::cmd::Annotation{engine::annotation_command(target)});
      }
      // A peer's share that this program shows is the one its recording takes.
      const auto& shown = shares->state.current;
      // One's own share is left out: its sharer is this participant.
      const bool peer_share = shown && !shown->sharer.empty() && call.engine &&
                              shown->sharer != call.engine->participant_id();
      recording::screen_recording_targets(app.managed())
          ->show_peer_share(peer_share ? std::optional(shown->sharer) : std::nullopt,
                            peer_share ? shown->id : 0);
      // Read before the update, so that the lambda works from a plain value.
      const bool picking = sharing && sharing->shares().picking;
      if (st)
        app.events().emit_snapshot(st->update(
            [&](state::AppSnapshot& s) { apply_share_update(s, shares->state, picking); }));
    } else if (const auto* changed =
                   std::get_if<engine::ShareEvent::ShareStateChanged>(&event->value)) {
      if (adapter) {
        adapter->on_control_state(call.generation, changed->snapshot);
        // With the latch set, the adapter has just turned this control state down. The session
        // still believes that control is engaged, so it is told to end it.
        if (auto revoke = adapter->latched_revoke(changed->snapshot); revoke && call.engine)
          call.engine->send(engine::cmd::Share{engine::share::RevokeControl{
              std::get<0>(*revoke), std::get<1>(*revoke), std::get<2>(*revoke)}});
      }
      if (st)
        app.events().emit_snapshot(
            st->update([&](state::AppSnapshot& s) { apply_control_state(s, changed->snapshot); }));
    } else if (const auto* failed =
                   std::get_if<engine::ShareEvent::LocalShareFailed>(&event->value)) {
      // The session gave up on the local share: it ends here too.
      if (st)
        app.events().emit_snapshot(st->update([](state::AppSnapshot& s) {
          report_feature_action_failed(s, forms::ErrorArea::Share);
        }));
      // The generation must match: a late failure of share 2 must not stop share 3, which has
      // since started. The error entry above is added in either case.
      if (sharing && sharing->shares().active &&
          sharing->shares().share_generation == failed->generation) {
        co_await stop_local_share(*sharing, call);
      }
    }
  }
};

}  // namespace

// The pen switch is lasting state and goes into the snapshot. Pointers and strokes are passing, so
// they are sent as events and leave the snapshot alone.
void SnapshotShareEvents::on_annotation_event(surface::App& app, calls::CallState&,
                                              const engine::ev::Annotation& e) {
  const auto* event = dynamic_cast<const engine::AnnotationEvent*>(e.event.get());
  if (!event) return;
  if (const auto* pen = std::get_if<engine::AnnotationEvent::AnnotatingChanged>(&event->value)) {
    if (auto st = app.managed().get<state::AppState>())
      app.events().emit_snapshot(st->update([&](state::AppSnapshot& s) {
        s.share.marks = pen->on ? forms::ShareMarks::Pen : forms::ShareMarks::Off;
      }));
    return;
  }
  if (auto out = pointer_event(*event); out) {
    if (auto record = forms::to_event(*out))
      app.events().emit_event_text(record->name, std::move(record->payload));
  }
}

// Maps the engine's pointer and stroke events to the interface's form. Other alternatives give
// nothing, and the caller then emits no event.
std::optional<forms::PointerEvent> pointer_event(const engine::AnnotationEvent& event) {
  using E = engine::AnnotationEvent;
  return std::visit(
      [](const auto& v) -> std::optional<forms::PointerEvent> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, E::PointerChanged>) {
          // A hidden pointer is sent as its own event without a position, so its coordinates are
          // not converted.
          if (!v.visible) return forms::PointerEvent::pointer_off(v.participant);
          return forms::PointerEvent::pointer(v.participant, forms::norm_point_from_wire(v.x, v.y));
        } else if constexpr (std::is_same_v<T, E::StrokePointsAdded>) {
          std::vector<forms::NormPoint> points;
          for (const auto& p : v.points) points.push_back(forms::norm_point_from_wire(p.x, p.y));
          return forms::PointerEvent::stroke(v.participant, v.stroke, std::move(points));
        } else if constexpr (std::is_same_v<T, E::StrokeEnded>) {
          return forms::PointerEvent::stroke_end(v.participant, v.stroke);
        } else if constexpr (std::is_same_v<T, E::StrokesCleared>) {
          return forms::PointerEvent::clear(v.participant);
        } else {
          return std::nullopt;
        }
      },
      event.value);
}

// Rewrites the share section from the session's state. The order matters: the identity check needs
// the old sharer and id, and the surface policy needs the new state and surface.
void apply_share_state(state::AppSnapshot& s, const session::ShareGlueEvent::ShareState& state) {
  auto& sh = s.share;
  const auto& cur = state.current;
  // An empty sharer counts as no share, even if a current entry exists.
  const bool present = cur && !cur->sharer.empty();
  const bool held = state.paused || (present && cur->run_state == session::ShareRunState::Paused);
  // Control belongs to one share. When the same sharer moves from id 3 to id 4, or the share is
  // held, the old controller and requests are cleared.
  if (!present || !sh.sharer || !sh.id || *sh.sharer != cur->sharer || *sh.id != cur->id || held)
    clear_control(sh.control);
  sh.quality = state.quality == session::ShareQuality::Motion ? forms::ShareQuality::Motion
                                                              : forms::ShareQuality::Detail;
  sh.sharer = present ? std::optional(cur->sharer) : std::nullopt;
  sh.id = present ? std::optional(cur->id) : std::nullopt;
  const auto stage = state.local_state;
  // The local stage goes first: a share that is starting shows as Starting even before the session
  // has a current share. Only when the local side is idle in this sense does a present share mean
  // Viewing.
  if (stage == session::LocalShareState::Starting)
    sh.state = forms::ShareState::Starting;
  else if (stage == session::LocalShareState::Sharing)
    sh.state = forms::ShareState::Sharing;
  else
    sh.state = present ? forms::ShareState::Viewing : forms::ShareState::Idle;
  sh.surface = present ? std::optional(cur->start.surface == proto::ShareSurface::Monitor
                                           ? forms::SurfaceKind::Monitor
                                           : forms::SurfaceKind::Window)
                       : std::nullopt;
  sh.size = present ? std::optional(forms::Size{cur->start.w, cur->start.h}) : std::nullopt;
  const char* codec = present && cur->start.codec ? codec_name(*cur->start.codec) : nullptr;
  sh.codec = codec ? std::optional<std::string>(codec) : std::nullopt;
  // A pause outranks the curtain setting, and Armed is shown only for a local share.
  if (held)
    sh.curtain = forms::ShareCurtain::Paused;
  else if (stage == session::LocalShareState::Sharing)
    sh.curtain = s.settings.curtain.enabled ? forms::ShareCurtain::Armed : forms::ShareCurtain::Off;
  else
    sh.curtain = forms::ShareCurtain::Off;
  if (!present) {
    sh.marks = forms::ShareMarks::Off;
    sh.tier.reset();
    // While a local share is starting there may be no current share yet. Its region and exclusion
    // result are kept then and dropped only when the local side is idle.
    if (stage == session::LocalShareState::Idle) {
      sh.region.reset();
      sh.exclusion_verified = false;
    }
  }
  // Reads sh.state, sh.surface and sh.exclusion_verified, so it comes after they are settled.
  set_surface_policy(sh, held);
  // Open reactions are closed when the HUD is denied; nothing here opens them again.
  if (sh.surface_policy.hud == forms::HudPolicy::Denied) s.reactions.open = false;
  s.me.sharing = present && cur->sharer == s.me.id;
  // At most one participant is current, so these flags are set afresh for the whole roster and the
  // previous sharer loses the mark.
  for (auto& p : s.roster) p.sharing = present && cur->sharer == p.id;
}

namespace {

// Keeps one entry per id: a repeat replaces the earlier entry and moves to the end of the list.
void add_error(state::AppSnapshot& s, std::string id, forms::ErrorArea area,
               std::string_view text) {
  std::erase_if(s.errors, [&](const forms::ErrorEntry& e) { return e.id == id; });
  forms::ErrorEntry entry;
  entry.id = std::move(id);
  entry.error_class = forms::ErrorClass::Feature;
  entry.area = area;
  entry.text = std::string(text);
  s.errors.push_back(std::move(entry));
}

void clear_control_unavailable(state::AppSnapshot& s) {
  std::erase_if(s.errors, [](const forms::ErrorEntry& e) { return e.id == kControlUnavailableId; });
}

}  // namespace

void apply_share_update(state::AppSnapshot& s, const session::ShareGlueEvent::ShareState& state,
                        bool picking) {
  // Copied first, since apply_share_state() overwrites both. The notice that control is
  // unavailable concerns one share, so it goes when the share changes.
  const auto sharer = s.share.sharer;
  const auto id = s.share.id;
  apply_share_state(s, state);
  if (s.share.sharer != sharer || s.share.id != id) clear_control_unavailable(s);
  // Set last, because apply_share_state() derives the state from the session alone and would hide
  // an open picker.
  if (picking) s.share.state = forms::ShareState::Picking;
}

void report_control_unavailable(state::AppSnapshot& s) {
  add_error(s, std::string(kControlUnavailableId), forms::ErrorArea::Share, kControlUnavailable);
}

void report_feature_action_failed(state::AppSnapshot& s, forms::ErrorArea area) {
  // One id serves every area, so a new failure replaces the previous one even if that came from
  // elsewhere.
  add_error(s, "feature-action", area, kFeatureActionFailed);
}

void apply_control_state(state::AppSnapshot& s, const session::ControlSnapshot& c) {
  auto& ctl = s.share.control;
  auto request = [](const std::optional<session::ControlSnapshot::Request>& r) {
    return r ? std::optional(forms::ControlRequest{r->peer, r->request_id.to_string()})
             : std::nullopt;
  };
  // Each field is assigned, empty ones included, so a request or controller that the session no
  // longer reports disappears.
  ctl.incoming = request(c.incoming);
  ctl.requesting = request(c.outgoing);
  ctl.controller = c.controller;
  ctl.controlling = c.controlling;
  // Sent as decimal text, the form in which the control commands read expectedGeneration: 12
  // becomes "12". While control is not engaged it is empty.
  ctl.generation = c.engaged ? std::optional(std::to_string(c.generation)) : std::nullopt;
  // A request under way or control in force shows that control is available, so the earlier notice
  // is withdrawn.
  if (ctl.requesting || ctl.controller || ctl.controlling) clear_control_unavailable(s);
}

void bind_share_events(surface::App& app) {
  app.managed().manage<calls::ShareEventSink>(std::make_shared<SnapshotShareEvents>());
}

}  // namespace qev::app::sharing
