// Session folders in a temporary recordings folder: the manifest written
// through a temporary and read back under its checks, the first manifest of
// a new folder, and the recording status list of the snapshot.
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "qev/app/recording/session_folder.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/app/surface/runtime.hpp"

namespace qev::app::recording {
namespace {

// Plain lower-case UUIDs, used both as call ids and as folder names. The tests compare paths such
// as recordings / kId, so a session folder must carry its id exactly as spelled here.
constexpr std::string_view kId = "6f1c0b7e-2f1b-4c55-9a61-1d2e3f405162";
// The braced upper-case id in the first test spells this same UUID. That test then expects no
// folder at recordings / kOtherId, so creating the braced one must not produce a folder under this
// spelling.
constexpr std::string_view kOtherId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The process id in the root keeps test processes running side by side apart. Tests within one
// process share the path, so both SetUp and TearDown clear it. SetUp doesn't make the root:
// creating a session folder has to make the missing parents as well.
struct Folder : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("qev-recordings-" + std::to_string(::getpid()));
  fs::path recordings = recordings_folder(root);
  void SetUp() override { fs::remove_all(root); }
  void TearDown() override { fs::remove_all(root); }
  static SessionRecord session(std::string_view id = kId) {
    return SessionRecord::started(std::string(id), "2026-12-17T21:00:00.000Z", "room", {"p1"});
  }
  // Names in the folder that are left from writing.
  static std::size_t temporaries(const fs::path& folder) {
    std::size_t n = 0;
    // The iterator throws if the folder doesn't exist, so a wrong path fails the test instead of
    // counting as zero.
    for (const auto& e : fs::directory_iterator(folder))
      n += e.path().filename().string().starts_with(engine_bridge::kManifestTemporary.prefix);
    return n;
  }
};

TEST_F(Folder, CreatedOnceWrittenInPlaceAndReadBack) {
  EXPECT_EQ(recordings, root / "recordings");
  auto made = create_session_folder(recordings, session());
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, recordings / kId);
  auto read = read_session_json(*made);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->stage, forms::SessionStage::Recording);
  EXPECT_TRUE(read->awaits_result);
  EXPECT_FALSE(read->duration_ms);

  auto changed = *read;
  changed.stage = forms::SessionStage::Captured;
  changed.duration_ms = 61'000;
  changed.tracks.push_back({"track-01.wav", "p1", "k", "Ada", true});
  ASSERT_TRUE(write_session_json(changed, *made));
  EXPECT_EQ(read_session_json(*made)->tracks, changed.tracks);
  // A leftover temporary would mean the write had not moved it into place or cleaned it up.
  EXPECT_EQ(temporaries(*made), 0u);

  // A second recording of the same id never takes the folder over.
  auto again = session();
  // A different room makes this a distinct record. The stage read back below must still be
  // Captured: a fresh record would have put Recording there.
  again.room_id = "another";
  EXPECT_EQ(create_session_folder(recordings, again).error(), RecordingError::Disk);
  EXPECT_EQ(read_session_json(*made)->stage, forms::SessionStage::Captured);
  // Joined to the recordings path, "../x" would land beside it and an empty id would name the
  // recordings folder itself, so the id has to be refused before any path is made from it.
  for (const auto* bad : {"not-a-uuid", "", "../x"})
    EXPECT_EQ(create_session_folder(recordings, session(bad)).error(), RecordingError::Invalid)
        << bad;
  // Braced and upper-case forms are UUIDs too.
  EXPECT_TRUE(create_session_folder(recordings, session("{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}")));
  // Writing into a folder that is gone.
  EXPECT_EQ(write_session_json(session(kOtherId), recordings / kOtherId).error(),
            RecordingError::Disk);
}

