// Joining from what the user pasted, the invitation texts and links, the copy
// of the current call's invitation and the personal room with a fake store.
#include <gtest/gtest.h>

#include "command_answers.hpp"
#include "fixture.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/invites.hpp"
#include "qev/app/calls/snapshot_updates.hpp"

namespace qev::app::calls {
namespace {

// The fixture has no microphone permission service, so a start ends with this text. Getting it
// back shows that the input was accepted and the call start was reached.
constexpr std::string_view kNoPermissionsYet = "Die Gerätefreigaben sind noch nicht bereit.";

// Each call generates a new random code, so a test that compares against the code has to keep the
// returned value.
std::string fresh_code() {
  return core::InviteCode::generate().value().str();
}

// `code` with the symbol at `at` replaced by `symbol`.
std::string with_symbol(std::string code, std::size_t at, char symbol) {
  // The string is taken by value, so the caller's code stays intact; `at` must be below its
  // length.
  code[at] = symbol;
  return code;
}

// A symbol of the alphabet other than `c`.
char other_symbol(char c) {
  // The result differs from `c` for any input: 'A' gives 'B', anything else gives 'A'.
  return c == 'A' ? 'B' : 'A';
}

// 19 equal payload symbols with their right check symbol: only the variety rule fails.
std::string low_entropy_code() {
  // The zeros are the alphabet indexes of the 19 equal symbols built on the next line. Both must
  // describe the same payload, or the computed check symbol would be wrong and the code would fail
  // as a typo instead.
  std::array<std::uint8_t, 19> values{};
  std::string code(19, core::kInviteAlphabet[0]);
  code += core::kInviteAlphabet[core::invite_check_symbol(values)];
  return code;
}

// Searches the recorded history, not the current snapshot: a start that fails puts the join state
// back to Idle, so Joining is visible only in between.
bool saw_joining_with(const test::Fixture& f, const std::string& grouped) {
  for (const auto& s : f.recorder->seen())
    if (s.join.state == forms::JoinState::Joining && s.join.code == grouped) return true;
  return false;
}

TEST(JoinInput, RefusedInputsAnswerTheirTextAndKeyAndLeaveTheStateAlone) {
  const std::string code = fresh_code();
  struct Case {
    std::string name, input, text, key;
  };
  // The first two rows pin the limit from both sides. Row one is (16,384 - 20) blanks + 20 symbols
  // + 1 blank = 16,385 bytes; it would hold a valid code once trimmed, so the size has to be
  // judged on the raw input. Row two has exactly 16,384 blanks and gets the answer for empty
  // input, which shows that the limit itself is still allowed.
  const std::vector<Case> cases = {
      {"16,385 bytes", std::string(kJoinInputLimit - 20, ' ') + code + std::string(1, ' '),
       "Der Einladungs-Link ist zu lang.", "err.join.tooLong"},
      {"16,384 bytes are parsed", std::string(kJoinInputLimit, ' '),
       "Bitte einen Raumcode oder Einladungs-Link eingeben.", "err.join.empty"},
      {"blanks", " \t\r\n ", "Bitte einen Raumcode oder Einladungs-Link eingeben.",
       "err.join.empty"},
      {"6 symbols", "ABCD-EF",
       "Dieser Einladungscode stammt aus einer älteren Qev-Version. Beide Seiten brauchen die "
       "aktuelle Version von Qev.",
       "err.join.outdated"},
      {"12 symbols", "abcd efgh jkmn",
       "Dieser Einladungscode stammt aus einer älteren Qev-Version. Beide Seiten brauchen die "
       "aktuelle Version von Qev.",
       "err.join.outdated"},
      {"19 symbols", code.substr(0, 19), "Einladungscodes haben 20 Zeichen.",
       "err.join.wrongLength"},
      {"21 symbols", code + "A", "Einladungscodes haben 20 Zeichen.", "err.join.wrongLength"},
      {"zero", with_symbol(code, 4, '0'), "Einladungscodes enthalten weder I, O, 0 noch 1.",
       "err.join.badCharacter"},
      {"one", with_symbol(code, 4, '1'), "Einladungscodes enthalten weder I, O, 0 noch 1.",
       "err.join.badCharacter"},
      {"I", with_symbol(code, 4, 'I'), "Einladungscodes enthalten weder I, O, 0 noch 1.",
       "err.join.badCharacter"},
      {"lower-case o", with_symbol(code, 4, 'o'), "Einladungscodes enthalten weder I, O, 0 noch 1.",
       "err.join.badCharacter"},
      {"a one-symbol typo", with_symbol(code, 7, other_symbol(code[7])),
       "Der Einladungscode enthält einen Tippfehler. Bitte erneut prüfen.", "err.join.badCheck"},
      {"low entropy", low_entropy_code(), "Bitte einen von Qev erzeugten Einladungscode verwenden.",
       "err.join.lowEntropy"},
      {"a link that is no invitation beside a bare code",
       "see https://example.org/call and " + code, "Dies ist kein Qev-Einladungs-Link.",
       "err.join.notAnInvitation"},
  };
  // Row one relies on a code being 20 bytes long. If that length or the padding changed, the row
  // would no longer sit one byte over the limit, so this stops the test early.
  ASSERT_EQ(cases[0].input.size(), kJoinInputLimit + 1);
  // One fixture serves all rows, so the error of the previous row is still in the state. The
  // checks therefore compare with a snapshot taken just before each command.
  test::Fixture f;
  for (const auto& c : cases) {
    const auto before = f.state->snapshot();
    auto out = f.run(join_with_input(f.app, c.input));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.text) << c.name;
    const auto after = f.state->snapshot();
    EXPECT_EQ(after.join.error, c.text) << c.name;
    EXPECT_EQ(after.join.error_code, c.key) << c.name;
    // Exactly one state update per refusal, even where the text does not change: the 16,384 blanks
    // and the short blank input after them give the same error, yet the revision still rises by
    // one.
    EXPECT_EQ(after.revision, before.revision + 1) << c.name;
    EXPECT_EQ(after.join.state, before.join.state) << c.name;
    EXPECT_EQ(after.join.code, std::nullopt) << c.name;
    EXPECT_EQ(f.recorder->seen().back().revision, after.revision) << c.name;  // emitted
  }
}

TEST(JoinInput, EveryFormOfAValidCodeReachesTheCallStart) {
  const std::string code = fresh_code();
  const std::string grouped = core::InviteCode::format_grouped(code);
  std::string lower = grouped;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string spaced = lower;
  for (auto& ch : spaced)
    if (ch == '-') ch = ' ';
  // The message carries the same code twice, in the link and as plain text, and must still be
  // accepted. In the refusal table, a foreign link beside a bare code is turned down.
  const auto invitation = [&](std::string link) {
    return "Komm in meinen Anruf!\n\nLink: " + link + "\nCode: " + grouped + "\n";
  };
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"canonical", code},
      {"lower-case grouped", lower},
      {"lower-case with spaces", "  " + spaced + "\n"},
      {"exactly 16,384 bytes", std::string(kJoinInputLimit - code.size(), ' ') + code},
      {"a message with the web link", invitation(core::web_invite_link(code))},
      {"a message with the app link", invitation(core::room_link("qev", code))},
      {"a message with the development link", invitation(core::room_link("qev-dev", code))},
  };
  for (const auto& [name, input] : inputs) {
    // A new fixture per row matters because saw_joining_with searches the whole history; with a
    // shared one, the Joining snapshot of an earlier row would satisfy a later row.
    test::Fixture f;  // no microphone permission service: the start ends after the clear
    auto out = f.run(join_with_input(f.app, input));
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), kNoPermissionsYet) << name;
    // Whatever was pasted, the state shows the code in its upper-case form with dashes.
    EXPECT_TRUE(saw_joining_with(f, grouped)) << name;
    EXPECT_EQ(f.state->snapshot().join.state, forms::JoinState::Idle) << name;
  }
}

