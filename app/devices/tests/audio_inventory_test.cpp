// The audio device inventory against a PulseAudio daemon started here (two
// null sinks, two null sources), devices plugged and unplugged with pactl.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "daemon.hpp"
#include "qev/app/devices/audio_inventory.hpp"
#include "qev/app/devices/audio_selection.hpp"
#include "qev/media/audio_devices.hpp"
#include "qev/media/audio_endpoint_service.hpp"
#include "route_fakes.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::app::devices {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps the order, so comparisons with it also check how the rows are sorted.
std::vector<std::string> ids_of(const std::vector<forms::DeviceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// The returned flag says whether the pass changed anything. Listing, failure and recovery are each
// checked for that, and the first two are repeated to show that a repeat reports no change.
TEST(AudioListingPass, FailuresMarkOnceAndSuccessRestores) {
  forms::DevicesSnapshot devices;
  forms::ErrorBoard errors;
  const AudioListing listing{
      {{std::string(media::kAudioInputSystemDefault), "Systemstandard (Mic)"}, {"mic", "Mic"}},
      {{std::string(media::kAudioOutputSystemDefault), "Systemstandard (Aktuell)"}}};
  EXPECT_TRUE(apply_audio_listing(devices, errors, listing));
  EXPECT_EQ(devices.audio_in.at(1), (forms::DeviceEntry{"mic", "Mic", true}));
  // The same listing again changes nothing.
  EXPECT_FALSE(apply_audio_listing(devices, errors, listing));
  const ListingResult failed = tavro::support::err(core::DeviceError::backend("gone"));
  EXPECT_TRUE(apply_audio_listing(devices, errors, failed));
  EXPECT_FALSE(apply_audio_listing(devices, errors, failed));
  // A failure keeps the rows and marks them, so the lists do not go empty.
  ASSERT_EQ(devices.audio_in.size(), 2u);
  EXPECT_TRUE(devices.audio_in[0].available);  // the system-default row stays
  EXPECT_FALSE(devices.audio_in[1].available);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].id, kInventoryErrorId);
  EXPECT_EQ(errors[0].area, forms::ErrorArea::Audio);
  EXPECT_TRUE(apply_audio_listing(devices, errors, listing));
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(devices.audio_in[1].available);
}

// Here the returned flag means that the worker should go on, not that something changed: the
// repeated listing returns true although it emits nothing.
TEST(AudioListingPass, AnIdenticalListingEmitsNothingButTheRevisionRises) {
  state::AppState app{state::AppSnapshot::make(core::Settings{}, "1.0.0", {})};
  const AudioListing listing{
      {{std::string(media::kAudioInputSystemDefault), "Systemstandard (Aktuell)"}}, {}};
  int emits = 0;
  const auto emit = [&](const state::AppSnapshot&) { ++emits; };
  EXPECT_TRUE(refresh_audio_inventory(app, listing, emit));
  const auto revision = app.snapshot().revision;
  EXPECT_TRUE(refresh_audio_inventory(app, listing, emit));
  EXPECT_EQ(emits, 1);
  EXPECT_EQ(app.snapshot().revision, revision + 1);
  // Outside the free start view the pass touches nothing and ends the worker.
  app.update([](state::AppSnapshot& s) {
    s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
  });
  EXPECT_FALSE(
      refresh_audio_inventory(app, tavro::support::err(core::DeviceError::backend("x")), emit));
  EXPECT_TRUE(app.snapshot().errors.empty());
}

