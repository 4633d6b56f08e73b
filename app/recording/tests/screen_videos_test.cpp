// The call's screen recordings in a meeting recording: the hand-off's tracker
// fed by their outcomes, the carrying of the finished files into the session
// and the chat line of a kept one.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "handoff_fixture.hpp"
#include "qev/app/recording/screen_videos.hpp"
#include "qev/log/capture.hpp"

namespace qev::app::recording {
namespace {

using Kind = ScreenRecordingOutcome::Kind;
using namespace std::chrono_literals;

// The start time is a fixed instant, so two calls give equal times and a test can compare a
// tracked start with that of a fresh outcome.
ScreenRecordingOutcome outcome(Kind kind, fs::path file = {}) {
  ScreenRecordingOutcome o;
  o.kind = kind;
  o.file = std::move(file);
  o.started_at = std::chrono::system_clock::time_point{} + 1'766'005'200'123ms;
  return o;
}

TEST(ScreenTracker, OutcomesCountRunningRecordingsAndListTheSavedOnes) {
  auto tracker = std::make_shared<ScreenRecordingTracker>();
  std::vector<Kind> passed;
  auto next = std::make_shared<std::function<void(const ScreenRecordingOutcome&)>>(
      [&](const ScreenRecordingOutcome& o) { passed.push_back(o.kind); });
  // The local recording has no sharer and passes its outcomes on to `next`; the peer's has a
  // sharer and nobody to pass them to.
  auto local = track_screen_outcomes(tracker, std::nullopt, next);
  auto peer = track_screen_outcomes(tracker, std::string("bo"), nullptr);
  EXPECT_TRUE(tracker->wait_idle(0ms)) << "nothing runs";
  (*local)(outcome(Kind::Started));
  (*peer)(outcome(Kind::Started));
  (*peer)(outcome(Kind::Started));
  (*local)(outcome(Kind::Saved, "/a.mp4"));
  (*peer)(outcome(Kind::Failed));
  // Three recordings started and two ended, one saved and one failed, so one is left. A failure
  // counts as an end just as a save does.
  EXPECT_FALSE(tracker->wait_idle(0ms)) << "one still runs";
  (*peer)(outcome(Kind::Saved, "/b.mp4"));
  (*peer)(outcome(Kind::NothingRecorded));  // never below 0
  EXPECT_TRUE(tracker->wait_idle(0ms));
  const auto finished = tracker->finished();
  // Saved outcomes alone are listed, in the order they were reported; the failed one leaves no
  // entry.
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].file, "/a.mp4");
  EXPECT_FALSE(finished[0].sharer);
  EXPECT_EQ(finished[1].sharer, "bo");
  EXPECT_EQ(finished[0].started_at, outcome(Kind::Saved).started_at);
  // The local Started went through the same callback but is not passed on, and nothing of the
  // peer's arrives here.
  EXPECT_EQ(passed, (std::vector<Kind>{Kind::Saved}));
}

// The capture's carrying of the screen recordings, seen through its
// warnings: what is gone or no plain file, what is too large, what is one
// too many.
struct Carry : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("qev-carry-" + std::to_string(::getpid()));
  // Lies inside `root`, so removing `root` in TearDown takes the session and the source files
  // together.
  fs::path session = root / std::string(test::kCallId);
  // The audio side knows one participant, "bo", by the name "Bo". The names of the sharers are
  // looked up here.
  AudioResult audio = WriterFinished{{{"track-01.wav", "bo", "kb", "Bo", false}}, 1000};
  void SetUp() override { fresh(); }
  void TearDown() override { fs::remove_all(root); }
  // Empties the session and writes a new record, so a case that runs in a loop does not find the
  // videos of the one before it.
  void fresh() {
    fs::remove_all(session);
    fs::create_directories(session);
    ASSERT_TRUE(write_session_json(
        SessionRecord::started(std::string(test::kCallId), "2026-12-17T21:00:00.000Z", "r", {}),
        session));
  }
  // A sparse file of `bytes`, started `second` seconds into the epoch.
  FinishedScreenRecording file(const std::string& name, std::uint64_t bytes, int second,
                               std::optional<std::string> sharer = std::nullopt) {
    const auto path = root / name;
    std::ofstream(path).close();
    // Growing an empty file this way sets its size without writing data, which keeps the 4 GiB
    // cases cheap on file systems with sparse files.
    fs::resize_file(path, bytes);
    return {path, std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(second)),
            std::move(sharer)};
  }
  std::vector<forms::CallVideo> carry(std::vector<FinishedScreenRecording> list) {
    RecordingFiles files(session, 0);
    // "Ada" is the name that recordings without a sharer get.
    EXPECT_TRUE(capture_session(session, "Ada", std::move(list), files, {}, audio, 0));
    auto s = read_session_json(session);
    EXPECT_TRUE(s);
    // An unreadable record gives an empty list, so the caller's size check fails instead of the
    // test reading an error as a value.
    return s ? s->videos : std::vector<forms::CallVideo>{};
  }
  std::size_t warnings(const log::Capture& logs, std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.message == text;
    return n;
  }
};

