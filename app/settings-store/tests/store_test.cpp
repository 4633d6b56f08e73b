// settings.json: opening, the refusals that keep a file intact, and the write.
#include <sys/stat.h>

#include "fixture.hpp"
#include "qev/app/settings_store/testing.hpp"
#include "qev/core/voice_gate.hpp"
#include "tavro/support/atomic_file.hpp"

namespace qev::app::settings_store {
namespace {

using nlohmann::json;

TEST_F(StoreFolders, MissingFilesGiveDefaultsAndTheFirstSaveCreatesTheFile) {
  Store store = open();
  EXPECT_EQ(store.settings(), core::Settings::defaults());
  EXPECT_EQ(store.local_state(), core::LocalState::defaults());
  // This patch is nested, the one after reopening uses the dotted key "share.quality"; both forms
  // reach the same setting.
  auto saved = check_settings_patch(store, json{{"share", {{"quality", "motion"}}}});
  ASSERT_TRUE(saved.ok()) << error_text(saved);
  EXPECT_EQ(store.settings().share.quality, core::ShareQuality::Motion);
  EXPECT_EQ(get(settings_file()), store.settings().serialize().value());
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  // Only the file itself: no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config), {}), 1);
  // Reopened, the saved value is there and the next save passes the checks.
  Store again = open();
  EXPECT_EQ(again.settings().share.quality, core::ShareQuality::Motion);
  EXPECT_TRUE(check_settings_patch(again, json{{"share.quality", "detail"}}).ok());
  // Detail is also the default, but the file held motion before the second save, so reading detail
  // here shows that the save replaced it.
  EXPECT_EQ(Store::open(config, data).value().settings().share.quality, core::ShareQuality::Detail);
}

TEST_F(StoreFolders, FoldersMustBeAbsolute) {
  EXPECT_EQ(error_text(Store::open("relative", data)),
            "Der Einstellungsordner muss ein absoluter Pfad sein.");
  // Either folder being relative gives the same text, although it names only the settings folder.
  EXPECT_EQ(error_text(Store::open(config, "relative")),
            "Der Einstellungsordner muss ein absoluter Pfad sein.");
}

TEST_F(StoreFolders, FilesThatAreNotRegularOrTooLargeStopTheOpening) {
  const std::string small = R"({"share":{"quality":"motion"}})";
  // The 30 bytes of JSON are padded with spaces to exactly kMaxDocumentBytes. Trailing blanks are
  // valid JSON, so only the size is under test: the limit itself is accepted, and one more space
  // is refused.
  std::string limit = small + std::string(kMaxDocumentBytes - small.size(), ' ');
  put(settings_file(), limit);
  auto exact = Store::open(config, data);
  ASSERT_TRUE(exact.ok()) << error_text(exact);
  EXPECT_EQ(exact.value().settings().share.quality, core::ShareQuality::Motion);

  put(settings_file(), limit + " ");
  EXPECT_EQ(error_text(Store::open(config, data)), kNotRegular);

  const auto target = root / "elsewhere.json";
  put(target, small);
  std::filesystem::remove(settings_file());
  // The target is a small, valid document, so the refusal comes from the link itself and not from
  // its content. The old file has to go first, since a link cannot be created over an existing
  // path.
  std::filesystem::create_symlink(target, settings_file());
  EXPECT_EQ(error_text(Store::open(config, data)), kNotRegular);

  std::filesystem::remove(settings_file());
  ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);  // must not wait for a writer
  EXPECT_EQ(error_text(Store::open(config, data)), kNotRegular);

  std::filesystem::remove(settings_file());
  std::filesystem::create_directories(settings_file());
  EXPECT_EQ(error_text(Store::open(config, data)), kNotRegular);

