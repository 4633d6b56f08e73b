// The update service over a loopback HTTPS server with a key made at test
// time: the signed-channel test, the daily check on a driven clock, the
// pages' three commands with their texts, progress events and the stage, and
// the installation handed to a recording stand-in of the update helper.
#include "qev/app/calls/call_commands.hpp"
#include "service_fixture.hpp"

namespace qev::app::updates {
namespace {

using namespace testing;

// Each case spoils one condition of options that otherwise give a working channel, and all three
// commands must then answer kNoChannel.
TEST_F(UpdateServiceTest, BuildsWithoutTheSignedChannelNeitherCheckNorAnswer) {
  struct Case {
    const char* what;
    std::function<void(ServiceOptions&)> change;
    // Null leaves the variable out of the environment altogether.
    const char* no_real_devices;
    // Only the package kind decides this flag: a Debian package with a closed channel still counts
    // as self-updating.
    bool self_updating;
  };
  const Case cases[] = {
      {"plain build", [](ServiceOptions& o) { o.package_kind = updater::PackageKind::None; },
       nullptr, false},
      {"other identifier", [](ServiceOptions& o) { o.app_identifier = "app.qev.dev"; }, nullptr,
       true},
      {"test mode", [](ServiceOptions&) {}, "1", true},
      {"two endpoints",
       [](ServiceOptions& o) {
         o.plugins["updater"]["endpoints"].push_back("https://127.0.0.1:1/x");
       },
       nullptr, true},
      {"blank key", [](ServiceOptions& o) { o.plugins["updater"]["pubkey"] = "  "; }, nullptr,
       true},
  };
  for (const Case& c : cases) {
    env_ = c.no_real_devices
               ? MapEnv(surface::testing::Env{{"QEV_NO_REAL_DEVICES", c.no_real_devices}})
               : MapEnv();
    // Each case gets its own application, built after env_ is set, while state_ is shared. The
    // expectations therefore compare against values taken within the same round.
    app_ = std::make_unique<surface::App>(runtime_, env_);
    app_->attach_shell(&shell_);
    app_->managed().manage(state_);
    // With a willing guard in place, a refused installation can only come from the channel and not
    // from a missing call service.
    app_->managed().manage<CallGuard>(std::make_shared<Guard>());
    auto o = options();
    c.change(o);
    start(o);
    EXPECT_EQ(state_->snapshot().updates.self_updating, c.self_updating) << c.what;
    // Taken after start, because setup itself may write self_updating; from here on the three
    // refused commands must not change the snapshot at all.
    const auto revision = state_->snapshot().revision;
    EXPECT_EQ(service_->check_now().error(), kNoChannel) << c.what;
    EXPECT_EQ(service_->download_update().error(), kNoChannel) << c.what;
    EXPECT_EQ(service_->install_update().error(), kNoChannel) << c.what;
    EXPECT_EQ(state_->snapshot().revision, revision) << c.what;  // `checking` never touched
    service_->stop();
  }
  // Counted over all five cases, so neither the daily loop nor a command reached the server in any
  // of them.
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(UpdateServiceTest, DailyCheckAtOnceThenEveryDayWithMissedTicksAndTheSetting) {
  start(options());
  using std::chrono::hours;
  // The loop sleeps towards hour 24 only after its first check is over, so the request count and
  // the snapshot can be read without a race.
  ASSERT_TRUE(clock_->await_sleep(hours(24)));
  EXPECT_EQ(server_->requests_to("/linux-x86_64/latest.json"), 1u);  // the first tick comes at once
  EXPECT_EQ(state_->snapshot().updates.available, "2.0.0");
  EXPECT_EQ(state_->snapshot().updates.notes, "Neu");
  EXPECT_FALSE(state_->snapshot().updates.checking);

  // The clock moves to hour 73, past the deadlines at 24, 48 and 72. That makes three more
  // requests, 1 + 3 = 4, and the next sleep aims at hour 96.
  clock_->advance(hours(24 * 3 + 1));  // three ticks missed: delivered one after another
  ASSERT_TRUE(clock_->await_sleep(hours(24 * 4)));
  EXPECT_EQ(server_->requests_to("/linux-x86_64/latest.json"), 4u);

  state_->update([](state::AppSnapshot& s) { s.settings.updates.automatic = false; });
  // Now hour 97, past the deadline at 96. With the setting off the tick is used up without a
  // request, and the loop goes on to hour 120.
  clock_->advance(hours(24));
  ASSERT_TRUE(clock_->await_sleep(hours(24 * 5)));
  EXPECT_EQ(server_->requests_to("/linux-x86_64/latest.json"), 4u);
  state_->update([](state::AppSnapshot& s) { s.settings.updates.automatic = true; });
  EXPECT_EQ(server_->requests_to("/linux-x86_64/latest.json"), 4u);  // not brought forward
}

TEST_F(UpdateServiceTest, CheckDownloadWithProgressStageAndInstallThroughTheHelper) {
  start(options());
  ASSERT_TRUE(clock_->await_sleep(std::chrono::hours(24)));
  // Registered after start, which works because the service looks for the guard when an
  // installation is asked for.
  app_->managed().manage<CallGuard>(std::make_shared<Guard>());
  // The guard agrees here, so the answer comes from the empty stage.
  EXPECT_EQ(service_->install_update().error(), kDownloadFirst);

  auto found = service_->check_now();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->available, "2.0.0");
  EXPECT_EQ(found->notes, "Neu");

  // Drops events delivered earlier, so that progress() shows this download alone.
  shell_.delivered.clear();
  auto staged = service_->download_update();
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(*staged, "2.0.0");
  const std::string n = std::to_string(deb_.size());
  // One chunk of a small package: the first-chunk event and the final one.
  const auto p = progress();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.back(), R"({"downloaded":)" + n + R"(,"total":)" + n + R"(,"installing":false})");
  EXPECT_EQ(service_->stage().staged_version(), "2.0.0");

