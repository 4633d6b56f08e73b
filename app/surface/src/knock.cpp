/*
 * Shows a small window for a knock at the door or for a chat glimpse, and runs the knock and
 * waiting sounds. `knock_view_state` picks the id to show from the snapshot, and each state change
 * posts `sync_window` to the main thread, which closes a window for another id and creates a
 * hidden one. The page carries its id in its address and calls `knock_ready`, on which `ready`
 * places and shows it. `State` remembers the window and the sounds, while the slot holds the
 * closer the quit uses. Sound patterns run as separate tasks guarded by `AppLease`.
 */
#include "qev/app/surface/knock.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/pill.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/app/surface/window_tasks.hpp"
#include "qev/log/log.hpp"
#include "qev/proto/uuid.hpp"

namespace qev::app::surface {

using tavro::support::err;
using tavro::support::Ok;

// A knock at an open door comes before a chat glimpse and needs an idle join state; the glimpse
// does not. Do-not-disturb silences both, and so does the `AfterPause` policy. The answer is a
// bare id, so callers compare ids to see whether the view changed.
std::optional<std::string> knock_view_state(const state::AppSnapshot& s) {
  const bool after_pause = s.share.surface_policy.popover == forms::PopoverPolicy::AfterPause;
  if (s.join.state == forms::JoinState::Idle && s.door.enabled && !s.door.do_not_disturb &&
      s.door.incoming) {
    if (after_pause) return std::nullopt;
    return s.door.incoming->id;
  }
  if (!s.door.do_not_disturb && !after_pause && s.contact_chats.glimt &&
      s.share.surface_policy.glimt_text)
    return s.contact_chats.glimt->id;
  return std::nullopt;
}

bool is_knock_view_subject(const state::AppSnapshot& s, std::string_view id) {
  auto shown = knock_view_state(s);
  return shown && *shown == id;
}

namespace {

std::int32_t clamped_pixel(double v) {
  // NaN and values beyond the range are handled first, because casting them to an integer is
  // undefined. Halves round away from zero: 1404.5 becomes 1405.
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

VoidResult knock_fail(std::string_view text) {
  return err(std::string(text));
}

std::optional<state::AppSnapshot> knock_snapshot(App& app) {
  auto st = app.managed().get<state::AppState>();
  if (!st) return std::nullopt;
  return st->snapshot();
}

std::optional<std::string> view_of(App& app) {
  auto snap = knock_snapshot(app);
  return snap ? knock_view_state(*snap) : std::nullopt;
}

bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Valid only for characters that passed `is_hex`.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Percent escapes decoded, "+" as a space; nothing for a broken escape.
std::optional<std::string> form_decode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%') {
      // Both digits must be there: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, the letter
      // A.
      if (i + 2 >= v.size() || !is_hex(v[i + 1]) || !is_hex(v[i + 2])) return std::nullopt;
      out += static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

WindowSpec knock_spec(std::string_view id) {
  WindowSpec spec;
  spec.label = std::string(kKnockLabel);
  spec.title = "Qev";
  // The id travels in the page address, which is how `close_window` and `ready` later tell whose
  // window is open.
  spec.page = knock::page_for(id);
  spec.width = kKnockWidth;
  spec.height = kKnockHeight;
  spec.visible = false;
  spec.resizable = false;
  spec.decorated = false;
  spec.keep_above = true;
  spec.skip_taskbar = true;
  spec.focusable = false;
  spec.background_rgb = 0x161513;
  spec.keep_on_screen = true;
  return spec;
}

constexpr std::string_view kKnockTarget = "qev_app::surface::knock";

// Lets the sound tasks, which outlive no application, know when it is gone:
// they use the application only while holding the lease.
struct AppLease {
  std::mutex mu;
  bool gone = false;
};

// Exactly 32 lowercase hex digits, without dashes; uppercase is refused.
bool is_participant_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A knock sound lasts as long as its id is the one on view. A waiting sound needs the user still
// waiting under the same id, with pop-ups allowed and the full pill. A cleared `alive` ends either
// one.
bool sound_current(std::string_view id, knock::SoundKind kind, bool alive,
                   const state::AppSnapshot& s) {
  if (!alive) return false;
  if (kind == knock::SoundKind::Knock) return knock_view_state(s) == id;
  return s.join.state != forms::JoinState::Idle && s.join.waiting_for &&
         is_participant_id(s.me.id) && s.me.id == id &&
         s.share.surface_policy.popover == forms::PopoverPolicy::Allowed &&
         s.share.surface_policy.pill == forms::PillSurface::Full;
}

// The platform's knock player: none on this platform.
VoidResult play_knock(App& app) {
  if (media::real_devices_disabled(app.env())) return knock_fail(activation::kLockedText);
  return knock_fail(kKnockPlayerMissing);
}

// Zero when there is no knock, the clock is before the epoch or the knock is stamped in the
// future; the comparison also keeps the unsigned subtraction from wrapping. At 5000 ms, a knock
// received at 4200 ms gives 800 ms.
std::chrono::nanoseconds since_knock(const state::AppSnapshot& s) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0 || !s.door.incoming) return {};
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  const std::uint64_t at = s.door.incoming->received_at;
  return now_ms > at ? std::chrono::milliseconds(now_ms - at) : std::chrono::nanoseconds{};
}

// The quit's way to close the window the module opened.
class KnockCloser final : public ClosableWindow {
 public:
  KnockCloser(App& app, std::string id) : app_(app), id_(std::move(id)) {}
  void close(DoneResult done) override {
    Shell* shell = app_.shell();
    if (shell == nullptr) return done(Ok{});
    // The id is copied into the job, since this closer may be gone by the time it runs.
    shell->post_main([&app = app_, id = id_, done] {
      // The module's record is cleared first, so a later `ready` for this id finds no window entry
      // and does nothing.
      if (auto st = app.managed().get<knock::State>()) {
        st->ringing.reset();
        st->set_window(std::nullopt);
      }
      done(knock::close_window(app, id));
    });
  }

