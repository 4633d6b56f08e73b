// The command round trip from a page to a handler and back, and events from
// a worker thread to a page, in real WebKitGTK views (run under Xvfb).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/webkit_shell.hpp"

namespace qev::app::surface {
namespace {

// Measures how long commands and events take between native code and a page in a WebKitGTK view.
// All benchmarks share one World, which holds the runtime, the app, the dispatcher and the view.
// The page times batches of commands itself and posts the result as JSON text, while it answers an
// event with a bare number. on_report tells the two apart and fills batch_ms or acked, and the
// benchmarks run the GLib main loop until the value they wait for arrives.
constexpr const char* kHtml = R"(<!doctype html><meta charset="utf-8"><script src="bench.js"></script>)";
// Each invoke is awaited before the next one starts, so ms is the sum of count round trips in a
// row, not of parallel ones.
constexpr const char* kJs = R"js('use strict';
const report = (v) => window.webkit.messageHandlers.report.postMessage(v);
window.batch = async (name, count) => {
  const start = performance.now();
  for (let i = 0; i < count; ++i) await window.qev.invoke(name, {});
  report(JSON.stringify({ms: performance.now() - start}));
};
window.qev.listen('qev://toast', (e) => report(e.payload.n));
)js";

class NoEnv final : public media::EnvSource {
 public:
  std::optional<std::string> lookup(std::string_view) const override { return std::nullopt; }
};

// The spans point into string literals, which live as long as the process, so a Page may be kept
// without copying. Unknown paths give no page.
std::optional<Page> pages(std::string_view path) {
  auto bytes = [](const char* t) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t), std::strlen(t));
  };
  if (path == "/bench.html") return Page{content_type_for(path), bytes(kHtml)};
  if (path == "/bench.js") return Page{content_type_for(path), bytes(kJs)};
  return std::nullopt;
}

struct World {
  World() {
    shell = std::move(WebkitShell::create(pages)).value();
    app.attach_shell(shell.get());
    app.managed().manage(std::make_shared<state::AppState>(
        state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{})));
    bind_shell_commands(app, dispatch);
    // Replies at once with null, so the measured time is the transport and the dispatch, not work
    // in the handler.
    dispatch.bind("panel_report_size", [](commands::Call call) { call.reply.ok(nullptr); });
    // Set before the window exists, so the page's first command already finds a handler.
    shell->set_call_handler([this](commands::Call call) { dispatch.handle(std::move(call)); });
    WindowSpec spec;
    spec.label = "panel";
    spec.page = "/bench.html";
    (void)shell->create_window(spec);
    WebKitUserContentManager* ucm = shell->content_manager("panel");
    // Connected before the handler is registered, so no message can arrive without a receiver. The
    // name "report" must match the one in kJs.
    g_signal_connect(ucm, "script-message-received::report", G_CALLBACK(on_report), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "report");
    // Ready once the page answers a first batch.
    batch("get_snapshot", 1);
  }
  static void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<World*>(data);
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (jsc_value_is_number(v)) {
      w->acked.store(jsc_value_to_int32(v));
      return;
    }
    char* text = jsc_value_to_string(v);
    w->batch_ms = nlohmann::json::parse(text)["ms"].get<double>();
    // jsc_value_to_string hands over a new string, which the caller frees.
    g_free(text);
  }
  double batch(const char* name, int count) {
    batch_ms = -1;
    const std::string script = std::string("window.batch && window.batch('") + name + "'," + std::to_string(count) + ")";
    // A negative batch_ms means no answer yet. The script does nothing while the page has not
    // defined window.batch, so it is sent again every two seconds until a result comes. The inner
    // loop does not block, otherwise a quiet main context would keep the deadline from being
    // checked.
    while (batch_ms < 0) {
      webkit_web_view_evaluate_javascript(shell->view("panel"), script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (batch_ms < 0 && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    }
    return batch_ms;
  }

  // app is constructed from rt and env, so both must stay declared before it.
  Runtime rt{4};
  NoEnv env;
  App app{rt, env};
  commands::Dispatch dispatch{[this](std::function<void()> job) { rt.spawn(std::move(job)); }};
  std::unique_ptr<WebkitShell> shell;
  double batch_ms = -1;
  std::atomic<int> acked{-1};
};

World& world() {
  // Built by whichever benchmark runs first, before its timed loop starts.
  static World* w = new World();  // lives to the end of the process
  return *w;
}

void RoundTrip(benchmark::State& state, const char* command) {
  constexpr int kBatch = 100;
  World& w = world();
  // Milliseconds per batch become seconds per command: a batch of 25 ms gives 25 / 1000 / 100 =
  // 0.00025 s, or 250 µs. One iteration therefore stands for one command in the item count below.
  for (auto _ : state) state.SetIterationTime(w.batch(command, kBatch) / 1000.0 / kBatch);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(RoundTrip, get_snapshot_inline, "get_snapshot")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RoundTrip, task_command, "panel_report_size")->UseManualTime()->Unit(benchmark::kMicrosecond);

// One event emitted on a worker thread until the page has it (its one-way
// acknowledgement back to the native side included).
void EventToPage(benchmark::State& state) {
  World& w = world();
  int n = 0;
  for (auto _ : state) {
    ++n;
    // Taken before the spawn, so the time includes handing the job to a worker.
    const auto start = std::chrono::steady_clock::now();
    w.rt.spawn([&w, n] { w.app.events().emit_event("qev://toast", {{"n", n}}); });
    while (w.acked.load() != n) g_main_context_iteration(nullptr, TRUE);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EventToPage)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A burst of 1,000 events from a worker, until the page has the last one.
void EventBurst(benchmark::State& state) {
  World& w = world();
  constexpr int kBurst = 1000;
  int base = 1'000'000;
  for (auto _ : state) {
    // The first burst sends 1,000,001 to 1,001,000 and waits for 1,001,000; the next one starts
    // from there. Acknowledgements in between just overwrite acked.
    const int last = base + kBurst;
    std::thread worker([&w, base] {
      for (int i = 1; i <= kBurst; ++i) w.app.events().emit_event("qev://toast", {{"n", base + i}});
    });
    while (w.acked.load() != last) g_main_context_iteration(nullptr, TRUE);
    // Joined in each round, as a joinable thread must not be destroyed.
    worker.join();
    base = last;
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
// No manual time here: the library's own clock covers the whole round, including starting and
// joining the thread.
BENCHMARK(EventBurst)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qev::app::surface

BENCHMARK_MAIN();
