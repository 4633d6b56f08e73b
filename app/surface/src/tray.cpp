/*
 * Keeps the status icon in step with the snapshot and carries out its menu actions. setup creates
 * the icon and stores it in State; sync asks follow whether a snapshot needs a redraw, posts the
 * still image to the main thread and starts the knock animation when a call is incoming. State's
 * generation ties these together: each redraw raises it, and an animation holding an older number
 * stops by itself.
 */
#include "qev/app/surface/tray.hpp"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/settings_window.hpp"
#include "qev/forms/events.hpp"
#include "qev/log/log.hpp"

namespace qev::app::surface::tray {

namespace {

using tavro::support::Ok;

void menu_failed(const std::string& error) {
  QEV_WARN(kTarget).text("error", error).msg("tray menu action failed");
}

TrayTheme theme_of(App& app, const std::shared_ptr<State>& st) {
  return light_theme(app.env(), st->icon ? st->icon->desktop_light() : std::nullopt);
}

// Lives as long as a timer handler or a posted job holds the shared pointer. When play returns
// without arming the timer again, the last holder releases it.
struct Animation {
  App& app;
  std::shared_ptr<State> state;
  std::uint64_t generation;
  // Must not be empty, as play takes next modulo its size. Each image is paired with the
  // milliseconds it stays up.
  std::vector<std::pair<IconImage, std::uint64_t>> frames;
  std::chrono::steady_clock::time_point started;
  std::size_t next = 0;
  boost::asio::steady_timer timer;
};

void play(const std::shared_ptr<Animation>& a) {
  if (a->state->generation.load() != a->generation) return;  // a newer state has won
  // An unanswered knock stops moving after 30 seconds. One round lasts 2200 ms, so that is between
  // 13 and 14 rounds; the icon keeps the last frame posted.
  if (std::chrono::steady_clock::now() - a->started > std::chrono::seconds(30)) return;
  Shell* shell = a->app.shell();
  if (shell == nullptr) return;
  const std::size_t i = a->next % a->frames.size();
  shell->post_main([a, i] {
    // Checked again because a newer state may have come in between posting and running. Without
    // this a late frame could paint over the newer image.
    if (a->state->generation.load() != a->generation || !a->state->icon) return;
    static_cast<void>(a->state->icon->set_image(a->frames[i].first));
  });
  a->next = i + 1;
  a->timer.expires_after(std::chrono::milliseconds(a->frames[i].second));
  a->timer.async_wait([a](const boost::system::error_code& ec) {
    if (!ec) play(a);
  });
}

}  // namespace

// An id that matches no branch does nothing. Failures are only logged, as there is no caller to
// report them to.
void handle_menu(App& app, std::string_view id) {
  auto show_panel = [&app]() -> VoidResult {
    auto panel = app.managed().get<PanelControl>();
    if (!panel) return tavro::support::err(std::string("Das Panel ist noch nicht bereit."));
    return panel->show();
  };
  if (id == "qev-open") {
    if (auto shown = show_panel(); !shown) menu_failed(shown.error());
  } else if (id == "qev-start") {
    // The start event is sent only once the panel has been shown.
    if (auto shown = show_panel(); !shown)
      menu_failed(shown.error());
    else
      app.events().emit_event(forms::kPanelStartCallEvent, nullptr);
  } else if (id == "qev-settings") {
    Shell* shell = app.shell();
    if (shell == nullptr) return;
    shell->post_main([&app] {
      if (auto opened = settings_window::open(app, std::nullopt); !opened)
        menu_failed(opened.error());
    });
  } else if (id == "qev-quit") {
    activation::confirm_quit(app, [](VoidResult outcome) {
      if (!outcome) menu_failed(outcome.error());
    });
  }
}

void on_unhosted(App& app) {
  auto st = app.managed().get<State>();
  // exchange returns the former value, so only the first call gets past this line, and the notice
  // and the snapshot update happen once.
  if (!st || st->unhosted_logged.exchange(true)) return;
  QEV_INFO(kTarget).msg(
      "no status icon host runs on this desktop; a second launch shows the panel");
  if (auto state = app.managed().get<state::AppState>())
    app.events().emit_snapshot(state->update(
        [](state::AppSnapshot& s) { s.shell.tray_backend = forms::TrayBackend::None; }));
}

// generation has to be the number sync has just drawn for this redraw; with an older one the first
// call of play returns at once.
void start_knock_animation(App& app, std::uint64_t generation, TrayTheme theme) {
  auto st = app.managed().get<State>();
  if (!st) return;
  auto a = std::make_shared<Animation>(Animation{
      app, st, generation, render_knock_frames(knock_keyframes(), theme),
      std::chrono::steady_clock::now(), 0, boost::asio::steady_timer(app.runtime().executor())});
  // The first step is posted to the executor the timer uses, so later steps run there too.
  boost::asio::post(app.runtime().executor(), [a] { play(a); });
}

void TrayModule::register_state(App& app) {
  app.managed().manage(std::make_shared<State>());
}

VoidResult TrayModule::setup(App& app) {
  if (media::real_devices_disabled(app.env())) return Ok{};
  auto st = app.managed().get<State>();
  if (!st || !make_) return Ok{};
  auto icon = make_(app);
  // Without a maker, or when it gives no icon, setup still succeeds and State::icon stays empty.
  // The code that draws checks for that.
  if (!icon) return Ok{};
  // theme_of cannot be used yet, because State::icon is set only after create has succeeded.
  const TrayTheme theme = light_theme(app.env(), icon->desktop_light());
  // Set before create, so the icon has its click handler from the moment it appears.
  icon->set_on_activate([&app](int x, int y) {
    // The click's place stands for the icon: the panel opens beside it.
    auto toggled =
        panel::toggle(app, windows::AnchorRect{double(x), double(y), 1, 1}, panel::now(app));
    if (!toggled) {
      QEV_WARN(kTarget).text("error", toggled.error()).msg("panel could not toggle");
    }
  });
  if (auto created = icon->create(render_icon(false, theme, 0, 1.0), "Qev",
                                  [&app](std::string id) {
                                    // The menu callback only starts the action.
                                    app.runtime().spawn([&app, id] { handle_menu(app, id); });
                                  });
      !created) {
    // No tray on this desktop (no session bus, say): the app runs without one.
    QEV_WARN(kTarget).text("error", created.error()).msg("the status icon could not be made");
    on_unhosted(app);
    return Ok{};
  }
  st->icon = std::move(icon);
  return Ok{};
}

void TrayModule::sync(App& app, const state::AppSnapshot& snapshot) {
  auto st = app.managed().get<State>();
  if (!st) return;
  const bool active = snapshot.status.connection != forms::ConnectionKind::Offline;
  const bool incoming = snapshot.door.incoming.has_value();
  const TrayTheme theme = theme_of(app, st);
  std::optional<Redraw> redraw;
  {
    // The lock covers only the comparison with the last drawn state; rendering and posting happen
    // outside it.
    std::lock_guard lock(st->mutex);
    redraw = follow(st->sync, snapshot.revision, active, incoming, theme);
  }
  if (!redraw || media::real_devices_disabled(app.env())) return;
  // fetch_add returns the old value, so adding 1 gives this redraw's own number. With 4 stored,
  // this redraw gets 5 and an animation started with 4 ends at its next check.
  const std::uint64_t generation = st->generation.fetch_add(1) + 1;
  Shell* shell = app.shell();
  if (shell == nullptr) return;
  // The still image goes out first. For an incoming call it looks like the animation's first
  // frame, which has angle 0 and scale 1.0, so the start does not jump.
  shell->post_main([st, image = render_icon(redraw->active, theme, 0, 1.0)] {
    if (!st->icon) return;
    if (auto set = st->icon->set_image(image); !set) {
      QEV_WARN(kTarget).text("error", set.error()).msg("status icon could not update");
    }
  });
  if (redraw->animate) start_knock_animation(app, generation, theme);
}

}  // namespace qev::app::surface::tray