  // The same version again: answered at once, nothing downloaded.
  EXPECT_EQ(service_->download_update().value(), "2.0.0");
  EXPECT_EQ(server_->requests_to("/pkg.deb"), 1u);

  auto guard = std::make_shared<Guard>();
  guard->refusal = "Bitte zuerst das laufende Gespräch oder die Ovidra-Aufnahme beenden.";
  // This is the instance the service asks; the local guard above only holds the expected text. The
  // cast is valid because a Guard was registered under the CallGuard type.
  auto app2_guard = app_->managed().get<CallGuard>();
  static_cast<Guard&>(*app2_guard).refusal = guard->refusal;
  EXPECT_EQ(service_->install_update().error(), guard->refusal);
  EXPECT_TRUE(exits_.empty());
  // The refusal left the staged package in place, so lifting it is enough for the installation
  // below to succeed without another download.
  static_cast<Guard&>(*app2_guard).refusal.clear();

  ASSERT_TRUE(service_->install_update().ok());
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(cleanups_, 1);
  // The helper is a process of its own and may still be writing when install_update returns.
  ASSERT_TRUE(await_file(dir_ / "rec/args"));
  const std::string args = read_file(dir_ / "rec/args");
  EXPECT_TRUE(args.find("--version\n2.0.0\n") != std::string::npos) << args;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The program is the running test binary, not the first launch argument. After the bare
  // separator come the launch arguments without that first one, which is how --background survives
  // the restart.
  EXPECT_TRUE(args.ends_with("--program\n" + self + "\n--restart\n1\n--\n--background\n")) << args;

  // A check that finds nothing newer drops the staged package.
  server_->route("/linux-x86_64/latest.json", http_test_server::Route::text(204, ""));
  // The recorded exit ended nothing, so the same service can still be asked; the 204 answer means
  // that there is no newer release.
  auto none = service_->check_now();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->available);
  EXPECT_FALSE(service_->stage().staged_version());
  EXPECT_EQ(service_->download_update().error(), kNoNewer);
}

