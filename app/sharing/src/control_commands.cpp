// Remote control from the windows: a viewer's request, the sharer's grant or
// denial, the revoke from either side and the controller's input, each
// checked against the call, the share and the control session the window saw.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/capture/x11_input.hpp"
#include "qev/engine/share_module.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::app::sharing {

using tavro::support::Err;
using tavro::support::Ok;
using Text = tavro::support::Result<std::string, std::string>;

namespace {

bool participant_id_text(std::string_view id) {
  return (id.size() == 32 || id.size() == 10) && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Guard 1: a call runs and its own id is the window's.
std::optional<std::string> own_call(const calls::CallState& call, const ControlGuard& g) {
  if (!call.engine || call.engine->participant_id() != g.expected_call) return std::nullopt;
  return call.engine->participant_id();
}

state::AppSnapshot snapshot_of(surface::App& app) {
  auto st = app.managed().get<state::AppState>();
  return st ? st->snapshot() : state::AppSnapshot{};
}

// What every control command checks first, under the Calls lock: the call is
// the window's (guard 1) and so is its generation in a fresh snapshot.
struct Checked {
  std::string own;
  state::AppSnapshot snap;
};
std::optional<Checked> checked_call(surface::App& app, const calls::CallState& call,
                                    const ControlGuard& g) {
  auto own = own_call(call, g);
  if (!own) return std::nullopt;
  auto snap = snapshot_of(app);
  if (!matches_call_generation(snap, call.generation, g.expected_call_generation))
    return std::nullopt;
  return Checked{std::move(*own), std::move(snap)};
}

// The sharer's own incoming request, as the window saw it.
std::optional<std::pair<std::string, std::uint32_t>> current_incoming_request(
    const state::AppSnapshot& s, const ControlGuard& g, const std::string& own,
    const std::string& requester, const std::string& request_id) {
  auto share = current_share(s, g);
  if (!share) return std::nullopt;
  const auto& in = s.share.control.incoming;
  if (!in || s.share.state != forms::ShareState::Sharing || own != g.expected_sharer ||
      requester != in->peer_id || request_id != in->request_id)
    return std::nullopt;
  return share;
}

const std::string kSent = "\"sent\"", kIgnored = "\"ignored\"",
                  kAccessibility = "\"accessibilityRequired\"";

}  // namespace

bool matches_call_generation(const state::AppSnapshot& s, std::uint64_t generation,
                             std::string_view expected) {
  const std::string text = std::to_string(generation);
  return text == s.call_generation && text == expected;
}

std::optional<std::pair<std::string, std::uint32_t>> current_share(const state::AppSnapshot& s,
                                                                   const ControlGuard& g) {
  if (s.me.id != g.expected_call || !s.share.id || *s.share.id != g.expected_share ||
      !s.share.sharer || *s.share.sharer != g.expected_sharer ||
      !participant_id_text(g.expected_sharer))
    return std::nullopt;
  return std::pair{*s.share.sharer, *s.share.id};
}

std::optional<std::uint64_t> parse_control_generation(const forms::ShareControl& control,
                                                      std::string_view expected) {
  if (!control.generation || *control.generation != expected) return std::nullopt;
  if (!control.controller && !control.controlling) return std::nullopt;
  std::string_view digits = expected;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

std::shared_ptr<RemoteInputAdapter> control_adapter(surface::App& app, Sharing& sharing,
                                                    calls::CallState& call) {
  auto& sh = sharing.shares();
  if (sh.adapter && sh.adapter->owner() == call.generation) return sh.adapter;
  if (sh.adapter) std::exchange(sh.adapter, nullptr)->close();
  const auto session = snapshot_of(app).shell.session;
  if (session == forms::Session::WaylandKde || session == forms::Session::WaylandGnome ||
      session == forms::Session::WaylandOther)
    return nullptr;
  std::weak_ptr<state::AppState> weak_state = app.managed().get<state::AppState>();
  auto* events = &app.events();
  auto* application = &app;
  sh.adapter = std::make_shared<RemoteInputAdapter>(
      call.generation, std::make_shared<capture::X11InputInjector>(),
      [](std::function<void()> job) { return MainThreadQueue::instance().post(std::move(job)); },
      [weak_state, events, application] {
        // Told once in the error list, and the panel shows it: the user
        // checks the keys and quits.
        auto st = weak_state.lock();
        if (!st) return;
        events->emit_snapshot(st->update([](state::AppSnapshot& s) {
          const bool known = std::any_of(s.errors.begin(), s.errors.end(),
                                         [](const auto& e) { return e.id == "control:release"; });
          if (known) return;
          forms::ErrorEntry entry;
          entry.id = "control:release";
          entry.error_class = forms::ErrorClass::Feature;
          entry.area = forms::ErrorArea::Share;
          entry.text = std::string(kReleaseUnconfirmed);
          s.errors.push_back(std::move(entry));
        }));
        if (!media::real_devices_disabled(application->env())) {
          if (auto* shell = application->shell())
            shell->post_main([application] { (void)surface::panel::show(*application); });
        }
      });
  return sh.adapter;
}

boost::asio::awaitable<Outcome> request_control(surface::App& app, ControlGuard g) {
  auto sharing = Sharing::get(app);
  if (!sharing) co_return Err(sharing.error());
  auto sg = std::move(sharing).value();
  auto guard = co_await sg->calls()->lock();
  auto& call = sg->calls()->state();
  const auto checked = checked_call(app, call, g);
  if (!checked) co_return Ok();
  const auto& [own, snap] = *checked;
  const auto share = current_share(snap, g);
  const auto& control = snap.share.control;
  if (!share || snap.share.state != forms::ShareState::Viewing || share->first == own ||
      control.requesting || control.controlling)
    co_return Ok();
  call.engine->send(engine::cmd::Share{
      engine::share_command(engine::share_cmd::RequestControl{share->first, share->second})});
  co_return Ok();
}

boost::asio::awaitable<Text> answer_control_request(surface::App& app, ControlGuard g,
                                                    std::string requester, std::string request_id,
                                                    bool grant) {
  auto sharing = Sharing::get(app);
  if (!sharing) co_return Err(sharing.error());
  auto sg = std::move(sharing).value();
  std::uint64_t generation = 0;
  std::shared_ptr<RemoteInputAdapter> adapter;
  {
    auto guard = co_await sg->calls()->lock();
    auto& call = sg->calls()->state();
    const auto checked = checked_call(app, call, g);
    if (!checked ||
        !current_incoming_request(checked->snap, g, checked->own, requester, request_id))
      co_return Text(kIgnored);
    const auto uuid = proto::Uuid::parse(request_id);
    if (!participant_id_text(requester) || !uuid || uuid->is_nil()) co_return Text(kIgnored);
    if (grant) {
      adapter = control_adapter(app, *sg, call);
      if (!adapter) co_return Err(std::string(kControlNotReady));
    }
    generation = call.generation;
  }
  bool ready = true;
  if (grant) {
    // Without the Calls lock: releasing held input may wait for the display.
    auto prepared = co_await calls::run_blocking([adapter] {
      auto r = adapter->prepare_grant();
      if (r && !*r) r = adapter->prepare_grant();
      return r ? std::optional<bool>(*r) : std::nullopt;
    });
    if (!prepared || !*prepared) co_return Err(std::string(kControlNotPrepared));
    ready = **prepared;
  }
  auto guard = co_await sg->calls()->lock();
  auto& call = sg->calls()->state();
  const auto checked = checked_call(app, call, g);
  if (call.generation != generation || !checked) co_return Text(kIgnored);
  const auto share =
      current_incoming_request(checked->snap, g, checked->own, requester, request_id);
  if (!share) co_return Text(kIgnored);
  if (!ready) co_return Text(kAccessibility);
  if (grant)
    call.engine->send(engine::cmd::Share{engine::share::GrantControl{requester}});
  else
    call.engine->send(
        engine::cmd::Share{engine::share_command(engine::share_cmd::DenyControl{requester})});
  co_return Text(kSent);
}

boost::asio::awaitable<Outcome> revoke_control(surface::App& app, ControlGuard g) {
  auto sharing = Sharing::get(app);
  if (!sharing) co_return Err(sharing.error());
  auto sg = std::move(sharing).value();
  auto guard = co_await sg->calls()->lock();
  auto& call = sg->calls()->state();
  const auto checked = checked_call(app, call, g);
  if (!checked) co_return Ok();
  const auto& [own, snap] = *checked;
  const auto share = current_share(snap, g);
  if (!share) co_return Ok();
  const auto& c = snap.share.control;
  const bool role = share->first == own ? c.controller && !c.controlling
                                        : c.controlling == share->first && !c.controller;
  if (!role) co_return Ok();
  const auto generation = parse_control_generation(c, g.expected_generation);
  if (!generation) co_return Ok();
  if (auto adapter = sg->shares().adapter)
    adapter->end_control_session(call.generation, share->first, share->second, *generation);
  call.engine->send(
      engine::cmd::Share{engine::share::RevokeControl{share->first, share->second, *generation}});
  co_return Ok();
}

boost::asio::awaitable<Outcome> share_control_input(surface::App& app, ControlGuard g,
                                                    proto::ControlInput input) {
  auto sharing = Sharing::get(app);
  if (!sharing) co_return Err(sharing.error());
  if (!input.validate()) co_return Err(std::string(kInvalidControlInput));
  auto sg = std::move(sharing).value();
  auto guard = co_await sg->calls()->lock();
  auto& call = sg->calls()->state();
  const auto checked = checked_call(app, call, g);
  if (!checked) co_return Ok();
  const auto& [own, snap] = *checked;
  const auto share = current_share(snap, g);
  const auto& c = snap.share.control;
  if (!share || snap.share.state != forms::ShareState::Viewing || share->first == own ||
      c.controller || c.controlling != share->first)
    co_return Ok();
  const auto generation = parse_control_generation(c, g.expected_generation);
  if (!generation) co_return Ok();
  if (!call.engine->send_input(engine::cmd::Share{engine::share::RemoteInput{
          std::move(input), "", share->first, share->second, *generation}}))
    co_return Err(std::string(kInputQueueFull));
  co_return Ok();
}

}  // namespace qev::app::sharing
