#pragma once
// The controlled side of remote control: a mirror of who may control which
// region of the local share, the authorization of every input (on the event
// pump's task and again on the main thread), the injection through the
// platform injector with a record of held keys and buttons, and the release
// of everything held whenever the control situation changes.
//
// Lock order: the process-wide input lock first; then either the state lock,
// or the injector lock and, inside it, the state lock (to read the target).
// The state lock is never held while the injector lock is taken.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "qev/capture/remote_input.hpp"
#include "qev/proto/input.hpp"
#include "qev/session/control_rules.hpp"
#include "qev/session/share_glue.hpp"

namespace qev::app::sharing {

inline constexpr std::string_view kReleaseUnconfirmed =
    "Fernsteuerung konnte Tasten oder Maustaste nicht sicher freigeben. Bitte prüfe die Eingaben "
    "und beende Qev.";

// Jobs for the thread that runs the default GLib main context, run one after
// another in the order they were handed over; refused once closed (quit).
class MainThreadQueue {
 public:
  static MainThreadQueue& instance();
  bool post(std::function<void()> job);
  void close();
  // Runs every job waiting now (tests without a main loop).
  void drain_now();

 private:
  static int drain(void* self);
  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;
  bool scheduled_ = false;
  bool alive_ = true;
};

// Set once held remote input could not be released: remote control stays
// blocked for the rest of the process.
bool release_latched();

struct ControlRegion {
  double x = 0, y = 0, width = 0, height = 0;  // on the desktop, pixels
  std::uint32_t pixel_width = 0, pixel_height = 0;
  bool operator==(const ControlRegion&) const = default;
};

struct ControlState {
  std::uint64_t owner = 0;  // the call generation that made the adapter
  std::optional<std::uint64_t> share_token;
  std::optional<std::uint64_t> pending_capture;
  std::optional<ControlRegion> region;
  bool engaged = false;
  std::optional<std::pair<std::string, std::uint32_t>> share;
  std::optional<std::string> controller;
  std::optional<std::uint64_t> grant;  // never 0 when present
  std::optional<std::tuple<std::string, std::uint32_t, std::uint64_t>> refused_session;
  std::uint64_t revision = 0;
  bool operator==(const ControlState&) const = default;
};

class RemoteInputAdapter : public std::enable_shared_from_this<RemoteInputAdapter> {
 public:
  using Refused = std::function<void()>;
  using ToMain = std::function<bool(std::function<void()>)>;
  RemoteInputAdapter(std::uint64_t call_generation,
                     std::shared_ptr<capture::InputInjector> injector, ToMain to_main,
                     std::function<void()> on_release_unconfirmed);
  ~RemoteInputAdapter();

  std::uint64_t owner() const { return owner_; }
  ControlState state() const;
  capture::HeldInput held() const;

  // ---- the control situation (each acts only for its own call) ----
  void arm(std::uint64_t call, std::uint64_t share_token);
  void release_control(std::uint64_t call);
  void end_control_session(std::uint64_t call, const std::string& sharer, std::uint32_t share,
                           std::uint64_t grant);
  void await_region(std::uint64_t call, std::uint64_t token, std::uint64_t counter);
  void set_region(std::uint64_t call, std::uint64_t token, std::uint64_t counter,
                  ControlRegion region);
  void on_share_state(std::uint64_t call, const std::string& own_id,
                      const session::ShareGlueEvent::ShareState& state, bool local_share_runs);
  void on_control_state(std::uint64_t call, const session::ControlSnapshot& control);
  // A revoke for a control the latch forbids: (sharer, share id, grant).
  std::optional<std::tuple<std::string, std::uint32_t, std::uint64_t>> latched_revoke(
      const session::ControlSnapshot& control) const;
  void close();

  // ---- input ----
  // Authorizes on the caller's task, then applies on the main thread; a
  // refused input ends the control session and runs `on_refused`.
  void dispatch(std::uint64_t call, const std::string& controller, const std::string& sharer,
                std::uint32_t share, std::uint64_t grant, proto::ControlInput input,
                Refused on_refused);
  // Releases held input (three tries); then whether input can be injected.
  tavro::support::Result<bool, capture::RemoteInputError> prepare_grant();
  void release_all();

 private:
  struct Authorization {
    std::string controller, sharer;
    std::uint32_t share = 0;
    std::uint64_t call = 0, grant = 0, revision = 0;
  };
  struct Scope {
    std::uint64_t call = 0, grant = 0;
    std::uint32_t share = 0;
    bool operator==(const Scope&) const = default;
  };
  // Changes the state under both locks; releases held input when it changed.
  void update(std::uint64_t call, const std::function<void(ControlState&)>& change,
              bool release_always = false);
  bool matches(const ControlState& s, const Authorization& a) const;
  void apply_on_main(const Authorization& a, const proto::ControlInput& input,
                     const Refused& on_refused);
  void refuse(const Authorization& a, const Refused& on_refused);
  // Under the injector lock.
  capture::InputResult inject(const Scope& scope, const proto::ControlInput& input);
  capture::InputResult post_one(const Scope& scope, const ControlRegion& region,
                                const capture::InjectStep& step);
  std::optional<std::pair<Scope, ControlRegion>> target() const;
  capture::InputResult release_held_locked();
  void release_all_locked_input();

  const std::uint64_t owner_;
  const ToMain to_main_;
  const std::function<void()> on_release_unconfirmed_;
  mutable std::mutex state_mu_;
  ControlState state_;
  mutable std::mutex injector_mu_;
  std::shared_ptr<capture::InputInjector> injector_;
  capture::HeldInput held_;
  std::optional<Scope> bound_;
};

}  // namespace qev::app::sharing