 private:
  App& app_;
  std::string id_;
};

}  // namespace

std::pair<std::int32_t, std::int32_t> knock_window_position(const KnockMonitor& m) {
  // For a work area at 0,0 that is 1920 wide at scale 1.5, this gives x = 1920 - 504 = 1416 and y
  // = 30.
  return {clamped_pixel(m.x + m.width - 336 * m.scale), clamped_pixel(m.y + 20 * m.scale)};
}

namespace knock {

bool is_uuid(std::string_view t) {
  return proto::Uuid::parse(t).has_value();
}

// Turns the pattern's offsets into waits from now and leaves out the beats already past. With 800
// ms elapsed, a beat at 1000 ms waits 200 ms and one at 500 ms is dropped; a beat exactly due
// waits 0.
std::vector<std::chrono::milliseconds> beat_waits(std::chrono::nanoseconds elapsed) {
  std::vector<std::chrono::milliseconds> out;
  for (int offset : kBeatsMs) {
    const std::chrono::milliseconds at(offset);
    if (at < elapsed) continue;
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - elapsed));
  }
  return out;
}

// Early and exact beats count as on time, and so does one exactly 120 ms late.
bool beat_on_time(std::chrono::nanoseconds lateness) {
  return lateness <= std::chrono::milliseconds(120);
}

bool is_current(const KnockSound& sound, const state::AppSnapshot& s) {
  return sound_current(sound.id, sound.kind, sound.alive->load(), s);
}

// The id is the user's own, which is what `sound_current` compares a waiting sound with.
std::optional<std::string> waiting_id(const state::AppSnapshot& s) {
  if (s.join.state == forms::JoinState::Idle || !s.join.waiting_for || !is_participant_id(s.me.id))
    return std::nullopt;
  return s.me.id;
}

