// The recordings library in an application with a real suite container:
// Gofa's availability, the start that completes what an earlier run left,
// the retry, and the whole way of a recording past a Gofa stand-in (its own
// process) to its delivery and deletion.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_shell.hpp"
#include "handoff_fixture.hpp"
#include "manifest_fixture.hpp"
#include "qev/app/recording/consent_commands.hpp"
#include "qev/app/recording/delivery.hpp"
#include "qev/app/recording/library.hpp"
#include "qev/app/recording/result_import.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/app/surface/runtime.hpp"
#include "qev/log/capture.hpp"
#include "qev_test_paths.hpp"
#include "tavro/graph/app_registry.hpp"
#include "tavro/graph/change_bus.hpp"
#include "zip_fixture.hpp"

// Has to stand before the include below, so that the header can see which program HelperProcess is
// to start.
#define TAVRO_GRAPH_HELPER GOFA_STANDIN
#include "helper_process.hpp"

namespace qev::app::recording {
namespace {

using namespace std::chrono_literals;
using test::kCallId;
using test::Place;

// Every value the recording's entry takes, "-" once it is gone.
class EntryLog final : public surface::SurfaceModule {
 public:
  std::string_view name() const override { return "entry-log"; }
  void sync(surface::App&, const state::AppSnapshot& s) override {
    // One text per snapshot: the state, then an error if there is one, then the number of
    // undelivered recipients unless it is zero, as in "failed/noContainer" or "delivering/1".
    std::string now = "-";
    for (const auto& e : s.meeting_recordings)
      if (e.id == kCallId)
        now = std::string(forms::EnumForm<RecordingState>::names.text(e.state)) +
              (e.error ? "/" + std::string(forms::EnumForm<RecordingError>::names.text(*e.error))
                       : "") +
              (e.undelivered ? "/" + std::to_string(e.undelivered) : "");
    std::lock_guard lock(mu_);
    // Snapshots that leave the text unchanged add nothing, so a test can compare the whole
    // sequence exactly, however many syncs ran in between.
    if (states_.empty() || states_.back() != now) states_.push_back(now);
    cv_.notify_all();
  }
  // Looks only at the newest text. A state the entry has already left is not found, so wait only
  // for one that lasts until the test acts.
  bool wait_for(const std::string& state, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !states_.empty() && states_.back() == state; });
  }
  std::vector<std::string> states() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
};

// A contact chat that sends every queued file at once, as delivery sees it.
struct ChatRecord {
  // The port lambdas run on the runtime's threads while the test reads the record, hence the
  // mutex. The set drops repeated pairs and the counter does not, so a file offered twice shows up
  // in offers.
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> offered;
  int offers = 0;
};

