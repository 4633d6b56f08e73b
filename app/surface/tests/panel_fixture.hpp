/*
 * Lets a test work both ends of the panel's page: it publishes app state towards the page, runs
 * script in it, and reads which commands the page sent back. Commands go through dispatch_ as jobs
 * of the runtime to handlers that note name and arguments under a lock and answer with what the
 * test has set. A test therefore sets an answer first, then acts on the page, then checks the
 * calls and what the page shows. SetUp binds the handlers before the module's own setup, so the
 * page finds them when it starts.
 */
#pragma once
// The panel with its own page in a real WebKitGTK view under Xvfb, over a
// real command dispatch with the core's commands stubbed.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_driver.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/webkit_shell.hpp"

namespace qev::app::surface::testing {

using nlohmann::json;

// Inserted as markup, this would create an img element whose failed load sets window.pwned; shown
// as text it does neither, and tests can check both.
inline constexpr const char* kHostile = "<img src=x onerror=\"window.pwned=1\">";

// Finds no variable at all, so the environment of the machine running the tests does not reach the
// app.
class NoEnv final : public media::EnvSource {
 public:
  std::optional<std::string> lookup(std::string_view) const override { return std::nullopt; }
};

class PanelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = WebkitShell::create();
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(made).value();
    app_.attach_shell(shell_.get());
    state_ = std::make_shared<state::AppState>(
        state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{}));
    app_.managed().manage(state_);
    testing::host_module(app_, *shell_, module_, dispatch_);
    // The join of the call service, as far as the page sees it.
    dispatch_.bind("join", [this](commands::Call call) {
      auto input = commands::arg<std::string>(call, "input");
      if (!input) return call.reply.fail(input.error());
      // One code joins, the input "hostile" is refused with the markup text, and other input gets
      // the plain refusal.
      if (*input != "K7QX-9M2P")
        return call.reply.fail(*input == "hostile" ? kHostile : "Der Code ist ungültig.");
      publish([](state::AppSnapshot& s) {
        s.join.state = forms::JoinState::InCall;
        s.join.code = "K7QX-9M2P";
      });
      call.reply.ok(nullptr);
    });
    // The Ovidra commands, scripted: the phases come from `phases_` in turn.
    for (const char* name :
         {"ovidra_consent", "ovidra_capture_start", "ovidra_capture_next_phase",
          "ovidra_capture_cancel", "save_ovidra_profile", "defer_ovidra_onboarding"}) {
      dispatch_.bind(name, [this, name = std::string(name)](commands::Call call) {
        // Stays null for commands without a scripted answer, and for the next phase once phases_
        // is used up; the reply is then the text null.
        json answer;
        {
          std::lock_guard lock(ovidra_mu_);
          ovidra_calls_.push_back(name + " " + call.args.dump());
          if (name == "ovidra_consent") answer = "tok-1";
          if (name == "ovidra_capture_start") answer = {{"sessionId", 7}, {"callId", nullptr}};
          if (name == "ovidra_capture_next_phase" && !phases_.empty()) {
            answer = phases_.front();
            phases_.erase(phases_.begin());
          }
        }
        // A scripted string starting with "error:" becomes a refusal with the rest as its text:
        // "error:abc" fails with "abc".
        if (answer.is_string() && answer.get<std::string>().rfind("error:", 0) == 0)
          return call.reply.fail(answer.get<std::string>().substr(6));
        if (name == "defer_ovidra_onboarding")
          publish(
              [](state::AppSnapshot& s) { s.settings.profile.ovidra.onboarding_deferred = true; });
        call.reply.ok_text(answer.dump());
      });
    }
    stub({"open_contact_chat", "close_contact_chat", "send_contact_chat", "mark_contact_chat_read",
          "save_contact_chat", "pick_contact_files", "offer_contact_file", "accept_file",
          "decline_file", "cancel_file", "clear_missed_knock", "call_back_missed_knock",
          "request_missed_callback", "retry_door", "respond_waiting_door_challenge",
          "remove_contact", "add_contact", "set_display_name", "join_contact"});
    shell_->set_window_event_handler(
        [this](const WindowEvent& e) { module_.on_window_event(app_, e); });
    ASSERT_TRUE(module_.setup(app_));
  }
  void TearDown() override { testing::close_windows(app_, rt_, 2, shell_); }

  // Changes the state and emits the result in one step, so that the page hears of it. Handlers
  // call it too, not just the test body.
  void publish(const std::function<void(state::AppSnapshot&)>& change) {
    app_.events().emit_snapshot(state_->update(change));
  }
  GtkWindow* window() {
    return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell_->view("panel"))));
  }

  bool until(const std::function<bool()>& done) { return testing::until(done); }
  json eval(const std::string& script) { return testing::eval(shell_->view("panel"), script); }
  bool page_shows(const std::string& script, const json& want) {
    return testing::page_shows(shell_->view("panel"), script, want);
  }
  bool shown() {
    return until([&] { return gtk_widget_get_visible(GTK_WIDGET(window())); });
  }
  // Dumping the input as JSON gives a quoted, escaped script literal. requestSubmit raises the
  // submit event as a button would, which submit() does not; the closing 1 gives the script a
  // plain result.
  void join_with(const std::string& input) {
    eval("(document.getElementById('join-input').value = " + json(input).dump() +
         ", document.getElementById('join').requestSubmit(), 1)");
  }

  // The fixture never empties this list, so it holds the calls since the test began.
  std::vector<std::string> ovidra_calls() {
    std::lock_guard lock(ovidra_mu_);
    return ovidra_calls_;
  }
  void script_phases(std::vector<json> phases) {
    std::lock_guard lock(ovidra_mu_);
    phases_ = std::move(phases);
  }
  void click(const std::string& id) {
    eval("(document.getElementById(" + json(id).dump() + ").click(), 1)");
  }

  // Commands of the core, stubbed: each call is kept as "name args"; it
  // fails with the text its refusal gives for the arguments, or succeeds,
  // running the effect set in `effects_` first.
  void stub(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      dispatch_.bind(name, [this, name = std::string(name)](commands::Call call) {
        // The effect is copied under the lock but run after it, so it may itself use on, refuse or
        // stub_calls. A refusal runs with stub_mu_ held and must not.
        std::function<void(const json&)> effect;
        std::optional<std::string> failure;
        {
          std::lock_guard lock(stub_mu_);
          // Noted before the effect and the reply, so a test that sees the call may still have to
          // wait for its result. Keys come out sorted and without spaces, as in pick_contact_files
          // {"directory":false,"key":"..."}.
          stub_calls_.push_back(name + " " + call.args.dump());
          if (auto f = refusals_.find(name); f != refusals_.end()) failure = f->second(call.args);
          if (auto e = effects_.find(name); e != effects_.end()) effect = e->second;
        }
        if (failure) return call.reply.fail(*failure);
        if (effect) effect(call.args);
        call.reply.ok(nullptr);
      });
    }
  }
  void refuse(const std::string& name,
              std::function<std::optional<std::string>(const json&)> refusal) {
    std::lock_guard lock(stub_mu_);
    refusals_[name] = std::move(refusal);
  }
  // Passing nullopt lifts an earlier refusal: the stub then finds no failure text and succeeds.
  void fail(const std::string& name, std::optional<std::string> text) {
    refuse(name, [text](const json&) { return text; });
  }
  void on(const std::string& name, std::function<void(const json&)> effect) {
    std::lock_guard lock(stub_mu_);
    effects_[name] = std::move(effect);
  }
  std::vector<std::string> stub_calls() {
    std::lock_guard lock(stub_mu_);
    return stub_calls_;
  }
  // Waits for the stubbed calls to be `want`, then forgets them.
  bool called(const std::vector<std::string>& want) {
    // Waits for enough calls, then compares exactly: one wanted and two noted is a failure, as is
    // a wrong order. An empty want has nothing to wait for.
    const bool seen = until([&] { return stub_calls().size() >= want.size(); });
    std::lock_guard lock(stub_mu_);
    const bool same = stub_calls_ == want;
    if (!seen || !same) {
      std::string got;
      for (const auto& c : stub_calls_) got += "\n  " + c;
      ADD_FAILURE() << "stubbed calls:" << got;
    }
    // Cleared after a mismatch too, so one failure does not carry over into the next check.
    stub_calls_.clear();
    return seen && same;
  }

  // Guards stub_calls_, refusals_ and effects_, which the test and the handlers both use.
  std::mutex stub_mu_;
  std::vector<std::string> stub_calls_;
  std::map<std::string, std::function<std::optional<std::string>(const json&)>> refusals_;
  std::map<std::string, std::function<void(const json&)>> effects_;
  std::mutex ovidra_mu_;
  std::vector<std::string> ovidra_calls_;
  std::vector<json> phases_;
  // Declared before app_, which is built from rt_ and env_ and is destroyed before them.
  Runtime rt_{2};
  NoEnv env_;
  App app_{rt_, env_};
  commands::Dispatch dispatch_{[this](std::function<void()> job) { rt_.spawn(std::move(job)); }};
  std::unique_ptr<WebkitShell> shell_;
  std::shared_ptr<state::AppState> state_;
  PanelModule module_;
};

}  // namespace qev::app::surface::testing
