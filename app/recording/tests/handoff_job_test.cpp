// The hand-off job over a real session folder and suite container: the
// package it places (read back with jq), the event and change it posts, the
// runs after it that change nothing or find a conflict, the stages it moves
// through, the transcript's checks and the deletion at the end.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "handoff_fixture.hpp"
#include "qev/app/recording/handoff_job.hpp"
#include "tavro/graph/change_bus.hpp"
#include "tavro/graph/core_store.hpp"
#include "tavro/graph/sqlite.hpp"

namespace qev::app::recording {
namespace {

using test::kCallId;
using test::Place;
using test::read_bytes;
using test::write_bytes;

// Runs jq over a file and returns what it printed, with the trailing newlines removed so it can be
// compared with a literal. The filter sits between single quotes in a shell command, so it must
// contain none, and the path is passed unquoted. The exit status is dropped: a jq that fails shows
// up as empty or short output, which the comparison in the test then reports.
std::string run_jq(const std::string& filter, const fs::path& file) {
  const std::string command = "jq -c '" + filter + "' " + file.string();
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Every file below `root` with its inode and change time.
std::map<std::string, std::pair<ino_t, std::int64_t>> files_below(const fs::path& root) {
  // Directories are listed along with files, and the map keeps the relative paths in sorted order;
  // the list of expected package names depends on both.
  std::map<std::string, std::pair<ino_t, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The change time is kept in nanoseconds. A file replaced by rename gets another inode, and
    // one written in place gets a new change time, so two equal maps mean that nothing was written
    // again, not even with the same bytes.
    out[fs::relative(e.path(), root).string()] = {
        st.st_ino, st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
  }
  return out;
}

// Counts the call's events through a store connection of its own. Each failure on the way gives
// -1, so a store that can't be read is never taken for one with 0 events.
std::int64_t recorded_events(const fs::path& container) {
  auto store = tavro::graph::CoreStore::open({container});
  if (!store) return -1;
  auto conn = store->connection();
  if (!conn) return -1;
  auto stmt = (*conn)->prepare(
      "SELECT count(*) FROM event_log WHERE type = 'call.recorded' AND urn = ?1 AND app = 'qev'");
  if (!stmt || !stmt->bind(1, "tavro:qev/call/" + std::string(kCallId))) return -1;
  if (!stmt->step().value_or(false)) return -1;
  return stmt->column_int64(0);
}

// Puts the session on disk back to a given stage, which is how the tests imitate a run that
// stopped early. The optional function runs after the stage is set and before the record is
// written. A failed ASSERT here leaves only this helper; the calling test goes on.
void set_stage(const Place& p, forms::SessionStage stage,
               std::function<void(SessionRecord&)> f = {}) {
  auto s = p.manifest();
  s.stage = stage;
  if (f) f(s);
  ASSERT_TRUE(write_session_json(s, p.folder));
}

// The steps build on each other: every run starts from the package and the record that the step
// before left behind, so their order can't be changed.
TEST(HandoffJob, PlacesThePackageOnceAndNeverOverwritesIt) {
  Place p;
  p.write(p.captured());
  auto done = run_handoff_job(p.folder, p.container);
  ASSERT_TRUE(done) << static_cast<int>(done.error());
  EXPECT_FALSE(done->finished) << "a recipient still waits";
  EXPECT_EQ(p.manifest().stage, forms::SessionStage::HandedOff);

  std::vector<std::string> names;
  for (const auto& [name, _] : files_below(p.package)) names.push_back(name);
  // The comparison is exact, so a leftover temporary file or a copy of session.json in the package
  // would fail it too.
  EXPECT_EQ(names, (std::vector<std::string>{"audio", "audio/track-01.wav", "audio/track-02.wav",
                                             "context", "context/f1", "context/f1/notes.txt",
                                             "manifest.json", "video", "video/share-01.mp4",
                                             "video/share-02.mp4"}));
  EXPECT_EQ(read_bytes(p.package / "audio/track-02.wav"), read_bytes(p.folder / "track-02.wav"));
  EXPECT_EQ(read_bytes(p.package / "video/share-01.mp4"), test::mp4_bytes(0));
  const fs::path manifest = p.package / "manifest.json";
  // keys_unsorted gives the members in the order of the file, where jq's plain keys would sort
  // them; this pins the order in which the manifest is written.
  EXPECT_EQ(
      run_jq("keys_unsorted", manifest),
      R"(["formatVersion","callUuid","startedAt","durationMs","tracks","videos","droppedChunks","contextItems"])");
  EXPECT_EQ(run_jq("[.formatVersion,.callUuid,.startedAt,.durationMs,.droppedChunks]", manifest),
            R"([4,"6f1c0b7e-2f1b-4c55-9a61-1d2e3f405162","2026-12-17T21:00:00.000Z",1000,3])");
  // The record names the tracks without a folder, as in track-01.wav; in the package they lie
  // under audio/ and the manifest has to name them that way. Videos keep the path they have in the
  // record.
  EXPECT_EQ(run_jq(".tracks", manifest),
            "[{\"file\":\"audio/track-01.wav\",\"speakerId\":\"" + std::string(32, 'a') +
                "\",\"displayName\":\"Ada\",\"local\":true},{\"file\":\"audio/track-02.wav\","
                "\"speakerId\":\"" +
                std::string(32, 'b') + "\",\"displayName\":\"Bo\",\"local\":false}]");
  EXPECT_EQ(
      run_jq("[.videos[] | [.file,.displayName,.startedAt]]", manifest),
      R"([["video/share-01.mp4","Ada","2026-12-17T21:00:01.000Z"],["video/share-02.mp4","Bo","2026-12-17T21:00:02.000Z"]])");
  EXPECT_EQ(run_jq(".contextItems[0] | [.timestampMs, .attachments[0].payloadReference]", manifest),
            R"([1000,"context/f1/notes.txt"])")
      << "the message's time is clamped into the recording";
  EXPECT_EQ(recorded_events(p.container), 1);
  // Only a lower bound is checked, so the job may raise the counter more than once. A counter that
  // can't be read becomes 0 and fails.
  EXPECT_GE(tavro::graph::ChangeBus::open(p.container).read_counter().value_or(0), 1u);

  // Again: nothing changes, nothing is posted.
  const auto before = files_below(p.package);
  // The record now says handedOff, so this run covers a repeated job after a completed hand-off;
  // the recipient still waits, which is why the folder is there to run on.
  ASSERT_TRUE(run_handoff_job(p.folder, p.container));
  EXPECT_EQ(files_below(p.package), before);
  EXPECT_EQ(recorded_events(p.container), 1);

  // A run that stopped before `handedOff` finds the same files and manifest: accepted.
  set_stage(p, forms::SessionStage::Captured);
  ASSERT_TRUE(run_handoff_job(p.folder, p.container));
  // Inodes and change times are part of the comparison, so the placed files must have been
  // compared and kept, not replaced by equal copies.
  EXPECT_EQ(files_below(p.package), before);
  EXPECT_EQ(p.manifest().stage, forms::SessionStage::HandedOff);

  // One byte changed in a placed file: a conflict, and the file stays as it is.
  set_stage(p, forms::SessionStage::Captured);
  auto track = read_bytes(p.package / "audio/track-01.wav");
  // Byte 100 lies behind the 44-byte header, in the low byte of sample 28. That sample is 28 * 37
  // = 1036, or 0x040C, so 0x0C becomes 0x0D. Size and header stay the same, and only a comparison
  // of the contents can notice it.
  track[100] = static_cast<char>(track[100] ^ 1);
  write_bytes(p.package / "audio/track-01.wav", track);
  EXPECT_EQ(run_handoff_job(p.folder, p.container).error(), HandoffError::Conflict);
  EXPECT_EQ(read_bytes(p.package / "audio/track-01.wav"), track);
  // A conflict must not advance the stage, or the session would count as handed off with a foreign
  // file in its package.
  EXPECT_EQ(p.manifest().stage, forms::SessionStage::Captured);

  // A manifest that differs in one value conflicts too.
  track[100] = static_cast<char>(track[100] ^ 1);
  // The same XOR restores the byte first, so the audio matches again and the changed count, 4
  // instead of 3, is the only thing left to conflict.
  write_bytes(p.package / "audio/track-01.wav", track);
  set_stage(p, forms::SessionStage::Captured, [](SessionRecord& s) { s.dropped_chunks = 4; });
  EXPECT_EQ(run_handoff_job(p.folder, p.container).error(), HandoffError::Conflict);
}

// Calls write_package_manifest directly, without a session. A manifest already in place is
// compared as a JSON value, so the order of members doesn't matter at either level, while a
// differing value does.
TEST(HandoffJob, AnEqualManifestInAnotherMemberOrderCountsAsPlaced) {
  Place p;
  fs::create_directories(p.package);
  write_bytes(p.package / "manifest.json", R"({"b":[1,2],"a":{"y":1,"x":"t"}})");
  EXPECT_TRUE(write_package_manifest(p.package, R"({"a":{"x":"t","y":1},"b":[1,2]})"));
  EXPECT_EQ(write_package_manifest(p.package, R"({"a":{"x":"t","y":2},"b":[1,2]})").error(),
            Placement::Conflict);
  // Text that doesn't parse is reported as Invalid, not as Conflict, although another manifest is
  // already in place.
  EXPECT_EQ(write_package_manifest(p.package, "{").error(), Placement::Invalid);
  fs::remove(p.package / "manifest.json");
  // A directory under the manifest's name holds the place as well: it is a conflict, even for a
  // manifest that is valid JSON.
  fs::create_directory(p.package / "manifest.json");
  EXPECT_EQ(write_package_manifest(p.package, "{}").error(), Placement::Conflict);
}

// Each case starts from the complete captured session, spoils or changes one thing and runs the
// job once. Stage and duration are checked after failures too, because a run may move the record
// forward before the hand-off itself is refused.
TEST(HandoffJob, MovesThroughTheStagesFromWhatIsOnDisk) {
  using forms::SessionStage;
  // `arrange` may change files, the record or both. An empty `error` means the run must succeed;
  // `stage` and `duration` are what session.json must hold afterwards.
  const struct Case {
    std::string name;
    std::function<void(Place&, SessionRecord&)> arrange;
    bool container;
    std::optional<HandoffError> error;
    SessionStage stage;
    std::int64_t duration;
  } cases[] = {
      {"a track cut mid-write is repaired, measured and handed off",
       [](Place& p, SessionRecord& s) {
         // With the duration cleared, the expected 1000 has to come from the audio: 16000 frames
         // at 16000 Hz make 1000 ms, while the second track has 8000 frames and lasts only 500 ms.
         s.stage = SessionStage::Recording;
         s.duration_ms.reset();
         auto wav = test::wav_bytes(16000, 1, 16000);
         // Bytes 4 to 7 hold the RIFF size and 40 to 43 the data size. Zeroed, they claim an empty
         // file although all the samples follow, so the length has to be taken from the file
         // itself.
         for (std::size_t i : {4, 5, 6, 7, 40, 41, 42, 43}) wav[i] = 0;  // sizes of the start
         write_bytes(p.folder / "track-01.wav", wav);
       },
       true, std::nullopt, SessionStage::HandedOff, 1000},
      {"undecodable tracks keep the old length and still reach captured",
       [](Place& p, SessionRecord& s) {
         s.stage = SessionStage::Recording;
         // 700 differs from the fixture's 1000, so the check shows that the stored length was
         // kept. The stage still moves to captured, and only the hand-off after it is refused.
         s.duration_ms = 700;
         write_bytes(p.folder / "track-01.wav", "not a wav");
         write_bytes(p.folder / "track-02.wav", "not a wav");
       },
       true, HandoffError::Invalid, SessionStage::Captured, 700},
      {"a track file not named track-*.wav",
       [](Place&, SessionRecord& s) {
         // The bad name is refused before the session leaves the recording stage, unlike bad
         // contents in the case above.
         s.stage = SessionStage::Recording;
         s.tracks[1].file = "sub/track-02.wav";  // inside the folder, but no plain name
       },
       true, HandoffError::Invalid, SessionStage::Recording, 1000},
      {"a transcript moves to transcribed even without a container",
       [](Place& p, SessionRecord&) { write_bytes(p.folder / "transcript.json", "{}"); }, false,
       HandoffError::NoContainer, SessionStage::Transcribed, 1000},
      {"a track of 43 bytes",
       [](Place& p, SessionRecord&) {
         // A WAV without samples is just its 44-byte header here; cut to 43 bytes, even the header
         // is incomplete.
         write_bytes(p.folder / "track-02.wav", test::wav_bytes(16000, 1, 0).substr(0, 43));
       },
       true, HandoffError::Invalid, SessionStage::Captured, 1000},
      {"a track at 48 kHz",
       [](Place& p, SessionRecord&) {
         // The header is well formed and differs from the accepted tracks in its rate alone, 48000
         // instead of 16000; the next case does the same with the channel count.
         write_bytes(p.folder / "track-02.wav", test::wav_bytes(48000, 1, 100));
       },
       true, HandoffError::Invalid, SessionStage::Captured, 1000},
      {"a stereo track",
       [](Place& p, SessionRecord&) {
         write_bytes(p.folder / "track-02.wav", test::wav_bytes(16000, 2, 100));
       },
       true, HandoffError::Invalid, SessionStage::Captured, 1000},
      {"a video that is no MP4",
       [](Place& p, SessionRecord&) { write_bytes(p.folder / "video/share-02.mp4", "12345678"); },
       true, HandoffError::Invalid, SessionStage::Captured, 1000},
  };
  for (const auto& c : cases) {
    // A new Place for each case gives it its own home folder, removed at the end of the pass, so
    // no package or event carries over to the next one.
    Place p;
    auto s = p.captured();
    p.write(s);
    c.arrange(p, s);
    // p.write stored the record before `arrange` changed it, so it has to be written a second
    // time. The files are left alone here, since writing them again would undo the change.
    ASSERT_TRUE(write_session_json(s, p.folder));
    auto done = run_handoff_job(p.folder, c.container ? std::optional(p.container) : std::nullopt);
    if (c.error) {
      // This has to be an ASSERT: the next line reads the error, which a successful result doesn't
      // have.
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(done) << c.name;
    }
    EXPECT_EQ(p.manifest().stage, c.stage) << c.name;
    EXPECT_EQ(p.manifest().duration_ms, c.duration) << c.name;
    // A refused session must not leave a manifest in the container, whichever check turned it
    // down.
    if (c.error) EXPECT_FALSE(fs::exists(p.package / "manifest.json")) << c.name;
  }
}

// Without tracks there is nothing to hand off, although the record still has videos, a chat and a
// recipient who isn't delivered. One run finishes the session and deletes its folder.
TEST(HandoffJob, ARecordingWithoutAVoiceIsSettledLocally) {
  Place p;
  auto s = p.captured();
  s.tracks.clear();
  p.write(s);
  // The fixture writes both WAV files whatever the record lists, so they are removed to make the
  // folder agree with a record without tracks.
  fs::remove(p.folder / "track-01.wav");
  fs::remove(p.folder / "track-02.wav");
  auto done = run_handoff_job(p.folder, p.container);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->settled_locally);
  EXPECT_TRUE(done->finished);
  EXPECT_FALSE(fs::exists(p.folder));
  EXPECT_FALSE(fs::exists(p.package)) << "nothing went to the container";
}

// Deletion waits for three things: all recipients delivered, a result stamp in the record, and the
// package gone from the container. The test meets them one at a time, and each run before the last
// must leave the session unfinished.
TEST(HandoffJob, DeletesTheRecordingOnceEverythingIsSettled) {
  Place p;
  auto s = p.captured();
  s.recipients[0].delivered = true;
  p.write(s);
  ASSERT_FALSE(run_handoff_job(p.folder, p.container)->finished) << "the result is awaited";
  set_stage(p, forms::SessionStage::HandedOff, [](SessionRecord& s) {
    s.result = forms::ResultStamp{10, 20};
  });
  ASSERT_FALSE(run_handoff_job(p.folder, p.container)->finished) << "the package is still there";
  fs::remove_all(p.package);
  // A deletion that stopped before session.json went is completed.
  fs::remove(p.folder / "track-01.wav");
  fs::remove_all(p.folder / "video");
  // A track and both videos are missing now, so a run at this stage must not demand the files the
  // record lists.
  auto done = run_handoff_job(p.folder, p.container);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->finished);
  EXPECT_FALSE(fs::exists(p.folder));
}

// A transcript of the call and what breaks it.
std::string transcript(
    std::string_view chat =
        R"([{"id":"m1","timestampMs":5,"sentAt":"2026-12-17T21:00:05Z","senderId":"b","senderName":"Bo","text":"hi","links":[],"attachments":[]}])",
    std::string_view extra = "", std::string_view version = "3", std::string_view call = kCallId) {
  // The text is built without spaces and in the member order that transcript_package writes, since
  // the last part of TranscriptChecks compares its output with this string byte for byte.
  std::string out =
      R"({"formatVersion":)" + std::string(version) + R"(,"callUUID":")" + std::string(call) +
      R"(","t0Iso":"2026-12-17T21:00:00Z","durationMs":60000,"roomId":"r","consenters":["b"],)"
      R"("speakers":[{"pubkey":"k","displayName":"Bo"}],)"
      R"("segments":[{"startMs":0,"endMs":10,"text":"hallo","speakerId":"k","displayName":"Bo"}])";
  // An empty `chat` leaves the member out altogether; an empty list has to be passed as "[]".
  if (!chat.empty()) out += R"(,"chatMessages":)" + std::string(chat);
  // `extra` goes in as it is before the closing brace, so it must bring its own leading comma.
  return out + std::string(extra) + "}";
}