void start_sound(App& app, const std::shared_ptr<KnockSound>& sound,
                 std::chrono::nanoseconds elapsed) {
  auto lease = app.managed().get<AppLease>();
  if (!lease) return;
  // The task copies the id, the kind and the `alive` flag but not the sound itself, so it can be
  // stopped through the flag and does not keep the sound object in existence.
  boost::asio::co_spawn(
      app.runtime().executor(),
      [&app, lease, id = sound->id, kind = sound->kind, alive = sound->alive,
       elapsed]() -> boost::asio::awaitable<void> {
        // All beats are timed from this one start, so a slow beat does not push the later ones
        // back.
        const auto t0 = std::chrono::steady_clock::now();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        bool warned = false;
        for (const auto wait : beat_waits(elapsed)) {
          timer.expires_at(t0 + wait);
          // The wait's error is not looked at; the checks after it decide whether the pattern goes
          // on.
          boost::system::error_code ignored;
          co_await timer.async_wait(
              boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
          // Held through the checks and the playing, so the teardown cannot complete its hook in
          // between. It is released at the end of each round, before the next wait suspends.
          std::lock_guard lock(lease->mu);
          if (lease->gone || !alive->load()) co_return;
          auto st = app.managed().get<state::AppState>();
          // The state is read anew for each beat, and the first beat that no longer fits ends the
          // whole pattern.
          if (!st || !sound_current(id, kind, true, st->snapshot())) co_return;
          // A late beat is skipped, not played, so that delayed beats do not pile up; the pattern
          // itself goes on.
          if (!beat_on_time(std::chrono::steady_clock::now() - t0 - wait)) continue;
          if (auto played = play_knock(app); !played && !warned) {
            warned = true;  // once per pattern
            QEV_WARN(kKnockTarget).text("error", played.error()).msg("knock sound unavailable");
          }
        }
      },
      boost::asio::detached);
}

// The id is inserted without escaping, which holds because `sync_window` opens windows only for
// ids that pass `is_uuid`.
std::string page_for(std::string_view id) {
  return "/knock.html?knock=" + std::string(id);
}

// Reads the id back out of an address made by `page_for`. "/knock.html?x=1&knock=ab%2Dc#top" gives
// "ab-c". The first `knock` entry decides: without a value it gives an empty text, and with a
// broken escape it gives nothing.
std::optional<std::string> id_in_address(std::string_view address) {
  const auto q = address.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = address.substr(q + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos)
    query = query.substr(0, hash);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != "knock") continue;
    return form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

void set_window_error(App& app, const std::optional<std::string>& text) {
  set_error_entry(app, kKnockErrorId, text);
}

VoidResult close_window(App& app, std::string_view id) {
  if (media::real_devices_disabled(app.env())) return knock_fail(activation::kLockedText);
  Shell* shell = app.shell();
  // No window is the state the caller wants, so it is a success.
  if (shell == nullptr || !shell->has_window(kKnockLabel)) return Ok{};
  const auto address = shell->page_address(kKnockLabel);
  const auto shows = address ? id_in_address(*address) : std::nullopt;
  if (!shows || *shows != id) return Ok{};  // another item's window is not ours to close
  if (!shell->close(kKnockLabel)) return knock_fail(kKnockCloseFailed);
  // The shell destroys a window at once: one still listed will not go.
  if (shell->has_window(kKnockLabel)) return knock_fail(kKnockCloseSlow);
  return Ok{};
}

// Runs on the main thread. It settles the waiting sound, then closes a window whose id is no
// longer on view, then opens one if needed; closing comes first because both use the same window
// label.
VoidResult sync_window(App& app) {
  auto st = app.managed().get<State>();
  if (!st) return knock_fail(kKnockNotReady);
  auto slot = app.managed().get<KnockWindowSlot>();
  // The waiting sound: kept while the user waits at the same door, even
  // once stopped, so it never starts twice.
  const auto fresh = knock_snapshot(app);
  const auto wanted = fresh ? waiting_id(*fresh) : std::nullopt;
  if (!st->waiting || st->waiting->id != wanted) {
    st->waiting.reset();
    if (wanted) {
      st->waiting = std::make_shared<KnockSound>(*wanted, SoundKind::Waiting);
      start_sound(app, st->waiting, {});
    }
  }
  // Only the flag is cleared; the object stays as the record that this wait has had its sound.
  if (st->waiting && fresh && !is_current(*st->waiting, *fresh)) st->waiting->alive->store(false);

  const auto view = view_of(app);
  auto item = st->window();
  if (item && item->id != view) {
    st->ringing.reset();
    st->set_window(std::nullopt);
    if (slot) slot->take();
    if (auto closed = close_window(app, item->id); !closed) {
      // Kept, so the next change tries the close again: a window left on
      // screen outside the slot would block every later knock.
      st->set_window(item);
      if (slot) slot->put(std::make_shared<KnockCloser>(app, item->id));
      return closed;
    }
    // With the old window gone, the code below can open the new one in the same pass.
    item.reset();
  }
  // Reported again on each pass, because `KnockModule::sync` clears the error entry on success and
  // the silent page would otherwise be forgotten at the next change.
  if (item && !item->shown && item->silent) return knock_fail(kKnockPageSilent);
  // Either nothing is to be shown or the right window is already there.
  if (!view || item) return Ok{};

  auto opened = [&]() -> VoidResult {
    if (media::real_devices_disabled(app.env())) return knock_fail(activation::kLockedText);
    // Checked before the id becomes part of a page address.
    if (!is_uuid(*view)) return knock_fail(kKnockBadId);
    Shell* shell = app.shell();
    if (shell == nullptr) return knock_fail(kKnockOpenFailed);
    // A leftover window (opened for an item no longer known) goes first.
    if (shell->has_window(kKnockLabel)) {
      if (!shell->close(kKnockLabel)) return knock_fail(kKnockCloseFailed);
      if (shell->has_window(kKnockLabel)) return knock_fail(kKnockCloseSlow);
    }
    if (!shell->create_window(knock_spec(*view))) return knock_fail(kKnockOpenFailed);
    return Ok{};
  }();
  if (!opened) return opened;
  // Recorded as not yet shown; `ready` accepts a page's call only when it finds this entry.
  st->set_window(Item{*view, false});
  // A page that never calls `knock_ready` leaves the window hidden: reported.
  PageWatch::of(app)->arm([&app, id = *view] {
    auto st = app.managed().get<State>();
    if (!st) return;
    auto item = st->window();
    // By now the page may have reported, or the window or the view may belong to another id; the
    // silence is an error only if none of that happened.
    if (!item || item->id != id || item->shown || view_of(app) != id) return;
    item->silent = true;
    st->set_window(item);
    set_window_error(app, std::string(kKnockPageSilent));
  });
  // A ringing knock rings from where it is in its pattern; a glimpse is silent.
  if (auto snap = knock_snapshot(app);
      snap && snap->door.incoming && snap->door.incoming->id == *view &&
      snap->join.state == forms::JoinState::Idle && snap->door.enabled &&
      !snap->door.do_not_disturb &&
      snap->share.surface_policy.popover == forms::PopoverPolicy::Allowed) {
    // Started at the time already passed since the knock arrived, so a window opened late joins
    // the pattern midway and does not ring it from the beginning.
    st->ringing = std::make_shared<KnockSound>(*view, SoundKind::Knock);
    start_sound(app, st->ringing, since_knock(*snap));
  }
  if (slot) slot->put(std::make_shared<KnockCloser>(app, *view));
  return Ok{};
}

VoidResult ready(App& app, std::string_view id) {
  auto st = app.managed().get<State>();
  if (!st) return knock_fail(kKnockNotReady);
  const auto item = st->window();
  // A repeated call, or one from a page whose item has been replaced or has ended, is answered
  // with success and changes nothing.
  if (!item || item->id != id || item->shown || view_of(app) != id) return Ok{};

  auto result = [&]() -> VoidResult {
    if (media::real_devices_disabled(app.env())) return knock_fail(activation::kLockedText);
    Shell* shell = app.shell();
    if (shell == nullptr || !shell->has_window(kKnockLabel)) return knock_fail(kKnockMissing);
    const auto address = shell->page_address(kKnockLabel);
    // The label is reused for each item, so the address is checked to make sure this window
    // belongs to the id.
    if (!address || id_in_address(*address) != id) return knock_fail(kKnockMissing);
    if (view_of(app) != id) {
      if (!shell->hide(kKnockLabel)) return knock_fail(kKnockHideFailed);
      return Ok{};
    }
    // An unknown pointer position is an error here; only a pointer that lies on no known monitor
    // falls back to the primary one.
    const auto pointer = shell->pointer_position();
    if (!pointer) return knock_fail(kPointerMissing);
    auto monitor = shell->monitor_at(*pointer);
    if (!monitor) monitor = shell->primary_monitor();
    if (!monitor) return knock_fail(kMonitorMissing);
    // Inside the work area, and never over the call window's controls.
    const auto& work = monitor->work;
    const auto [x, y] = clear_of_pill(
        *shell,
        knock_window_position(KnockMonitor{static_cast<double>(work.x), static_cast<double>(work.y),
                                           static_cast<double>(work.width), monitor->scale}),
        kKnockWidth, kKnockHeight, *monitor);
    if (!shell->set_outer_position(kKnockLabel, x, y)) return knock_fail(kKnockPlaceFailed);
    if (!shell->show_without_focus(kKnockLabel)) return knock_fail(kKnockShowFailed);
    return Ok{};
  }();
  // After a failure the item stays marked as not shown, so the page can call again.
  if (result) st->set_window(Item{std::string(id), true});
  // The error entry belongs to the current view: a result for an id that has just gone must not
  // overwrite it. A success also removes an earlier report of a silent page.
  if (view_of(app) == id)
    set_window_error(app, result ? std::nullopt : std::optional<std::string>(result.error()));
  return result;
}

}  // namespace knock

