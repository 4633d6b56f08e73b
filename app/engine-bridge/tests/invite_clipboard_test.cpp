// The invitations on the real CLIPBOARD selection under Xvfb, read back by
// xclip as another program would, with the engine bridge's stores (a memory
// secret store, the settings store in a temporary folder).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_shell.hpp"
#include "qev/app/calls/calls.hpp"
#include "qev/app/calls/invites.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/runtime.hpp"
#include "qev/engine/handle.hpp"
#include "qev/secret_store/secrets.hpp"
#include "xclip_reader.hpp"

namespace qev::app::engine_bridge {
namespace {

namespace fs = std::filesystem;

namespace xclip = ::qev::clipboard::xclip;
using xclip::pump_until;

// xclip leaves before its background copy owns the selection: the write is
// done once the text reads back, not when xclip returns.
void xclip_write(const std::string& text) {
  // The pipe is filled and closed on a second thread while this one waits in pump_until. pclose
  // returns only when the started xclip has exited, which still says nothing about who owns the
  // selection.
  pump_until(std::async(std::launch::async, [text] {
    FILE* p = popen("xclip -selection clipboard -i 2>/dev/null", "w");
    // Neither a failed popen nor the exit status is looked at here. Both show up below as a text
    // that never matches.
    if (!p) return 0;
    fwrite(text.data(), 1, text.size(), p);
    return pclose(p);
  }));
  // The loop body is empty because each read is itself one polling step. After 30 seconds the loop
  // gives up and the read in the assertion decides.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (xclip::read() != text && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_EQ(xclip::read(), text) << "xclip never took the clipboard";
}

// The stored personal room, with a hook run while the contact handle is read.
class HookedRoom final : public calls::PersonalRoom {
 public:
  // Plain forwarding, as in the other overrides except contact_handle. Each one dereferences
  // inner, so none may be called before the fixture has set it.
  tavro::support::Result<core::InviteCode, std::string> load_or_create() override {
    return inner->load_or_create();
  }
  tavro::support::Result<state::AppSnapshot, std::string> switch_door_on() override {
    return inner->switch_door_on();
  }
  tavro::support::Result<std::optional<std::string>, std::string> contact_handle() override {
    // The hook runs before the real read, so whatever it changes is already in place when the
    // caller gets the handle. Tests that leave it empty get plain forwarding.
    if (during_read) during_read();
    return inner->contact_handle();
  }
  std::uint64_t contact_generation() override { return inner->contact_generation(); }
  calls::Outcome with_store_locked(std::uint64_t g,
                                   const std::function<calls::Outcome()>& body) override {
    return inner->with_store_locked(g, body);
  }
  // Null while the module is being set up, because the real room needs the secret store that
  // set-up opens. The fixture fills it in right afterwards.
  std::shared_ptr<calls::PersonalRoom> inner;
  std::function<void()> during_read;
};

class InviteClipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }

  InviteClipboard()
      : root_(fs::temp_directory_path() / ("invites-" + std::to_string(::getpid()))),
        env_(std::map<std::string, std::string>{{"QEV_CONFIG_DIR", (root_ / "config").string()},
                                                {"QEV_DATA_DIR", (root_ / "data").string()},
                                                {"QEV_SECRET_STORE", "memory"},
                                                {"LANG", "de_DE.UTF-8"}}),
        app_(rt_, env_) {
    ::unsetenv("QEV_NO_REAL_DEVICES");  // the clipboard is locked with it
    // The state and the room are registered before the module's own registration and set-up. The
    // room goes in under its base type, so code asking for a calls::PersonalRoom gets the hooked
    // one.
    app_.managed().manage(state_);
    app_.managed().manage<calls::PersonalRoom>(room_);
    module_->register_state(app_);
    auto set = module_->setup(app_);
    EXPECT_TRUE(set) << (set ? "" : set.error());
    secrets_ = app_.managed().get<secret_store::Secrets>();
    // This has to follow setup, which is what puts the Secrets object among the managed ones.
    room_->inner = stored_personal_room(app_, secrets_);
    calls_ = calls::Calls::get(app_).value();
  }
  ~InviteClipboard() override { fs::remove_all(root_); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The task runs on the runtime's threads and its result comes back through a future. The test
    // thread waits for it in pump_until instead of blocking in get().
    return pump_until(
        boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future));
  }
  // A running call without a session behind it.
  void fake_call() {
    auto [tx, rx] = signal::make_queue<engine::EngineCommand>();
    // Kept in the fixture, since a local receiver would be destroyed on return and leave the
    // call's sender without its other end.
    session_ = std::move(rx);
    auto local =
        std::make_shared<engine::LocalMedia>(engine::LocalMedia::new_shared(false), nullptr);
    // The engine slot is filled under the calls lock, as the runtime's threads may use the same
    // state.
    auto guard = calls_->lock_blocking();
    calls_->state().engine.emplace(
        "me", std::move(tx),
        std::make_shared<engine::InputQueue>(std::make_shared<signal::WakeSignal>(rt_.executor())),
        std::move(local), std::make_shared<engine::Counters>(),
        std::make_shared<engine::ConnectLock>(), engine::TaskHandle());
  }

  fs::path root_;
  surface::testing::MapEnv env_;
  // The runtime and the environment stand before app_, which is built from both. They are
  // therefore constructed first and destroyed after it.
  surface::Runtime rt_{2};
  surface::App app_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings{}, "0.0.0", state::ShellInfo{}));
  std::shared_ptr<HookedRoom> room_ = std::make_shared<HookedRoom>();
  std::shared_ptr<surface::SurfaceModule> module_ = make_engine_bridge_module("app.qev.desktop");
  std::shared_ptr<secret_store::Secrets> secrets_;
  std::shared_ptr<calls::Calls> calls_;
  signal::QueueReceiver<engine::EngineCommand> session_;
};

