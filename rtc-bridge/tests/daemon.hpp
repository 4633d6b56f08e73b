#pragma once
// Helper daemons of the tests (coturn, PulseAudio): started with a known
// process id, output discarded, stopped by that id.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rtc_bridge::test {

class Daemon {
 public:
  bool spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  // Polls `ready` every 50 ms for up to five seconds.
  template <class P>
  bool wait_ready(P ready) {
    for (int i = 0; i < 100; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~Daemon() { stop(); }

  // A private PulseAudio server under XDG_RUNTIME_DIR with the given
  // --load=... module lines; true once its socket exists.
  bool start_pulse(const std::vector<std::string>& modules) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) return false;
    const auto socket = std::filesystem::path(runtime) / "pulse" / "native";
    std::vector<std::string> args{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n"};
    args.insert(args.end(), modules.begin(), modules.end());
    args.push_back("--load=module-native-protocol-unix");
    return spawn(std::move(args)) && wait_ready([&] { return std::filesystem::exists(socket); });
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace rtc_bridge::test
