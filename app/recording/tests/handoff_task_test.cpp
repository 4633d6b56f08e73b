// The capture of an ended recording with the call's screen recordings: which
// are carried into the session folder (in start order, within the count and
// size limits; sparse files stand for the large ones), under which names,
// and how the tracker's wait ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "handoff_fixture.hpp"
#include "qev/app/recording/handoff_task.hpp"

namespace qev::app::recording {
namespace {

using namespace std::chrono_literals;
using test::Place;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

const std::string kA(32, 'a'), kB(32, 'b');

// A file of `size` bytes that takes no space.
fs::path sparse(const fs::path& file, std::uint64_t size) {
  fs::create_directories(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // Growing an empty file with ftruncate leaves a hole, so the size limits see the full length
  // while the disk holds no data.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return file;
}

// One session folder and the call's data folder; a test changes audio or the files on disk and
// then calls run. Members are built in declaration order, so p must stay ahead of call_data.
struct Capture {
  Place p;
  fs::path call_data = p.home / "Documents" / "Qev";
  AudioResult audio = WriterFinished{
      {{"track-01.wav", kA, kA, "Ada", true}, {"track-02.wav", kB, kB, "Bo", false}}, 1000};
  Capture() {
    // capture_session works on a manifest already on disk, so one in the Recording stage is
    // written first.
    auto s =
        SessionRecord::started(std::string(test::kCallId), "2026-12-17T21:00:00.000Z", "r", {kB});
    fs::create_directories(p.folder);
    EXPECT_TRUE(write_session_json(s, p.folder));
  }
  FinishedScreenRecording recording(int n, std::uint64_t size, Time at,
                                    std::optional<std::string> sharer = std::nullopt) {
    return {sparse(call_data / ("share-" + std::to_string(n) + ".mp4"), size), at, sharer};
  }
  tavro::support::Result<void, RecordingError> run(std::vector<FinishedScreenRecording> list) {
    RecordingFiles files(p.folder, 0);
    // The 7 comes back as the manifest's dropped_chunks, and a recording without a sharer is named
    // after the "Ada" given here.
    return capture_session(p.folder, "Ada", std::move(list), files, {{"id-b", "Bo", false}}, audio,
                           7);
  }
  std::vector<std::string> carried() const {
    std::vector<std::string> out;
    for (const auto& v : p.manifest().videos) out.push_back(v.file + " " + v.display_name);
    return out;
  }
};

// This is 2026-06-17T21:00:00Z; the first test expects a started_at two seconds later.
const Time kT0 = Time(std::chrono::seconds(1'781'730'000));

// With recording 1 gone, 39 are left and sort as 3, 2, 4, 5 and so on. The 32nd is recording 33,
// so 34 to 40 are left out. The new names count the carried files and do not keep the source's
// number.
TEST(CaptureSession, CarriesTheFirst32ByStartTimeAndSkipsWhatIsGone) {
  Capture c;
  std::vector<FinishedScreenRecording> list;
  // Finished in reverse order; two start at the same time (kept in finishing order).
  for (int i = 40; i >= 1; --i)
    list.push_back(c.recording(i, 1000, kT0 + std::chrono::seconds(i == 3 ? 2 : i)));
  fs::remove(list[39].file);  // recording 1, the earliest, was deleted
  ASSERT_TRUE(c.run(list));
  const auto s = c.p.manifest();
  EXPECT_EQ(s.stage, forms::SessionStage::Captured);
  EXPECT_EQ(s.duration_ms, 1000);
  EXPECT_EQ(s.dropped_chunks, 7u);
  EXPECT_EQ(s.recipients.size(), 1u);
  ASSERT_EQ(s.videos.size(), 32u);
  EXPECT_EQ(s.videos[0].file, "video/share-01.mp4");
  EXPECT_EQ(s.videos[31].file, "video/share-32.mp4");
  EXPECT_EQ(s.videos[0].started_at, "2026-06-17T21:00:02.000Z");
  // Recording 3 started with 2 and finished before it: it comes first.
  struct stat first {
  }, three{};
  ::stat((c.p.folder / "video/share-01.mp4").c_str(), &first);
  ::stat((c.call_data / "share-3.mp4").c_str(), &three);
  EXPECT_EQ(first.st_ino, three.st_ino) << "carried by a hard link";
  EXPECT_FALSE(fs::exists(c.p.folder / "video/share-33.mp4"));
}

TEST(CaptureSession, SizeLimitsSkipOnlyTheRecordingsThatDoNotFit) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  {
    Capture c;
    test::write_bytes(c.p.folder / "video/share-01.mp4", "an earlier file");
    // The first is one byte over the limit for a single file. Only carried recordings get a
    // number, so the second becomes share-01 and takes the place of the file already there.
    ASSERT_TRUE(c.run({c.recording(1, 4 * kGiB + 1, kT0), c.recording(2, 1'000'000, kT0 + 1s)}));
    EXPECT_EQ(c.carried(), (std::vector<std::string>{"video/share-01.mp4 Ada"}));
    EXPECT_EQ(fs::file_size(c.p.folder / "video/share-01.mp4"), 1'000'000u) << "replaced";
  }
  {
    Capture c;
    std::vector<FinishedScreenRecording> list;
    for (int i = 0; i < 5; ++i)
      list.push_back(c.recording(i, 4 * kGiB, kT0 + std::chrono::seconds(i)));
    // Each recording is exactly at the 4 GiB limit and passes by itself; four add up to 16 GiB,
    // and the fifth would make 20.
    ASSERT_TRUE(c.run(list));
    EXPECT_EQ(c.carried().size(), 4u) << "exactly 16 GiB fit";
  }
}

TEST(CaptureSession, APeersShareIsNamedAfterItsTrack) {
  Capture c;
  // Sharer kB has an audio track, which gives Bo; the id of 32 e's has none, which gives Guest.
  ASSERT_TRUE(
      c.run({c.recording(1, 10, kT0, kB), c.recording(2, 10, kT0 + 1s, std::string(32, 'e')),
             c.recording(3, 10, kT0 + 2s)}));
  EXPECT_EQ(c.carried(),
            (std::vector<std::string>{"video/share-01.mp4 Bo", "video/share-02.mp4 Guest",
                                      "video/share-03.mp4 Ada"}));
}

TEST(CaptureSession, FailsWithoutItsAudioOrItsManifest) {
  Capture c;
  c.audio.reset();
  EXPECT_EQ(c.run({}).error(), RecordingError::Disk);
  EXPECT_EQ(c.p.manifest().stage, forms::SessionStage::Recording);
  fs::remove(c.p.folder / kManifestName);
  // The audio is present again, so the missing manifest is the only cause left for the error.
  c.audio = WriterFinished{};
  EXPECT_EQ(c.run({}).error(), RecordingError::Disk);
}

TEST(ScreenRecordingTracker, TheWaitEndsWhenEveryRecordingReported) {
  ScreenRecordingTracker t;
  EXPECT_TRUE(t.wait_idle(0ms)) << "nothing runs";
  t.started();
  t.started();
  EXPECT_FALSE(t.wait_idle(1ms));
  t.ended_without_file();
  t.saved({"/x.mp4", kT0, std::nullopt});
  EXPECT_TRUE(t.wait_idle(0ms));
  t.ended_without_file();  // never below zero
  // If the extra end had taken the count to -1, this start would bring it to 0 and the wait would
  // end at once.
  t.started();
  EXPECT_FALSE(t.wait_idle(0ms));
  ASSERT_EQ(t.finished().size(), 1u);
}

}  // namespace
}  // namespace qev::app::recording
