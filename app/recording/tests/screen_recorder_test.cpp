// The screen recorder: which starts it takes, pauses, the worker's frame
// order and outcomes, the stale staging sweep, and a real MP4 read back by
// gst-discoverer.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "qev/app/recording/screen_recorder.hpp"
#include "qev/app/recording/screen_target.hpp"
#include "qev/log/capture.hpp"

namespace qev::app::recording {
namespace {

namespace fs = std::filesystem;
using Kind = ScreenRecordingOutcome::Kind;
using namespace std::chrono_literals;

// The number goes big-endian into the last four bytes, so each n gives its own id: 5000 is 0x1388,
// which puts 0x13 in byte 14 and 0x88 in byte 15. Byte 0 is fixed, so no id made here is all
// zeros, not even for n = 0.
proto::Uuid round_id(std::uint32_t n) {
  proto::Uuid u;
  u.bytes[0] = 0x40;
  u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// Rows are packed without padding: the default 64 x 48 picture has a stride of 256 bytes and a
// buffer of 12,288. Each call allocates its own buffer, so frames waiting in a queue share no
// pixels.
GatedFrame frame(std::uint32_t w = 64, std::uint32_t h = 48, std::uint8_t fill = 0x80) {
  return {0,        std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4, fill),
          w * 4ull, w,
          h,        0};
}

// The outcomes one recording reported, waited for without sleeping.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ScreenRecordingOutcome> seen;
  // The callback keeps a plain pointer to this object, so an Outcomes must outlive each recording
  // that can still report to it. The lock is needed because a recording may report from its worker
  // thread while the test reads.
  ScreenOutcomeCallback callback() {
    return std::make_shared<std::function<void(const ScreenRecordingOutcome&)>>(
        [this](const ScreenRecordingOutcome& o) {
          std::lock_guard lock(mu);
          seen.push_back(o);
          cv.notify_all();
        });
  }
  // Waits until the newest outcome is something other than Started and returns a copy of it. There
  // is no timeout: a recording that reports no end hangs the test here.
  ScreenRecordingOutcome wait_end() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !seen.empty() && seen.back().kind != Kind::Started; });
    return seen.back();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// A writer that notes what reaches it and can be held inside `write`.
struct Notes {
  // Guards the fields below, which the test thread and a worker both touch. A test may read them
  // without it once the worker has been joined, or when the worker ran on the test's own thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint64_t> offsets;
  std::vector<RecordingFrame> frames;
  std::size_t opened = 0;
  std::vector<fs::path> folders;  // where each file was opened
  // While true, `write` blocks before it notes anything. Whoever clears it must also notify `cv`,
  // or the writer sleeps on.
  bool hold = false;
  bool skip_all = false;
  // When set, each `write` returns this error and leaves `offsets` and `frames` as they were.
  std::optional<ScreenRecordingError> fail_write;
};
class NotingWriter final : public ScreenRecordingWriter {
 public:
  explicit NotingWriter(std::shared_ptr<Notes> n) : n_(std::move(n)) {}
  ScreenResult<bool> write(const RecordingFrame& frame, std::uint64_t offset) override {
    std::unique_lock lock(n_->mu);
    // The wait gives up the mutex, so a test can take it to clear `hold` while the worker is stuck
    // here.
    n_->cv.wait(lock, [&] { return !n_->hold; });
    if (n_->fail_write) return tavro::support::Err(*n_->fail_write);
    n_->offsets.push_back(offset);
    n_->frames.push_back(frame);
    // Wakes `Recorder::feed`, which waits for `offsets` to grow.
    n_->cv.notify_all();
    // True tells the worker that the frame was skipped. The frame has been noted by then all the
    // same, so the notes count frames that arrived, not frames that were kept.
    return ScreenResult<bool>(n_->skip_all);
  }
  // Reports a fixed path without making a file, so a recording that reaches this point counts as
  // saved even when every one of its frames was skipped.
  ScreenResult<std::optional<fs::path>> finish() override {
    return std::optional<fs::path>("/kept.mp4");
  }
  void abort() override {}

 private:
  std::shared_ptr<Notes> n_;
};
class NotingFactory final : public ScreenRecordingWriterFactory {
 public:
  explicit NotingFactory(std::shared_ptr<Notes> n) : n_(std::move(n)) {}
  // All writers of one factory share its Notes, so the offsets of several recordings land in one
  // list in the order they were written.
  ScreenResult<std::unique_ptr<ScreenRecordingWriter>> open(const fs::path& folder,
                                                            const std::string&,
                                                            const RecordingFrame&) override {
    std::lock_guard lock(n_->mu);
    ++n_->opened;
    n_->folders.push_back(folder);
    return std::unique_ptr<ScreenRecordingWriter>(new NotingWriter(n_));
  }

