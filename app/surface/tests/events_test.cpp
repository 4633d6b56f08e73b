// Events to the windows: sync before delivery, order across threads, and
// failed deliveries.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_shell.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/log/capture.hpp"

namespace qev::app::surface {
namespace {

using testing::FakeShell;
using testing::MapEnv;

// The application is built from the runtime and the environment, so both are declared before it.
// The shell is attached in the constructor body, once all members exist.
struct EventsFixture {
  Runtime rt{2};
  MapEnv env;
  App app{rt, env};
  FakeShell shell;
  EventsFixture() { app.attach_shell(&shell); }
};

// Each sync writes one line with the module, the revision and the number of page deliveries so
// far, which puts module calls and deliveries on one common scale.
class SyncRecorder final : public SurfaceModule {
 public:
  SyncRecorder(std::string name, FakeShell& shell, std::vector<std::string>& log)
      : name_(std::move(name)), shell_(shell), log_(log) {}
  std::string_view name() const override { return name_; }
  void sync(App&, const state::AppSnapshot& s) override {
    log_.push_back(name_ + "@" + std::to_string(s.revision) + " delivered=" + std::to_string(shell_.delivered.size()));
  }

 private:
  std::string name_;
  FakeShell& shell_;
  std::vector<std::string>& log_;
};

// The revision is set by hand, so a test can emit chosen revisions without an AppState behind
// them.
state::AppSnapshot snap(std::uint64_t revision) {
  auto s = state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", {});
  s.revision = revision;
  return s;
}

TEST(Events, SnapshotWithoutRegistryReachesThePagesOnly) {
  EventsFixture f;
  f.app.events().emit_snapshot(snap(1));
  // The delivery is awaited through the fake shell's loop, because posted jobs run only while a
  // test pumps it.
  ASSERT_TRUE(f.shell.pump_until([&] { return f.shell.delivered.size() == 1; }));
  EXPECT_EQ(f.shell.delivered[0].first, "qev://snapshot");
  EXPECT_EQ(nlohmann::json::parse(f.shell.delivered[0].second)["revision"], 1);
}

TEST(Events, EveryModuleSyncsInOrderBeforeThePages) {
  EventsFixture f;
  std::vector<std::string> log;
  auto registry = std::make_shared<ModuleRegistry>();
  for (const char* name : {"a", "b", "c"})
    registry->modules.push_back(std::make_shared<SyncRecorder>(name, f.shell, log));
  // The modules are found through the managed registry, so it has to be in place before the first
  // snapshot is emitted.
  f.app.managed().manage(registry);
  f.app.events().emit_snapshot(snap(2));
  f.app.events().emit_snapshot(snap(3));
  ASSERT_TRUE(f.shell.pump_until([&] { return f.shell.delivered.size() == 2; }));
  // The count is still 0 at revision 3, so both rounds of syncs ran before even the first snapshot
  // reached the pages.
  EXPECT_EQ(log, (std::vector<std::string>{"a@2 delivered=0", "b@2 delivered=0", "c@2 delivered=0",
                                           "a@3 delivered=0", "b@3 delivered=0", "c@3 delivered=0"}));
}

TEST(Events, WorkerEventsArriveOnTheMainThreadInOrder) {
  EventsFixture f;
  std::vector<std::string> native;
  // The flag is only ever combined with "and", so one call on a wrong thread out of the 500 leaves
  // it false.
  bool native_on_main = true;
  f.app.events().listen("qev://toast", [&](const std::string& payload) {
    native_on_main = native_on_main && f.shell.on_main_thread();
    native.push_back(payload);
  });
  constexpr int kCount = 500;
  std::thread worker([&] {
    for (int i = 0; i < kCount; ++i) f.app.events().emit_event("qev://toast", {{"n", i}});
  });
  // The loop is pumped here while the worker is still emitting, so emitting and delivering
  // overlap.
  ASSERT_TRUE(f.shell.pump_until([&] { return f.shell.delivered.size() == kCount; }));
  worker.join();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(nlohmann::json::parse(f.shell.delivered[i].second)["n"], i);
  EXPECT_EQ(native.size(), static_cast<std::size_t>(kCount));
  EXPECT_TRUE(native_on_main);
}

TEST(Events, FailedDeliveriesAreOneDebugLine) {
  EventsFixture f;
  log::Capture capture;
  std::vector<std::string> native;
  f.app.events().listen("settings://navigate", [&](const std::string& p) { native.push_back(p); });
  f.app.events().emit_event("bad name!", nullptr);
  // The fake shell reads this text when a delivery runs, not when the event is emitted.
  f.shell.fail_deliver = "the page is gone";
  f.app.events().emit_event("settings://navigate", {{"tab", "general"}});
  ASSERT_TRUE(f.shell.pump_until([&] { return capture.events_for("qev_app::events").size() == 2; }));
  const auto lines = capture.events_for("qev_app::events");
  // The lines come in the order of the emits: first the refused name, then the page's error.
  EXPECT_EQ(lines[0].message, "event not delivered");
  EXPECT_EQ(lines[0].value("event"), "bad name!");
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[1].value("error"), "the page is gone");
  EXPECT_TRUE(native.empty()) << "native listeners are not told after a failed page delivery";

  // Invalid UTF-8 in a payload is still delivered.
  f.shell.fail_deliver.clear();
  // The bytes 0xff and 0xfe never occur in valid UTF-8, and nlohmann's dump throws on them by
  // default, so the payload needs a more lenient conversion.
  f.app.events().emit_event("qev://toast", {{"text", std::string("\xff\xfe")}});
  // Neither failed event was recorded as delivered, so a size of 1 means this one.
  ASSERT_TRUE(f.shell.pump_until([&] { return f.shell.delivered.size() == 1; }));
  EXPECT_TRUE(Events::valid_name("qev://ai-music-model-status"));
  EXPECT_FALSE(Events::valid_name(""));
}

}  // namespace
}  // namespace qev::app::surface
