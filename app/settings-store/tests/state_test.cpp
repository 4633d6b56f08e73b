// state.json: writes that must not lose what the file held.
#include "fixture.hpp"

namespace qev::app::settings_store {
namespace {

TEST_F(StoreFolders, TheDoorSwitchesAreWrittenAndTheFirstWriteCreatesTheFile) {
  Store store = open();
  core::LocalState next = store.local_state();
  next.door_enabled = true;
  ASSERT_TRUE(store.write_state(next).ok());
  EXPECT_EQ(get(state_file()), next.serialize().value());
  // A second store reads the flag back, which proves that it reached the disk and not only the
  // first store's memory.
  EXPECT_TRUE(Store::open(config, data).value().local_state().door_enabled);
  // The two documents are written separately: a state write must not create settings.json as a
  // side effect.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// Where the unknown member sits decides. "theme" at the top level is carried through the write
// unchanged, while "ring" inside "door" blocks it.
TEST_F(StoreFolders, UnknownMembersDecideWhetherStateMayBeWritten) {
  put(state_file(),
      R"({"version":1,"theme":{"dark":true},"door":{"enabled":true,"doNotDisturb":false}})");
  Store carried = open();
  core::LocalState next = carried.local_state();
  next.do_not_disturb = true;
  ASSERT_TRUE(carried.write_state(next).ok());
  const auto written = nlohmann::json::parse(get(state_file()));
  EXPECT_EQ(written["theme"], nlohmann::json({{"dark", true}}));
  EXPECT_EQ(written["door"]["doNotDisturb"], true);

  const std::string inner = R"({"door":{"enabled":true,"doNotDisturb":false,"ring":"loud"}})";
  put(state_file(), inner);
  Store refused = open();
  // Even writing back the state exactly as loaded is refused, because the file's "ring" would be
  // lost.
  EXPECT_EQ(error_text(refused.write_state(refused.local_state())), kUnsupported);
  EXPECT_EQ(get(state_file()), inner);
}

TEST_F(StoreFolders, StateWritesAreRefusedWhenTheyWouldDropSomething) {
  put(state_file(),
      R"({"pill":{"placement":{"corner":"topLeft","dx":10,"dy":20,"monitor":"   "}},"door":null})");
  Store store = open();
  core::LocalState next = store.local_state();
  // A monitor of three spaces loads as no monitor at all, so leaving it out later loses nothing.
  EXPECT_FALSE(next.monitor);
  auto written = store.write_state(next);
  ASSERT_TRUE(written.ok()) << "a blank monitor and a null door do not block: "
                            << error_text(written);

  // These names belong to the document's own members, so an extra member under one of them would
  // collide with it.
  for (const char* name : {"pill", "door", "version"}) {
    core::LocalState bad = store.local_state();
    bad.extra[name] = 1;
    EXPECT_EQ(error_text(store.write_state(bad)), kUnsupported) << name;
  }
  core::LocalState secret = store.local_state();
  secret.extra["apiToken"] = "t";  // never written, so never silently dropped either
  EXPECT_EQ(error_text(store.write_state(secret)), kUnsupported);

  std::filesystem::remove(state_file());  // deleted after loading
  // A file that was there at loading and is gone now counts as an outside change; writing would
  // bring back what someone deleted.
  EXPECT_EQ(error_text(store.write_state(store.local_state())), kChangedOutside);
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(StoreFolders, ABlockedStateFileIsNeverWritten) {
  // One text is not JSON, the other is JSON with a version the store does not take. Opening
  // succeeds for both, and only the write is refused.
  for (const std::string& original : {std::string("nope"), std::string(R"({"version":3})")}) {
    put(state_file(), original);
    Store store = open();
    EXPECT_EQ(error_text(store.write_state(store.local_state())), kUnsupported);
    EXPECT_EQ(get(state_file()), original);
  }
}

}  // namespace
}  // namespace qev::app::settings_store