 private:
  std::shared_ptr<Notes> n_;
};

// `notes` has to be declared before `recorder`, whose initializer passes it to the factory;
// members are initialized in the order they are declared. The process id in the folder name keeps
// test programs that run side by side apart.
struct Recorder : ::testing::Test {
  fs::path folder = fs::temp_directory_path() / ("qev-screen-" + std::to_string(::getpid()));
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
  ScreenRecorder recorder{std::make_shared<NotingFactory>(notes)};
  ScreenRecordingKey key{round_id(1), 7, 3};

  void SetUp() override { fs::create_directories(folder); }
  void TearDown() override {
    // The worker is joined before the folder goes, so nothing is still using it during the
    // removal.
    recorder.close_and_join();
    fs::remove_all(folder);
  }
  // Offers a frame until the writer has it (a queue still full drops it; a
  // second copy that gets in is dropped as not later).
  void feed(std::uint64_t stamp) {
    // Counted before the first offer, so a frame that is written at once is still seen as new. The
    // loop has no limit: call this only while the recorder accepts frames, the writer is not held,
    // and the stamp is later than the last one written.
    const auto before = written();
    for (;;) {
      recorder.offer(frame(), stamp);
      std::unique_lock lock(notes->mu);
      // After 10 ms without a new offset the frame is taken as dropped and offered again.
      if (notes->cv.wait_for(lock, 10ms, [&] { return notes->offsets.size() > before; })) return;
    }
  }
  std::size_t written() {
    std::lock_guard lock(notes->mu);
    return notes->offsets.size();
  }
};

TEST_F(Recorder, StartsOnlyWhenAllowedAndPassingAndRecordsARoundOnce) {
  Outcomes o;
  EXPECT_FALSE(recorder.start(key, folder, false, true, o.callback()));
  EXPECT_FALSE(recorder.start(key, folder, true, false, o.callback()));
  EXPECT_EQ(o.count(), 0u);

  ASSERT_TRUE(recorder.start(key, folder, true, true, o.callback()));
  // Read straight after `start` without waiting, so Started has to be reported before `start`
  // returns.
  EXPECT_EQ(o.seen.front().kind, Kind::Started);
  // The same key again resumes the running recording.
  EXPECT_TRUE(recorder.start(key, folder, true, true, o.callback()));
  EXPECT_EQ(recorder.worker_count(), 1u);
  // Another call or share is refused while it runs.
  EXPECT_FALSE(recorder.start({round_id(2), 8, 3}, folder, true, true, o.callback()));
  EXPECT_FALSE(recorder.start({round_id(2), 7, 4}, folder, true, true, o.callback()));

  // No frame was offered, so the end is NothingRecorded rather than Saved.
  recorder.stop();
  EXPECT_EQ(o.wait_end().kind, Kind::NothingRecorded);
  // An ended round stays refused until 1,024 newer rounds pushed it out.
  EXPECT_FALSE(recorder.start(key, folder, true, true, o.callback()));
  // With 1,024 rounds remembered this starts rounds 100 to 1122, which is 1,023 of them. Together
  // with round 1 they fill the memory exactly, so round 1 is still refused after the loop.
  for (std::uint32_t r = 100; r < 100 + kRememberedRounds - 1; ++r) {
    ASSERT_TRUE(recorder.start({round_id(r), 7, 3}, folder, true, true, nullptr));
    recorder.stop();
  }
  EXPECT_FALSE(recorder.start(key, folder, true, true, nullptr));
  // Round 5000 is the 1,024th newer round and pushes round 1 out. The refused start just before
  // must not count as a fresh use of round 1, or the last start would be refused too.
  ASSERT_TRUE(recorder.start({round_id(5000), 7, 3}, folder, true, true, nullptr));
  recorder.stop();
  EXPECT_TRUE(recorder.start(key, folder, true, true, nullptr));
}

