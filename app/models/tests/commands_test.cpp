// The model commands through the shell's dispatch over the fake shell, with
// the production fetcher, which must refuse the loopback repository.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "command_answers.hpp"
#include "fake_shell.hpp"
#include "qev/app/commands/call.hpp"
#include "qev/app/models/commands.hpp"

namespace qev::app::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using surface::testing::FakeShell;
using surface::testing::MapEnv;

// Each test gets its own shell, app and dispatch, with a data directory named after the process id
// so that test processes running side by side do not meet.
class Commands : public ::testing::Test {
 protected:
  explicit Commands(std::string data_dir = "")
      : root_(fs::temp_directory_path() / ("models-cmd-" + std::to_string(::getpid()))),
        env_({{"QEV_DATA_DIR", data_dir.empty() ? root_.string() : data_dir}}),
        app_(rt_, env_),
        dispatch_([this](std::function<void()> job) { rt_.spawn(std::move(job)); }) {
    app_.attach_shell(&shell_);
    manage_models(app_, "https://127.0.0.1:9/repo");
    bind_model_commands(app_, dispatch_, "qev-test");
  }
  ~Commands() override { fs::remove_all(root_); }

  std::string call(const std::string& name, json args = json::object()) {
    return commands::testing::handle_on_main(shell_, dispatch_, name, std::move(args), "settings");
  }

  // Declaration order matters, as members are built in it: env_ reads root_, app_ takes rt_ and
  // env_, and dispatch_ spawns its jobs on rt_.
  fs::path root_;
  surface::Runtime rt_{2};
  MapEnv env_;
  surface::App app_;
  FakeShell shell_;
  commands::Dispatch dispatch_;
};

TEST_F(Commands, AnswersStatusRefusesBadArgumentsAndFailsALoopbackRepository) {
  const auto missing = json::parse(call("get_ai_music_model_status"));
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0]["model"], "small");
  EXPECT_EQ(missing[0]["phase"], "missing");
  // The total comes back although nothing has been downloaded yet.
  EXPECT_EQ(missing[1]["bytesTotal"], 4164096058u);

  // Covers a missing model, an unknown one (names are case-sensitive) and one of the wrong type;
  // each answer must name the argument.
  for (const json& args : {json::object(), json{{"model", "Base"}}, json{{"model", 1}}})
    EXPECT_NE(call("start_ai_music_model_download", args).find("model"), std::string::npos) << args;

  // The public client refuses the loopback address: the start answers null
  // and the status shows the network failure.
  EXPECT_EQ(call("start_ai_music_model_download", {{"model", "small"}}), "null");
  json status;
  // The download fails on another thread, so the status is polled for up to 2000 times 5 ms, about
  // ten seconds.
  for (int i = 0; i < 2000; ++i) {
    status = json::parse(call("get_ai_music_model_status"))[0];
    if (status["phase"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status["phase"], "failed");
  // Only a volume with room for the model gets as far as the request.
  const auto free_bytes = qev::models::volume_free_bytes(root_).value_or(0);
  // An unreadable free space counts as 0 above, which expects insufficient_space.
  EXPECT_EQ(status["error"], free_bytes >= 1840072891u ? "network" : "insufficient_space");
  // Expected whichever error came, so the folder has to be made before both the space check and
  // the request can fail.
  EXPECT_TRUE(fs::is_directory(root_ / "AI" / "MagentaRealtime2" / "models" / "mrt2_small"));

  // Pausing a model that was never started is not an error.
  EXPECT_EQ(call("pause_ai_music_model_download", {{"model", "base"}}), "null");
  EXPECT_EQ(call("delete_ai_music_model", {{"model", "small"}}), "null");
  // Deleting also clears the failed phase, not just the files.
  EXPECT_EQ(json::parse(call("get_ai_music_model_status"))[0]["phase"], "missing");

  // The exit's stop ends even with nothing running.
  std::promise<void> stopped;
  // The callback fulfils the promise, and the time limit below turns a stop that hangs into a
  // failed expectation.
  app_.managed().get<surface::ModelDownloadManager>()->stop([&] { stopped.set_value(); });
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Swaps in a data directory that is not absolute and keeps the rest of the setup.
class RelativeDataDir : public Commands {
 protected:
  RelativeDataDir() : Commands("relative/data") {}
};

TEST_F(RelativeDataDir, EveryCommandAnswersTheStorageText) {
  // Pause and delete must refuse as well, although there is nothing to store for them.
  for (const char* name : {"get_ai_music_model_status", "start_ai_music_model_download",
                           "pause_ai_music_model_download", "delete_ai_music_model"})
    EXPECT_EQ(call(name, {{"model", "small"}}),
              "error: Das Modell konnte lokal nicht gespeichert werden.")
        << name;
}

}  // namespace
}  // namespace qev::app::models