TEST_F(Folder, TheManifestIsReadOnlyAsAPlainFileOfItsOwnFolder) {
  const fs::path folder = create_session_folder(recordings, session()).value();
  const fs::path manifest = folder / kManifestName;
  const std::string text = forms::session_json(session()).value();

  // Exactly 1 MiB (white space after the record) is read; a byte more is not.
  for (const auto& [size, ok] :
       {std::pair{kManifestMaxBytes, true}, {kManifestMaxBytes + 1, false}}) {
    // The stream is a temporary, closed at the end of this statement, so the size checked next is
    // the full one. The subtraction is unsigned and needs the record to be shorter than the limit.
    std::ofstream(manifest, std::ios::trunc) << text << std::string(size - text.size(), ' ');
    ASSERT_EQ(fs::file_size(manifest), size);
    EXPECT_EQ(read_session_json(folder).ok(), ok) << size;
  }

  // The cases run in this order and build on each other's leftovers. After the link case a
  // truncating write would go through the link into elsewhere.json, so the folder case removes the
  // link first, and the last case removes the empty folder that one leaves.
  const struct {
    std::string name;
    std::function<void()> arrange;
    RecordingError error;
  } cases[] = {
      {"not JSON", [&] { std::ofstream(manifest, std::ios::trunc) << "{"; },
       RecordingError::Invalid},
      {"no stage",
       [&] {
         // The id is the folder's own, so the refusal can't come from the id check.
         std::ofstream(manifest, std::ios::trunc)
             << R"({"version":1,"callUuid":")" << kId
             << R"(","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],"droppedChunks":0})";
       },
       RecordingError::Invalid},
      {"another folder's id",
       [&] {
         std::ofstream(manifest, std::ios::trunc) << forms::session_json(session(kOtherId)).value();
       },
       RecordingError::Invalid},
      {"a link to a manifest",
       [&] {
         fs::remove(manifest);
         // The target holds a manifest that is valid for this very folder, so the link itself has
         // to be the reason for the refusal.
         std::ofstream(root / "elsewhere.json") << text;
         fs::create_symlink(root / "elsewhere.json", manifest);
       },
       RecordingError::Invalid},
      {"a folder",
       [&] {
         fs::remove(manifest);
         fs::create_directory(manifest);
       },
       RecordingError::Invalid},
      {"missing", [&] { fs::remove(manifest); }, RecordingError::Disk},
  };
  // A track names a file in the folder, nothing outside it.
  for (const std::string& file :
       std::vector<std::string>{"../track-01.wav", "/etc/passwd", "", "a/../../b.wav", "./t.wav",
                                "a//b.wav", "a\\b.wav", std::string("t\0.wav", 6)}) {
    // The manifest is written directly, so the check on reading is what gets tested. "./t.wav" and
    // "a//b.wav" stay inside the folder yet are refused too. The last name is given its length, 6,
    // because a plain C string would end at the NUL and become "t".
    auto s = session();
    s.tracks.push_back({file, "p", "k", "n", false});
    std::ofstream(manifest, std::ios::trunc) << forms::session_json(s).value();
    EXPECT_EQ(read_session_json(folder).error(), RecordingError::Invalid) << file;
  }
  // No audio folder exists here, so reading checks the name of a track and not whether its file is
  // present.
  auto nested = session();
  nested.tracks.push_back({"audio/track-01.wav", "p", "k", "n", false});
  std::ofstream(manifest, std::ios::trunc) << forms::session_json(nested).value();
  EXPECT_TRUE(read_session_json(folder)) << "a name below the folder reads";
  for (const auto& c : cases) {
    c.arrange();
    auto read = read_session_json(folder);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }

  // The folder renamed to another id: its manifest no longer belongs to it.
  ASSERT_TRUE(write_session_json(session(), folder));
  // Only the folder's name changes. The manifest just written is intact and still holds kId, which
  // no longer matches.
  fs::rename(folder, recordings / kOtherId);
  EXPECT_EQ(read_session_json(recordings / kOtherId).error(), RecordingError::Invalid);
}

// Counts the syncs that reach a registered module. The test reads the count straight after an
// update without waiting, so it relies on sync having run by the time the update returns.
class Emissions final : public surface::SurfaceModule {
 public:
  std::string_view name() const override { return "emissions"; }
  void sync(surface::App&, const state::AppSnapshot&) override {
    std::lock_guard lock(mu_);
    ++count_;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  int count_ = 0;
};

TEST(RecordingStatus, UpsertsAtTheFrontAndEmitsOnlyChanges) {
  surface::Runtime runtime(1);
  surface::testing::MapEnv env;
  surface::App app(runtime, env);
  auto st = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings{}, "0.19.2", state::ShellInfo{}));
  app.managed().manage(st);
  auto emissions = std::make_shared<Emissions>();
  auto registry = std::make_shared<surface::ModuleRegistry>();
  registry->modules.push_back(emissions);
  app.managed().manage(registry);

  const auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : st->snapshot().meeting_recordings) out.push_back(e.id);
    return out;
  };
  update_meeting_recording_entry(app, "a", RecordingState::Recording, std::nullopt, 0, 0);
  update_meeting_recording_entry(app, "a", RecordingState::Recording, std::nullopt, 0, 0);
  EXPECT_EQ(emissions->count(), 1) << "the same values again change nothing";
  // Taken after the repeated update, so the later "+ 2" covers just the updates of "b" and "a".
  const auto revision = st->snapshot().revision;
  update_meeting_recording_entry(app, "b", RecordingState::Processing, std::nullopt, 3, 0);
  // "b" went in at the front, giving b, a. Changing "a" moves its existing entry forward instead
  // of adding a second one, giving a, b.
  update_meeting_recording_entry(app, "a", RecordingState::Failed, RecordingError::Disk, 0, 2);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"})) << "the older entry moved to the front";
  EXPECT_EQ(st->snapshot().meeting_recordings.front().error, RecordingError::Disk);
  EXPECT_EQ(st->snapshot().revision, revision + 2);
  // One for the first "a", none for its repeat, then one each for "b" and the failed "a".
  EXPECT_EQ(emissions->count(), 3);
}

}  // namespace
}  // namespace qev::app::recording