  std::filesystem::remove(settings_file());
  // The byte 0xff never occurs in valid UTF-8. The file is regular and small, so it passes those
  // checks and fails only when its text is read, hence the different message.
  put(settings_file(), "{\"x\":\"\xff\"}");
  EXPECT_EQ(error_text(Store::open(config, data)),
            "Einstellungen konnten nicht gelesen oder gespeichert werden: stream did not contain "
            "valid UTF-8");
}

TEST_F(StoreFolders, AFileTheProgramCannotTakeInStaysByteIdentical) {
  // In order: text that is not JSON, JSON whose root is not an object, and an object with version
  // 2. The last one has a valid share section, which does not help: the version alone blocks
  // saving.
  for (const std::string& original :
       {std::string("this is { not json"), std::string("[1, 2]"),
        std::string(R"({"version": 2, "share": {"quality": "motion"}})")}) {
    put(settings_file(), original);
    // Opening must still succeed here, so that the program can run; the refusal comes with the
    // first save, for settings patches and identity patches alike.
    Store store = open();
    EXPECT_EQ(error_text(check_settings_patch(store, json{{"share", {{"quality", "detail"}}}})),
              kUnsupported)
        << original;
    EXPECT_EQ(error_text(check_identity_patch(store, core::OvidraProfile{})), kUnsupported);
    EXPECT_EQ(get(settings_file()), original);
  }
}

TEST_F(StoreFolders, AnOutsideEditIsNeverOverwritten) {
  put(settings_file(), R"({"share": {"quality": "detail"}})");
  Store store = open();
  const std::string edited = R"({"share": {"quality": "motion"}, "mine": true})";
  // The edit lands after loading and is valid JSON, so the save can fail only because the file
  // differs from what the store loaded.
  put(settings_file(), edited);
  EXPECT_EQ(error_text(check_settings_patch(store, json{{"pill.orientation", "vertical"}})),
            kChangedOutside);
  EXPECT_EQ(get(settings_file()), edited);
  // A refused save leaves memory as it was too, so the store never shows a value that the disk did
  // not take.
  EXPECT_EQ(store.settings().pill.orientation, core::PillOrientation::Horizontal);

  std::filesystem::remove(settings_file());  // removed after loading counts as changed too
  EXPECT_EQ(error_text(check_settings_patch(store, json{{"pill.orientation", "vertical"}})),
            kChangedOutside);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// Another program's edit that lands after the store compared the file and
// before its rename (runs once: the edit's own write passes the same point).
std::filesystem::path g_outside_target;
// The hook takes no arguments, so the path and the text reach it through these globals. Both must
// be set before the hook is installed.
std::string g_outside_text;
void edit_between_compare_and_rename() {
  tavro::support::testing::set_before_rename_hook(nullptr);
  std::ofstream(g_outside_target, std::ios::binary | std::ios::trunc) << g_outside_text;
}

// Comparing the file before writing is not enough, because an edit can still arrive before the
// rename. The hook places one exactly there, and the save must notice it and leave the edit in
// place.
TEST_F(StoreFolders, AnEditBetweenTheComparisonAndTheRenameIsKeptAndReported) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: the file does not exist at loading
  };
  const Case cases[] = {{"an existing file", R"({"share": {"quality": "detail"}})"},
                        {"a file made meanwhile", std::nullopt}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(root);
    if (c.before) put(settings_file(), *c.before);
    // The second case puts no file, so the folder wiped above has to be made here: the hook's
    // stream creates a file but no folders.
    std::filesystem::create_directories(config);
    Store store = open();
    g_outside_target = settings_file();
    g_outside_text = R"({"share": {"quality": "motion"}, "editor": "other"})";
    tavro::support::testing::set_before_rename_hook(&edit_between_compare_and_rename);
    auto saved = check_settings_patch(store, json{{"pill.orientation", "vertical"}});
    // Cleared again in case the save ended before reaching the rename; otherwise the hook would
    // stay installed and fire in a later test.
    tavro::support::testing::set_before_rename_hook(nullptr);
    EXPECT_EQ(error_text(saved), kChangedOutside) << c.what;
    EXPECT_EQ(get(settings_file()), g_outside_text) << c.what;
    EXPECT_EQ(store.settings().pill.orientation, core::PillOrientation::Horizontal) << c.what;
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(config)) ++files;
    EXPECT_EQ(files, 1u) << c.what << ": no temporary file stays";
  }
}

void append_to_file(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::app) << "\n";
}

TEST_F(StoreFolders, AnUnconfirmedSaveIsReportedOnceAndLaterSavesGoOn) {
  Store store = open();
  // The appended newline changes the file just after the store replaced it, so what is on disk no
  // longer equals what was written and the save cannot be confirmed.
  testing::set_after_replace_hook(&append_to_file);
  auto unconfirmed = check_settings_patch(store, json{{"share.quality", "motion"}});
  testing::set_after_replace_hook(nullptr);
  EXPECT_EQ(error_text(unconfirmed), "Die gespeicherte Änderung konnte nicht bestätigt werden.");
  // The disk already holds motion plus the newline, while memory keeps the default. An unconfirmed
  // save is not taken over.
  EXPECT_EQ(store.settings().share.quality, core::ShareQuality::Detail);  // memory unchanged

  // The store compares with what the disk really holds, not with the old text.
  auto next = check_settings_patch(store, json{{"pill.orientation", "vertical"}});
  // Had the store kept comparing with the text it knew before the failed save, this and each later
  // save would end with kChangedOutside.
  ASSERT_TRUE(next.ok()) << error_text(next);
  EXPECT_EQ(get(settings_file()), store.settings().serialize().value());
  EXPECT_EQ(store.settings().pill.orientation, core::PillOrientation::Vertical);
}