void KnockModule::register_state(App& app) {
  auto lease = std::make_shared<AppLease>();
  app.managed().manage(lease);
  // The hook takes the same mutex as a beat, so the teardown waits for a beat in progress and
  // later beats find `gone` set before they touch the application.
  app.on_teardown([lease] {
    std::lock_guard lock(lease->mu);
    lease->gone = true;
  });
  app.managed().manage(std::make_shared<knock::State>());
  app.managed().manage(std::make_shared<KnockWindowSlot>());
}

void KnockModule::sync(App& app, const state::AppSnapshot&) {
  Shell* shell = app.shell();
  if (shell == nullptr) return;
  // The hook's snapshot may be old by the time the job runs: the job reads
  // the newest, and reports only while the view is still the one it began with.
  shell->post_main([&app, start = view_of(app)] {
    const auto result = knock::sync_window(app);
    if (view_of(app) != start) return;  // a later change reports for the newer state
    knock::set_window_error(app,
                            result ? std::nullopt : std::optional<std::string>(result.error()));
  });
}

void bind_knock_commands(App& app, commands::Dispatch& dispatch) {
  dispatch.bind("knock_ready", [&app](commands::Call call) {
    auto id = commands::arg<std::string>(call, "id");
    if (!id) return call.reply.fail(id.error());
    // Answered from the main thread, because `ready` works on the shell's window directly.
    answer_on_main(app, std::move(call), kKnockNotReady,
                   [&app, id = std::move(id).value()] { return knock::ready(app, id); });
  });
}

}  // namespace qev::app::surface