TEST_F(Carry, InTheOrderTheyStartedWithTheirNames) {
  log::Capture logs;
  std::vector<FinishedScreenRecording> list{
      file("late.mp4", 10, 30, "bo"), file("early.mp4", 20, 10),
      file("same-a.mp4", 30, 20, "nobody"), file("same-b.mp4", 40, 20)};
  // This path was never created, and the next one is a folder. Both are left out with the same
  // warning and use up no number.
  list.push_back({root / "gone.mp4", list[0].started_at, std::nullopt});
  fs::create_directory(root / "folder.mp4");
  list.push_back({root / "folder.mp4", list[0].started_at, std::nullopt});
  const auto videos = carry(list);
  ASSERT_EQ(videos.size(), 4u);
  // Sorted by start: early (10 s), same-a and same-b (both 20 s), late (30 s). A sharer whom the
  // audio does not know, "nobody", becomes "Guest".
  const std::vector<std::pair<std::string, std::string>> expected{{"video/share-01.mp4", "Ada"},
                                                                  {"video/share-02.mp4", "Guest"},
                                                                  {"video/share-03.mp4", "Ada"},
                                                                  {"video/share-04.mp4", "Bo"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(videos[i].file, expected[i].first);
    EXPECT_EQ(videos[i].display_name, expected[i].second);
  }
  EXPECT_EQ(videos[0].started_at, "1970-01-01T00:00:10.000Z");
  // same-b has 40 bytes and was listed after same-a, so it must be the third.
  EXPECT_EQ(fs::file_size(session / "video/share-03.mp4"), 40u) << "equal times keep their order";
  EXPECT_EQ(warnings(logs, "a screen recording is no longer there; it is not handed off"), 2u);
}

TEST_F(Carry, WithinTheLimitsOfOneHandOff) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> sizes;
    std::size_t carried;
    std::size_t too_large;
    std::size_t too_many;
  };
  // One byte over 4 GiB is refused on its own, and the file after it is still carried. Files of
  // exactly 4 GiB pass until the total is used up: four fit, the fifth does not. Of forty small
  // files 32 are carried, and one warning covers the other eight.
  const Case cases[] = {
      {"4 GiB + 1, then 1 MB", {kScreenRecordingBytesLimit + 1, 1 << 20}, 1, 1, 0},
      {"five of 4 GiB", std::vector<std::uint64_t>(5, kScreenRecordingBytesLimit), 4, 1, 0},
      {"forty small ones", std::vector<std::uint64_t>(40, 1000), 32, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture logs;
    fresh();
    std::vector<FinishedScreenRecording> list;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      list.push_back(file("f" + std::to_string(i), c.sizes[i], static_cast<int>(i)));
    const auto videos = carry(list);
    ASSERT_EQ(videos.size(), c.carried);
    EXPECT_EQ(
        warnings(logs, "a screen recording is too large for the hand-off; it stays local only"),
        c.too_large);
    EXPECT_EQ(
        warnings(logs, "more screen recordings than a hand-off carries; the rest stay local only"),
        c.too_many);
    char last[32];
    // Numbers have no gaps: in the first case the refused file takes none, and the one carried is
    // share-01.
    std::snprintf(last, sizeof last, "video/share-%02zu.mp4", c.carried);
    EXPECT_EQ(videos.back().file, last);
  }
}

TEST_F(Carry, PlacingAFile) {
  const auto source = file("s.mp4", 5, 0).file;
  EXPECT_EQ(place_file(source, "relative-without-parent").error(), RecordingError::Invalid);
  std::ofstream(session / "x.mp4") << "older";
  ASSERT_TRUE(place_file(source, session / "x.mp4"));
  EXPECT_EQ(fs::file_size(session / "x.mp4"), 5u) << "an existing file is replaced";
  std::ofstream(session / "blocker") << "a file where a folder should be";
  // "blocker" is a plain file, so no folder can be made for the target, and that is reported as a
  // disk error.
  EXPECT_EQ(place_file(source, session / "blocker" / "y.mp4").error(), RecordingError::Disk);
}

TEST(RecordingChatLine, OncePerIdInOrderAndAtMost500) {
  std::vector<forms::ChatMessage> messages;
  add_recording_chat_line(messages, "b", "/b.mp4", 20);
  add_recording_chat_line(messages, "a", "/a.mp4", 20);
  add_recording_chat_line(messages, "c", "/c.mp4", 10);
  // The second "a" has an earlier time, yet neither moves the first line nor changes its path.
  add_recording_chat_line(messages, "a", "/other.mp4", 5);  // the same id: nothing
  ASSERT_EQ(messages.size(), 3u);
  // "c" was added last but its time is 10, so lines are placed by time and not by arrival.
  EXPECT_EQ(messages[0].id, "c");
  EXPECT_EQ(messages[1].id, "b") << "after the lines of its millisecond";
  EXPECT_EQ(messages[2].id, "a");
  EXPECT_EQ(messages[2].recording_path, "/a.mp4");
  EXPECT_TRUE(messages[2].system);
  EXPECT_FALSE(messages[2].mine);
  // Adds the times 0 to 599 to the three lines at 10, 20 and 20. The newest 500 are 100 to 599, so
  // those three are pushed out as well.
  for (int i = 0; i < 600; ++i) add_recording_chat_line(messages, "m" + std::to_string(i), "/p", i);
  ASSERT_EQ(messages.size(), 500u);
  EXPECT_EQ(messages.front().at, 100) << "the oldest went";
  EXPECT_TRUE(std::is_sorted(messages.begin(), messages.end(),
                             [](const auto& x, const auto& y) { return x.at < y.at; }));
}

}  // namespace
}  // namespace qev::app::recording
