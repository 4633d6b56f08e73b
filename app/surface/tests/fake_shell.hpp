/*
 * Plays the desktop for tests: window calls change plain containers and mostly leave a text line
 * to compare, while a filled fail_ string turns its call into an error. Code under test may post
 * jobs from different threads into a queue guarded by a mutex. The jobs run only inside run,
 * pump_until or drain, on the thread that called it, which from then on counts as the main thread.
 * Environment values come from a map and page limits are fired by hand, so a test decides both.
 */
#pragma once
// A shell without windows for the rules above the desktop: records windows and
// events, runs posted jobs on the thread that runs its loop.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "qev/app/surface/app.hpp"
#include "qev/app/surface/shell.hpp"
#include "qev/app/surface/window_tasks.hpp"

namespace qev::app::surface::testing {

using Env = std::map<std::string, std::string>;

class MapEnv final : public media::EnvSource {
 public:
  MapEnv(std::map<std::string, std::string> values = {}) : values_(std::move(values)) {}
  // A name that is not in the map gives nullopt, while a name mapped to an empty text gives that
  // empty text, so unset and empty stay distinct. The map's default ordering needs a std::string
  // key, hence the conversion.
  std::optional<std::string> lookup(std::string_view name) const override {
    const auto it = values_.find(std::string(name));
    return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  std::map<std::string, std::string> values_;
};

class FakeShell final : public Shell {
 public:
  // Labels are noted before the failure check, so refused attempts are listed too.
  std::vector<std::string> created;
  std::set<std::string> windows;
  std::set<std::string> visible;
  std::vector<std::pair<std::string, std::string>> delivered;
  std::string fail_deliver;  // an error text makes delivery fail
  std::function<void(commands::Call)> call_handler;
  std::function<void(const WindowEvent&)> window_handler;
  std::function<void(RunEvent&)> run_handler;
  // One entry for each request once its job has run, including requests the handler then
  // prevented. An entry is empty when no code was given.
  std::vector<std::optional<int>> exit_requests;