TEST_F(UpdateServiceTest, AChannelThatWillNotOpenOrACheckThatFailsKeepsWhatWasFound) {
  start(options());
  ASSERT_TRUE(clock_->await_sleep(std::chrono::hours(24)));
  ASSERT_EQ(state_->snapshot().updates.available, "2.0.0");

  server_->route("/linux-x86_64/latest.json", http_test_server::Route::text(500, "down"));
  // The same server failure has two texts: one for a check the user asked for, and a short one for
  // the check that download_update makes first.
  EXPECT_EQ(service_->check_now().error(), kCheckFailed);
  EXPECT_EQ(service_->download_update().error(), kCheckFailedShort);
  EXPECT_EQ(state_->snapshot().updates.available, "2.0.0");  // left as it was
  EXPECT_FALSE(state_->snapshot().updates.checking);

  // The old service must be stopped before its application is replaced below.
  service_->stop();
  auto o = options();
  o.app_version = "not a version";  // the updater cannot be built
  app_ = std::make_unique<surface::App>(runtime_, env_);
  app_->attach_shell(&shell_);
  // The new application takes over the same state, so version 2.0.0 from the first service must
  // still be there after the failed opening.
  app_->managed().manage(state_);
  start(o);
  EXPECT_EQ(service_->check_now().error(), kOpenFailed);
  EXPECT_EQ(service_->download_update().error(), kOpenFailed);
  EXPECT_FALSE(state_->snapshot().updates.checking);
  EXPECT_EQ(state_->snapshot().updates.available, "2.0.0");
}

TEST_F(UpdateServiceTest,
       AnUnannouncedLengthGivesEventsWithoutTotalAndAFinalOneWithTheBytesReceived) {
  http_test_server::Route chunked = http_test_server::Route::text(200, deb_);
  chunked.framing = http_test_server::Framing::Chunked;
  // The 40024 bytes go out as ten chunks of 4000 and one of 24. Chunked framing announces no
  // length, hence the null total until the final event fills in the bytes received.
  chunked.chunk_size = 4000;
  server_->route("/pkg.deb", chunked);
  start(options());
  ASSERT_TRUE(clock_->await_sleep(std::chrono::hours(24)));
  shell_.delivered.clear();
  ASSERT_TRUE(service_->download_update().ok());
  const auto p = progress();
  ASSERT_GE(p.size(), 2u);
  const std::string n = std::to_string(deb_.size());
  EXPECT_TRUE(p.front().find(R"("total":null)") != std::string::npos) << p.front();
  EXPECT_EQ(p.back(), R"({"downloaded":)" + n + R"(,"total":)" + n + R"(,"installing":false})");
}

TEST_F(UpdateServiceTest, APackageThatDoesNotVerifyIsNeverStaged) {
  updater::testing::MinisignKeys other("update-service-other");
  std::string tampered = deb_;
  // Turns the last 'd' into an 'e'. The length stays the same, so only the signature can tell the
  // two packages apart.
  tampered.back() ^= 1;
  struct Case {
    const char* what;
    std::string bytes, sig;
  };
  // One case pairs a genuine signature with changed bytes, the other pairs the genuine bytes with
  // a signature from a key the service is not configured with.
  const Case cases[] = {{"tampered", tampered, keys().sign(deb_, "version:2.0.0")},
                        {"other key", deb_, other.sign(deb_, "version:2.0.0")}};
  start(options());
  ASSERT_TRUE(clock_->await_sleep(std::chrono::hours(24)));
  app_->managed().manage<CallGuard>(std::make_shared<Guard>());
  for (const Case& c : cases) {
    // Replaces the release after the first check has seen the good one; download_update checks
    // again and so meets the new signature.
    serve_release("2.0.0", c.bytes, c.sig);
    shell_.delivered.clear();
    EXPECT_EQ(service_->download_update().error(), kDownloadFailed) << c.what;
    EXPECT_FALSE(service_->stage().staged_version()) << c.what;
    // The failed download must give up its claim, or the next case would be answered as busy.
    EXPECT_FALSE(service_->stage().downloading()) << c.what;
    EXPECT_FALSE(progress().empty()) << c.what;  // the final event came before the failure
    EXPECT_EQ(service_->install_update().error(), kDownloadFirst) << c.what;
  }
  EXPECT_TRUE(exits_.empty());
}