// app is built on runtime and env, so both must be declared before it and are destroyed after it.
// The constructor registers the log as a module, which is how it receives the snapshots.
struct Application {
  surface::Runtime runtime{2};
  surface::testing::MapEnv env;
  surface::App app{runtime, env};
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings{}, "0.19.2", state::ShellInfo{}));
  std::shared_ptr<EntryLog> log = std::make_shared<EntryLog>();
  std::shared_ptr<ChatRecord> chat = std::make_shared<ChatRecord>();

  Application() {
    app.managed().manage(state);
    auto registry = std::make_shared<surface::ModuleRegistry>();
    registry->modules.push_back(log);
    app.managed().manage(registry);
  }
  LibraryOptions options(const Place& p, std::vector<DeliveryContact> contacts = {}) {
    LibraryOptions o;
    o.container = p.container;
    o.gofa_probe = gofa_accepts_meetings;
    o.sweep_period = 1h;  // the change bus drives every sweep here
    o.delivery.contacts = [contacts](surface::App&) { return std::optional(contacts); };
    // Answers true once the same key and path were offered, so a file offered in one sweep counts
    // as sent in the next. The lambdas share ownership of the record and do not depend on this
    // object's lifetime.
    o.delivery.file_sent = [chat = chat](surface::App&, std::string key,
                                         std::string path) -> boost::asio::awaitable<bool> {
      std::lock_guard lock(chat->mu);
      co_return chat->offered.contains({key, path});
    };
    o.delivery.offer_file = [chat = chat](surface::App&, std::string key,
                                          std::string path) -> boost::asio::awaitable<Offered> {
      // No co_await lies between the lock and the return, so the mutex is never held over a
      // suspension.
      std::lock_guard lock(chat->mu);
      chat->offered.insert({key, path});
      ++chat->offers;
      co_return Offered{};
    };
    return o;
  }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RecordingLibrary, GofaTakesMeetingsFromVersion015On) {
  const struct {
    std::optional<std::string> version;
    bool accepted;
  } cases[] = {{"0.15.0", true},  {"0.15.3-beta.1", true}, {"1.0.0+build.7", true},
               {"0.14.9", false}, {"0.15", false},         {"0.15.0.1", false},
               {"0.15.x", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    Place p;
    if (c.version) {
      test::write_bytes(p.home / "gofa", "");
      tavro::graph::AppRegistry registry({p.container});
      ASSERT_TRUE(registry.register_app(tavro::graph::SuiteApp::Gofa, p.home / "gofa", *c.version));
    }
    EXPECT_EQ(gofa_accepts_meetings(p.container), c.accepted) << c.version.value_or("none");
  }
}

TEST(RecordingLibrary, ListsOnlyPlainSessionFoldersInPathOrder) {
  Place p;
  for (const char* id : {"b", "a", "c"})
    test::write_bytes(p.recordings / id / "session.json", "{}");
  // Three things that must not be listed: a folder without a manifest, one whose session.json is
  // itself a folder, and a link to "a", which would list that session twice.
  fs::create_directories(p.recordings / "no-manifest");
  fs::create_directories(p.recordings / "manifest-folder" / "session.json");
  fs::create_directory_symlink(p.recordings / "a", p.recordings / "link");
  EXPECT_EQ(list_recording_sessions(p.recordings),
            (std::vector<fs::path>{p.recordings / "a", p.recordings / "b", p.recordings / "c"}));
  EXPECT_TRUE(list_recording_sessions(p.home / "nothing").empty());
}

TEST(RecordingLibrary, ARecordingLeftMidWriteIsFinishedAndHandedOffAtStart) {
  Place p;
  auto s = p.captured();
  // Puts the captured session back to what an interrupted run leaves: still recording and without
  // a duration.
  s.stage = forms::SessionStage::Recording;
  s.duration_ms.reset();
  p.write(s);
  auto cut = test::wav_bytes(16000, 1, 8000);
  // Offsets 4 to 7 and 40 to 43 hold the RIFF and data sizes of a 44-byte WAV header. They are
  // zero here, as in a file never closed, so the repair cannot take the audio's length from them.
  for (std::size_t i : {4, 5, 6, 7, 40, 41, 42, 43}) cut[i] = 0;
  test::write_bytes(p.folder / "track-02.wav", cut);
  Application a;
  install_recording_library(a.app, p.data, a.options(p));
  ASSERT_TRUE(a.log->wait_for("handedOff")) << ::testing::PrintToString(a.log->states());
  EXPECT_EQ(a.log->states().front(), "processing");
  EXPECT_EQ(p.manifest().stage, forms::SessionStage::HandedOff);
  EXPECT_EQ(p.manifest().duration_ms, 1000);
  EXPECT_EQ(test::read_bytes(p.package / "audio/track-02.wav").size(), 44u + 16000u);
  // The hand-off does not depend on Gofa being installed: the package is written into the
  // container all the same.
  EXPECT_FALSE(a.state->snapshot().recording_available) << "no Gofa in this container";
}

TEST(RecordingLibrary, TheConsentCommandLooksForGofaAfresh) {
  Place p;
  Application a;
  install_recording_library(a.app, p.data, a.options(p));
  a.state->update([](state::AppSnapshot& s) { s.recording_available = true; });  // stale
  // Trusting the snapshot's flag would let this request through. The refusal, and the flag going
  // back to false, show that the command probed the container itself.
  auto asked = boost::asio::co_spawn(a.runtime.executor(), start_recording_consent(a.app, "x", "1"),
                                     boost::asio::use_future)
                   .get();
  EXPECT_EQ(asked.error(), kRecordingNeedsGofa);
  EXPECT_FALSE(a.state->snapshot().recording_available);
}

TEST(RecordingLibrary, RetryFindsTheFolderAndWaitsForItsWriter) {
  Place p;
  auto s = p.captured();
  s.stage = forms::SessionStage::Recording;
  p.write(s);
  Application a;
  auto options = a.options(p);
  // Without a container the hand-off ends in a fixed error, which later shows that the retry has
  // run.
  options.container.reset();
  EXPECT_EQ(retry_session(a.app, kCallId).error(), "Aufnahmen sind nicht verfügbar.");
  // A recording written in this run: the library holds it before its folder is listed.
  auto lib = std::make_shared<RecordingLibrary>(a.runtime.executor(), p.recordings, options);
  a.app.managed().manage(lib);
  lib->hold(std::string(kCallId));
  // Text that is no UUID, a well-formed id without a recording, and an empty id get the same
  // answer.
  for (const auto* bad : {"x", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", ""})
    EXPECT_EQ(retry_session(a.app, bad).error(), kUnknownRecording) << bad;
  // Braces and capitals are accepted, as this is the same call id in another spelling. Success
  // means only that the retry was taken on; its work waits for the release below.
  ASSERT_TRUE(retry_session(a.app, "{6F1C0B7E-2F1B-4C55-9A61-1D2E3F405162}"));
  std::this_thread::sleep_for(200ms);  // the retry had time to run, were it not waiting
  EXPECT_EQ(p.manifest().stage, forms::SessionStage::Recording) << "never beside its writer";
  // The waiting retry now finishes the capture and then stops at the missing container, so the
  // manifest has moved on to Captured even though the entry says failed.
  lib->release(std::string(kCallId));
  ASSERT_TRUE(a.log->wait_for("failed/noContainer"));
  EXPECT_EQ(p.manifest().stage, forms::SessionStage::Captured);
  lib->stop();
}

TEST(RecordingLibrary, GofasResultIsDeliveredAndTheRecordingRemoved) {
  Place p;
  auto s = p.captured();
  s.recipients = {{"identity-of-bo", "Bo", false}, {"identity-of-stranger", "Cy", false}};
  p.write(s);
  Application a;
  const std::string bo = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // Bo's identity belongs to a saved contact and the stranger's to none. Contact "x" has no
  // identity and must not match either of them.
  install_recording_library(a.app, p.data, a.options(p, {{bo, "identity-of-bo"}, {"x", {}}}));
  ASSERT_TRUE(a.log->wait_for("handedOff")) << ::testing::PrintToString(a.log->states());
  EXPECT_FALSE(a.state->snapshot().recording_available);

  // Gofa comes up, answers and posts the change.
  tavro::graph::test::HelperProcess gofa({p.container.string()});
  ASSERT_TRUE(gofa.started());
  ASSERT_EQ(gofa.read_line(), "ready");
  ASSERT_EQ(gofa.read_line(), "result " + std::string(kCallId));
  // The clock starts once the helper has reported its result. The sweep timer is set to an hour,
  // so a copy that appears within a second was brought about by the posted change.
  const auto posted = std::chrono::steady_clock::now();
  const fs::path kept = p.folder / "share" / "Weekly.gofa";
  ASSERT_TRUE(eventually([&] { return fs::exists(kept); }, 5s));
  const auto took = std::chrono::steady_clock::now() - posted;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // Offered to the contact; the stranger is not waited for.
  ASSERT_TRUE(a.log->wait_for("delivering/1")) << ::testing::PrintToString(a.log->states());
  {
    std::lock_guard lock(a.chat->mu);
    EXPECT_EQ(a.chat->offered,
              (std::set<std::pair<std::string, std::string>>{{bo, kept.string()}}));
  }
  auto now = p.manifest();
  // Cy matches no contact and is dropped from the manifest, while Bo stays until file_sent
  // confirms the file; that leaves the 1 in "delivering/1".
  ASSERT_EQ(now.recipients.size(), 1u);
  EXPECT_EQ(now.recipients[0].identity, "identity-of-bo");
  EXPECT_TRUE(now.result);
  EXPECT_TRUE(a.state->snapshot().recording_available) << "the sweep saw Gofa";

  // The next change: the chat holds the file, the result leaves the container
  // and the recording is gone.
  tavro::graph::ChangeBus::open(p.container).post();
  ASSERT_TRUE(a.log->wait_for("-")) << ::testing::PrintToString(a.log->states());
  EXPECT_FALSE(fs::exists(p.folder));
  EXPECT_FALSE(fs::exists(result_package_dir(p.container, kCallId)));
  EXPECT_EQ(a.log->states(),
            (std::vector<std::string>{"processing", "handedOff", "delivering/1", "-"}));
  // The second sweep learned from file_sent that the file had gone out and did not offer it again.
  EXPECT_EQ(a.chat->offers, 1);
  gofa.send_line("");
}

// The contact chat's port: only a saved contact's id is a recipient (a door
// visitor's conversation is not), and without the chat service it says so.
TEST(RecordingDelivery, TheContactChatPortOffersOnlyToContacts) {
  Application a;
  // Uses the real port instead of the lambdas from options. The key is checked before the chat
  // service is looked for: the bad keys get the contact refusal although no chat service is
  // registered here.
  const auto offer = contact_chat_delivery().offer_file;
  const auto offered = [&](std::string key) {
    return boost::asio::co_spawn(a.runtime.executor(),
                                 offer(a.app, std::move(key), "/tmp/Weekly.gofa"),
                                 boost::asio::use_future)
        .get();
  };
  for (const char* key : {"door:Anna", "not a key", ""})
    EXPECT_EQ(offered(key).error(), "Dateien gehen nur an gespeicherte Kontakte.") << key;
  EXPECT_EQ(offered("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d").error(),
            "Der Kontaktchat ist noch nicht bereit.");
}

// One run over a handed-off recording whose result is there, for each way
// the contacts and the chat can answer.
TEST(RecordingDelivery, RecipientsStayWhileTheirContactCannotBeReached) {
  const std::string bo = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string cy = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // entry is the last text in the log, recipients is what the manifest still holds, and warnings
  // counts failed offers. Contacts that cannot be read keep both recipients and cause no warning,
  // whereas a list that was read and holds no match for Cy drops him.
  const struct {
    std::string name;
    std::optional<std::vector<DeliveryContact>> contacts;
    bool chat_runs;
    std::string entry;
    std::size_t recipients;
    std::size_t warnings;
  } cases[] = {
      {"the chat is not running", std::vector<DeliveryContact>{{bo, "id-bo"}, {cy, "id-cy"}}, false,
       "delivering/2", 2, 2},
      {"the contacts cannot be read", std::nullopt, true, "delivering/2", 2, 0},
      {"a contact without identity is no match",
       std::vector<DeliveryContact>{{bo, "id-bo"}, {cy, std::nullopt}}, true, "delivering/1", 1, 0},
  };
  for (const auto& c : cases) {
    Place p;
    auto s = p.captured();
    s.stage = forms::SessionStage::HandedOff;
    s.recipients = {{"id-bo", "Bo", false}, {"id-cy", "Cy", false}};
    p.write(s);
    // The result is placed in the container by hand, so a single run finds it without a helper
    // process.
    fs::create_directories(p.container / "handoff/call-result" / kCallId);
    meeting_package::test::write_zip(
        p.container / "handoff/call-result" / kCallId / "meeting.gofa",
        {{"manifest.json", meeting_package::test::manifest_json(kCallId)}});
    Application a;
    auto options = a.options(p);
    options.delivery.contacts = [&c](surface::App&) { return c.contacts; };
    // Both recipients have a contact here, so the offer fails once for each: two warnings, and
    // both stay in the manifest.
    if (!c.chat_runs) options.delivery.offer_file = no_delivery().offer_file;
    a.app.managed().manage(
        std::make_shared<RecordingLibrary>(a.runtime.executor(), p.recordings, options));
    log::Capture log;
    boost::asio::co_spawn(a.runtime.executor(), advance_recording(a.app, p.folder),
                          boost::asio::use_future)
        .get();
    EXPECT_EQ(a.log->states().back(), c.entry) << c.name;
    EXPECT_EQ(p.manifest().recipients.size(), c.recipients) << c.name;
    std::size_t warnings = 0;
    for (const auto& e : log.events_for("qev::recording"))
      warnings += e.message == "the meeting package could not be queued for a contact";
    EXPECT_EQ(warnings, c.warnings) << c.name;
    // The copy in the session folder is there in each case, even when no offer succeeded.
    EXPECT_TRUE(fs::exists(p.folder / "share" / "Weekly.gofa")) << c.name;
  }
}

}  // namespace
}  // namespace qev::app::recording
