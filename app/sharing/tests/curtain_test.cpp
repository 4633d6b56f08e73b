// The curtain commands and the share quality through the engine bridge's real
// settings save (settings.json in a temporary folder): refusals while a share
// is in any stage, the identity checks, matching, and the saved file.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_shell.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/app/surface/app_state.hpp"

namespace qev::app::sharing {
namespace {

namespace fs = std::filesystem;
using core::AppIdentity;
using core::Os;

// Commands run as coroutines on a real runtime while the test thread waits, and their answers come
// back as plain text. The fixture and the app share one AppState object, so a test can set a share
// stage by hand and the next command sees it. Each result is then checked twice, in the state's
// snapshot and in the file on disk. The second test also builds bare apps from small environment
// maps to see how the running-apps listing answers.
class CurtainFixture {
 public:
  // Members are built in the order they are declared, not in the order listed here: root_ must
  // come before env_, which takes its paths from it, and rt_ and env_ before app_, which is given
  // both.
  CurtainFixture()
      : root_(fs::temp_directory_path() / ("sharing-curtain-" + std::to_string(::getpid()))),
        env_({{"QEV_CONFIG_DIR", (root_ / "config").string()},
              {"QEV_DATA_DIR", (root_ / "data").string()},
              {"QEV_SECRET_STORE", "memory"}}),
        app_(rt_, env_) {
    app_.attach_shell(&shell_);
    app_.managed().manage(state);
    module_->register_state(app_);
    auto set_up = module_->setup(app_);
    // A gtest fatal assertion cannot be used in a constructor, so a failed setup is thrown and
    // ends the test with its text.
    if (!set_up) throw std::runtime_error(set_up.error());
  }
  ~CurtainFixture() { fs::remove_all(root_); }

  std::string run(boost::asio::awaitable<Outcome> body) {
    auto out =
        boost::asio::co_spawn(rt_.executor(), std::move(body), boost::asio::use_future).get();
    return out ? std::string("null") : out.error();
  }
  std::string change(CurtainChange c) { return run(features_gate(app_, std::move(c))); }
  // A copy taken from the current snapshot; call it again after every change.
  core::CurtainSettings curtain() { return state->snapshot().settings.curtain; }
  std::string settings_file() {
    // Opened anew on each call. A file that is not there reads as an empty text, so a search in it
    // fails the test.
    std::ifstream in(root_ / "config" / "settings.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  surface::App& app() { return app_; }

  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings{}, "0.19.2", state::ShellInfo{}));

