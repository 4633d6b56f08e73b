/*
 * Checks two layers of path screening. is_sensitive_path is fed path strings with an optional base
 * folder, while open_safe_path works on real files and hands back a canonical path with an open
 * descriptor. The second test builds its own small tree in the temporary folder and moves a file
 * out and back, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "qev/app/engine_bridge/path_safety.hpp"

namespace qev::app::engine_bridge {
namespace {

namespace fs = std::filesystem;

TEST(SensitivePath, Table) {
  struct Case {
    const char* path;
    const char* base;  // nullptr: none
    bool want;
  };
  // Names match without regard to case, as .SSH shows. Some count only in context: Credentials
  // below Microsoft is sensitive, microsoft and vault in another arrangement are not. A hidden
  // folder counts only below the given base, so /home/u/Share/.hidden/file is refused with the
  // base /home/u/Share and passes without one.
  const Case cases[] = {
      {"/home/u/.SSH/id_ed25519", nullptr, true},
      {"/home/u/.Password-Store/mail.gpg", nullptr, true},
      {"/home/u/.netrc", nullptr, true},
      {"/home/u/AppData/Microsoft/Credentials/x", nullptr, true},
      {"/home/u/.config/gcloud/creds.json", nullptr, true},
      {"/Users/u/Library/Keychains/login", nullptr, true},
      {"/home/u/vault/notes.txt", nullptr, false},
      {"/home/u/microsoft/docs/vault", nullptr, false},
      {"/home/u/.config/qev/x", nullptr, false},
      {"/home/u/Share/.hidden/file", "/home/u/Share", true},
      {"/home/u/Share/.hidden/file", nullptr, false},
      {"/home/u/Share/sub/file", "/home/u/Share", false},
      {"/home/u/.hidden/file", "/home/u/Share", false},  // not below the base
      {"/home/u/Share", "/home/u/Share", false},
      {"/home/u/ÄRGER/.SSH/x", nullptr, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_sensitive_path(c.path, c.base ? std::optional<fs::path>(c.base) : std::nullopt),
              c.want)
        << c.path << " base " << (c.base ? c.base : "-");
}

TEST(OpenSafePath, LinksMissingFilesAndHiddenEntries) {
  const fs::path root = fs::temp_directory_path() / "path-safety";
  fs::remove_all(root);
  fs::create_directories(root / "share" / ".hidden");
  std::ofstream(root / "share" / "file.txt") << "x";
  std::ofstream(root / "share" / ".hidden" / "file.txt") << "x";
  fs::create_symlink(root / "share" / "file.txt", root / "share" / "link.txt");

  // The "." component is there so that the canonical path differs from the one passed in.
  auto plain = open_safe_path(root / "share" / "." / "file.txt", root / "share");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->canonical, fs::canonical(root / "share" / "file.txt"));
  // The descriptor is the checked file's, whatever the path becomes.
  fs::rename(root / "share" / "file.txt", root / "moved.txt");
  struct stat held {
  }, moved{};
  ASSERT_EQ(::fstat(plain->file->fd(), &held), 0);
  ASSERT_EQ(::stat((root / "moved.txt").c_str(), &moved), 0);
  // Equal inode numbers show that the descriptor still refers to the renamed file.
  EXPECT_EQ(held.st_ino, moved.st_ino);
  // Moved back because link.txt points at this place and would otherwise dangle in the next check.
  fs::rename(root / "moved.txt", root / "share" / "file.txt");
  EXPECT_EQ(open_safe_path(root / "share" / "link.txt").error(), PathSafetyError::Link);
  EXPECT_EQ(open_safe_path(root / "share" / "missing.txt").error(), PathSafetyError::Unresolvable);
  EXPECT_EQ(open_safe_path(root / "share" / ".hidden" / "file.txt", root / "share").error(),
            PathSafetyError::Sensitive);
  // The same file opens without a base, since the hidden folder is then not judged.
  EXPECT_TRUE(open_safe_path(root / "share" / ".hidden" / "file.txt").ok());
  fs::remove_all(root);
}

}  // namespace
}  // namespace qev::app::engine_bridge