TEST_F(UpdateServiceTest, InstallWithoutACallServiceOrAfterAFailedInstallation) {
  start(options());
  ASSERT_TRUE(clock_->await_sleep(std::chrono::hours(24)));
  // The missing call service is reported before the empty stage: nothing has been downloaded yet,
  // and still the answer is not kDownloadFirst.
  EXPECT_EQ(service_->install_update().error(), kCallsNotReady);
  app_->managed().manage<CallGuard>(std::make_shared<Guard>());
  ASSERT_TRUE(service_->download_update().ok());
  auto o = service_->options();
  fs::remove(o.install_settings.helper);  // the helper cannot start
  EXPECT_EQ(service_->install_update().error(), kInstallFailed);
  EXPECT_EQ(service_->stage().staged_version(),
            "2.0.0");  // still staged: a second try needs no download
  // The exit may come only after the helper has started; otherwise the application would close
  // with nothing installed.
  EXPECT_TRUE(exits_.empty());
}

TEST_F(UpdateServiceTest, AStartAfterAFailedInstallationShowsTheFailureAndDropsTheFlag) {
  app_ = std::make_unique<surface::App>(
      runtime_, env_, std::vector<std::string>{"/usr/bin/qev", "--background", "--update-failed"});
  app_->attach_shell(&shell_);
  app_->managed().manage(state_);
  start(options());
  ASSERT_EQ(state_->snapshot().errors.size(), 1u);
  EXPECT_EQ(state_->snapshot().errors[0].text, kInstallFailed);
  EXPECT_EQ(state_->snapshot().errors[0].area, forms::ErrorArea::Updates);
  // The launch arguments are handed on at a restart, so a flag left among them would report the
  // old failure again.
  EXPECT_EQ(service_->open_updater().value().launch_args,
            (std::vector<std::string>{"/usr/bin/qev", "--background"}));
}

TEST_F(UpdateServiceTest, TheCallServiceHoldsTheInstallationBackAndIsFreedForTheQuit) {
  // The real call service supplies the guard here, in place of the Guard used by the other tests.
  auto calls = calls::register_calls(*app_);
  auto o = options();
  // Atomic, because the quit thread sets it while the loop in before_exit polls it.
  std::atomic<bool> quit_locked = false;
  std::thread quit;
  bool quit_could_lock = false;
  // The quit leaves through the Calls lock from another thread: it must be free by now.
  o.before_exit = [&] {
    quit = std::thread([&] {
      auto g = calls->lock_blocking();
      quit_locked = true;
    });
    // The limit lets a lock that is still held end in a failed expectation rather than a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!quit_locked && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Copied before before_exit returns. A lock released only afterwards would also let the thread
    // through, and quit_locked alone could not show the difference.
    quit_could_lock = quit_locked;
  };
  start(o);
  ASSERT_TRUE(clock_->await_sleep(std::chrono::hours(24)));
  {
    auto g = calls->lock_blocking();
    calls->state().starting = true;
  }
  EXPECT_EQ(service_->install_update().error(), kFinishCallFirst);  // also with nothing staged
  {
    auto g = calls->lock_blocking();
    calls->state().starting = false;
  }
  EXPECT_EQ(service_->install_update().error(), kDownloadFirst);
  ASSERT_TRUE(service_->download_update().ok());
  ASSERT_TRUE(service_->install_update().ok());
  quit.join();
  EXPECT_TRUE(quit_could_lock);
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST(UpdateStage, ClaimsAndTheirAnswers) {
  UpdateStage stage;
  auto [first, claim] = stage.begin("2.0.0");
  EXPECT_EQ(first, BeginAnswer::Start);
  // The claim that comes with this Busy answer is destroyed at once and must not disturb the
  // running download.
  EXPECT_EQ(stage.begin("2.0.0").first, BeginAnswer::Busy);
  stage.clear();  // leaves a running download alone
  EXPECT_TRUE(stage.downloading());
  EXPECT_EQ(stage.install().error(), kDownloadFirst);
  { StageClaim dropped(std::move(claim)); }
  EXPECT_FALSE(stage.downloading());
  EXPECT_EQ(stage.begin("2.0.0").first, BeginAnswer::Start);  // the dropped claim emptied the stage
}

}  // namespace
}  // namespace qev::app::updates
