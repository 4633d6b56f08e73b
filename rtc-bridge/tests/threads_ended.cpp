// A stopped pipeline's streaming threads go back to GLib's shared thread pool
// and end a moment later, on their own; one that ran a main loop (nicesrc
// waits for packets in one) frees GLib's dispatch record only as it ends. A
// program that returns right after its last connection went would run the
// leak check at exit beside threads still ending and see that record. So the
// program ends only once the pool's threads are gone.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Streaming threads are named "element:pad" (webrtcbin's own "name:pc" and
// "name:ice" too); GLib's pool threads that never ran a task "pool-<program>".
// The pool's spawner stays for the process's life.
std::string threads_still_ending() {
  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name == "pool-spawner") continue;
    if (name.find(':') != std::string::npos || name.starts_with("pool-"))
      names += (names.empty() ? "" : " ") + name;
  }
  return names;
}

class PoolThreadsEnded : public testing::Environment {
 public:
  void TearDown() override {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string left;
    // Asked again each time: a thread that finished its task after the last
    // request waits idle in the pool for up to 15 s.
    while (g_thread_pool_stop_unused_threads(), !(left = threads_still_ending()).empty()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "threads still running at the end: %s\n", left.c_str());
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
};

const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new PoolThreadsEnded);

}  // namespace
