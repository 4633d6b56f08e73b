/*
 * SetUp publishes release 2.0.0 for an application that calls itself 1.0.0; a test then adjusts
 * the result of options() and passes it to start, which leaves the running service in service_.
 * The service's check loop sleeps on the shared DrivenClock, so a test calls await_sleep before it
 * reads the snapshot or advances time: a loop asleep towards its next deadline has finished the
 * check before it. Page events reach shell_.delivered when the shell is pumped, which events() and
 * progress() do. Installation ends in recorded exit codes and a file of helper arguments, so the
 * test process lives on and can inspect both.
 */
#pragma once
// The update service's test fixture: a loopback HTTPS server serving a signed
// release, an application with a windowless shell and the snapshot, a driven
// clock, a call guard, and a recording stand-in of the update helper.
#include <gtest/gtest.h>

#include "deb_fixture.hpp"
#include "fake_shell.hpp"
#include "minisign_fixture.hpp"
#include "network_fixture.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/updates/service.hpp"

namespace qev::app::updates::testing {

namespace fs = std::filesystem;
using surface::testing::FakeShell;
using surface::testing::MapEnv;
using updater::testing::await_file;
using updater::testing::fresh_dir;
using updater::testing::read_file;

// Time that moves only when the test says so.
class DrivenClock final : public TickClock {
 public:
  time_point now() override {
    std::lock_guard lock(m_);
    return now_;
  }
  bool sleep_until(time_point when) override {
    std::unique_lock lock(m_);
    // Set under the same lock that await_sleep takes. The wait tests its condition before it lets
    // go of the lock, so a deadline already reached returns at once and is never visible as a
    // sleep.
    sleeping_until_ = when;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_ || now_ >= when; });
    sleeping_until_.reset();
    return !stopped_;
  }
  void stop() override {
    std::lock_guard lock(m_);
    // Nothing resets this flag, so each later sleep_until returns false without waiting.
    stopped_ = true;
    cv_.notify_all();
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(m_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits until the loop sleeps towards `start + offset`.
  bool await_sleep(std::chrono::seconds offset) {
    // The offset counts from the clock's zero, not from the current time: after any number of
    // advances, 96 hours still means the deadline of the fourth day. The 30 seconds are real time
    // and turn a stuck loop into a false answer.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return sleeping_until_ == time_point{} + offset; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  time_point now_{};
  std::optional<time_point> sleeping_until_;
  bool stopped_ = false;
};

class Guard final : public CallGuard {
 public:
  std::string refusal;
  tavro::support::Result<std::shared_ptr<void>, std::string> update_guard() override {
    if (!refusal.empty()) return tavro::support::err(refusal);
    // The int only makes the pointer non-null; an empty refusal means the installation may go
    // ahead.
    return std::shared_ptr<void>(std::make_shared<int>(1));
  }
};

class UpdateServiceTest : public updater::testing::NetworkTest {
 protected:
  static updater::testing::MinisignKeys& keys() {
    static updater::testing::MinisignKeys k("update-service");
    return k;
  }

  void SetUp() override {
    NetworkTest::SetUp();
    dir_ = fresh_dir("update-service");
    fs::create_directories(dir_ / "rec");
    app_ = std::make_unique<surface::App>(runtime_, env_,
                                          std::vector<std::string>{"/usr/bin/qev", "--background"});
    app_->attach_shell(&shell_);
    state_ = std::make_shared<state::AppState>(
        state::AppSnapshot::make(core::Settings::defaults(), "1.0.0", state::ShellInfo{}));
    app_->managed().manage(state_);
    // The archive magic and first member name are followed by filler: 8 + 16 + 40000 = 40024
    // bytes.
    deb_ = "!<arch>\ndebian-binary   " + std::string(40000, 'd');
    serve_release("2.0.0", deb_, keys().sign(deb_, "version:2.0.0"));
  }
  void TearDown() override {
    // Tests that never call start leave service_ null.
    if (service_) service_->stop();
    fs::remove_all(dir_);
  }

  void serve_release(const std::string& version, const std::string& bytes, const std::string& sig) {
    // The manifest is joined as plain text, so version and signature must need no JSON escaping. A
    // second call replaces the release for the next request.
    server_->route("/pkg.deb", http_test_server::Route::text(200, bytes));
    server_->route("/linux-x86_64/latest.json",
                   http_test_server::Route::text(
                       200, R"({"version":")" + version + R"(","notes":"Neu","url":")" +
                                server_->url("/pkg.deb") + R"(","signature":")" + sig + "\"}"));
  }

  ServiceOptions options() {
    ServiceOptions o;
    o.channel = {"app.qev.desktop", server_->url("/{{target}}-{{arch}}/latest.json")};
    o.app_identifier = "app.qev.desktop";
    o.app_version = "1.0.0";
    o.plugins = {{"updater",
                  {{"endpoints", {o.channel.default_endpoint}},
                   {"pubkey", keys().pubkey_base64()},
                   {"requireSignedVersion", true}}}};
    o.package_kind = updater::PackageKind::Debian;
    o.transport = transport();
    // The helper writes one argument per line to a temporary name and then renames it, so
    // await_file cannot find a half-written list.
    o.install_settings.helper = updater::testing::script(
        dir_ / "helper", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                             (dir_ / "rec/args.tmp").string() + "'\nmv '" +
                             (dir_ / "rec/args.tmp").string() + "' '" +
                             (dir_ / "rec/args").string() + "'\n");
    o.install_settings.temp_folder = dir_;
    o.install_settings.exit_process = [this](int code) { exits_.push_back(code); };
    o.before_exit = [this] { ++cleanups_; };
    o.clock = clock_;
    return o;
  }

  void start(ServiceOptions o) {
    auto module = make_updater_module([o](surface::App&) { return o; });
    module->register_state(*app_);
    service_ = app_->managed().get<UpdateService>();
    ASSERT_TRUE(module->setup(*app_).ok());
  }

  // Runs the shell's posted deliveries and answers the events so far.
  std::vector<std::pair<std::string, std::string>> events() {
    bool drained = false;
    // The marker is queued behind the deliveries posted so far; once it has run, they have run
    // too.
    shell_.post_main([&] { drained = true; });
    shell_.pump_until([&] { return drained; });
    return shell_.delivered;
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events())
      if (name == kProgressEvent) out.push_back(payload);
    return out;
  }

  fs::path dir_;
  surface::Runtime runtime_{1};
  MapEnv env_;
  FakeShell shell_;
  std::unique_ptr<surface::App> app_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<DrivenClock> clock_ = std::make_shared<DrivenClock>();
  std::shared_ptr<UpdateService> service_;
  std::string deb_;
  std::vector<int> exits_;
  int cleanups_ = 0;
};

}  // namespace qev::app::updates::testing
