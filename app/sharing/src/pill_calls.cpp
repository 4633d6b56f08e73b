// The call window's seams to the call: its controls and contact actions go
// to the call service's actions for the call the window was made for, and
// `pill_select_camera` learns that call from the window's state.
#include <boost/asio/co_spawn.hpp>

#include "qev/app/contacts/contact_exchange.hpp"
#include "qev/app/devices/device_bindings.hpp"
#include "qev/app/sharing/controls.hpp"
#include "qev/app/surface/pill.hpp"

namespace qev::app::sharing {

namespace {

contacts::ContactAction contact_action_of(forms::ContactAction a) {
  switch (a) {
    case forms::ContactAction::Share:
      return contacts::ContactAction::Share;
    case forms::ContactAction::Save:
      return contacts::ContactAction::Save;
    case forms::ContactAction::Respond:
      return contacts::ContactAction::Respond;
    case forms::ContactAction::Request:
      return contacts::ContactAction::Request;
    case forms::ContactAction::Add:
      return contacts::ContactAction::Add;
  }
  return contacts::ContactAction::Share;
}

// Runs an action on the runtime and answers `done` once; a task that throws
// or is dropped answers through the pill's own fallback.
void answer(surface::App& app, boost::asio::awaitable<calls::Outcome> action,
            surface::DoneResult done) {
  boost::asio::co_spawn(app.runtime().executor(), std::move(action),
                        [done = std::move(done)](std::exception_ptr e, calls::Outcome out) {
                          if (e)
                            done(tavro::support::err(std::string(surface::kCallServiceNotReady)));
                          else
                            done(std::move(out));
                        });
}

class PillActions final : public surface::PillCallActions {
 public:
  explicit PillActions(surface::App& app) : app_(app) {}
  void control(std::string expected_call, forms::PillControl control,
               surface::DoneResult done) override {
    answer(app_, control_action(app_, std::move(expected_call), control, ControlOrigin::Pill),
           std::move(done));
  }
  void contact(std::string expected_call, std::string peer, forms::ContactAction action,
               surface::DoneResult done) override {
    answer(app_,
           contacts::contact_action(app_, std::move(expected_call), std::move(peer),
                                    contact_action_of(action)),
           std::move(done));
  }

 private:
  surface::App& app_;
};

class PillView final : public devices::PillCallView {
 public:
  explicit PillView(surface::App& app) : app_(app) {}
  boost::asio::awaitable<std::optional<std::string>> expected_call(std::string instance) override {
    auto shown = co_await surface::pill::full_window_call(app_, std::move(instance));
    co_return shown ? std::move(shown).value() : std::nullopt;
  }

 private:
  surface::App& app_;
};

}  // namespace

void register_pill_calls(surface::App& app) {
  app.managed().manage<surface::PillCallActions>(std::make_shared<PillActions>(app));
  app.managed().manage<devices::PillCallView>(std::make_shared<PillView>(app));
}

}  // namespace qev::app::sharing