// The state holds the grouped spelling of the code, while the copied text is expected to carry the
// plain one. The German wording matches the LANG value in the fixture's environment.
TEST_F(InviteClipboard, TheCallsInvitationIsOnTheClipboard) {
  const auto code = core::InviteCode::generate().value();
  fake_call();
  state_->update([&](state::AppSnapshot& s) { s.join.code = code.grouped(); });
  EXPECT_TRUE(run(calls::copy_current_invite(calls_, app_, std::nullopt)));
  const std::string copied = xclip::read();
  EXPECT_EQ(copied, core::invite_text_web(code.str(), core::InviteLanguage::German));
  // What was copied joins the same room.
  EXPECT_EQ(core::InviteCode::from_link_or_code(copied).value(), code);
}

TEST_F(InviteClipboard, ThePersonalInviteCreatesTheRoomAndSwitchesTheDoorOn) {
  ASSERT_TRUE(save_door_switches(app_, false, true));  // off, do-not-disturb on
  // With the contact identity enabled, the copied link ends in a #contact= part holding the public
  // key.
  ASSERT_TRUE(secret_store::ContactIdentityRecord(*secrets_).set_enabled(true));
  auto stored = secret_store::PersonalRoomRecord(*secrets_).load();
  ASSERT_TRUE(stored);
  ASSERT_FALSE(stored.value());  // an empty store

  ASSERT_TRUE(run(calls::copy_personal_invite(app_)));
  // The code is taken from the secret store and not from the copied text, so the comparison below
  // also proves that the copied room was saved.
  const auto code = secret_store::PersonalRoomRecord(*secrets_).load().value();
  ASSERT_TRUE(code);
  const auto handle = secret_store::ContactIdentityRecord(*secrets_).load().value().value();
  // The link carries the grouped code, while the text around it is built with the plain one.
  const std::string link =
      "qev://room/" + code->grouped() + "#contact=" + handle->public_key().str();
  EXPECT_EQ(xclip::read(), core::invite_text_app(link, code->str(), core::InviteLanguage::German));
  EXPECT_TRUE(state_->snapshot().door.enabled);
  auto slot = app_.managed().get<SettingsStoreSlot>();
  EXPECT_TRUE(slot->store.local_state().door_enabled);
  // Switching the door on must leave do-not-disturb as the test saved it at the start.
  EXPECT_TRUE(slot->store.local_state().do_not_disturb);

  // A second copy gives the same room.
  xclip_write("elsewhere");
  // The clipboard was overwritten just before, so finding the invitation again proves a second
  // write and not a leftover of the first.
  ASSERT_TRUE(run(calls::copy_personal_invite(app_)));
  EXPECT_EQ(xclip::read(), core::invite_text_app(link, code->str(), core::InviteLanguage::German));
}

TEST_F(InviteClipboard, ACallStartedDuringTheCopyCancelsItAndLeavesTheClipboard) {
  xclip_write("before");
  // The hook fires inside contact_handle, so the change falls between the start of the copy and
  // its write. It takes the calls lock itself and would block for good if the copy held that lock
  // while reading the handle.
  room_->during_read = [this] {
    auto guard = calls_->lock_blocking();
    ++calls_->state().generation;  // a call attempt began
  };
  auto out = run(calls::copy_personal_invite(app_));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Das Kopieren wurde durch einen Anrufwechsel abgebrochen.");
  // The earlier text is still there, so the copy gave up before touching the clipboard and did not
  // have to restore it.
  EXPECT_EQ(xclip::read(), "before");
}

}  // namespace
}  // namespace qev::app::engine_bridge