TEST_F(Recorder, ANewRoundOfTheSameShareEndsTheRunningRecording) {
  Outcomes first, second;
  ASSERT_TRUE(recorder.start(key, folder, true, true, first.callback()));
  // One frame has to reach the writer before the next round starts, or the first recording would
  // end as NothingRecorded.
  feed(1'000);
  ASSERT_TRUE(recorder.start({round_id(2), 7, 3}, folder, true, true, second.callback()));
  const auto ended = first.wait_end();
  EXPECT_EQ(ended.kind, Kind::Saved);
  EXPECT_EQ(ended.file, "/kept.mp4");
  EXPECT_TRUE(recorder.running());
  // stop_if with the old key leaves the new recording alone.
  recorder.stop_if(key);
  EXPECT_TRUE(recorder.running());
  // The second recording got no frame, so its end differs from the first one's although both were
  // ended from outside.
  recorder.stop_if({round_id(2), 7, 3});
  EXPECT_EQ(second.wait_end().kind, Kind::NothingRecorded);
}

TEST_F(Recorder, PausesDropFramesAndKeepTheTimeBase) {
  ASSERT_TRUE(recorder.start(key, folder, true, true, nullptr));
  // Sets the time base: the first written stamp, 1,000, becomes offset 0.
  feed(1'000);
  recorder.pause_if({round_id(9), 7, 3});  // another key: nothing changes
  EXPECT_TRUE(recorder.accepting());
  recorder.pause_if(key);
  // Offered during the pause, so its offset of 1,000 must be missing from the list at the end.
  recorder.offer(frame(), 2'000);
  EXPECT_FALSE(recorder.accepting());
  // The share paused too: the meeting recording's resume waits for the share.
  recorder.set_paused(true);
  // Starting the running key again lifts the pause made by `pause_if`, but not the one made by
  // `set_paused`. Frames are accepted once both are gone.
  EXPECT_TRUE(recorder.start(key, folder, true, true, nullptr));
  EXPECT_FALSE(recorder.accepting());
  recorder.set_paused(false);
  EXPECT_TRUE(recorder.accepting());
  feed(5'000);
  // The worker is still running here, so the notes are read under their lock.
  std::lock_guard lock(notes->mu);
  // 5,000 minus the base of 1,000 gives 4,000: the paused time stays in the recording as a gap and
  // is not cut out.
  EXPECT_EQ(notes->offsets, (std::vector<std::uint64_t>{0, 4'000}));
}

TEST_F(Recorder, TakesOnlyFramesWithALaterOffset) {
  log::Capture logs;
  ASSERT_TRUE(recorder.start(key, folder, true, true, nullptr));
  feed(10'000);
  // The base is 10,000, so this frame and the next both come to offset 0, which is not later than
  // the 0 already written. The frame at 10,500 comes to 500 and passes.
  recorder.offer(frame(), 10'000);  // the same stamp
  recorder.offer(frame(), 4'000);   // before the base: offset 0
  feed(10'500);
  // Joining ends the worker, so the offsets below can be read without the lock.
  recorder.close_and_join();
  EXPECT_EQ(notes->offsets, (std::vector<std::uint64_t>{0, 500}));
  std::size_t dropped = 0;
  for (const auto& e : logs.events_for(kScreenRecordingTarget))
    if (e.message == "screen recording dropped a frame without a later timestamp") ++dropped;
  // At least two, not exactly two: `feed` may have queued a second copy of its own frame, which is
  // dropped with the same message.
  EXPECT_GE(dropped, 2u);
}

TEST_F(Recorder, OfferNeverWaitsForAStalledWriter) {
  ASSERT_TRUE(recorder.start(key, folder, true, true, nullptr));
  // Brings the worker past opening its file and the first write, so the hold set next catches a
  // later frame.
  feed(1);
  {
    std::lock_guard lock(notes->mu);
    notes->hold = true;
  }
  // One frame is held inside the writer, two wait in the queue, the rest are dropped.
  for (std::uint64_t s = 2; s < 200; ++s) recorder.offer(frame(), s);
  {
    std::lock_guard lock(notes->mu);
    notes->hold = false;
    notes->cv.notify_all();
  }
  recorder.close_and_join();
  // One frame from `feed`, one held in the writer and the queue's capacity: with room for two that
  // makes four of the 199 stamps. It is an upper bound because fewer may get through.
  EXPECT_LE(notes->offsets.size(), 1u + 1u + kScreenQueueCapacity);
}

TEST(ScreenWorker, ReportsTheWritersFailuresAndTheEmptyRecording) {
  const auto folder = fs::temp_directory_path() / ("qev-screen-w-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  struct Case {
    const char* what;
    std::shared_ptr<ScreenRecordingWriterFactory> factory;
    int frames;
    Kind kind;
    // Empty means that the row expects no error; the check below is then left out.
    std::optional<ScreenRecordingError> error;
  };
  auto failing = std::make_shared<Notes>();
  failing->fail_write = ScreenRecordingError::WriterFailed;
  auto skipping = std::make_shared<Notes>();
  skipping->skip_all = true;
  // The first two rows use the same factory, which cannot open a file. Without a frame the result
  // is still NothingRecorded, so a file is opened for the first frame and not before.
  const Case cases[] = {
      {"installed factory", std::make_shared<UnavailableScreenRecordingWriterFactory>(), 1,
       Kind::Failed, ScreenRecordingError::WriterUnavailable},
      {"no frame", std::make_shared<UnavailableScreenRecordingWriterFactory>(), 0,
       Kind::NothingRecorded, std::nullopt},
      {"write fails", std::make_shared<NotingFactory>(failing), 2, Kind::Failed,
       ScreenRecordingError::WriterFailed},
      {"every frame skipped", std::make_shared<NotingFactory>(skipping), 3, Kind::Saved,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture logs;
    Outcomes o;
    auto queue = std::make_shared<ScreenQueue>();
    // Two frames are the most that fit into the queue before anything reads it, so the row that
    // asks for 3 sends two.
    for (int i = 0; i < c.frames && i < 2; ++i)
      ASSERT_EQ(queue->try_send({frame(), 1'000u + i}), ScreenQueue::Send::Queued);
    // The worker runs on this thread in the next call. Closing the queue first lets it take what
    // is queued and then end, where an open queue would leave it waiting for more frames.
    queue->close_sender();
    run_screen_recording_worker(queue, folder, "n", o.callback(), c.factory);
    const auto end = o.wait_end();
    EXPECT_EQ(end.kind, c.kind);
    if (c.error) EXPECT_EQ(end.error, *c.error);
    const bool warned = logs.contains_message("screen recording was not saved");
    // A warning is logged for a failure alone; a recording without frames ends quietly.
    EXPECT_EQ(warned, c.kind == Kind::Failed);
    // A worker that ended takes no more frames.
    EXPECT_EQ(queue->try_send({frame(), 9}), ScreenQueue::Send::Gone);
  }
  fs::remove_all(folder);
}

TEST(PeerShares, ARecordingKeepsTheSizeOfItsFirstFrame) {
  // 3840 x 2400 is too high and shrinks by 0.9 to 3456 x 2160, which keeps its shape. Odd sides go
  // down to the next even number, 5 to 4, but not below 2, so 1 x 1 grows to 2 x 2.
  const std::pair<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>>
      cases[] = {{{2560, 1440}, {2560, 1440}},
                 {{3840, 2400}, {3456, 2160}},
                 {{5, 5}, {4, 4}},
                 {{2, 2}, {2, 2}},
                 {{1, 1}, {2, 2}}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(peer_target_size(in.first, in.second), out) << in.first << "x" << in.second;

  // An I420 frame fixes 8 x 6; an NV12 frame twice the size is scaled to it.
  auto notes = std::make_shared<Notes>();
  auto queue = std::make_shared<ScreenQueue>();
  // I420 holds a full brightness plane and two quarter-size colour planes: 48 + 2 x 12 = 72 bytes
  // for 8 x 6.
  std::vector<std::uint8_t> i420(8 * 6 + 2 * 4 * 3, 128);
  auto first = media::FrameImage::make(8, 6, media::PixelLayout::I420, 8, 1'000, i420);
  // NV12 keeps both colour parts interleaved in one plane of half the height: 192 + 96 = 288 bytes
  // for 16 x 12.
  std::vector<std::uint8_t> nv12(16 * 12 + 16 * 6, 128);
  auto second = media::FrameImage::make(16, 12, media::PixelLayout::Nv12, 16, 2'000, nv12);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(queue->try_send({*first, 1'000}), ScreenQueue::Send::Queued);
  ASSERT_EQ(queue->try_send({*second, 2'000}), ScreenQueue::Send::Queued);
  queue->close_sender();
  run_screen_recording_worker(queue, fs::temp_directory_path(), "n", nullptr,
                              std::make_shared<NotingFactory>(notes));
  ASSERT_EQ(notes->frames.size(), 2u);
  for (const auto& f : notes->frames) {
    EXPECT_EQ(std::tuple(f.width, f.height, f.stride, f.format), std::tuple(8u, 6u, 32ull, 1))
        << "RGBA at the first frame's size";
    ASSERT_EQ(f.pixels->size(), 8u * 6 * 4);
    // Pixel 20 of an 8-pixel row is row 2, column 4, near the middle and away from the edges that
    // scaling could touch.
    const auto* px = f.pixels->data() + 4 * 20;
    EXPECT_EQ(px[3], 255);
    // Brightness 128 in video range becomes (128 - 16) x 255 / 219, about 130. Colour values of
    // 128 are neutral, so the channels come out equal.
    EXPECT_NEAR(px[0], 130, 3) << "mid grey";
    EXPECT_EQ(px[0], px[1]);
  }
  EXPECT_EQ(notes->offsets, (std::vector<std::uint64_t>{0, 1'000}));
}

// The targets a meeting recording sets: a peer's share that this program
// shows is recorded by a recorder of its own, paused and resumed with the
// recording, and ended when another share is shown or the recording ends; a
// resume's folder takes every later share.
TEST(PeerShares, TheShownPeerShareIsRecordedWithTheMeetingRecording) {
  ScreenRecordingTargets targets;
  auto notes = std::make_shared<Notes>();
  std::vector<std::shared_ptr<ScreenRecorder>> made;
  // Each recorder that the targets ask for is also kept in `made`, so the test can count them and
  // look at each one's state after the targets have let go of it.
  targets.recorder_maker = [&] {
    made.push_back(std::make_shared<ScreenRecorder>(std::make_shared<NotingFactory>(notes)));
    return made.back();
  };
  std::mutex mu;
  std::vector<std::pair<std::string, Kind>> seen;
  // Called with the sharer for each recording; the name is copied into the callback, so every
  // outcome can be told apart by whose share it came from.
  auto outcomes = [&](const std::optional<std::string>& sharer) {
    return std::make_shared<std::function<void(const ScreenRecordingOutcome&)>>(
        [&, who = sharer.value_or("me")](const ScreenRecordingOutcome& o) {
          std::lock_guard lock(mu);
          seen.emplace_back(who, o.kind);
        });
  };
  const auto frame = [](std::uint64_t at) {
    return media::FrameImage::make(4, 2, media::PixelLayout::I420, 4, at,
                                   std::vector<std::uint8_t>(4 * 2 + 2 * 2, 90))
        .value();
  };
  const auto written = [&] {
    std::lock_guard lock(notes->mu);
    return notes->offsets.size();
  };
  targets.show_peer_share("bo", 7);
  targets.record_peer_frame("bo", frame(1));  // no recording wants it yet
  EXPECT_TRUE(made.empty());

  const auto round = round_id(1);
  targets.set_target(3, round, fs::temp_directory_path(), outcomes);
  targets.record_peer_frame("cy", frame(2));  // not the share shown
  EXPECT_TRUE(made.empty());
  // The first frame of the shown share while a target is set makes the recorder. Neither
  // `show_peer_share` nor `set_target` made one before it.
  targets.record_peer_frame("bo", frame(10));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0]->running());
  targets.pause_target(round);
  EXPECT_FALSE(made[0]->accepting());
  targets.record_peer_frame("bo", frame(11));
  const fs::path resumed =
      fs::temp_directory_path() / ("qev-resumed-" + std::to_string(::getpid()));
  fs::create_directories(resumed);
  // The same round resumes the recorder that exists instead of making a second one. Its file stays
  // in the first folder; the new folder counts from the next share on, as the folder list at the
  // end shows.
  targets.set_target(3, round, resumed, outcomes);
  EXPECT_TRUE(made[0]->accepting());
  EXPECT_EQ(made.size(), 1u);

  // Cy's share is shown now: Bo's recording ends, Cy's begins with its frames.
  targets.show_peer_share("cy", 8);
  EXPECT_FALSE(made[0]->running());
  targets.record_peer_frame("cy", frame(20));
  ASSERT_EQ(made.size(), 2u);
  targets.clear_target(round);
  EXPECT_FALSE(made[1]->running());
  // Outcomes come from the workers, so both must have ended before `seen` is complete.
  for (auto& r : made) r->close_and_join();
  std::lock_guard lock(mu);
  // The two workers may report in any interleaving. A stable sort by sharer groups the outcomes
  // and keeps each sharer's own order, Started before Saved.
  std::stable_sort(seen.begin(), seen.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  EXPECT_EQ(
      seen,
      (std::vector<std::pair<std::string, Kind>>{
          {"bo", Kind::Started}, {"bo", Kind::Saved}, {"cy", Kind::Started}, {"cy", Kind::Saved}}));
  EXPECT_EQ(written(), 2u) << "one frame of each share; paused and foreign ones dropped";
  // The path of a folder sorts before that of a folder inside it, so the temporary folder comes
  // first.
  std::sort(notes->folders.begin(), notes->folders.end());  // the workers open in any order
  EXPECT_EQ(notes->folders, (std::vector<fs::path>{fs::temp_directory_path(), resumed}));
  fs::remove_all(resumed);
}

TEST(ScreenStaging, StaleFoldersOfEarlierRecordingsAreRemoved) {
  const auto folder = fs::temp_directory_path() / ("qev-staging-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  const std::string uuid = "0b7e6f1c-2f1b-4c55-9a61-1d2e3f405162";
  struct Entry {
    std::string name;
    bool directory;
    std::chrono::seconds age;
    bool kept;
  };
  // The limit is 600 s: a folder exactly that old goes and one of 599 s stays. An id in braces
  // matches too. A plain file, a name without an id and a folder dated in the future all stay.
  const Entry entries[] = {
      {".screen-recording-" + uuid, true, 600s, false},
      {".screen-recording-{1b7e6f1c-2f1b-4c55-9a61-1d2e3f405162}", true, 900s, false},
      {".screen-recording-2b7e6f1c2f1b4c559a611d2e3f405162", true, 599s, true},
      {".screen-recording-3b7e6f1c-2f1b-4c55-9a61-1d2e3f405162", false, 900s, true},
      {".screen-recording-not-a-uuid", true, 900s, true},
      {".screen-recording-4b7e6f1c-2f1b-4c55-9a61-1d2e3f405162", true, -60s, true},
  };
  for (const auto& e : entries) {
    const auto p = folder / e.name;
    if (e.directory) {
      fs::create_directory(p);
      std::ofstream(p / "part") << "x";
      // The content is 5 s older than its folder, so the folder's own age decides each row.
      fs::last_write_time(p / "part", now - e.age - 5s);
    } else {
      std::ofstream(p) << "x";
    }
    // Set last, because creating a file inside a folder renews the folder's modification time.
    fs::last_write_time(p, now - e.age);
  }
  // A fresh entry inside an old folder keeps it.
  const auto busy = folder / (".screen-recording-5b7e6f1c-2f1b-4c55-9a61-1d2e3f405162");
  fs::create_directory(busy);
  std::ofstream(busy / "recording.mp4") << "x";
  fs::last_write_time(busy / "recording.mp4", now - 10s);
  fs::last_write_time(busy, now - 3600s);

  sweep_stale_staging(folder, now);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(folder / e.name), e.kept) << e.name;
  EXPECT_TRUE(fs::exists(busy));
  fs::remove_all(folder);
}

TEST(ScreenRecordingName, IsTheLocalDateAndTime) {
  const auto name = screen_recording_name(std::chrono::system_clock::now());
  // Ten characters of date, a space and six digits of time, as in "2026-01-02 030405".
  EXPECT_EQ(name.size(), 17u);
  EXPECT_EQ(name[4], '-');
  EXPECT_EQ(name[7], '-');
  EXPECT_EQ(name[10], ' ');
}

// gst-discoverer's report of a file.
std::string discover(const fs::path& file) {
  // The quotes are needed because recording names contain a space. Error output is merged in, so a
  // failed check prints what the tool complained about.
  const std::string cmd = "gst-discoverer-1.0 '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Turns "Duration: 0:00:02.033" into 2.033. A report without a readable duration, such as the
// empty one when the tool could not be started, gives -1, which fails the comparison with 2
// seconds.
double discovered_seconds(const std::string& report) {
  const auto at = report.find("Duration: ");
  if (at == std::string::npos) return -1;
  int h = 0, m = 0;
  double s = 0;
  if (std::sscanf(report.c_str() + at, "Duration: %d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600.0 + m * 60.0 + s;
}

TEST(Mp4Writer, TwoSecondsOfAShareBecomeAPlayableH264File) {
  ASSERT_TRUE(Mp4ScreenRecordingWriterFactory::encoder().has_value());
  const auto folder = fs::temp_directory_path() / ("qev-mp4-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  Mp4ScreenRecordingWriterFactory factory;
  // 61 frames 33.3 ms apart; rows padded past the picture, every other one
  // RGBA, and a few larger (a resized window), which the writer scales back.
  auto make = [](std::uint64_t i) {
    // True for frames 19, 39 and 59.
    const bool big = i % 20 == 19;
    RecordingFrame f;
    f.width = big ? 400 : 320;
    f.height = big ? 300 : 240;
    f.stride = f.width * 4ull + 64;
    f.format = static_cast<std::uint8_t>(i % 2);
    // The fill grows by 4 with each frame and ends at 240, so it fits a byte without wrapping and
    // the picture keeps changing.
    f.pixels = std::make_shared<std::vector<std::uint8_t>>(f.stride * f.height,
                                                           static_cast<std::uint8_t>(i * 4));
    return f;
  };
  // The frame given to `open` fixes the size of the video but is not written by it; the loop
  // passes frame 0 again.
  auto writer = factory.open(folder, "2026-01-02 030405", make(0));
  ASSERT_TRUE(writer) << text(writer.error());
  for (std::uint64_t i = 0; i <= 60; ++i) {
    // Offsets are in nanoseconds: the last one is 60 x 33,333,333 = 1,999,999,980, just under the
    // 2.0 s expected below.
    auto written = (*writer)->write(make(i), i * 33'333'333);
    ASSERT_TRUE(written);
    EXPECT_FALSE(*written);
  }
  auto kept = (*writer)->finish();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(**kept, folder / "2026-01-02 030405.mp4");
  // The staging folder is gone; only the video is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  const auto report = discover(**kept);
  EXPECT_NEAR(discovered_seconds(report), 2.0, 0.1) << report;
  EXPECT_NE(report.find("Width: 320"), std::string::npos) << report;
  EXPECT_NE(report.find("Height: 240"), std::string::npos) << report;
  EXPECT_NE(report.find("H.264"), std::string::npos) << report;
  fs::remove_all(folder);
}

TEST(Mp4Writer, RefusesWhatItCannotWrite) {
  const auto folder = fs::temp_directory_path() / ("qev-mp4-bad-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  Mp4ScreenRecordingWriterFactory factory;
  RecordingFrame good{std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, 0), 64 * 4, 64, 48,
                      0};
  RecordingFrame short_rows = good;
  // 252 bytes for rows that need 64 x 4 = 256.
  short_rows.stride = 63 * 4;
  RecordingFrame short_buffer = good;
  // 47 rows, 12,032 bytes, where 48 rows need 12,288.
  short_buffer.pixels = std::make_shared<std::vector<std::uint8_t>>(64 * 47 * 4, 0);
  // A plain file in the place of a parent folder, so creating "a-file/x" has to fail.
  std::ofstream(folder / "a-file") << "x";
  RecordingFrame planar = good;
  planar.format = 2;
  struct Case {
    const char* what;
    fs::path folder;
    RecordingFrame frame;
    ScreenRecordingError error;
  } cases[] = {
      {"no folder can be made", folder / "a-file" / "x", good,
       ScreenRecordingError::StorageUnavailable},
      {"stride below a row", folder, short_rows, ScreenRecordingError::FrameInvalid},
      {"buffer without the last row", folder, short_buffer, ScreenRecordingError::FrameInvalid},
      {"not four bytes a pixel", folder, planar, ScreenRecordingError::FrameInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = factory.open(c.folder, "x", c.frame);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), c.error);
  }
  // Removed so that the emptiness checks below see nothing but what the writer left.
  fs::remove(folder / "a-file");
  // A later frame that cannot be read fails the write; nothing stays behind.
  auto w = factory.open(folder, "x", good);
  ASSERT_TRUE(w);
  // The size and buffer are checked on every write, not just on the frame that opened the file.
  auto bad = (*w)->write(short_buffer, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ScreenRecordingError::FrameInvalid);
  (*w)->abort();
  EXPECT_TRUE(fs::is_empty(folder));
  // A writer that took no frame keeps nothing.
  auto empty = factory.open(folder, "x", good);
  ASSERT_TRUE(empty);
  auto kept = (*empty)->finish();
  ASSERT_TRUE(kept);
  // Finishing without a frame succeeds with no path, which is different from an error.
  EXPECT_FALSE(kept->has_value());
  EXPECT_TRUE(fs::is_empty(folder));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qev::app::recording