TEST(JoinInput, AValidCodeDuringACallIsRefusedAndWithoutTheServiceNotReady) {
  test::Fixture f;
  f.start_call();
  auto out = f.run(join_with_input(f.app, fresh_code()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Bitte zuerst das laufende Gespräch verlassen.");
  EXPECT_EQ(f.state->snapshot().join.error, "Bitte zuerst das laufende Gespräch verlassen.");

  // Built with false, the fixture offers no call service. Both commands then answer before the
  // join state is touched, unlike the refusal during a call above, which is also stored in
  // join.error.
  test::Fixture none(false);
  auto refused = none.run(join_with_input(none.app, fresh_code()));
  EXPECT_EQ(refused.error(), "Der Anrufdienst ist noch nicht bereit.");
  auto adhoc = none.run(create_adhoc_room(none.app));
  EXPECT_EQ(adhoc.error(), "Der Anrufdienst ist noch nicht bereit.");
  EXPECT_FALSE(none.state->snapshot().join.error);  // nothing recorded
}

TEST(JoinInput, ErrorTextsByKind) {
  EXPECT_EQ(join_error_text(3), "Einladungscodes haben 20 Zeichen.");
  EXPECT_EQ(join_error_text(5),
            "Der Einladungscode enthält einen Tippfehler. Bitte erneut prüfen.");
  // Kinds outside the known range fall back to the text for empty input instead of failing.
  for (std::size_t outside : {7u, 255u, 100000u})
    EXPECT_EQ(join_error_text(outside), "Bitte einen Raumcode oder Einladungs-Link eingeben.");
}

TEST(InviteTexts, TheLanguageComesFromTheFirstSetLocaleVariable) {
  using L = core::InviteLanguage;
  // LANGUAGE wins over LANG, and so does LC_ALL. Empty variables are skipped, so the row with two
  // empty ones is decided by LC_MESSAGES. A variable that is set ends the search even without
  // naming a language: LC_ALL=C gives English despite a German LANG. From a list, the first entry
  // counts, so "en:de" is English. The language part must be exactly "de" in any case: "DE" and
  // "dE_ch" match, "deu" and "d" do not.
  const std::vector<std::pair<std::map<std::string, std::string>, L>> cases = {
      {{}, L::English},
      {{{"LANG", "de_DE.UTF-8"}}, L::German},
      {{{"LANG", "deu"}}, L::English},
      {{{"LANG", "DE"}}, L::German},
      {{{"LANGUAGE", "de-AT:en"}, {"LANG", "en_US.UTF-8"}}, L::German},
      {{{"LANGUAGE", "en:de"}, {"LANG", "de_DE.UTF-8"}}, L::English},
      {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", "dE_ch"}}, L::German},
      {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, L::English},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE.UTF-8"}}, L::English},
      {{{"LC_MESSAGES", "d"}}, L::English},
  };
  for (const auto& [vars, language] : cases) {
    surface::testing::MapEnv env(vars);
    EXPECT_EQ(user_invite_language(env), language) << ::testing::PrintToString(vars);
  }
  const auto code = core::InviteCode::parse(fresh_code()).value();
  surface::testing::MapEnv german(std::map<std::string, std::string>{{"LANG", "de_DE.UTF-8"}});
  EXPECT_EQ(call_invite_text(german, code),
            core::invite_text_web(code.str(), core::InviteLanguage::German));
  // With no variables set the language is English, so the text must differ from the German one.
  EXPECT_NE(call_invite_text(surface::testing::MapEnv{}, code), call_invite_text(german, code));
}

TEST(InviteTexts, RoomAndPersonalLinks) {
  const auto code = core::InviteCode::parse(fresh_code()).value();
  const std::string tail = "://room/" + code.grouped();
  EXPECT_EQ(room_link_for("app.qev.desktop", code), "qev" + tail);
  // The identifier is compared as a whole and with case: a changed last letter, one character
  // less, one more and an empty string all lead to the development scheme.
  for (const char* other : {"app.qev.desktoP", "app.qev.deskto", "app.qev.desktop.", ""})
    EXPECT_EQ(room_link_for(other, code), "qev-dev" + tail) << other;
  EXPECT_EQ(personal_room_link(code, std::nullopt, "app.qev.desktop"), "qev" + tail);
  // The contact handle travels in the fragment after the room code; without a handle, as in the
  // check above, no fragment is added.
  EXPECT_EQ(personal_room_link(code, "HANDLE", "app.qev.desktop"),
            "qev" + tail + "#contact=HANDLE");
}

// Copies of the call's invitation that cannot or need not reach the clipboard.
TEST(CopyInvite, NoCallNoCodeAndStaleCopies) {
  test::Fixture f;
  // `expected` is the grouped code the caller believes to be current; nullopt means whichever call
  // is running.
  auto run = [&](std::optional<std::string> expected) {
    return f.run(copy_current_invite(f.calls, f.app, std::move(expected)));
  };
  EXPECT_EQ(run(std::nullopt).error(), "Es läuft kein Gespräch.");
  // A copy for a room that is no longer current counts as success and does nothing. That is
  // distinguishable here because a copy that went ahead would end with the clipboard error checked
  // last.
  EXPECT_TRUE(run("ABCD-EFGH-JKMN-PQRS-TUVW"));  // the ad-hoc call already ended
  f.start_call();
  EXPECT_EQ(run(std::nullopt).error(), "Der Einladungs-Link ist noch nicht bereit.");
  // Eight symbols are no complete invitation code, so the command answers as if the call had no
  // code yet.
  f.state->update([](state::AppSnapshot& s) { s.join.code = "ABCD-EFGH"; });
  EXPECT_EQ(run(std::nullopt).error(), "Der Einladungs-Link ist noch nicht bereit.");
  EXPECT_TRUE(run("ABCD-EFGH-JKMN-PQRS-TUVW"));  // another room is current now
  const auto code = core::InviteCode::parse(fresh_code()).value();
  f.state->update([&](state::AppSnapshot& s) { s.join.code = code.grouped(); });
  // The expected code now equals the current one, so the copy goes ahead and stops at the
  // clipboard, which the fixture does not provide.
  EXPECT_EQ(run(code.grouped()).error(), "Die Zwischenablage ist noch nicht bereit.");
}

// The personal room's store, in memory.
class FakeRoom final : public PersonalRoom {
 public:
  // The load is counted before a set load_error is returned, so failed reads count too; a count of
  // 0 means the store was never asked.
  tavro::support::Result<core::InviteCode, std::string> load_or_create() override {
    ++loads;
    if (load_error) return tavro::support::Err(*load_error);
    return core::InviteCode::parse(code).value();
  }
  // Works on the app state shared with the fixture, so `state` must be assigned before a command
  // calls this.
  tavro::support::Result<state::AppSnapshot, std::string> switch_door_on() override {
    ++door_on;
    return state->update([](state::AppSnapshot& s) { s.door.enabled = true; });
  }
  // The hook runs before the handle is returned, which lets a test change the call state in the
  // middle of a command.
  tavro::support::Result<std::optional<std::string>, std::string> contact_handle() override {
    if (on_handle) on_handle();
    return handle;
  }
  // The constant generation means that the contact identity never appears to change between two
  // reads.
  std::uint64_t contact_generation() override { return 1; }
  // Takes no lock and ignores the generation: the body runs at once and its outcome is passed
  // through.
  Outcome with_store_locked(std::uint64_t, const std::function<Outcome()>& body) override {
    return body();
  }
  std::shared_ptr<state::AppState> state;
  std::string code = fresh_code();
  std::optional<std::string> load_error, handle;
  std::function<void()> on_handle;
  // Atomic, so that commands may count on another thread than the one that checks the numbers.
  std::atomic<int> loads{0}, door_on{0};
};

struct RoomFixture : test::Fixture {
  RoomFixture() {
    // The base fixture and the member `room` are already built when this body runs, so the state
    // can be handed over here. The room is registered under its interface type, while the fixture
    // keeps its own pointer for setting errors and reading counters.
    room->state = state;
    app.managed().manage<PersonalRoom>(room);
  }
  std::shared_ptr<FakeRoom> room = std::make_shared<FakeRoom>();
};

// Three separate fixtures cover a refusal up front, an abort halfway and a full pass, so that door
// state and counters do not carry over.
TEST(PersonalRoom, TheInviteOnlyInTheFreeStartViewAndNotAcrossACallChange) {
  RoomFixture f;
  f.start_call();
  EXPECT_EQ(f.run(copy_personal_invite(f.app)).error(),
            "Der persönliche Link ist nur in der freien Startansicht verfügbar.");
  EXPECT_EQ(f.room->loads, 0);  // nothing read, the door untouched
  EXPECT_EQ(f.room->door_on, 0);

  RoomFixture g;
  // A call attempt that begins while the contact identity is read.
  g.room->on_handle = [&] {
    // The hook takes the calls lock itself, so the command must not hold that lock while it reads
    // the handle.
    auto guard = g.calls->lock_blocking();
    // Raising the generation stands for a new call attempt. The command has to notice the change
    // after the read and give up the copy.
    ++g.calls->state().generation;
  };
  EXPECT_EQ(g.run(copy_personal_invite(g.app)).error(),
            "Das Kopieren wurde durch einen Anrufwechsel abgebrochen.");
  EXPECT_EQ(g.room->door_on, 1);  // the door stays on after a later failure

  RoomFixture h;  // every check passed: only the missing clipboard is left
  EXPECT_EQ(h.run(copy_personal_invite(h.app)).error(),
            "Die Zwischenablage ist noch nicht bereit.");
  EXPECT_TRUE(h.state->snapshot().door.enabled);
}

TEST(PersonalRoom, JoinShowsTheRoomAndAFailedReadEndsTheAttempt) {
  RoomFixture f;
  const auto grouped = core::InviteCode::format_grouped(f.room->code);
  auto out = f.run(join_personal_room(f.app));
  // The personal room's code ends at the same point as a pasted one, so the error again shows that
  // the start was reached.
  EXPECT_EQ(out.error(), kNoPermissionsYet);
  EXPECT_TRUE(saw_joining_with(f, grouped));
  bool link_seen = false;
  // The link is looked for in the history because it belongs to the short Joining phase. Comparing
  // just the ending leaves the scheme open, which depends on the app identifier.
  for (const auto& s : f.recorder->seen())
    link_seen = link_seen || (s.join.link && s.join.link->ends_with("://room/" + grouped));
  EXPECT_TRUE(link_seen);

  RoomFixture g;
  g.room->load_error = "Der Secret-Store ist nicht erreichbar.";
  EXPECT_EQ(g.run(join_personal_room(g.app)).error(), "Der Secret-Store ist nicht erreichbar.");
  // A failed read must also take back the begun attempt: the starting flag is cleared and the join
  // state returns to Idle.
  EXPECT_FALSE(g.calls->state().starting);
  EXPECT_EQ(g.state->snapshot().join.state, forms::JoinState::Idle);
  // The store is read before the door is switched on, so a failed read leaves the door as it was.
  EXPECT_EQ(g.room->door_on, 0);

  RoomFixture h;
  h.start_call();
  EXPECT_EQ(h.run(join_personal_room(h.app)).error(),
            "Der persönliche Link ist nur in der freien Startansicht verfügbar.");
  EXPECT_EQ(h.room->loads, 0);
}

// Each command bound in the dispatch, with its argument checks.
TEST(InviteCommands, TheDispatchAnswersEachCommand) {
  test::Fixture f;
  // Jobs run on the fixture's runtime, which the lambda captures by reference; the fixture is
  // declared first and so outlives the dispatch.
  commands::Dispatch dispatch([&](std::function<void()> job) { f.runtime.spawn(std::move(job)); });
  bind_call_commands(f.app, dispatch);
  // Waits for the answer and returns it as one string: failures start with "error: ", and a
  // success without a value is "null".
  auto call = [&](std::string name, nlohmann::json args) {
    return commands::testing::invoke_and_wait(dispatch, name, std::move(args));
  };
  const nlohmann::json none = nlohmann::json::object();
  EXPECT_EQ(call("join", {{"input", " "}}),
            "error: Bitte einen Raumcode oder Einladungs-Link eingeben.");
  // A missing argument is answered with the argument's and the command's name, unlike the blank
  // input above, which gets the join text.
  EXPECT_TRUE(call("join", none).starts_with("error: invalid args `input` for command `join`"));
  EXPECT_EQ(call("create_adhoc_room", none), "error: " + std::string(kNoPermissionsYet));
  EXPECT_EQ(call("copy_invite", none), "error: Es läuft kein Gespräch.");
  // The plain fixture registers no PersonalRoom, so both personal commands stop at the missing
  // store, before any check of the start view.
  EXPECT_EQ(call("copy_personal_invite", none), "error: Der Secret-Store ist noch nicht bereit.");
  EXPECT_EQ(call("join_personal_room", none), "error: Der Secret-Store ist noch nicht bereit.");
  EXPECT_EQ(f.state->snapshot().join.state, forms::JoinState::Idle);
  // With `uid` missing and an unusable `start`, the answer names `uid`, so the missing argument is
  // reported first.
  EXPECT_TRUE(call("join_calendar_invitation", {{"calendarId", "c"}, {"start", "x"}})
                  .starts_with("error: invalid args `uid`"));
  // With all three arguments present the command gets as far as looking for the event, and the
  // fixture holds no matching calendar data.
  EXPECT_EQ(call("join_calendar_invitation",
                 {{"calendarId", "c"}, {"uid", "u"}, {"start", "2026-12-17T10:00:00Z"}}),
            "error: Kalenderdaten sind nicht mehr aktuell.");
  // The command itself succeeds; that no access was gained is reported through the snapshot.
  EXPECT_EQ(call("request_calendar_access", none), "null");
  EXPECT_EQ(f.state->snapshot().calendar.access, forms::CalendarAccess::Unavailable);
}

}  // namespace
}  // namespace qev::app::calls