// The arguments are spliced in without escaping: `id` and `text` must be valid inside a JSON
// string, and `links` and `attachments` must be whole JSON arrays.
std::string message(std::string_view id, std::string_view text = "hi",
                    std::string_view links = "[]", std::string_view attachments = "[]") {
  return R"({"id":")" + std::string(id) +
         R"(","timestampMs":5,"sentAt":"2026-12-17T21:00:05Z","senderId":"b","senderName":"Bo","text":")" +
         std::string(text) + R"(","links":)" + std::string(links) + R"(,"attachments":)" +
         std::string(attachments) + "}";
}

// Returns the complete array with its brackets, ready to be passed as the last argument of
// message().
std::string attachment(std::string_view reference) {
  return R"([{"id":"a","payloadReference":")" + std::string(reference) +
         R"(","originalName":"x","byteCount":1}])";
}

TEST(HandoffJob, TranscriptChecks) {
  // An id such as m1:link:2 clashes only if m1 is there too and the ending is a plain positive
  // number: 02, 0 and +2 are accepted, and so is m9:link:1 on its own. Empty text is accepted when
  // a link comes with it, and the link's scheme is matched without regard to case.
  const struct {
    std::string name;
    std::string text;
    bool valid;
  } cases[] = {
      {"valid", transcript(), true},
      {"empty chat", transcript("[]"), true},
      {"extra top-level member", transcript("[]", R"(,"summary":"x")"), false},
      {"no chatMessages", transcript(""), false},
      {"chatMessages twice", transcript("[]", R"(,"chatMessages":[])"), false},
      {"formatVersion 4", transcript("[]", "", "4"), false},
      {"upper-case call id", transcript("[]", "", "3", "6F1C0B7E-2F1B-4C55-9A61-1D2E3F405162"),
       false},
      {"blank text without links, even with an attachment",
       transcript("[" + message("m1", " ", "[]", attachment("context/f/a")) + "]"), false},
      {"m1 and m1:link:2", transcript("[" + message("m1") + "," + message("m1:link:2") + "]"),
       false},
      {"m1 and m1:link:02, m1:link:0, m1:link:+2",
       transcript("[" + message("m1") + "," + message("m1:link:02") + "," + message("m1:link:0") +
                  "," + message("m1:link:+2") + "]"),
       true},
      {"m9:link:1 without m9", transcript("[" + message("m9:link:1") + "]"), true},
      {"a link in capitals", transcript("[" + message("m1", "", R"(["HTTPS://x.test/a"])") + "]"),
       true},
      {"an ftp link", transcript("[" + message("m1", "", R"(["ftp://x.test"])") + "]"), false},
      {"a link with a space",
       transcript("[" + message("m1", "", R"(["https://x.test/a b"])") + "]"), false},
      {"a link twice",
       transcript("[" + message("m1", "", R"(["https://x.test","https://x.test"])") + "]"), false},
      {"a reference with a colon",
       transcript("[" + message("m1", "hi", "[]", attachment("context/a:b")) + "]"), false},
      {"one reference twice",
       transcript("[" + message("m1", "hi", "[]", attachment("context/f/a")) + "," +
                  message("m2", "hi", "[]", attachment("context/f/a")) + "]"),
       false},
      {"a segment with a foreign member",
       transcript("[]").replace(transcript("[]").find(R"("displayName":"Bo"}])"), 20,
                                R"("displayName":"Bo","x":1}])"),
       false},
  };
  for (const auto& c : cases) {
    Place p;
    fs::create_directories(p.folder);
    write_bytes(p.folder / "transcript.json", c.text);
    // The attachment exists in every case, so a missing file can't be the reason for a refusal.
    for (const auto* r : {"context/f/a"}) write_bytes(p.folder / r, "x");
    auto package = transcript_package(p.folder);
    EXPECT_EQ(package.ok(), c.valid) << c.name;
  }
  // The valid one is written again compactly, members in their order.
  Place p;
  fs::create_directories(p.folder);
  // substr(1) drops the opening brace, so chatMessages comes first and with line breaks. The
  // expected manifest has it last and without them, which shows that the text is rebuilt and not
  // copied.
  write_bytes(p.folder / "transcript.json",
              "{\n  \"chatMessages\": [],\n" + transcript("").substr(1));
  auto package = transcript_package(p.folder);
  ASSERT_TRUE(package);
  EXPECT_EQ(package->manifest, transcript("[]"));
  write_bytes(p.folder / "transcript.json", "[]");
  EXPECT_EQ(transcript_package(p.folder).error(), HandoffError::Invalid);
  fs::remove(p.folder / "transcript.json");
  // A missing transcript is a Disk error, while one that is there but unusable is Invalid; a
  // top-level array counts as unusable.
  EXPECT_EQ(transcript_package(p.folder).error(), HandoffError::Disk);
  // A FIFO is refused at once instead of waiting for a writer; a link is never followed.
  ASSERT_EQ(::mkfifo((p.folder / "transcript.json").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a mistake here would hang
  // the test instead of failing it.
  EXPECT_EQ(transcript_package(p.folder).error(), HandoffError::Invalid);
  fs::remove(p.folder / "transcript.json");
  // /dev/zero never ends, so a reader that followed the link would not come to the end of the
  // file.
  fs::create_symlink("/dev/zero", p.folder / "transcript.json");
  EXPECT_EQ(transcript_package(p.folder).error(), HandoffError::Invalid);
}

// The record starts at captured, with its tracks still in the folder; the transcript.json beside
// them is what makes the job send the transcript instead of the audio.
TEST(HandoffJob, ATranscribedCallGoesAsItsTranscriptWithItsAttachments) {
  Place p;
  auto s = p.captured();
  p.write(s);
  write_bytes(p.folder / "context/f/a", "x");
  write_bytes(p.folder / "transcript.json",
              transcript("[" + message("m1", "hi", "[]", attachment("context/f/a")) + "]"));
  ASSERT_TRUE(run_handoff_job(p.folder, p.container));
  EXPECT_EQ(p.manifest().stage, forms::SessionStage::HandedOff);
  EXPECT_EQ(read_bytes(p.package / "context/f/a"), "x");
  EXPECT_FALSE(fs::exists(p.package / "audio"));
  // The number tells which manifest was placed: transcript() writes 3, while the manifest of a
  // recording carries 4.
  EXPECT_EQ(run_jq(".formatVersion", p.package / "manifest.json"), "3");
}

}  // namespace
}  // namespace qev::app::recording