// One daemon serves the whole suite, while each test has its own state and inventory. The
// inventory's thread runs the hooks, so the counters are guarded by mu_ and changes are announced
// through cv_.
class AudioInventoryDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new rtc_bridge::test::Daemon;
    started_ = daemon_->start_pulse(
        {"--load=module-null-sink sink_name=qev_spk_a sink_properties=device.description=SpeakerA",
         "--load=module-null-sink sink_name=qev_spk_b sink_properties=device.description=SpeakerB",
         "--load=module-null-source source_name=qev_mic_a description=MicA",
         "--load=module-null-source source_name=qev_mic_b description=MicB"});
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    // A machine without a usable PulseAudio skips these tests instead of failing them.
    if (!started_) GTEST_SKIP() << "no PulseAudio daemon could start";
  }
  void TearDown() override {
    // The hooks use mu_ and cv_, which are declared after inventory_ and so are destroyed before
    // it. Stopping here keeps the worker from calling into members that are gone, also when a test
    // ends early.
    if (inventory_) inventory_->stop();
  }

  static int pactl(const std::string& args) {
    return std::system(("pactl " + args + " >/dev/null 2>&1").c_str());
  }
  // pactl prints the index of the loaded module, which the tests need to unload it again. The line
  // end is trimmed, and an empty string means that nothing was loaded.
  static std::string load_source(const std::string& name) {
    FILE* p = popen(("pactl load-module module-null-source source_name=" + name).c_str(), "r");
    char buf[32] = {};
    if (!p) return {};
    const auto n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string id(buf, n);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }

  // Starts the inventory over the application state; every pass is counted.
  void start(std::chrono::milliseconds debounce = 100ms) {
    AudioInventory::Hooks hooks;
    hooks.start_service = [] { return media::start_audio_endpoint_service(); };
    hooks.refresh = [this](const ListingResult& listing) {
      // The emit callback takes mu_ during the refresh. The lock for the pass counter must
      // therefore come after the call, since a std::mutex cannot be locked twice by one thread.
      const bool go_on = refresh_audio_inventory(app_, listing, [this](const state::AppSnapshot&) {
        std::lock_guard lock(mu_);
        ++emits_;
      });
      std::lock_guard lock(mu_);
      ++passes_;
      last_pass_ = Clock::now();
      cv_.notify_all();
      return go_on;
    };
    // Only works out the patch and keeps it for the test; the settings stay unchanged.
    hooks.fallback = [this](std::vector<std::string> in, std::vector<std::string> out) {
      std::lock_guard lock(mu_);
      const auto s = app_.snapshot();
      patch_ = audio_route_fallback_patch(s.settings.devices.audio_in, s.settings.devices.audio_out,
                                          in, out, s.devices);
      cv_.notify_all();
    };
    hooks.debounce = debounce;
    inventory_ = AudioInventory::spawn(std::move(hooks));
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(inventory_);
  }
  // Waits for the pass count to reach `n` (events, not a timer under test).
  bool wait_passes(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return passes_ >= n; });
  }
  // The lists are read without mu_, so a notification can fall between the look and the wait. The
  // 200 ms limit makes the loop look again in that case, and after 10 s it gives up.
  bool wait_for_input(const std::string& id, bool present) {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      const auto ids = ids_of(app_.snapshot().devices.audio_in);
      if ((std::find(ids.begin(), ids.end(), id) != ids.end()) == present) return true;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 200ms);
    }
    return false;
  }
  int passes() {
    std::lock_guard lock(mu_);
    return passes_;
  }

  state::AppState app_{state::AppSnapshot::make(core::Settings{}, "1.0.0", {})};
  std::unique_ptr<AudioInventory> inventory_;
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
  int emits_ = 0;
  Clock::time_point last_pass_{};
  FallbackPatch patch_;

  static inline rtc_bridge::test::Daemon* daemon_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(AudioInventoryDaemon, ListsTheDaemonsDevicesWithTheSystemDefaultRows) {
  start();
  ASSERT_TRUE(wait_passes(1));
  const auto s = app_.snapshot();
  // The exact match also shows that the monitor sources, which PulseAudio creates for the two null
  // sinks, are not offered as microphones.
  EXPECT_EQ(ids_of(s.devices.audio_in),
            (std::vector<std::string>{std::string(media::kAudioInputSystemDefault), "qev_mic_a",
                                      "qev_mic_b"}));
  const auto out = ids_of(s.devices.audio_out);
  // The system default and the two null sinks.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], media::kAudioOutputSystemDefault);
  EXPECT_EQ(s.devices.audio_in.at(1).label, "MicA");
  // rfind with position 0 tests for a prefix; the name in the brackets depends on the daemon.
  EXPECT_EQ(s.devices.audio_in.at(0).label.rfind("Systemstandard (", 0), 0u);
  for (const auto& e : s.devices.audio_in) EXPECT_TRUE(e.available);
  EXPECT_EQ(emits_, 1);
  EXPECT_TRUE(tavro::support::thread_named("qev-audio-inv"));
}

