// Temporaries of writers killed mid-write, swept at the next start.
#include "qev/app/engine_bridge/leftovers.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tavro/support/atomic_file.hpp"

namespace qev::app::engine_bridge {
namespace {

namespace fs = std::filesystem;

void die() {
  ::raise(SIGKILL);
}

// A child process that is killed after its temporary file is on disk and
// before the rename: what a kill -9 in the middle of a save leaves.
void killed_while_writing(const fs::path& target) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    tavro::support::testing::set_before_rename_hook(&die);
    (void)tavro::support::write_file_atomic(target, "half");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
}

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(InterruptedWrites, AreSweptFromOurFoldersOnly) {
  const fs::path root = fs::temp_directory_path() / ("leftovers-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path config = root / "config", data = root / "data", cache = root / "cache";
  const fs::path media = cache / "whatsnew" / "qev" / "0.19.2";
  for (const fs::path& f : {config, data / "chats", data / "logs", media, root / "elsewhere"})
    fs::create_directories(f);
  std::ofstream(config / "settings.json") << "{}";
  std::ofstream(data / "chats" / "0b6f2c1e-2d4f-4b8e-9a51-7d3c2e1f0a9b.json") << "{}";

  killed_while_writing(config / "settings.json");
  killed_while_writing(config / "window-sizes.json");
  killed_while_writing(data / "state.json");
  killed_while_writing(media / "intro.webm");
  killed_while_writing(root / "elsewhere" / "x.json");     // not our folder
  std::ofstream(data / "chats" / ".tmpk3x9q2") << "half";  // the chat writer's own pattern
  std::ofstream(data / "chats" / "notes.tmp") << "not ours";
  // A writer of this process at work, and a link named like ours: both stay.
  const std::string running = tavro::support::temp_file_name("state.json", ::getpid(), 7, 100);
  std::ofstream(data / running) << "busy";
  fs::create_symlink(config / "settings.json", data / "chats" / ".tmpzz9zz9");
  ASSERT_EQ(entries(config), 3u);

  EXPECT_EQ(sweep_interrupted_writes(config, data, cache), 5u);
  EXPECT_EQ(entries(config), 1u);
  EXPECT_TRUE(fs::exists(config / "settings.json"));
  EXPECT_EQ(entries(media), 0u);
  EXPECT_EQ(entries(root / "elsewhere"), 1u);
  EXPECT_TRUE(fs::exists(data / running));
  EXPECT_TRUE(fs::is_symlink(data / "chats" / ".tmpzz9zz9"));
  EXPECT_TRUE(fs::exists(data / "chats" / "notes.tmp"));
  EXPECT_FALSE(fs::exists(data / "chats" / ".tmpk3x9q2"));
  EXPECT_EQ(sweep_interrupted_writes(config, data, std::nullopt), 0u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qev::app::engine_bridge
