// What the diagnostics commands need of the application, without windows: a
// runtime, the environment, the snapshot, the log folder and the dispatch;
// calls come from the settings window.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/diagnostics/commands.hpp"
#include "qev/app/diagnostics/links.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/log/files.hpp"

namespace qev::app::diagnostics::testing {

namespace fs = std::filesystem;
using surface::testing::MapEnv;

inline fs::path fresh_folder(std::string_view what) {
  static std::atomic<int> n{0};
  const fs::path p =
      fs::temp_directory_path() / ("qev-diag-" + std::string(what) + "-" +
                                   std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DiagApp {
 public:
  explicit DiagApp(std::map<std::string, std::string> env = {}, bool with_log_folder = true)
      : root_(fresh_folder("app")), env_(std::move(env)), app_(rt_, env_) {
    app_.managed().manage(state_);
    if (with_log_folder) {
      fs::create_directories(logs());
      app_.managed().manage(std::make_shared<log::LogDir>(log::LogDir{logs()}));
    }
    bind_diagnostics_commands(app_, dispatch_);
    bind_link_commands(app_, dispatch_);
  }
  ~DiagApp() { fs::remove_all(root_); }

  // Starts a call; `answer()` holds "null"/value text or "error: ..." once answered.
  // `past_access_check` hands the call to its handler as a window the access
  // list does not name would never reach it (a command no page may call).
  void start(const std::string& name, nlohmann::json args = nlohmann::json::object(),
             bool past_access_check = false) {
    answer_.reset();
    commands::Call c;
    c.name = name;
    c.args = std::move(args);
    c.window = "settings";
    c.reply = commands::Reply(name, [this](commands::Answer a) {
      std::lock_guard lock(m_);
      answer_ = a ? a.value().text : "error: " + a.error();
      cv_.notify_all();
    });
    if (past_access_check)
      dispatch_.invoke(c);
    else
      dispatch_.handle(std::move(c));
  }
  std::optional<std::string> answer() {
    std::lock_guard lock(m_);
    return answer_;
  }
  // For commands that need no desktop loop.
  std::string call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                   bool past_access_check = false) {
    start(name, std::move(args), past_access_check);
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return answer_.has_value(); });
    return *answer_;
  }

  surface::App& app() { return app_; }
  std::shared_ptr<state::AppState> state() { return state_; }
  fs::path root() const { return root_; }
  fs::path logs() const { return root_ / "logs"; }

 private:
  fs::path root_;
  surface::Runtime rt_{2};
  MapEnv env_;
  surface::App app_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{}));
  commands::Dispatch dispatch_{[this](std::function<void()> job) { rt_.spawn(std::move(job)); }};
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;
};

}  // namespace qev::app::diagnostics::testing
