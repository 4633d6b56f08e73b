// Temporaries of writers killed mid-write, swept at the next start.
#include "qev/app/engine_bridge/leftovers.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tavro/graph/change_bus.hpp"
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

// The temporary of `pattern` that a writer which has ended left in `folder`.
fs::path left_by_ended_writer(const fs::path& folder,
                              const tavro::support::TempNamePattern& pattern,
                              std::string_view tail) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string own = tavro::support::temp_name(pattern, tail);
    std::ofstream(folder / own) << "half";
    (void)!::write(ends[1], own.data(), own.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  char buf[256];
  const ssize_t n = ::read(ends[0], buf, sizeof buf);
  ::close(ends[0]);
  ::waitpid(pid, nullptr, 0);
  return n > 0 ? folder / std::string(buf, static_cast<std::size_t>(n)) : fs::path();
}

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(InterruptedWrites, AreSweptFromOurFoldersOnly) {
  const fs::path root = fs::temp_directory_path() / ("leftovers-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path config = root / "config", data = root / "data", cache = root / "cache";
  const fs::path media = cache / "whatsnew" / "qev" / "0.19.2";
  const fs::path container = root / "tavro";
  const std::string call = "0b6f2c1e-2d4f-4b8e-9a51-7d3c2e1f0a9b";
  const fs::path session = data / "recordings" / call;
  const fs::path package = container / "handoff" / "call" / call;
  const fs::path result = container / "handoff" / "call-result" / call;
  for (const fs::path& f :
       {config, data / "chats", data / "logs", media, root / "elsewhere", session / "video",
        session / "share", session / "context", package / "context", result})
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
  // The recording writers and the change marker, in our folders and the
  // suite's container, which other apps share.
  namespace tg = tavro::graph;
  const std::string hex = "9f1c0a7e3b2d4c5f8e6a1b0c9d8e7f6a";
  struct Row {
    fs::path folder;
    tavro::support::TempNamePattern pattern;
    bool swept;
  };
  const std::vector<Row> rows{
      {session, kManifestTemporary, true},
      {session / "video", kVideoTemporary, true},
      {session / "share", kResultTemporary, true},
      {session / "context", kAttachmentTemporary, true},
      {package, kPackageTemporary, true},
      {package / "context", kPackageTemporary, true},
      {container, tg::kMarkerTemporary, true},
      {container, kPackageTemporary, false},  // not in our package folder
      {result, kResultTemporary, false},      // gofa's folder
      {root / "elsewhere", kVideoTemporary, false},
  };
  std::vector<fs::path> swept, kept;
  for (const Row& row : rows) {
    const fs::path left = left_by_ended_writer(
        row.folder, row.pattern, row.pattern.tail == 32 ? std::string_view(hex) : "k3x9q2");
    ASSERT_FALSE(left.empty());
    (row.swept ? swept : kept).push_back(left);
  }
  // Ours at work, and a pid-less name in the shared container.
  for (const fs::path& p : {container / tavro::support::temp_name(tg::kMarkerTemporary, hex),
                            container / ".tmpk3x9q2"}) {
    std::ofstream(p) << "busy";
    kept.push_back(p);
  }

  EXPECT_EQ(sweep_interrupted_writes(config, data, cache, container), 5u + swept.size());
  for (const fs::path& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(entries(config), 1u);
  EXPECT_TRUE(fs::exists(config / "settings.json"));
  EXPECT_EQ(entries(media), 0u);
  EXPECT_EQ(entries(root / "elsewhere"), 2u);
  EXPECT_TRUE(fs::exists(data / running));
  EXPECT_TRUE(fs::is_symlink(data / "chats" / ".tmpzz9zz9"));
  EXPECT_TRUE(fs::exists(data / "chats" / "notes.tmp"));
  EXPECT_FALSE(fs::exists(data / "chats" / ".tmpk3x9q2"));
  EXPECT_EQ(sweep_interrupted_writes(config, data, std::nullopt, std::nullopt), 0u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qev::app::engine_bridge