TEST_F(AudioInventoryDaemon, HotPlugAndFallbackOfAnUnpluggedChoice) {
  start();
  ASSERT_TRUE(wait_passes(1));
  const auto module = load_source("qev_usb_mic");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(wait_for_input("qev_usb_mic", true));
  // Set after the device is listed, because an earlier pass would already have treated the choice
  // as missing.
  app_.update([](state::AppSnapshot& s) { s.settings.devices.audio_in = "qev_usb_mic"; });
  ASSERT_EQ(pactl("unload-module " + module), 0);
  ASSERT_TRUE(wait_for_input("qev_usb_mic", false));
  // The list may change before the fallback hook has run, so the patch gets a wait of its own.
  std::unique_lock lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return patch_.audio_in.has_value(); }));
  // The unplugged microphone leaves the list (no unavailable row) and the
  // fallback stores the system default; the speaker choice is untouched.
  EXPECT_EQ(patch_.audio_in, std::optional<std::string>(media::kAudioInputSystemDefault));
  EXPECT_EQ(patch_.audio_out, std::nullopt);
}

// The change of state alone does not wake the worker. Loading a source causes the second pass,
// which finds the view gone and ends the inventory.
TEST_F(AudioInventoryDaemon, StopsWhenACallStartsAndKeepsTheLists) {
  start();
  ASSERT_TRUE(wait_passes(1));
  const auto lists = app_.snapshot().devices;
  app_.update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Joining; });
  const auto module = load_source("qev_in_call");
  ASSERT_TRUE(wait_passes(2));
  const auto until = Clock::now() + 10s;
  while (!inventory_->finished() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(inventory_->finished());
  // The newly loaded source must not appear, so the last pass may not touch the lists.
  EXPECT_EQ(app_.snapshot().devices, lists);
  // The daemon is shared, and a source left behind would break the exact lists in other tests.
  pactl("unload-module " + module);
}

// A daemon of its own, stopped under the running inventory.
TEST(AudioInventoryLostServer, AStoppedDaemonMarksTheRowsUnavailableOnce) {
  // The daemon is stopped in the middle of the test, which the suite's shared one could not
  // survive.
  auto daemon = std::make_unique<rtc_bridge::test::Daemon>();
  if (!daemon->start_pulse({"--load=module-null-source source_name=qev_lone description=Lone"}))
    GTEST_SKIP() << "no PulseAudio daemon could start";
  state::AppState app{state::AppSnapshot::make(core::Settings{}, "1.0.0", {})};
  std::mutex mu;
  std::condition_variable cv;
  int emits = 0;
  AudioInventory::Hooks hooks;
  hooks.start_service = [] { return media::start_audio_endpoint_service(); };
  hooks.refresh = [&](const ListingResult& l) {
    const bool go_on = refresh_audio_inventory(app, l, [&](const state::AppSnapshot&) {
      std::lock_guard lock(mu);
      ++emits;
      cv.notify_all();
    });
    return go_on;
  };
  auto inventory = AudioInventory::spawn(std::move(hooks));
  ASSERT_TRUE(inventory);
  // Emissions are counted, not passes: the first is the initial list, the second the marking after
  // the loss.
  const auto wait_emits = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return emits >= n; });
  };
  ASSERT_TRUE(wait_emits(1));
  daemon.reset();  // stopped by its pid
  ASSERT_TRUE(wait_emits(2));
  const auto s = app.snapshot();
  // The system default row and the lone source. Only the real device loses its availability.
  ASSERT_EQ(s.devices.audio_in.size(), 2u);
  EXPECT_TRUE(s.devices.audio_in[0].available);
  EXPECT_FALSE(s.devices.audio_in[1].available);
  EXPECT_EQ(std::count_if(s.errors.begin(), s.errors.end(),
                          [](const forms::ErrorEntry& e) { return e.id == kInventoryErrorId; }),
            1);
  inventory->stop();
}

