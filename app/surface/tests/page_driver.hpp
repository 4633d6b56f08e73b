#pragma once
// Drives a page of ours in a real web view: runs the main loop until a
// condition holds, evaluates script in the page and waits for an answer.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qev/app/surface/app.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/webkit_shell.hpp"
#include "qev/app/surface/window_tasks.hpp"

namespace qev::app::surface::testing {

// Returns once every job queued on the runtime before it is done: each of the
// runtime's `threads` takes a last job only once it is done with its own.
inline void drain(Runtime& rt, unsigned threads) {
  auto all = std::make_shared<std::latch>(threads + 1);
  for (unsigned i = 0; i < threads; ++i) rt.spawn([all] { all->arrive_and_wait(); });
  all->arrive_and_wait();
}

// Ends a window fixture: no task reaches the shell afterwards, and no page
// command still running on the runtime outlives the fixture it reads. A page's
// last calls can still be handed on while its views are destroyed, so the
// runtime is drained once more after the shell is gone.
inline void close_windows(App& app, Runtime& rt, unsigned threads,
                          std::unique_ptr<WebkitShell>& shell) {
  WindowTasks::of(app)->teardown();
  drain(rt, threads);
  app.attach_shell(nullptr);
  shell.reset();
  drain(rt, threads);
}

// Runs the main loop until `done` holds, for at most a minute.
inline bool until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// The page's answer to `script` (an expression), as JSON.
inline nlohmann::json eval(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    nlohmann::json value;
  } out;
  const std::string wrapped = "JSON.stringify(" + script + ")";
  webkit_web_view_evaluate_javascript(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), result, nullptr);
        if (value != nullptr && jsc_value_is_string(value)) {
          char* s = jsc_value_to_string(value);
          o->value = nlohmann::json::parse(s, nullptr, false);
          g_free(s);
        }
        if (value != nullptr) g_object_unref(value);
        o->done = true;
      },
      &out);
  EXPECT_TRUE(until([&] { return out.done; }));
  return out.value;
}

// Waits until `script` gives `want`.
inline bool page_shows(WebKitWebView* view, const std::string& script, const nlohmann::json& want) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    if (view != nullptr && eval(view, script) == want) return true;
    until([n = 0]() mutable { return ++n > 20; });
  }
  ADD_FAILURE() << script << " never gave " << want;
  return false;
}

// `module` alone in the registry of `app` over a real shell: its state
// registered, the shell's own commands bound and the pages' calls going to
// `dispatch`.
inline void host_module(App& app, WebkitShell& shell, SurfaceModule& module,
                        commands::Dispatch& dispatch) {
  module.register_state(app);
  auto registry = std::make_shared<ModuleRegistry>();
  registry->modules.push_back(std::shared_ptr<SurfaceModule>(&module, [](SurfaceModule*) {}));
  app.managed().manage(registry);
  bind_shell_commands(app, dispatch);
  shell.set_call_handler([&dispatch](commands::Call call) { dispatch.handle(std::move(call)); });
}

}  // namespace qev::app::surface::testing