TEST_F(StoreFolders, PatchesAreCheckedBeforeAnythingIsWritten) {
  Store store = open();
  struct Case {
    json patch;
    std::string_view want;
  };
  // Two wrong types come back joined in one message, so checking does not stop at the first.
  // Giving share.quality both dotted and nested is an invalid value even though "motion" and
  // "detail" are each valid alone. An empty part, as in "share..quality", is refused, and a root
  // that is not an object is reported as "(file)".
  const Case cases[] = {
      {json{{"profile", {{"ovidra", json::object()}}}},
       "Ungültige Einstellungen: profile.ovidra: use the explicit Ovidra profile command"},
      {json{{"profile.ovidra.onboardingDeferred", true}},
       "Ungültige Einstellungen: profile.ovidra: use the explicit Ovidra profile command"},
      {json{{"share", {{"quality", 3}}}}, "Ungültige Einstellungen: share.quality: wrong type"},
      {json{{"share.quality", 3}, {"updates.auto", "yes"}},
       "Ungültige Einstellungen: share.quality: wrong type, updates.auto: wrong type"},
      {json{{"share.quality", "motion"}, {"share", {{"quality", "detail"}}}},
       "Ungültige Einstellungen: share.quality: invalid value"},
      {json{{"share..quality", "motion"}},
       "Ungültige Einstellungen: share..quality: invalid value"},
      {json::array(), "Ungültige Einstellungen: (file): expected an object"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(check_settings_patch(store, c.patch)), c.want) << c.patch;
  // No case may leave a trace: a file here would mean that something was written before the patch
  // was fully checked.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_EQ(store.settings(), core::Settings::defaults());

  core::OvidraProfile half;
  const std::uint8_t signature[5] = {1, 2, 3, 4, 5};
  const std::uint8_t seed[4] = {9, 8, 7, 6};
  // Only the identity is set and the seed is left out, which is the half-filled profile the check
  // must refuse.
  half.identity = core::OvidraIdentity::derive(signature, seed);
  EXPECT_EQ(
      error_text(check_identity_patch(store, half)),
      "Ungültige Einstellungen: profile.ovidra: seed and contact identity must be saved together");
  core::OvidraProfile deferred;
  // With neither seed nor identity the pair rule holds, so a deferred onboarding can be saved
  // alone. The same member was refused above as a settings patch; it has to come through the
  // identity patch.
  deferred.onboarding_deferred = true;
  auto saved = check_identity_patch(store, deferred);
  ASSERT_TRUE(saved.ok()) << error_text(saved);
  EXPECT_TRUE(Store::open(config, data).value().settings().profile.ovidra.onboarding_deferred);
}

TEST_F(StoreFolders, AProfileIssueRefusesEveryPatch) {
  // A number as display name does not stop the opening, but it blocks saving, even for a patch
  // that touches only share.quality.
  put(settings_file(), R"({"profile": {"displayName": 7}})");
  Store store = open();
  EXPECT_EQ(error_text(check_settings_patch(store, json{{"share.quality", "motion"}})),
            kUnsupported);
}

TEST_F(StoreFolders, TheBackgroundVoiceSwitchFollowsTheSettings) {
  put(settings_file(), R"({"media": {"suppressBackgroundVoices": true}})");
  Store store = open();
  // The gate is process-wide and no save has happened yet, so opening the store is what applied
  // the file's value.
  EXPECT_TRUE(core::VoiceGate::enabled());
  ASSERT_TRUE(check_settings_patch(store, json{{"media.suppressBackgroundVoices", false}}).ok());
  EXPECT_FALSE(core::VoiceGate::enabled());
  ASSERT_TRUE(check_settings_patch(store, json{{"media.suppressBackgroundVoices", true}}).ok());
  EXPECT_TRUE(core::VoiceGate::enabled());
  // Switched off by hand because the gate outlives this store and would stay on for tests that run
  // later in the same process.
  core::VoiceGate::set_enabled(false);
}

}  // namespace
}  // namespace qev::app::settings_store