 private:
  fs::path root_;
  surface::Runtime rt_{2};
  surface::testing::MapEnv env_;
  surface::App app_;
  surface::testing::FakeShell shell_;
  std::shared_ptr<surface::SurfaceModule> module_ =
      engine_bridge::make_engine_bridge_module("app.qev.test");
};

// The fields of CurtainChange go by position: the app to add, the app to remove, and the new
// on/off value.
CurtainChange add(Os os, std::string id) {
  return {AppIdentity{std::move(id), os}, {}, {}};
}
CurtainChange remove(Os os, std::string id) {
  return {{}, AppIdentity{std::move(id), os}, {}};
}

TEST(CurtainCommands, ChangesAreSavedAndCheckedWhileNoShareRuns) {
  CurtainFixture f;
  // Any share stage but idle refuses every change.
  for (auto stage : {forms::ShareState::Picking, forms::ShareState::Viewing}) {
    f.state->update([&](state::AppSnapshot& s) { s.share.state = stage; });
    EXPECT_EQ(f.change({{}, {}, false}), kFinishShareFirst);
  }
  f.state->update([](state::AppSnapshot& s) { s.share.state = forms::ShareState::Idle; });
  // Still on, the default, so the two refused changes left no trace.
  EXPECT_TRUE(f.curtain().enabled);

  ASSERT_EQ(f.change({{}, {}, false}), "null");
  EXPECT_FALSE(f.curtain().enabled);
  EXPECT_NE(f.settings_file().find("\"enabled\": false"), std::string::npos) << f.settings_file();

  // Identity checks: blank, control characters, length.
  for (const auto& bad :
       {std::string("   "), std::string("a\tb"), std::string(513, 'x'), std::string("a\xc2\x85")}) {
    // The limit is 512: 513 is refused here and 512 is accepted below. The bytes c2 85 are U+0085,
    // a control character outside ASCII.
    EXPECT_EQ(f.change(add(Os::Linux, bad)), kInvalidAppId) << bad.size();
  }
  EXPECT_TRUE(f.curtain().custom.entries().empty());
  ASSERT_EQ(f.change(add(Os::Linux, std::string(512, 'x'))), "null");
  // Taken out again so that the count below starts from an empty list.
  ASSERT_EQ(f.change(remove(Os::Linux, std::string(512, 'x'))), "null");

  // Once per os; a built-in app is not added again. The id is kept as
  // given, white space included, in the settings and in the saved file.
  ASSERT_EQ(f.change(add(Os::Linux, " Notes ")), "null");
  ASSERT_EQ(f.change(add(Os::Linux, " Notes ")), "null");
  ASSERT_EQ(f.change(add(Os::Windows, " Notes ")), "null");
  // Answers success although nothing is stored, so only the count of 2 shows it was skipped.
  ASSERT_EQ(f.change(add(Os::Windows, "signal.exe")), "null");
  ASSERT_EQ(f.curtain().custom.entries().size(), 2u);
  EXPECT_EQ(f.curtain().custom.entries()[0].os, Os::Linux);
  EXPECT_EQ(f.curtain().custom.entries()[0].id, " Notes ");
  EXPECT_EQ(f.curtain().custom.entries()[1].os, Os::Windows);
  EXPECT_EQ(f.curtain().custom.entries()[1].id, " Notes ");
  EXPECT_NE(f.settings_file().find("\" Notes \""), std::string::npos) << f.settings_file();

  // Linux ids match without case and a trailing ".desktop".
  ASSERT_EQ(f.change(add(Os::Linux, "org.example.Vault")), "null");
  ASSERT_EQ(f.change(remove(Os::Linux, "ORG.EXAMPLE.VAULT.Desktop")), "null");
  // The add made three entries and the differently written remove brought it back to two.
  EXPECT_EQ(f.curtain().custom.entries().size(), 2u);
  // Removing an app that is not in the list is no error.
  EXPECT_EQ(f.change(remove(Os::Macos, "absent")), "null");
}

TEST(CurtainCommands, ShareQualityIsSavedAndRunningAppsAreNotListed) {
  CurtainFixture f;
  ASSERT_EQ(f.run(set_share_quality(f.app(), forms::ShareQuality::Motion)), "null");
  EXPECT_EQ(f.state->snapshot().settings.share.quality, core::ShareQuality::Motion);
  EXPECT_NE(f.settings_file().find("\"motion\""), std::string::npos) << f.settings_file();

  const struct {
    std::map<std::string, std::string> env;
    std::string_view text;
  } rows[] = {
      {{}, kRunningAppsUnavailable},
      {{{"TAVRO_HERMETIC", " FALSE "}}, kRunningAppsUnavailable},
      {{{"TAVRO_HERMETIC", "1"}}, kRunningAppsLocked},
      {{{"QEV_NO_REAL_DEVICES", "yes"}}, kRunningAppsLocked},
      // Not well-formed text: not set.
      {{{"TAVRO_HERMETIC", "1\xff"}}, kRunningAppsUnavailable},
      {{{"QEV_NO_REAL_DEVICES", "\xc0\xaf"}}, kRunningAppsUnavailable},
  };
  // Each row needs its own app, as the environment is handed over at construction. " FALSE "
  // counts as off despite its spaces and capitals, while "1" and "yes" count as on.
  for (const auto& r : rows) {
    surface::Runtime rt{1};
    surface::testing::MapEnv env(r.env);
    surface::App app(rt, env);
    EXPECT_EQ(list_running_apps(app).error(), r.text);
  }
}

}  // namespace
}  // namespace qev::app::sharing