// Empty listings, counted and timed.
struct ScriptedEndpoints final : test::ScriptedNotices {
  // Both directions are counted alike and get an empty list, so the tests depend on the number and
  // time of the calls alone.
  tavro::support::Result<media::EndpointSnapshot, core::DeviceError> list_endpoints(bool) override {
    std::lock_guard lock(mu);
    ++listings;
    at = Clock::now();
    cv.notify_all();
    return media::EndpointSnapshot{};
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, done);
  }
  int listings = 0;  // two per pass: inputs, then outputs
  // Time of the latest listing, guarded by the inherited mutex like the count.
  Clock::time_point at{};
};

// Listings come in pairs, so the expected counts are 2 for the start, 4 after the burst and 6
// after the single notice. The debounce is left at its default.
TEST(AudioInventoryWorker, ABurstOfNoticesCostsOneListingAfterIt) {
  auto service = std::make_shared<ScriptedEndpoints>();
  AudioInventory::Hooks hooks;
  hooks.start_service = [service] {
    return tavro::support::Result<std::shared_ptr<media::AudioEndpointService>, core::DeviceError>(
        std::shared_ptr<media::AudioEndpointService>(service));
  };
  hooks.refresh = [](const ListingResult&) { return true; };
  auto inventory = AudioInventory::spawn(std::move(hooks));
  ASSERT_TRUE(inventory);
  ASSERT_TRUE(service->wait([&] { return service->listings == 2; }));
  Clock::time_point last;
  for (int i = 0; i < 3; ++i) {
    // The gap is shorter than the 100 ms of quiet expected below. Notices at about 0, 30 and 60 ms
    // should lead to one pass, no sooner than about 160 ms.
    if (i > 0) std::this_thread::sleep_for(30ms);
    service->notify();
    last = Clock::now();
  }
  ASSERT_TRUE(service->wait([&] { return service->listings == 4; }));
  {
    std::lock_guard lock(service->mu);
    // Measured from the last notice, not the first, so the quiet time has to start again with each
    // one.
    EXPECT_GE(service->at - last, 100ms);
  }
  // The next notice is the next listing: the burst left nothing behind.
  service->notify();
  ASSERT_TRUE(service->wait([&] { return service->listings >= 6; }));
  // Stopped before the final count, so no further pass can change it. A notice left over from the
  // burst would have raised it above 6.
  inventory->stop();
  std::lock_guard lock(service->mu);
  EXPECT_EQ(service->listings, 6);
  EXPECT_EQ(service->listener, nullptr);  // removed on the way out
}

// A service that cannot start still yields an inventory object. It runs one failure pass over the
// rows already in the state and then finishes.
TEST(AudioInventoryStart, NoEndpointServiceMarksTheListsOnce) {
  state::AppState app{state::AppSnapshot::make(core::Settings{}, "1.0.0", {})};
  app.update([](state::AppSnapshot& s) {
    s.devices.audio_in = {
        {std::string(media::kAudioInputSystemDefault), "Systemstandard (Aktuell)", true},
        {"mic", "Mic", true}};
  });
  int emits = 0;
  AudioInventory::Hooks hooks;
  hooks.start_service = [] {
    return tavro::support::Result<std::shared_ptr<media::AudioEndpointService>, core::DeviceError>(
        tavro::support::err(core::DeviceError::backend("no server")));
  };
  hooks.refresh = [&](const ListingResult& l) {
    return refresh_audio_inventory(app, l, [&](const state::AppSnapshot&) { ++emits; });
  };
  // Without a listing nobody knows which devices are missing, so replacing the user's choice here
  // would be wrong.
  hooks.fallback = [](auto, auto) { ADD_FAILURE() << "no fallback after a failed listing"; };
  auto inventory = AudioInventory::spawn(std::move(hooks));
  ASSERT_TRUE(inventory);
  const auto until = Clock::now() + 10s;
  while (!inventory->finished() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  // The emission counter has no lock, so it is read after the inventory has finished.
  ASSERT_TRUE(inventory->finished());
  const auto s = app.snapshot();
  EXPECT_EQ(emits, 1);
  EXPECT_TRUE(s.devices.audio_in[0].available);
  EXPECT_FALSE(s.devices.audio_in[1].available);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].text, kInventoryErrorText);
}

}  // namespace
}  // namespace qev::app::devices
