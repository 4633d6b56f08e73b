// The shared-file ledger over a temporary session folder: names as kept,
// each file once, nothing overwritten, and the messages clamped and sorted.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "qev/app/recording/recording_files.hpp"

namespace qev::app::recording {
namespace {

namespace fs = std::filesystem;

// Sets the last byte from n, so different numbers give different ids, while the same number gives
// the same file again; the repeated keep of id 1 and the expected folder names below rely on that.
proto::Uuid file_id(std::uint8_t n) {
  proto::Uuid u;
  u.bytes[15] = n;
  return u;
}

// Reads in binary so that no byte is translated. A file that cannot be opened gives an empty
// string, so a missing copy shows up as a mismatch and not as an exception.
std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(KeptFiles, NamesAsKept) {
  // The literal with \x7f is split because a hex escape takes every hex digit that follows, and
  // the "c" would become part of it. The bytes c2 a0 and e3 80 80 are the no-break and the
  // ideographic space, which are trimmed like plain ones. A name with nothing left becomes "file".
  const std::pair<std::string, std::string> names[] = {
      {"...", "file"},
      {"  a/b:c.txt  ", "a_b_c.txt"},
      {".profile", "profile"},
      {"..x", "x"},
      {"\tname", "_name"},  // a control becomes "_" before the trim
      {"a\\b\x7f"
       "c",
       "a_b_c"},
      {"x\xc2\x85y", "x_y"},  // U+0085, a C1 control
      {"\xc2\xa0 Bericht.pdf \xe3\x80\x80", "Bericht.pdf"},
      {"", "file"},
  };
  for (const auto& [offered, kept] : names) EXPECT_EQ(kept_file_name(offered), kept) << offered;
  EXPECT_EQ(rfc3339_utc_millis(1'766'005'200'123), "2025-12-17T21:00:00.123Z");
  // Times before 1970 round down to the earlier second: -1 is second -1 plus 999 ms, not second 0
  // with a negative fraction.
  EXPECT_EQ(rfc3339_utc_millis(-1), "1969-12-31T23:59:59.999Z");
  // A time too far off for a four-digit year falls back to the epoch.
  EXPECT_EQ(rfc3339_utc_millis(std::numeric_limits<std::int64_t>::max()),
            "1970-01-01T00:00:00.000Z");
}

TEST(KeptFiles, EachFileOnceNothingOverwrittenAndTheChatInOrder) {
  // The process id keeps test runs at the same moment apart, and the removal clears what an
  // aborted run with the same id left.
  const fs::path root = fs::temp_directory_path() / ("qev-kept-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path session = root / "session";
  fs::create_directories(root / "shared");
  std::ofstream(root / "shared" / "plan.txt") << "the plan";
  std::ofstream(root / "shared" / "late.txt") << "late";
  std::ofstream(root / "shared" / "big.bin") << std::string(16 << 20, 'b');
  fs::create_symlink(root / "shared" / "plan.txt", root / "shared" / "link.txt");
  const std::int64_t t0 = 1'766'005'200'000;
  {
    // A ledger with nothing noted gives an empty chat. The block ends its life before a second
    // ledger takes the same session folder.
    RecordingFiles files(session, t0);
    EXPECT_TRUE(files.finish(1000).empty());
  }

  // A target left from an earlier run.
  const std::string taken = "context/file-" + file_id(4).to_string() + "/taken.txt";
  fs::create_directories((session / taken).parent_path());
  std::ofstream(session / taken) << "earlier";

  RecordingFiles files(session, t0);
  const FileSender bo{"p2", "Bo"};
  // Noted first but 9000 ms in, past the 5000 given to finish: its position is clamped to 5000 and
  // it comes last, while sent_at keeps the real 21:00:09. The leading space of the name is
  // trimmed.
  files.keep(file_id(1), bo, " plan.txt", root / "shared" / "plan.txt", t0 + 9000);
  files.keep(file_id(1), bo, "again.txt", root / "shared" / "plan.txt", t0 + 100);  // once
  // Sent 500 ms before the start, so its position is clamped to 0.
  files.keep(file_id(2), bo, "early.txt", root / "shared" / "late.txt", t0 - 500);
  files.keep(file_id(3), bo, "missing.txt", root / "shared" / "nowhere", t0 + 200);
  files.keep(file_id(4), bo, "taken.txt", root / "shared" / "late.txt", t0 + 300);
  files.keep(file_id(5), bo, "link.txt", root / "shared" / "link.txt", t0 + 400);
  // Of one millisecond, the first noted copies longest.
  files.keep(file_id(6), bo, "same.txt", root / "shared" / "big.bin", t0 + 2000);
  // Four bytes against 16 MiB: if messages were ordered by when their copy ended, this one would
  // come ahead of id 6.
  files.keep(file_id(7), bo, "same.txt", root / "shared" / "late.txt", t0 + 2000);
  // Texts of one millisecond in the order they came, whatever their ids.
  files.keep_text("m-z", bo, "first", t0 + 3000);
  files.keep_text("m-a", bo, "second", t0 + 3000);
  const auto chat = files.finish(5000);

  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (const auto& m : chat) got.emplace_back(m.timestamp_ms, m.text);
  // Comparing the whole list also proves what is absent: the second offer of id 1, the missing
  // source, the taken target and the symbolic link leave no message.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "early.txt"},
                                                                     {2000, "same.txt"},
                                                                     {2000, "same.txt"},
                                                                     {3000, "first"},
                                                                     {3000, "second"},
                                                                     {5000, "plan.txt"}}));
  EXPECT_EQ(chat[1].id, "file-" + file_id(6).to_string()) << "same time: in the order noted";
  EXPECT_EQ(chat[2].id, "file-" + file_id(7).to_string());
  const auto& plan = chat[5];
  EXPECT_EQ(plan.id, "file-" + file_id(1).to_string());
  EXPECT_EQ(plan.sent_at, "2025-12-17T21:00:09.000Z");
  EXPECT_EQ(plan.sender_id, "p2");
  ASSERT_EQ(plan.attachments.size(), 1u);
  EXPECT_EQ(plan.attachments[0].payload_reference,
            "context/file-" + file_id(1).to_string() + "/plan.txt");
  EXPECT_EQ(plan.attachments[0].byte_count, 8);
  EXPECT_FALSE(plan.attachments[0].media_type);
  EXPECT_EQ(content(session / plan.attachments[0].payload_reference), "the plan");
  EXPECT_EQ(content(session / taken), "earlier") << "never overwritten";
  // No temporary is left anywhere below the session folder.
  for (const auto& e : fs::recursive_directory_iterator(session))
    EXPECT_FALSE(e.path().filename().string().starts_with(".part-")) << e.path();
  fs::remove_all(root);
}

}  // namespace
}  // namespace qev::app::recording
