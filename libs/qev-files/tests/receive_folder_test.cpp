// Receiving into a folder below a place that other users share, as /tmp.
#include "qev/files/receive_folder.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include "qev/files/part_file.hpp"

namespace qev::files {
namespace {

namespace fs = std::filesystem;

struct ReceiveFolder : ::testing::Test {
  void SetUp() override {
    root = fs::temp_directory_path() / ("qev-receive-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(shared);
    fs::create_directories(victim);
    ::chmod(shared.c_str(), 01777);  // like /tmp
  }
  void TearDown() override { fs::remove_all(root); }
  std::string refusal(const fs::path& call_folder) {
    Tid tid{};
    auto part = PartFile::create(call_folder, tid, 1);
    return part.ok() ? std::string("<accepted>") : part.error().text();
  }
  fs::path root = fs::temp_directory_path() / ("qev-receive-" + std::to_string(::getpid()));
  fs::path shared = root / "shared", victim = root / "other-user";
};

TEST_F(ReceiveFolder, AFolderAnotherUserControlsIsRefused) {
  const fs::path qev = shared / "Qev", call = qev / "0b6f2c1e-2d4f-4b8e-9a51-7d3c2e1f0a9b";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string error;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"a link planted at the name", [&] { fs::create_directory_symlink(victim, qev); },
       "i/o: the receive folder " + qev.string() + " is a link or not a folder"},
      {"a folder others may write to",
       [&] {
         fs::create_directories(qev);
         ::chmod(qev.c_str(), 0777);
       },
       "i/o: the receive folder " + qev.string() + " may be written by other users"},
      {"another user's folder",
       [&] {
         fs::create_directories(qev);
         ASSERT_EQ(::chown(qev.c_str(), 4242, 4242), 0);
       },
       "i/o: the receive folder " + qev.string() + " belongs to another user", true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(qev);
    c.plant();
    EXPECT_EQ(refusal(call), c.error) << c.what;
    EXPECT_TRUE(fs::is_empty(victim)) << c.what;
  }
}

TEST_F(ReceiveFolder, MadePrivateOrTakenWhenItIsOurs) {
  const fs::path qev = shared / "Qev", call = qev / "call";
  EXPECT_EQ(refusal(call), "<accepted>");
  struct stat st {};
  for (const fs::path& made : {qev, call}) {
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    EXPECT_EQ(st.st_uid, ::geteuid()) << made;
  }
  // A folder of ours that others may only read, and a link of our own in a
  // private folder (a Downloads folder kept elsewhere), stay usable.
  ::chmod(qev.c_str(), 0755);
  fs::create_directories(root / "home" / "elsewhere");
  fs::create_directory_symlink(root / "home" / "elsewhere", root / "home" / "Downloads");
  EXPECT_TRUE(prepare_receive_folder(root / "home" / "Downloads" / "Qev" / "call").ok());
  EXPECT_TRUE(fs::is_directory(root / "home" / "elsewhere" / "Qev" / "call"));
  EXPECT_TRUE(prepare_receive_folder(call).ok());
  // Writable by the user's own private group (a umask of 002 makes such
  // folders), where the system has one: still only the user's.
  ::chmod(qev.c_str(), 0775);
  ::chmod(call.c_str(), 0775);
  struct group* own = ::getgrgid(::getegid());
  struct passwd* me = ::getpwuid(::geteuid());
  if (own != nullptr && me != nullptr && std::string_view(own->gr_name) == me->pw_name)
    EXPECT_TRUE(prepare_receive_folder(call).ok());
  else
    EXPECT_FALSE(prepare_receive_folder(call).ok()) << "a group others share";
}

}  // namespace
}  // namespace qev::files