  VoidResult create_window(const WindowSpec& spec) override {
    created.push_back(spec.label);
    if (!fail_create.empty()) return tavro::support::err(fail_create);
    pages[spec.label] = "qev-app://localhost" + spec.page;
    specs[spec.label] = spec;
    windows.insert(spec.label);
    if (spec.visible) visible.insert(spec.label);
    return tavro::support::Ok{};
  }
  bool has_window(std::string_view label) const override {
    return windows.count(std::string(label)) != 0;
  }
  VoidResult set_inner_size(std::string_view, double, double) override {
    return tavro::support::Ok{};
  }
  VoidResult set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    // Written as "label x,y", for example "knock 1416,30". The label need not belong to an open
    // window.
    moves.push_back(std::string(label) + " " + std::to_string(x) + "," + std::to_string(y));
    return tavro::support::Ok{};
  }
  std::optional<windows::Point> pointer_position() const override { return pointer; }
  // The right and bottom edges are exclusive. On a monitor 1920 wide at x = 0, 1919 is inside and
  // 1920 is not, so a neighbour starting at 1920 gets that column. Where monitors overlap, the
  // first in the list wins.
  std::optional<windows::Monitor> monitor_at(windows::Point p) const override {
    for (const auto& m : monitor_list)
      if (p.x >= m.full.x && p.y >= m.full.y && p.x < m.full.x + double(m.full.width) &&
          p.y < m.full.y + double(m.full.height))
        return m;
    return std::nullopt;
  }
  std::optional<windows::Monitor> primary_monitor() const override { return primary; }
  std::vector<windows::Monitor> monitors() const override { return monitor_list; }
  bool is_visible(std::string_view label) const override {
    return visible.count(std::string(label)) != 0;
  }
  std::vector<std::string> moves;
  // Left empty, it stands for a pointer whose position cannot be read.
  std::optional<windows::Point> pointer;
  std::vector<windows::Monitor> monitor_list;
  // Independent of monitor_list: filling the list does not give the shell a primary monitor.
  std::optional<windows::Monitor> primary;
  VoidResult show(std::string_view label) override {
    // The call is noted before the checks, so window_calls shows attempts, not successes.
    window_calls.push_back("show " + std::string(label));
    if (!fail_show.empty()) return tavro::support::err(fail_show);
    if (!has_window(label)) return tavro::support::err(std::string("no such window"));
    visible.insert(std::string(label));
    return tavro::support::Ok{};
  }
  VoidResult hide(std::string_view label) override {
    window_calls.push_back("hide " + std::string(label));
    visible.erase(std::string(label));
    return tavro::support::Ok{};
  }
  std::optional<std::string> page_address(std::string_view label) const override {
    const auto it = pages.find(std::string(label));
    // close leaves the entry in pages, so the window itself has to be checked as well, or a closed
    // window would still report its address.
    if (it == pages.end() || !has_window(label)) return std::nullopt;
    return it->second;
  }
  VoidResult close(std::string_view label) override {
    window_calls.push_back("close " + std::string(label));
    // A refused close leaves the window open and as visible as it was.
    if (!fail_close.empty()) return tavro::support::err(fail_close);
    windows.erase(std::string(label));
    visible.erase(std::string(label));
    return tavro::support::Ok{};
  }
  VoidResult set_physical_size(std::string_view label, std::uint32_t w, std::uint32_t h) override {
    return note("size", label, {}, std::to_string(w) + "x" + std::to_string(h));
  }
  VoidResult set_click_through(std::string_view label, bool through) override {
    return note("click_through", label, fail_click_through, through ? "on" : "off");
  }
  VoidResult stack_above(std::string_view label, bool follow,
                         std::optional<std::uint64_t> target) override {
    // Following without a target counts as "on top", the same as not following.
    return note("stack", label, {},
                follow && target ? "above " + std::to_string(*target) : std::string("on top"));
  }
  std::vector<std::string> window_calls;
  std::map<std::string, std::string> pages;
  std::map<std::string, WindowSpec> specs;
  std::string fail_click_through;
  std::string fail_create, fail_close;
  std::string fail_show, fail_focus, fail_unminimize, fail_show_without_focus;
  // Shared body of the calls that need little more than a record. With the detail "300x200", a
  // size call on "pill" is noted as "size pill 300x200". An empty failure text means success.
  VoidResult note(std::string call, std::string_view label, const std::string& failure,
                  const std::string& detail = {}) {
    window_calls.push_back(call + " " + std::string(label) + (detail.empty() ? "" : " " + detail));
    if (!failure.empty()) return tavro::support::err(failure);
    return tavro::support::Ok{};
  }
  VoidResult unminimize(std::string_view label) override {
    return note("unminimize", label, fail_unminimize);
  }
  VoidResult focus(std::string_view label) override { return note("focus", label, fail_focus); }
  VoidResult show_without_focus(std::string_view label) override {
    auto r = note("show_without_focus", label, fail_show_without_focus);
    // Only a successful call makes the window visible, so a test can check that a failed show left
    // it hidden.
    if (r) visible.insert(std::string(label));
    return r;
  }
  VoidResult deliver_event(std::string_view name, const std::string& payload) override {
    // The failed event is not added to delivered, so that list holds only what the pages received.
    if (!fail_deliver.empty()) return tavro::support::err(fail_deliver);
    delivered.emplace_back(std::string(name), payload);
    return tavro::support::Ok{};
  }
  void post_main(std::function<void()> job) override {
    // Other threads post here while the main thread pumps. The lock covers both the queue and the
    // running total.
    std::lock_guard lock(mutex_);
    ++posted_;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  void set_call_handler(std::function<void(commands::Call)> h) override {
    call_handler = std::move(h);
  }
  void set_window_event_handler(std::function<void(const WindowEvent&)> h) override {
    window_handler = std::move(h);
  }
  void set_run_event_handler(std::function<void(RunEvent&)> h) override {
    run_handler = std::move(h);
  }

  void request_exit(std::optional<int> code) override {
    // The request is queued like other work, so the handler runs on the main thread. It gets the
    // event by reference and may set prevent_exit, which keeps run going. Without a code, an exit
    // that goes through returns 0.
    post_main([this, code] {
      exit_requests.push_back(code);
      RunEvent event{RunEventKind::ExitRequested, code};
      if (run_handler) run_handler(event);
      if (!event.prevent_exit) exit_code_ = code.value_or(0);
    });
  }

  // Runs jobs until an exit goes through; then the Exit event.
  int run() override {
    main_ = std::this_thread::get_id();
    // Jobs posted before run was called are ahead of this one in the queue, so they run before the
    // first pass is announced.
    post_main([this] {
      RunEvent first{RunEventKind::FirstPassDone, std::nullopt};
      if (run_handler) run_handler(first);
      if (on_first_pass) on_first_pass();
    });
    while (!exit_code_) run_one(std::chrono::seconds(60));
    // The exit code is fixed by now, and the handler can no longer stop the exit. Jobs still
    // queued are left unrun.
    RunEvent exit{RunEventKind::Exit, exit_code_};
    if (run_handler) run_handler(exit);
    return *exit_code_;
  }

  // Runs posted jobs on this thread until `done` holds (at most a minute).
  template <class Pred>
  bool pump_until(Pred done) {
    main_ = std::this_thread::get_id();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is checked before each single job, so pumping stops at the first job that
    // fulfils it and later ones stay queued. If it already holds, no job runs at all. The short
    // wait below lets it be checked again even when nothing is posted. A job that blocks is not
    // cut off by the time limit.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      run_one(std::chrono::milliseconds(20));
    }
    return true;
  }

  // How many jobs were posted so far.
  std::size_t posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

  // Runs the jobs posted so far (and those they post) on this thread.
  void drain() {
    main_ = std::this_thread::get_id();
    for (;;) {
      {
        // The lock must be gone before run_one takes the same mutex, which is not recursive.
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return;
      }
      run_one(std::chrono::milliseconds(0));
    }
  }

  std::function<void()> on_first_pass;

 private:
  // Runs at most one job, and returns without running one if none arrives within the wait.
  void run_one(std::chrono::milliseconds wait) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, wait, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs with the mutex released, because it may call post_main itself and would
    // otherwise deadlock.
    job();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t posted_ = 0;
  std::thread::id main_ = std::this_thread::get_id();
  // Set by the first exit that is not prevented, and never cleared, so a second run would skip its
  // loop.
  std::optional<int> exit_code_;
};

// The pages' report limit by hand: `expire` runs every armed watch, on the
// calling thread (the fake shell's main thread).
class ManualPageWatch final : public PageWatch {
 public:
  void arm(std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    armed_.push_back(std::move(fire));
  }
  std::size_t expire() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      // The list is emptied under the lock and the callbacks run outside it, so a callback may arm
      // a new watch. That one waits for the next expire. The result counts the watches fired,
      // whether or not they found something to report.
      due.swap(armed_);
    }
    for (auto& fire : due) fire();
    return due.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> armed_;
};

}  // namespace qev::app::surface::testing
