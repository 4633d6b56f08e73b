// Two users calling each other through the application itself: two `qev`
// processes on one Xvfb display, each with its own folders, the loopback
// signaling server and the harness's PulseAudio daemon. Everything a user
// does goes through the pages of their windows: "new room" and "copy
// invitation" in one panel, the invitation pasted into the other panel, the
// call window's controls. The figures (join to the other participant in the
// call window, CPU of a call) are a separate perf program of the same tests.
// A knock from the contacts list rings in the knock window; a contact chat
// runs from one panel to the other; the in-call chat and a reaction run
// between the call windows. A share is picked and stopped in the call
// window; a recording is asked for, agreed to and stopped in the call windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "qev/call_harness/harness.hpp"

namespace qev::call_harness {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kPanel = "panel.html";
constexpr const char* kPill = "pill.html";
constexpr const char* kPeople =
    "Array.from(document.querySelectorAll('#people li')).map((li) => li.textContent)";

std::string click(const std::string& id) {
  return "(document.getElementById('" + id + "').click(), 1)";
}

// The CLIPBOARD selection as another client on the display reads it.
std::string clipboard(const Harness& h) {
  Process p;
  if (!p.spawn({"xclip", "-selection", "clipboard", "-o"}, {"DISPLAY=" + h.display()},
               h.root() / "xclip.log", true))
    return {};
  std::string out;
  while (auto line = p.read_line(10s)) out += *line + "\n";
  p.stop();
  return out;
}

// Clicks the button labelled `label` inside the elements `scope` finds.
std::string press(const std::string& scope, const std::string& label) {
  return "([...document.querySelectorAll(" + json(scope + " button").dump() +
         ")].find((b) => b.textContent === " + json(label).dump() + ").click(), 1)";
}

// Types `text` into the open chat of the panel or the call window and sends it.
std::string chat_says(const std::string& text) {
  return "(document.getElementById('chat-input').value = " + json(text).dump() +
         ", document.getElementById('chat-send').requestSubmit(), 1)";
}

// (class, text, delivery state) of every entry of the panel's open chat.
constexpr const char* kChat =
    "[...document.querySelectorAll('#chat-entries li')].map((li) => [li.className, "
    "(li.querySelector('.text') || {}).textContent || '', (li.querySelector('.state') || "
    "{}).textContent || ''])";

bool has_page(AppWithPages& app, const std::string& page) {
  const auto pages = app.pages();
  return std::any_of(pages.begin(), pages.end(),
                     [&](const std::string& p) { return p.find(page) != std::string::npos; });
}

// Whether `name`'s session removed a participant because it left (the server
// no longer listed it and its channels closed): only that removal is logged
// with how long the participant had been unlisted. The roster's hold and the
// departure limit, which also end a silent one, log no such record.
::testing::AssertionResult took_a_leave(const Harness& h, const std::string& name) {
  const bool found = wait_until(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(h.folder(name) / "data" / "logs", ec)) {
          std::ifstream in(entry.path());
          for (std::string line; std::getline(in, line);) {
            const auto record = json::parse(line, nullptr, false);
            if (!record.is_object() || record.value("target", "") != "qev_engine::session")
              continue;
            const auto fields = record.value("fields", json::object());
            if (!fields.contains("elapsed_ms") || !fields["elapsed_ms"].is_number()) continue;
            return true;
          }
        }
        return false;
      },
      30s);
  if (found) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no leave in the log of " << name;
}

struct TwoUsers {
  std::unique_ptr<Harness> h;
  std::unique_ptr<AppWithPages> anna, ben;
  std::vector<std::string> anna_env, ben_env;  // beyond the harness's own
  bool window_manager = false;                 // openbox on the display
  std::string anna_name = "Anna";
  // A tone each (Anna's, Ben's) as their microphones hear it; none: silence.
  std::vector<int> tones;

  static ProcessOptions named(const std::string& name) {
    return {.settings = {{"profile", {{"displayName", name}}}}};
  }
  // `fresh`: a harness of its own first (else the one already set).
  bool start(bool fresh = true) {
    std::string error;
    if (fresh)
      h = Harness::start({.xvfb = true,
                          .screen = "1920x1080x24",
                          .window_manager = window_manager,
                          .tones = tones},
                         error);
    if (!h) {
      ADD_FAILURE() << error;
      return false;
    }
    auto as_anna = named(anna_name);
    as_anna.env = anna_env;
    auto as_ben = named("Ben");
    as_ben.env = ben_env;
    if (tones.size() == 2) {
      as_anna.settings["devices"]["audioIn"] = "qev_tone_" + std::to_string(tones[0]);
      as_ben.settings["devices"]["audioIn"] = "qev_tone_" + std::to_string(tones[1]);
    }
    anna = h->start_app_with_pages("anna", as_anna);
    ben = h->start_app_with_pages("ben", as_ben);
    return anna && ben &&
           anna->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit") &&
           ben->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit");
  }
  // Anna opens a new room and copies its invitation.
  std::string anna_opens_a_room() {
    anna->eval(kPanel, click("new-room"));
    if (!anna->wait_for(kPanel, "document.getElementById('status').textContent", "Im Gespräch"))
      return {};
    anna->eval(kPanel, click("copy-invite"));
    std::string invitation;
    wait_until(
        [&] {
          invitation = clipboard(*h);
          return invitation.find("qev") != std::string::npos ||
                 invitation.find("Raum") != std::string::npos;
        },
        30s);
    return invitation;
  }
  // Anna opens a room, Ben joins it, and each call window lists the other.
  bool in_a_call() {
    ben_joins(anna_opens_a_room());
    return anna->wait_for(kPill, kPeople, json::array({"Ben"}), 120s) &&
           ben->wait_for(kPill, kPeople, json::array({"Anna"}), 120s);
  }
  // Ben pastes the invitation into his panel and joins.
  void ben_joins(const std::string& invitation) {
    ben->eval(kPanel, "(document.getElementById('join-input').value = " + json(invitation).dump() +
                          ", document.getElementById('join').requestSubmit(), 1)");
  }
  // Anna's personal link, copied from her panel.
  std::string annas_link() {
    anna->eval(kPanel, click("copy-personal"));
    std::string personal;
    wait_until(
        [&] {
          personal = clipboard(*h);
          return personal.find("#contact=") != std::string::npos;
        },
        30s);
    return personal;
  }
  // Ben saves Anna from the personal link she copied.
  ::testing::AssertionResult ben_saves_anna() {
    const auto personal = annas_link();
    if (personal.find("#contact=") == std::string::npos)
      return ::testing::AssertionFailure() << "no personal link: " << personal;
    if (!ben_adds_anna(personal)) return ::testing::AssertionFailure() << "Ben did not add Anna";
    return ::testing::AssertionSuccess();
  }
  // Ben pastes Anna's personal link into his panel's contact field.
  bool ben_adds_anna(const std::string& personal) {
    ben->eval(kPanel, click("add-contact-open"));
    ben->eval(kPanel,
              "(document.getElementById('add-contact-name').value = 'Anna', "
              "document.getElementById('add-contact-link').value = " +
                  json(personal).dump() +
                  ", document.getElementById('add-contact').requestSubmit(), 1)");
    return ben->wait_for(
        kPanel, "document.querySelector('#contact-list li .what').textContent.startsWith('Anna')",
        true);
  }
  // Anna clicks "Teilen" (confirming a share without curtain when asked) and
  // finds the window "doc" listed; its index among the sources, -1 when not.
  int anna_lists_doc() {
    anna->eval(kPill, click("share"));
    const std::string shown =
        "document.getElementById('picker').hidden ? 'closed' : "
        "!document.getElementById('curtain-ask').hidden ? 'ask' : "
        "document.querySelectorAll('#sources button').length ? 'listed' : 'waiting'";
    if (!wait_until(
            [&] {
              const auto s = anna->eval(kPill, shown);
              return s == "ask" || s == "listed";
            },
            30s)) {
      ADD_FAILURE() << anna->eval(kPill, shown);
      return -1;
    }
    if (anna->eval(kPill, shown) == "ask") anna->eval(kPill, click("curtain-yes"));
    const std::string doc =
        "[...document.querySelectorAll('#sources button')].findIndex((b) => "
        "b.querySelector('span').textContent === 'doc')";
    int index = -1;
    wait_until(
        [&] {
          const auto i = anna->eval(kPill, doc);
          index = i.is_number() ? i.get<int>() : -1;
          return index >= 0;
        },
        30s);
    return index;
  }
  ~TwoUsers() {
    // Each process is asked to end first, then its daemons go with the harness.
    anna.reset();
    ben.reset();
  }
};

TEST(AppEndToEnd, TwoUsersCallEachOtherThroughThePanelAndTheCallWindow) {
  TwoUsers u;
  // Ben names his own speaker and microphone, as a second user on the
  // machine does; both keep the system default in their settings.
  u.ben_env = {"PULSE_SINK=qev_speaker_b", "PULSE_SOURCE=qev_microphone_b"};
  ASSERT_TRUE(u.start()) << "the two applications did not show their panels";
  EXPECT_FALSE(has_page(*u.anna, kPill)) << "no call window before a call";

  const auto invitation = u.anna_opens_a_room();
  ASSERT_FALSE(invitation.empty()) << "the invitation never reached the clipboard";
  const auto room = u.anna->eval(kPanel, "document.getElementById('room').textContent");
  ASSERT_TRUE(room.is_string());
  EXPECT_NE(invitation.find(room.get<std::string>().substr(5)), std::string::npos)
      << "the copied invitation names another room than the panel: " << invitation;
  // Alone in the room: the call window shows nobody else.
  ASSERT_TRUE(u.anna->wait_for(kPill, kPeople, json::array()));

  u.ben_joins(invitation);
  EXPECT_TRUE(
      u.ben->wait_for(kPanel, "document.getElementById('status').textContent", "Im Gespräch"));
  EXPECT_TRUE(u.ben->wait_for(kPill, kPeople, json::array({"Anna"}), 120s));
  EXPECT_TRUE(u.anna->wait_for(kPill, kPeople, json::array({"Ben"}), 120s));
  // Each one's call plays and records on their own devices.
  const auto in_use = [&](bool playback, std::vector<std::string> want) {
    return wait_until(
        [&] {
          const auto used = u.h->devices_in_use(playback);
          return std::all_of(want.begin(), want.end(), [&](const std::string& d) {
            return std::find(used.begin(), used.end(), d) != used.end();
          });
        },
        30s);
  };
  EXPECT_TRUE(in_use(true, {"qev_speaker", "qev_speaker_b"}))
      << testing::PrintToString(u.h->devices_in_use(true));
  EXPECT_TRUE(in_use(false, {"qev_microphone", "qev_microphone_b"}))
      << testing::PrintToString(u.h->devices_in_use(false));

  // Anna mutes in her call window: Ben's shows it, hers offers to unmute.
  u.anna->eval(kPill, click("mute"));
  EXPECT_TRUE(u.anna->wait_for(kPill, "document.getElementById('mute').textContent", "Stumm aus"));
  EXPECT_TRUE(u.ben->wait_for(
      kPill, "document.querySelector('#people li').classList.contains('muted')", true));
  u.anna->eval(kPill, click("mute"));
  EXPECT_TRUE(u.ben->wait_for(
      kPill, "document.querySelector('#people li').classList.contains('muted')", false));

  // A chat line from Anna's call window reaches Ben's; she sends until he has
  // one (a text sent before the data channel opened waits for it).
  const std::string has_line =
      "snapshot.chat.messages.some((m) => m.text === 'Hallo Ben' && !m.mine)";
  bool reached = false;
  for (int attempt = 0; attempt < 30 && !reached; ++attempt) {
    u.anna->eval(kPill, "(window.qev.invoke('send_chat', {text: 'Hallo Ben'}), 1)");
    reached = u.ben->wait_for(kPill, has_line, true, 1s);
  }
  EXPECT_TRUE(reached) << "the chat line never reached Ben's call window";

  // The chat toggle goes through the same command path.
  u.ben->eval(kPill, click("chat"));
  EXPECT_TRUE(u.ben->wait_for(kPill, "document.getElementById('chat').getAttribute('aria-pressed')",
                              "true"));

  // Ben leaves from his call window: it goes, his panel is ready again with
  // his own name, and Anna's call window shows nobody.
  u.ben->eval(kPill, click("leave"));
  EXPECT_TRUE(u.ben->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));
  EXPECT_EQ(u.ben->eval(kPanel, "latest.me.name"), "Ben");
  EXPECT_TRUE(wait_until([&] { return !has_page(*u.ben, kPill); }, 30s));
  EXPECT_TRUE(u.anna->wait_for(kPill, kPeople, json::array(), 120s));
  EXPECT_TRUE(took_a_leave(*u.h, "anna"));

  // Neither log holds a description or an ICE password.
  for (const auto* name : {"anna", "ben"}) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(u.h->folder(name), ec)) {
      if (!entry.is_regular_file() || entry.file_size() > (64u << 20)) continue;
      const auto path = entry.path().string();
      if (path.find("log") == std::string::npos) continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      for (const auto* secret : {"a=ice-pwd", "a=fingerprint", "a=ice-ufrag", "v=0\\r\\no="})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << path;
    }
  }
}

// Ben saves Anna from her personal link and calls her from his contacts list:
// the call rings at her door, her knock window shows who knocks, and her
// "accept" in it brings both into her room. Once both have left, his next
// two knocks are answered in her panel: declined, then accepted.
TEST(AppEndToEnd, AContactsKnockRingsInTheKnockWindowAndIsAccepted) {
  TwoUsers u;
  ASSERT_TRUE(u.start());
  ASSERT_TRUE(u.ben_saves_anna());
  u.ben->eval(kPanel, press("#contact-list li", "Anrufen"));

  ASSERT_TRUE(u.anna->wait_for("knock.html", "document.getElementById('who').textContent",
                               "Ben klopft an", 60s));
  // The page answers only once the native side took its ready report.
  bool accepted = false;
  for (int attempt = 0; attempt < 20 && !accepted; ++attempt) {
    u.anna->eval("knock.html", click("accept"));
    accepted = u.anna->wait_for(kPanel, "document.getElementById('status').textContent",
                                "Im Gespräch", 2s);
  }
  ASSERT_TRUE(accepted) << u.anna->eval("knock.html", "document.getElementById('who').textContent");
  EXPECT_TRUE(wait_until([&] { return !has_page(*u.anna, "knock.html"); }, 30s))
      << "the knock window stayed after the knock was accepted";
  EXPECT_TRUE(u.anna->wait_for(kPill, kPeople, json::array({"Ben"}), 120s));
  EXPECT_TRUE(u.ben->wait_for(kPill, kPeople, json::array({"Anna"}), 120s));
  u.ben->eval(kPill, click("leave"));
  EXPECT_TRUE(u.anna->wait_for(kPill, kPeople, json::array(), 120s));

  // The panel answers a knock as the knock window does.
  u.anna->eval(kPill, click("leave"));
  ASSERT_TRUE(u.anna->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));
  ASSERT_TRUE(u.ben->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));
  constexpr const char* kKnock =
      "[...document.querySelectorAll('#door-incoming > *')].map((e) => e.textContent)";
  const auto knock = json::array({"Ben klopft an", "Annehmen", "Ablehnen"});
  u.ben->eval(kPanel, press("#contact-list li", "Anrufen"));
  ASSERT_TRUE(u.anna->wait_for(kPanel, kKnock, knock, 60s)) << u.anna->eval(kPanel, kKnock);
  u.anna->eval(kPanel, press("#door-incoming", "Ablehnen"));
  EXPECT_TRUE(u.anna->wait_for(kPanel, kKnock, json::array(), 30s));
  EXPECT_TRUE(wait_until([&] { return !has_page(*u.anna, "knock.html"); }, 30s));
  EXPECT_EQ(u.anna->eval(kPanel, "document.getElementById('status').textContent"), "Bereit");
  // Ben, still waiting at her door, gives up in his panel and calls once more.
  u.ben->eval(kPanel, click("leave"));
  ASSERT_TRUE(u.ben->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));
  u.ben->eval(kPanel, press("#contact-list li", "Anrufen"));
  ASSERT_TRUE(u.anna->wait_for(kPanel, kKnock, knock, 60s)) << u.anna->eval(kPanel, kKnock);
  u.anna->eval(kPanel, press("#door-incoming", "Annehmen"));
  EXPECT_TRUE(
      u.anna->wait_for(kPanel, "document.getElementById('status').textContent", "Im Gespräch", 30s))
      << u.anna->eval(kPanel, "document.getElementById('door-error').textContent");
  EXPECT_TRUE(u.anna->wait_for(kPill, kPeople, json::array({"Ben"}), 120s));
}

// A status icon with a StatusNotifier host on its session bus: a click on it
// toggles the panel (shown at the start: hidden, then shown again), its menu
// holds the four entries, and "Einstellungen …" opens the settings window.
// Where no host's watcher runs there is no icon: the snapshot says so, and
// the panel shows at the start and at a second start.
TEST(AppEndToEnd, TheStatusIconsClickTogglesThePanel) {
  std::string error;
  auto h = Harness::start({.xvfb = true, .screen = "1920x1080x24"}, error);
  ASSERT_TRUE(h) << error;
  WindowHelper* windows = h->windows();
  ASSERT_TRUE(windows);
  const std::string hosted = h->session_bus("hosted"), bare = h->session_bus("bare");
  ASSERT_FALSE(hosted.empty() || bare.empty());
  Process host;
  ASSERT_TRUE(host.spawn({QEV_DESKTOP_BUS_STANDIN_PROGRAM, "--status-notifier-host"},
                         {"DBUS_SESSION_BUS_ADDRESS=" + hosted}, h->root() / "host.log", true));
  ASSERT_EQ(host.read_line(10s), "ready");
  const auto ask = [&](const std::string& line) {
    std::vector<std::string> got;
    if (!host.write_line(line)) return got;
    while (auto reply = host.read_line(10s)) {
      got.push_back(*reply);
      if (*reply == "ok" || reply->starts_with("error")) break;
    }
    return got;
  };

  auto anna =
      h->start_app_with_pages("anna", {.env = {"DBUS_SESSION_BUS_ADDRESS=" + hosted},
                                       .settings = {{"profile", {{"displayName", "Anna"}}}}});
  ASSERT_TRUE(anna);
  const auto registered = host.read_line(30s);
  ASSERT_TRUE(registered && registered->starts_with("registered org.kde.StatusNotifierItem-"))
      << registered.value_or("nothing");
  const auto panels = [&] {
    int n = 0;
    for (const auto& g : windows->geometry("Qev")) n += g[2] == 320;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return panels() == 1; }, 60s)) << "the panel did not show";
  EXPECT_EQ(anna->eval(kPanel, "latest.shell.trayBackend"), "appIndicator");

  EXPECT_EQ(ask("activate 1800 10"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(wait_until([&] { return panels() == 0; }, 30s)) << "a click did not hide the panel";
  // Well past the 180 ms after a hide, the next click shows it again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ask("activate 1800 10"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(wait_until([&] { return panels() == 1; }, 30s)) << "a click did not show the panel";

  EXPECT_EQ(ask("menu"),
            (std::vector<std::string>{
                "menu Qev öffnen|Gespräch starten|Einstellungen …|Qev beenden", "ok"}));
  EXPECT_EQ(ask("click Einstellungen_…"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(wait_until([&] { return !windows->geometry("Qev – Einstellungen").empty(); }, 30s));

  // No host on this bus: the indicator waits for one, and the app goes on
  // without an icon; hidden, the panel comes back with a second start.
  anna.reset();
  ASSERT_TRUE(windows->run("window desk 406080 0 0 1920 1080"));
  const ProcessOptions unhosted{.env = {"DBUS_SESSION_BUS_ADDRESS=" + bare}};
  auto ben = h->start_app_with_pages("ben", unhosted);
  ASSERT_TRUE(ben) << tail_of(h->folder("ben") / "app.log", 6000);
  EXPECT_TRUE(ben->wait_for(kPanel, "latest.shell.trayBackend", "none", 30s))
      << ben->eval(kPanel, "JSON.stringify(latest.shell)");
  EXPECT_TRUE(ben->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));
  ASSERT_TRUE(wait_until([&] { return panels() == 1; }, 60s)) << "the panel did not show";
  ASSERT_TRUE(windows->run("click 400 400"));
  EXPECT_TRUE(wait_until([&] { return panels() == 0; }, 30s)) << "the panel did not hide";
  auto again = h->start_app("ben", unhosted);
  ASSERT_TRUE(again);
  EXPECT_TRUE(wait_until([&] { return panels() == 1; }, 60s))
      << tail_of(h->folder("ben") / "app.log", 6000);
  EXPECT_TRUE(wait_until([&] { return !again->running(); }, 30s)) << "the second start stayed";
  EXPECT_TRUE(ben->process().running()) << tail_of(h->folder("ben") / "app.log", 6000);
  ben.reset();
  host.stop();
}

// The settings window opened from the panel reaches its commands in the
// application: the music models' status, the running apps' refusal (gone on
// another tab), a new display name and a speaker, a curtain app saved to
// settings.json, the TURN credential stored and never shown, a privacy
// opener's refusal, no calendar access to ask for. Openers that would start a
// program here are left out.
TEST(AppEndToEnd, TheSettingsWindowReachesItsCommands) {
  constexpr const char* kSettings = "settings.html";
  std::string error;
  auto h = Harness::start({.xvfb = true}, error);
  ASSERT_TRUE(h) << error;
  auto app = h->start_app_with_pages("mara", TwoUsers::named("Mara"));
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));
  app->eval(kPanel, click("settings"));
  ASSERT_TRUE(wait_until([&] { return has_page(*app, kSettings); }, 60s));
  const std::string shown_error = "document.getElementById('error').textContent";

  EXPECT_TRUE(app->wait_for(kSettings,
                            "[...document.querySelectorAll('#music-models li')].map((li) => "
                            "li.dataset.model)",
                            json::array({"small", "base"})));
  app->eval(kSettings, press("#tabs", "Vorhang"));
  app->eval(kSettings, click("running-apps"));
  EXPECT_TRUE(app->wait_for(kSettings, shown_error,
                            "Die Liste laufender Apps ist auf diesem System nicht verfügbar."));
  // The refusal belonged to the curtain tab.
  app->eval(kSettings, press("#tabs", "Allgemein"));
  EXPECT_TRUE(app->wait_for(kSettings, "document.getElementById('error').hidden", true));

  // A new name and a speaker from the machine's list (the harness's
  // PulseAudio), saved as the page sends them.
  const auto saved_as = [&](const std::string& section, const std::string& member,
                            const json& want) {
    return wait_until(
        [&] {
          std::ifstream in(h->folder("mara") / "config" / "settings.json");
          const json saved = json::parse(in, nullptr, false);
          return saved.is_object() &&
                 saved.value(section, json::object()).value(member, json()) == want;
        },
        30s);
  };
  app->eval(kSettings,
            "(document.getElementById('display-name').value = 'Anna Schmidt', "
            "document.getElementById('profile').requestSubmit(), 1)");
  EXPECT_TRUE(saved_as("profile", "displayName", "Anna Schmidt"));
  EXPECT_TRUE(app->wait_for(kSettings, "document.getElementById('profile-state').textContent",
                            "Gespeichert."));
  // Each checkbox sits at the start of its row, its label right beside it:
  // the rows whose box or label is elsewhere, on every tab.
  constexpr const char* kLooseRows = R"((() => {
    const out = [];
    for (const tab of document.querySelectorAll('[role=tabpanel]')) {
      const hidden = tab.hidden;
      tab.hidden = false;
      for (const row of tab.querySelectorAll('label.check')) {
        const box = row.querySelector('input').getBoundingClientRect();
        const words = document.createRange();
        words.selectNodeContents(row);
        words.setStartAfter(row.querySelector('input'));
        const text = [...words.getClientRects()].find((r) => r.width > 0);
        const left = row.getBoundingClientRect().left;
        if (box.left - left > 2 || !text || text.left - box.right > 12) out.push(row.textContent.trim());
      }
      tab.hidden = hidden;
    }
    return out;
  })())";
  EXPECT_EQ(app->eval(kSettings, kLooseRows), json::array());
  app->eval(kSettings, press("#tabs", "Video und Audio"));
  EXPECT_TRUE(app->wait_for(
      kSettings,
      "[...document.getElementById('audio-out').options].some((o) => o.value === 'qev_speaker')",
      true));
  app->eval(kSettings,
            "(((s) => (s.value = 'qev_speaker', s.dispatchEvent(new Event('change'))))("
            "document.getElementById('audio-out')), 1)");
  EXPECT_TRUE(saved_as("devices", "audioOut", "qev_speaker"));
  EXPECT_TRUE(app->wait_for(kSettings, "document.getElementById('error').hidden", true));

  app->eval(kSettings,
            "(document.getElementById('curtain-app-id').value = 'org.example.Notes.desktop', "
            "document.getElementById('curtain-add').requestSubmit(), 1)");
  EXPECT_TRUE(app->wait_for(kSettings,
                            "[...document.querySelectorAll('#curtain-apps li span')].some((s) => "
                            "s.textContent === 'org.example.Notes.desktop')",
                            true));
  std::ifstream saved(h->folder("mara") / "config" / "settings.json");
  const json settings = json::parse(saved, nullptr, false);
  EXPECT_EQ(settings["curtain"]["custom"],
            json::array({{{"os", "linux"}, {"id", "org.example.Notes.desktop"}}}))
      << settings.dump();

  const std::string secret = "turn:Geheimnis-5e0d";
  app->eval(kSettings,
            "(document.getElementById('turn-credential').value = " + json(secret).dump() +
                ", document.getElementById('turn').requestSubmit(), 1)");
  EXPECT_TRUE(app->wait_for(kSettings, "document.getElementById('turn-state').textContent",
                            "Gespeichert."));
  EXPECT_EQ(app->eval(kSettings,
                      "(document.documentElement.outerHTML + document.getElementById("
                      "'turn-credential').value).includes(" +
                          json(secret).dump() + ")"),
            false);

  // The calendar's privacy settings exist only elsewhere: no button for them.
  EXPECT_EQ(app->eval(kSettings, "document.getElementById('calendar-privacy') === null"), true);
  // No calendar on this system: nothing to allow.
  EXPECT_TRUE(app->wait_for(kSettings, "document.getElementById('calendar-request').hidden", true));
}

// Whether a D-Bus program (dbus-launch, dbus-daemon) runs with `runtime` as
// its XDG_RUNTIME_DIR, which it would have from the process that started it.
bool bus_started_for(const fs::path& runtime) {
  const std::string mark = "XDG_RUNTIME_DIR=" + runtime.string() + std::string(1, '\0');
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("dbus-")) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(environ)), {});
    if (env.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Without a session bus (none started, none in the environment) the
// application neither starts one through dbus-launch nor waits for one: its
// panel shows.
TEST(AppEndToEnd, StartsWithoutASessionBus) {
  std::string error;
  auto h = Harness::start({.xvfb = true}, error);
  ASSERT_TRUE(h) << error;
  auto options = TwoUsers::named("Mara");
  options.env = {"DBUS_SESSION_BUS_ADDRESS"};
  auto app = h->start_app_with_pages("mara", options);
  ASSERT_TRUE(app) << tail_of(h->folder("mara") / "app.log");
  EXPECT_TRUE(app->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));
  EXPECT_FALSE(bus_started_for(h->folder("mara") / "runtime"));
}

// Where the windows open on a bare display and under a window manager
// (openbox): the panel shown at the first start lies inside the screen at
// its fixed width, also with the pointer resting where it opens; a click on
// another program's window hides it and a second start brings it back. The
// settings window opened from it lies inside the screen at its default size
// instead of filling it, and keeps that size when opened again.
TEST(AppEndToEnd, WindowsLieOnTheScreenWithAndWithoutAWindowManager) {
  using Geometry = std::array<int, 4>;  // x, y, width, height
  const auto inside = [](const Geometry& g) {
    return g[0] >= 0 && g[1] >= 0 && g[0] + g[2] <= 1920 && g[1] + g[3] <= 1080;
  };
  const auto text = [](const std::vector<Geometry>& list) {
    std::string out;
    for (const auto& g : list) out += json(std::vector<int>(g.begin(), g.end())).dump() + " ";
    return out;
  };
  for (const bool manager : {false, true}) {
    SCOPED_TRACE(manager ? "openbox" : "no window manager");
    std::string error;
    auto h =
        Harness::start({.xvfb = true, .screen = "1920x1080x24", .window_manager = manager}, error);
    ASSERT_TRUE(h) << error;
    WindowHelper* windows = h->windows();
    ASSERT_TRUE(windows);
    // The pointer rests where the panel opens (the screen's bottom right).
    ASSERT_TRUE(windows->run("window desk 406080 0 0 1920 1080"));
    ASSERT_TRUE(windows->run("pointer 1750 1000"));
    auto app = h->start_app_with_pages("mara", TwoUsers::named("Mara"));
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));

    // A new user's panel shows at the start, under the pointer; it may grow with its page.
    std::vector<Geometry> panel;
    wait_until([&] { return !(panel = windows->geometry("Qev")).empty(); }, 60s);
    ASSERT_EQ(panel.size(), 1u) << text(panel);
    std::this_thread::sleep_for(1s);
    panel = windows->geometry("Qev");
    ASSERT_EQ(panel.size(), 1u) << text(panel);
    EXPECT_TRUE(inside(panel[0])) << text(panel);
    EXPECT_EQ(panel[0][2], 320) << text(panel);
    // Without a window manager it opens at the screen's bottom right, where the pointer is.
    if (!manager)
      EXPECT_TRUE(panel[0][0] <= 1750 && panel[0][1] <= 1000 && panel[0][0] + panel[0][2] > 1750 &&
                  panel[0][1] + panel[0][3] > 1000)
          << "not under the pointer: " << text(panel);

    // A click elsewhere (on another program's window) hides it.
    ASSERT_TRUE(windows->run("click 400 400"));
    EXPECT_TRUE(wait_until([&] { return windows->geometry("Qev").empty(); }, 20s))
        << text(windows->geometry("Qev"));
    // The same program started again brings it back.
    auto again = h->start_app("mara", TwoUsers::named("Mara"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(wait_until([&] { return windows->geometry("Qev").size() == 1; }, 60s));
    EXPECT_TRUE(wait_until([&] { return !again->running(); }, 30s)) << "the second start stayed";

    // The click is repeated should the first come before the page could answer it.
    std::vector<Geometry> settings;
    for (int attempt = 0; attempt < 6 && settings.empty(); ++attempt) {
      app->eval(kPanel, click("settings"));
      wait_until([&] { return !(settings = windows->geometry("Qev – Einstellungen")).empty(); },
                 20s);
    }
    ASSERT_EQ(settings.size(), 1u) << text(settings);
    std::this_thread::sleep_for(1s);
    settings = windows->geometry("Qev – Einstellungen");
    ASSERT_EQ(settings.size(), 1u) << text(settings);
    EXPECT_TRUE(inside(settings[0])) << text(settings);
    EXPECT_EQ(std::pair(settings[0][2], settings[0][3]), std::pair(720, 460)) << text(settings);

    // Closed and opened again, five times: it comes back at the size it had.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE("opened again " + std::to_string(round + 1));
      ASSERT_TRUE(windows->run("close Qev%20%E2%80%93%20Einstellungen " +
                               std::to_string(settings[0][2]) + " " +
                               std::to_string(settings[0][3])));
      ASSERT_TRUE(
          wait_until([&] { return windows->geometry("Qev – Einstellungen").empty(); }, 20s));
      settings.clear();
      for (int attempt = 0; attempt < 6 && settings.empty(); ++attempt) {
        app->eval(kPanel, click("settings"));
        wait_until([&] { return !(settings = windows->geometry("Qev – Einstellungen")).empty(); },
                   20s);
      }
      std::this_thread::sleep_for(1s);
      settings = windows->geometry("Qev – Einstellungen");
      ASSERT_EQ(settings.size(), 1u) << text(settings);
      EXPECT_EQ(std::pair(settings[0][2], settings[0][3]), std::pair(720, 460)) << text(settings);
    }
  }
}

// Whether the panel's window, while it shows, is its page's height (within
// 3 px); then both heights and whether it shows. (A hidden view lays its page
// out for no one: it measures itself again once shown.)
constexpr const char* kPanelFitsPage =
    "(() => { const h = document.getElementById('panel').getBoundingClientRect().height; "
    "const shown = document.visibilityState === 'visible'; "
    "return [!shown || Math.abs(window.innerHeight - h) <= 3, window.innerHeight, h, shown]; })()";

// Ben saves Anna and writes to her from his panel's contacts list; Anna,
// who has not saved Ben, finds him among the visitors of her door, opens
// the chat there and answers; each panel shows the conversation with its
// delivery states and is as tall as its page, with and without a window
// manager.
TEST(AppEndToEnd, AContactChatRunsThroughBothPanels) {
  for (const bool manager : {false, true}) {
    SCOPED_TRACE(manager ? "openbox" : "no window manager");
    TwoUsers u;
    u.window_manager = manager;
    ASSERT_TRUE(u.start());
    ASSERT_TRUE(u.ben_saves_anna());

    u.ben->eval(kPanel, press("#contact-list li", "Chat"));
    ASSERT_TRUE(u.ben->wait_for(kPanel, "document.getElementById('chat').hidden", false));
    EXPECT_EQ(u.ben->eval(kPanel, "document.getElementById('chat-name').textContent"), "Anna");
    u.ben->eval(kPanel, chat_says("Hallo Anna"));
    EXPECT_TRUE(u.ben->wait_for(
        kPanel, kChat, json::array({json::array({"out", "Hallo Anna", "Gesendet"})}), 120s))
        << u.ben->eval(kPanel, "latest.contactChats").dump();

    ASSERT_TRUE(u.anna->wait_for(kPanel,
                                 "[...document.querySelectorAll('#chat-list li .what')]"
                                 ".some((e) => e.textContent.startsWith('Ben'))",
                                 true, 60s));
    u.anna->eval(kPanel, press("#chat-list li", "Öffnen"));
    ASSERT_TRUE(
        u.anna->wait_for(kPanel, kChat, json::array({json::array({"in", "Hallo Anna", ""})})));
    u.anna->eval(kPanel, chat_says("Hallo Ben"));
    EXPECT_TRUE(u.ben->wait_for(kPanel, kChat,
                                json::array({json::array({"out", "Hallo Anna", "Gesendet"}),
                                             json::array({"in", "Hallo Ben", ""})}),
                                60s));
    EXPECT_TRUE(u.anna->wait_for(kPanel, kChat,
                                 json::array({json::array({"in", "Hallo Anna", ""}),
                                              json::array({"out", "Hallo Ben", "Gesendet"})}),
                                 60s));
    for (auto* app : {u.anna.get(), u.ben.get()})
      EXPECT_TRUE(app->wait_for(kPanel, kPanelFitsPage + std::string("[0]"), true, 20s))
          << app->name() << "'s panel in the chat: " << app->eval(kPanel, kPanelFitsPage);
    u.ben->eval(kPanel, click("chat-close"));
    EXPECT_TRUE(u.ben->wait_for(
        kPanel, "document.getElementById('contacts').getClientRects().length > 0", true));
    EXPECT_TRUE(u.ben->wait_for(kPanel, kPanelFitsPage + std::string("[0]"), true, 20s))
        << "Ben's panel after the chat: " << u.ben->eval(kPanel, kPanelFitsPage);
  }
}

// The in-call chat and reactions in the call windows: Anna opens the chat,
// an empty text is refused with its text, her message reaches Ben's closed
// chat as unread with its preview, Ben opens it, reads it with its sender and
// time and answers; Ben's reaction is drawn in Anna's call window for a few
// seconds.
TEST(AppEndToEnd, InCallChatAndAReactionInTheCallWindows) {
  TwoUsers u;
  ASSERT_TRUE(u.start());
  ASSERT_TRUE(u.in_a_call());
  // (class, sender, text) of each message drawn, and whether every time reads hh:mm.
  constexpr const char* kMessages =
      "[...document.querySelectorAll('#chat-messages li')].map((li) => [li.className, "
      "li.querySelector('.who').textContent, li.querySelector('.text').textContent, "
      "/^\\d\\d:\\d\\d$/.test(li.querySelector('.at').textContent)])";
  // The chat goes over the peers' own channel: sent once it is up.
  const std::string connected =
      "(snapshot.roster || []).some((p) => p.id !== snapshot.me.id && p.state === 'connected')";
  for (auto* app : {u.anna.get(), u.ben.get()})
    ASSERT_TRUE(app->wait_for(kPill, connected, true, 120s));
  const std::string chatbox = "document.getElementById('chatbox').hidden";
  const std::string chat_button = "document.getElementById('chat').textContent";

  u.anna->eval(kPill, click("chat"));
  ASSERT_TRUE(u.anna->wait_for(kPill, chatbox, false, 30s));
  u.anna->eval(kPill, chat_says("   "));
  EXPECT_TRUE(u.anna->wait_for(kPill, "document.getElementById('chat-problem').textContent",
                               "Die Nachricht ist leer."));
  u.anna->eval(kPill, chat_says("Hallo Ben"));
  EXPECT_TRUE(u.anna->wait_for(kPill, kMessages,
                               json::array({json::array({"mine", "Du", "Hallo Ben", true})})));
  EXPECT_EQ(u.anna->eval(kPill, "document.getElementById('chat-problem').hidden"), true);

  // Closed at Ben's: unread, with the newest message below the bar.
  ASSERT_TRUE(u.ben->wait_for(kPill, chat_button, "Chat (1)", 60s))
      << u.ben->eval(kPill, "JSON.stringify(snapshot.chat)");
  EXPECT_EQ(u.ben->eval(kPill, chatbox), true);
  EXPECT_EQ(u.ben->eval(kPill, "document.getElementById('glimt').textContent"), "Anna: Hallo Ben");
  u.ben->eval(kPill, click("chat"));
  ASSERT_TRUE(u.ben->wait_for(kPill, kMessages,
                              json::array({json::array({"theirs", "Anna", "Hallo Ben", true})})));
  EXPECT_TRUE(u.ben->wait_for(kPill, chat_button, "Chat"));
  EXPECT_EQ(u.ben->eval(kPill, "document.getElementById('glimt').hidden"), true);
  u.ben->eval(kPill, chat_says("Hallo Anna"));
  EXPECT_TRUE(u.anna->wait_for(kPill, kMessages,
                               json::array({json::array({"mine", "Du", "Hallo Ben", true}),
                                            json::array({"theirs", "Ben", "Hallo Anna", true})}),
                               60s));

  // Ben reacts from his picker; Anna's call window draws it, then lets it go.
  u.ben->eval(kPill, click("reactions"));
  ASSERT_TRUE(u.ben->wait_for(kPill, "document.getElementById('reaction-picker').hidden", false));
  u.ben->eval(kPill,
              "(document.querySelector('#reaction-picker [data-control=reactLike]')"
              ".click(), 1)");
  constexpr const char* kStrip =
      "[...document.querySelectorAll('#reaction-strip li')].map((li) => li.textContent)";
  EXPECT_TRUE(u.anna->wait_for(kPill, kStrip, json::array({"👍 Ben"}), 60s))
      << u.anna->eval(kPill, "JSON.stringify(snapshot.reactions)");
  EXPECT_TRUE(u.anna->wait_for(kPill, kStrip, json::array(), 30s));
}

// What a peer writes cannot reorder the call window's chat (and what it
// writes before the peers' channel is open reaches them): a text that
// begins with U+202E (right-to-left override) is drawn as the same text
// without it, as the web engine's own pictures of the two rows show, and a
// sender's name of 64 letters without a space wraps inside the list.
TEST(AppEndToEnd, ThePeersTextsKeepTheirOrderAndTheChatItsWidth) {
  TwoUsers u;
  u.anna_name = "Anna" + std::string(60, 'W');
  ASSERT_TRUE(u.start());
  u.ben_joins(u.anna_opens_a_room());
  // A text sent as soon as Anna's call lists Ben, before their channel is
  // open, waits for it and arrives first.
  ASSERT_TRUE(u.anna->wait_for(kPill, kPeople, json::array({"Ben"}), 120s));
  u.anna->eval(kPill,
               "(window.early = null, window.qev.invoke('send_chat', {text: 'Früh'}).then(() => "
               "window.early = 'ok', (e) => window.early = String(e)), 1)");
  EXPECT_TRUE(u.anna->wait_for(kPill, "window.early", "ok", 30s));
  ASSERT_TRUE(u.ben->wait_for(kPill, kPeople, json::array({u.anna_name}), 120s));
  const std::string connected =
      "(snapshot.roster || []).some((p) => p.id !== snapshot.me.id && p.state === 'connected')";
  for (auto* app : {u.anna.get(), u.ben.get()})
    ASSERT_TRUE(app->wait_for(kPill, connected, true, 120s));
  const std::string plain = "<script>alert(1)</script> Ende";
  u.anna->eval(kPill, click("chat"));
  ASSERT_TRUE(u.anna->wait_for(kPill, "document.getElementById('chatbox').hidden", false, 30s));
  u.anna->eval(kPill, chat_says("\u202E" + plain));
  u.anna->eval(kPill, chat_says(plain));
  u.ben->eval(kPill, click("chat"));
  ASSERT_TRUE(
      u.ben->wait_for(kPill, "document.querySelectorAll('#chat-messages li').length", 3, 60s))
      << u.ben->eval(kPill, "JSON.stringify(snapshot.chat)");
  EXPECT_EQ(u.ben->eval(kPill, "document.querySelector('#chat-messages .text').textContent"),
            "Früh");
  // Each later row's text, scrolled into the list's view, in whole CSS
  // pixels around it; both pictures of the first one's size.
  std::vector<std::string> pictures;
  json size;
  for (int row : {1, 2}) {
    const json r = u.ben->eval(
        kPill, "(() => { const t = document.querySelectorAll('#chat-messages .text')[" +
                   std::to_string(row) +
                   "]; t.scrollIntoView({block: 'nearest'}); const r = t.getBoundingClientRect(); "
                   "return [Math.floor(r.x), Math.floor(r.y), Math.ceil(r.width) + 1, "
                   "Math.ceil(r.height) + 1]; })()");
    ASSERT_TRUE(r.is_array() && r.size() == 4) << r.dump();
    if (size.is_null()) size = json::array({r[2], r[3]});
    pictures.push_back(u.ben->picture(kPill, r[0], r[1], size[0], size[1]));
    ASSERT_TRUE(pictures.back().starts_with("data:image/png")) << pictures.back().substr(0, 80);
  }
  // How far the two pictures' ink per column differs, read back in the page:
  // the rows lie at other fractions of a pixel, which shades a glyph's edge
  // otherwise but keeps its ink in its column; a reversed text moves it.
  u.ben->eval(
      kPill,
      "(window.differing = null, Promise.all(" + json(pictures).dump() +
          ".map((src) => new Promise((done) => { const i = new Image(); i.onload = () => "
          "done(i); i.src = src; }))).then((images) => { const c = "
          "document.createElement('canvas'); c.width = images[0].width; c.height = "
          "images[0].height; const g = c.getContext('2d'); const ink = images.map((i) => { "
          "g.clearRect(0, 0, c.width, c.height); g.drawImage(i, 0, 0); const d = "
          "g.getImageData(0, 0, c.width, c.height).data; const col = new "
          "Array(c.width).fill(0); for (let k = 0; k < d.length; k += 4) col[(k / 4) % "
          "c.width] += d[k] + d[k + 1] + d[k + 2]; return col; }); let apart = 0, all = 0; "
          "for (let x = 0; x < c.width; x++) { apart += Math.abs(ink[0][x] - ink[1][x]); "
          "all += ink[0][x] + ink[1][x]; } window.differing = all ? apart / all : 1; }), 1)");
  ASSERT_TRUE(u.ben->wait_for(kPill, "typeof window.differing", "number", 10s));
  EXPECT_LT(u.ben->eval(kPill, "window.differing").get<double>(), 0.05)
      << "the text after U+202E is drawn otherwise than the same text without it";
  EXPECT_EQ(u.ben->eval(kPill, "document.querySelectorAll('#chat-messages .text')[1].textContent"),
            plain);

  const json width = u.ben->eval(kPill,
                                 "[document.getElementById('chat-messages').scrollWidth, "
                                 "document.getElementById('chat-messages').clientWidth]");
  ASSERT_TRUE(width.is_array() && width.size() == 2);
  EXPECT_LE(width[0].get<int>(), width[1].get<int>()) << "the sender's name widens the chat list";
}

// The buttons of the call window that a user cannot reach, by label: each
// one shown must lie inside the window and be what a click at its middle hits.
constexpr const char* kUnreachable = R"((() => {
  const out = [];
  for (const b of document.querySelectorAll('#pill button')) {
    if (!b.getClientRects().length) continue;
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (r.left < 0 || r.top < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight ||
        !hit || !b.contains(hit))
      out.push(b.textContent);
  }
  return out;
})())";

// Anna's call window (x, y, width, height), once it has held still for half a
// second: the right-most of the two on the display (Ben's is moved aside).
std::optional<std::array<int, 4>> annas_window(WindowHelper& windows) {
  std::optional<std::array<int, 4>> last;
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    auto now = windows.geometry("Qev Anruf");
    std::optional<std::array<int, 4>> right;
    for (const auto& g : now)
      if (!right || g[0] + g[2] > (*right)[0] + (*right)[2]) right = g;
    if (right && last == right) return last;
    last = right;
    std::this_thread::sleep_for(500ms);
  }
  return std::nullopt;
}

// The keys that type `text` of letters, digits, "/", ".", "-" and "_".
std::string keys_for(const std::string& text) {
  std::string out = "keys";
  for (const char c : text) {
    out += ' ';
    if (c == '/')
      out += "slash";
    else if (c == '.')
      out += "period";
    else if (c == '-')
      out += "minus";
    else if (c == '_')
      out += "underscore";
    else
      out += c;
  }
  return out;
}

// The pointer clicks the middle of the element `selector` of Anna's call
// window on the screen, as a user's click.
bool click_on(WindowHelper& windows, AppWithPages& app, const std::string& selector) {
  const auto g = annas_window(windows);
  const auto at =
      app.eval(kPill, "(() => { const r = document.querySelector(" + json(selector).dump() +
                          ").getBoundingClientRect(); return [Math.round(r.left + "
                          "r.width / 2), Math.round(r.top + r.height / 2)]; })()");
  if (!g || !at.is_array()) return false;
  return windows.run("click " + std::to_string((*g)[0] + at[0].get<int>()) + " " +
                     std::to_string((*g)[1] + at[1].get<int>()));
}

// The desktop's colour behind the call windows whose edges are looked at.
constexpr std::uint32_t kDesk = 0x20a040;

// Pixels of a call window's picture on the screen that do not show what its
// page draws: beyond its rounded box (more than a pixel outside the edge)
// the desktop must show, and along the edge only shades between the
// desktop's colour and the box's own dark ones (no light seam).
struct EdgePixels {
  int outside = 0, edge = 0;
  std::string first;  // the first few, for the failure's message
};

EdgePixels edge_pixels(WindowHelper& windows, AppWithPages& app, const std::array<int, 4>& g,
                       const fs::path& file) {
  EdgePixels out;
  const json box = app.eval(kPill,
                            "(() => { const m = document.getElementById('pill'); const r = "
                            "m.getBoundingClientRect(); return [r.x, r.y, r.width, r.height, "
                            "parseFloat(getComputedStyle(m).borderTopLeftRadius)]; })()");
  constexpr int kAround = 4;
  const auto shot =
      windows.shot(g[0] - kAround, g[1] - kAround, g[2] + 2 * kAround, g[3] + 2 * kAround, file);
  if (!box.is_array() || box.size() != 5 || shot.empty()) {
    out.outside = -1;
    out.first = "no picture: " + box.dump();
    return out;
  }
  const double bx = box[0], by = box[1], bw = box[2], bh = box[3];
  const double radius = std::min({box[4].get<double>(), bw / 2, bh / 2});
  // The page's colours of the box (its background and its line).
  const std::array<std::uint32_t, 3> shades{kDesk, 0x161513, 0x3a3833};
  const auto channel = [](std::uint32_t c, int k) { return int(c >> (16 - 8 * k) & 0xff); };
  const int width = g[2] + 2 * kAround;
  for (int row = 0; row < g[3] + 2 * kAround; ++row)
    for (int col = 0; col < width; ++col) {
      // The pixel's centre against the rounded box: its distance outside the edge.
      const double px = col - kAround + 0.5 - (bx + bw / 2);
      const double py = row - kAround + 0.5 - (by + bh / 2);
      const double qx = std::abs(px) - (bw / 2 - radius);
      const double qy = std::abs(py) - (bh / 2 - radius);
      const double d = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) +
                       std::min(std::max(qx, qy), 0.0) - radius;
      if (d < -1) continue;  // inside: the page's content
      const std::uint32_t c = shot[std::size_t(row) * width + col];
      bool wrong = false;
      if (d > 1) {
        wrong = c != kDesk;
        out.outside += wrong;
      } else {
        for (int k = 0; k < 3 && !wrong; ++k) {
          int lo = 255, hi = 0;
          for (const auto s : shades)
            lo = std::min(lo, channel(s, k)), hi = std::max(hi, channel(s, k));
          wrong = channel(c, k) < lo - 2 || channel(c, k) > hi + 2;
        }
        out.edge += wrong;
      }
      if (wrong && out.outside + out.edge <= 8) {
        char text[48];
        std::snprintf(text, sizeof text, " (%d,%d)=%06x", col - kAround, row - kAround, c);
        out.first += text;
      }
    }
  return out;
}

// Anna's call window, with and without a window manager, as things come
// below its bar (the unread line, the chat, the reaction picker, a file
// received): every button stays inside the window where a click reaches it,
// and the window's top and right edge, where its bar is, stay in place.
// Clicked with the pointer and typed on the keyboard: the chat opened by its
// button takes the keys, Enter sends, a space does not close it.
TEST(AppEndToEnd, TheCallWindowKeepsEveryControlInsideAndItsBarInPlace) {
  for (const bool manager : {false, true}) {
    SCOPED_TRACE(manager ? "openbox" : "no window manager");
    TwoUsers u;
    std::string error;
    u.h =
        Harness::start({.xvfb = true, .screen = "1920x1080x24", .window_manager = manager}, error);
    ASSERT_TRUE(u.h) << error;
    WindowHelper* windows = u.h->windows();
    ASSERT_TRUE(windows);
    // A desktop of one colour behind everything.
    ASSERT_TRUE(windows->run("window desk 20a040 0 0 1920 1080"));
    ASSERT_TRUE(u.start(false));
    u.ben_joins(u.anna_opens_a_room());
    ASSERT_TRUE(u.anna->wait_for(kPill, kPeople, json::array({"Ben"}), 120s));
    ASSERT_TRUE(u.ben->wait_for(kPill, kPeople, json::array({"Anna"}), 120s));
    const std::string connected =
        "(snapshot.roster || []).some((p) => p.id !== snapshot.me.id && p.state === 'connected')";
    for (auto* app : {u.anna.get(), u.ben.get()})
      ASSERT_TRUE(app->wait_for(kPill, connected, true, 120s));
    // Ben's panel, shorter in the call than at the start, shrinks to its page.
    EXPECT_TRUE(u.ben->wait_for(kPanel,
                                "Math.abs(window.innerHeight - document.getElementById('panel')"
                                ".getBoundingClientRect().height) <= 3",
                                true, 20s))
        << u.ben->eval(kPanel,
                       "[window.innerHeight, "
                       "document.getElementById('panel').getBoundingClientRect().height]");
    // Ben drags his call window out of the way of Anna's.
    u.ben->eval(kPill,
                "(window.qev.invoke('pill_drag', {instance, phase: 'start', dx: 2, dy: 2}).then(() "
                "=> window.qev.invoke('pill_drag', {instance, phase: 'move', dx: -1000, dy: "
                "300})).then(() => window.qev.invoke('pill_drag', {instance, phase: 'end', dx: 0, "
                "dy: 0})).then(() => { window.moved = true; }), 1)");
    ASSERT_TRUE(u.ben->wait_for(kPill, "window.moved === true", true));
    AppWithPages& anna = *u.anna;
    // Only the desktop behind the call windows: both panels hidden.
    for (auto* app : {u.anna.get(), u.ben.get()})
      app->eval(kPanel, "(window.qev.invoke('panel_hide'), 1)");
    ASSERT_TRUE(wait_until([&] { return windows->geometry("Qev").empty(); }, 20s));

    const auto start = annas_window(*windows);
    ASSERT_TRUE(start);
    const auto edge = [](const std::array<int, 4>& g) { return std::pair(g[0] + g[2], g[1]); };
    // The window as it shows now, against how it started.
    const auto holds = [&](const std::string& what) {
      SCOPED_TRACE(what);
      const auto now = annas_window(*windows);
      ASSERT_TRUE(now);
      EXPECT_EQ(edge(*now), edge(*start))
          << "the bar moved: from " << json(*start).dump() << " to " << json(*now).dump();
      EXPECT_EQ(anna.eval(kPill, kUnreachable), json::array()) << json(*now).dump();
      EXPECT_EQ(anna.eval(kPill, "[window.innerWidth, window.innerHeight]"),
                json::array({(*now)[2], (*now)[3]}));
      // Its picture on the screen is the page's box over the desktop.
      // (its shape follows its size once the page has measured itself)
      EdgePixels seen;
      wait_until(
          [&] {
            seen = edge_pixels(*windows, anna, *now, u.h->root() / "call-window.ppm");
            return seen.outside == 0 && seen.edge == 0;
          },
          10s);
      EXPECT_EQ(std::pair(seen.outside, seen.edge), std::pair(0, 0))
          << "pixels outside the box not the desktop's, and light ones along its edge:"
          << seen.first;
    };
    holds("in the call");

    // With the share picker open (its pictures drawn in canvases), Ben's
    // call window lies over Anna's for a moment and goes again (two users'
    // windows that stay above the others, as on one machine): Anna's shows
    // again as it was, with nothing on her page changed meanwhile.
    ASSERT_TRUE(click_on(*windows, anna, "#share"));
    ASSERT_TRUE(wait_until(
        [&] {
          if (anna.eval(kPill, "!document.getElementById('curtain-ask').hidden") == true)
            anna.eval(kPill, click("curtain-yes"));
          return anna.eval(kPill, "document.querySelectorAll('#sources canvas').length > 0") ==
                 true;
        },
        30s));
    // Every source's picture drawn (they come one after another; an undrawn
    // canvas is clear).
    ASSERT_TRUE(anna.wait_for(kPill,
                              "[...document.querySelectorAll('#sources canvas')].every((c) => "
                              "c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, "
                              "1).data[3] > 0)",
                              true, 60s));
    const auto picking = annas_window(*windows);
    ASSERT_TRUE(picking);
    const auto bens_window = [&]() -> std::optional<std::array<int, 4>> {
      std::optional<std::array<int, 4>> last;
      const auto until = Clock::now() + 20s;
      while (Clock::now() < until) {
        std::optional<std::array<int, 4>> now;
        for (const auto& g : windows->geometry("Qev Anruf"))
          if (g != *picking) now = g;
        if (now && last == now) return last;
        last = now;
        std::this_thread::sleep_for(500ms);
      }
      return std::nullopt;
    };
    const auto drag_ben = [&](int dx, int dy) {
      u.ben->eval(kPill,
                  "(window.moved = false, window.qev.invoke('pill_drag', {instance, phase: "
                  "'start', dx: 2, dy: 2}).then(() => window.qev.invoke('pill_drag', {instance, "
                  "phase: 'move', dx: " +
                      std::to_string(dx) + ", dy: " + std::to_string(dy) +
                      "})).then(() => window.qev.invoke('pill_drag', {instance, phase: 'end', "
                      "dx: 0, dy: 0})).then(() => { window.moved = true; }), 1)");
      return u.ben->wait_for(kPill, "window.moved === true", true);
    };
    const auto [px, py, pw, ph] = *picking;
    // The window's picture as it holds still on the screen.
    std::vector<std::uint32_t> before;
    ASSERT_TRUE(wait_until(
        [&] {
          auto last = std::move(before);
          std::this_thread::sleep_for(300ms);
          before = windows->shot(px, py, pw, ph, u.h->root() / "before.ppm");
          return !before.empty() && before == last;
        },
        30s));
    const auto aside = bens_window();
    ASSERT_TRUE(aside);
    const int dx = px + 10 - (*aside)[0], dy = py + 10 - (*aside)[1];
    ASSERT_TRUE(drag_ben(dx, dy));
    // (x and y of the part of `g` over Anna's window, and its width and height)
    const auto overlap = [&](const std::array<int, 4>& g) {
      const int w = std::min(g[0] + g[2], px + pw) - std::max(g[0], px);
      const int h = std::min(g[1] + g[3], py + ph) - std::max(g[1], py);
      return std::max(w, 0) * std::max(h, 0);
    };
    const auto over = bens_window();
    ASSERT_TRUE(over);
    EXPECT_GE(overlap(*over), (*over)[2] * (*over)[3] / 2) << json(*over).dump();
    ASSERT_TRUE(drag_ben(-dx, -dy));
    const auto back = bens_window();
    ASSERT_TRUE(back);
    ASSERT_EQ(overlap(*back), 0) << json(*back).dump();
    const auto after = windows->shot(px, py, pw, ph, u.h->root() / "after.ppm");
    ASSERT_EQ(after.size(), before.size());
    ASSERT_FALSE(before.empty());
    int changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
    EXPECT_EQ(changed, 0) << "pixels of Anna's call window not drawn again once uncovered";
    ASSERT_TRUE(click_on(*windows, anna, "#picker-close"));
    ASSERT_TRUE(anna.wait_for(kPill, "document.getElementById('picker').hidden", true));
    holds("once another window lay over it");

    // A message from Ben: the unread line below the bar.
    u.ben->eval(kPill,
                "(window.qev.invoke('send_chat', {text: 'Hallo Anna, schau dir die "
                "Zahlen an'}), 1)");
    ASSERT_TRUE(anna.wait_for(kPill, "document.getElementById('glimt').hidden", false, 60s));
    holds("with the unread line");

    // The chat opened with the pointer takes what is typed; Enter sends.
    ASSERT_TRUE(click_on(*windows, anna, "#chat"));
    ASSERT_TRUE(anna.wait_for(kPill, "document.getElementById('chatbox').hidden", false));
    EXPECT_TRUE(anna.wait_for(kPill, "document.activeElement.id", "chat-input"));
    ASSERT_TRUE(windows->run("keys H a l l o space B e n Return"));
    EXPECT_TRUE(u.ben->wait_for(
        kPill, "snapshot.chat.messages.some((m) => m.text === 'Hallo Ben' && !m.mine)", true, 60s))
        << anna.eval(kPill, "document.getElementById('chat-input').value");
    EXPECT_EQ(anna.eval(kPill, "document.getElementById('chatbox').hidden"), false);
    holds("with the chat open");

    // The reaction picker opened closes the chat; the chat's own button opens
    // and closes it again once the picker is closed. (Clicked at once, the
    // chat's button met a chat already closed by the picker or not, as the
    // session's answer came, and so opened or closed it.)
    ASSERT_TRUE(click_on(*windows, anna, "#reactions"));
    ASSERT_TRUE(anna.wait_for(kPill, "document.getElementById('reaction-picker').hidden", false));
    EXPECT_TRUE(anna.wait_for(kPill, "document.getElementById('chatbox').hidden", true));
    holds("with the reaction picker open");
    ASSERT_TRUE(click_on(*windows, anna, "#reaction-picker [data-control=reactLike]"));
    EXPECT_TRUE(u.ben->wait_for(
        kPill, "[...document.querySelectorAll('#reaction-strip li')].map((li) => li.textContent)",
        json::array({"👍 Anna"}), 60s));
    ASSERT_TRUE(click_on(*windows, anna, "#reactions"));
    ASSERT_TRUE(anna.wait_for(kPill, "document.getElementById('reaction-picker').hidden", true));
    ASSERT_TRUE(click_on(*windows, anna, "#chat"));
    ASSERT_TRUE(anna.wait_for(kPill, "document.getElementById('chatbox').hidden", false));
    ASSERT_TRUE(click_on(*windows, anna, "#chat"));
    ASSERT_TRUE(anna.wait_for(kPill, "document.getElementById('chatbox').hidden", true));

    // A file from Ben, taken with the pointer: it stays listed below the bar.
    const auto file = u.h->root() / "outbox" / "Quartalszahlen-mit-einem-langen-Namen.pdf";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(200'000, 'x');
    u.ben->eval(kPill, click("files"));
    std::vector<std::array<int, 4>> chooser;
    ASSERT_TRUE(
        wait_until([&] { return (chooser = windows->geometry("Datei senden")).size() == 1; }, 30s));
    std::this_thread::sleep_for(1s);  // its folder listed
    // Ben's keys go to the dialog, as a window manager has it (without one,
    // GTK's dialog does not take them itself).
    ASSERT_TRUE(windows->run("focus Datei%20senden"));
    // "/" opens the dialog's location field, which then takes the rest.
    ASSERT_TRUE(windows->run("keys slash"));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(windows->run(keys_for(file.string().substr(1))));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(windows->run("keys Return"));
    ASSERT_TRUE(anna.wait_for(kPill, "document.querySelectorAll('#transfers li button').length > 0",
                              true, 60s));
    ASSERT_TRUE(click_on(*windows, anna, "#transfers li button"));
    EXPECT_TRUE(
        anna.wait_for(kPill, "snapshot.transfers.map((t) => t.state)", json::array({"done"}), 60s));
    holds("after a file came");

    // Leaving is a click away.
    ASSERT_TRUE(click_on(*windows, anna, "#leave"));
    EXPECT_TRUE(anna.wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));
  }
}

// Anna clicks "Datei senden" in her call window with the pointer and cancels
// the file dialog from the keyboard: the command answers with nothing chosen,
// and neither the click in the page nor the dialog raises a GTK critical
// (fatal for her process here). The dialog's own "/" key, pressed and
// released within one frame as synthetic keys are, raises GTK's: its
// location entry takes the focus before it is realized.
TEST(AppEndToEnd, TheFileDialogOpenedFromTheCallWindowIsCancelled) {
  for (const bool manager : {false, true}) {
    SCOPED_TRACE(manager ? "openbox" : "no window manager");
    TwoUsers u;
    u.window_manager = manager;
    u.anna_env = {"G_DEBUG=fatal-criticals"};
    ASSERT_TRUE(u.start());
    WindowHelper* windows = u.h->windows();
    ASSERT_TRUE(windows);
    ASSERT_FALSE(u.anna_opens_a_room().empty());
    // A mark in the problem line, which the command's answer clears.
    constexpr const char* kProblem =
        "[document.getElementById('problem').hidden, "
        "document.getElementById('problem').textContent]";
    ASSERT_TRUE(u.anna->wait_for(kPill, kProblem, json::array({true, ""})));
    u.anna->eval(kPill,
                 "(document.getElementById('problem').textContent = 'offen', "
                 "document.getElementById('problem').hidden = false, 1)");
    ASSERT_EQ(u.anna->eval(kPill, kProblem), json::array({false, "offen"}));
    ASSERT_TRUE(click_on(*windows, *u.anna, "#files"));
    ASSERT_TRUE(wait_until([&] { return windows->geometry("Datei senden").size() == 1; }, 30s))
        << tail_of(u.h->folder("anna") / "app.log", 6000);
    std::this_thread::sleep_for(1s);  // its folder listed
    ASSERT_TRUE(windows->run("focus Datei%20senden"));
    ASSERT_TRUE(windows->run("keys Escape"));
    EXPECT_TRUE(wait_until([&] { return windows->geometry("Datei senden").empty(); }, 30s));
    EXPECT_TRUE(u.anna->wait_for(kPill, kProblem, json::array({true, ""}), 30s))
        << u.anna->eval(kPill, kProblem);
    EXPECT_TRUE(u.anna->process().running()) << tail_of(u.h->folder("anna") / "app.log", 6000);
  }
}

// The reactions of the call window are drawn from the colour emoji font; on
// a machine without it (fontconfig told to leave it out) the page shows
// their words, with the word on hover either way.
TEST(AppEndToEnd, TheCallWindowsSignsReadWithAndWithoutTheEmojiFont) {
  std::string error;
  auto h = Harness::start({.xvfb = true}, error);
  ASSERT_TRUE(h) << error;
  const auto fonts = h->root() / "no-emoji-fonts.conf";
  std::ofstream(fonts) << R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont><glob>*NotoColorEmoji*</glob></rejectfont></selectfont>
</fontconfig>
)";
  constexpr const char* kPicker =
      "[document.documentElement.classList.contains('no-emoji'), ...[...document.querySelectorAll("
      "'#reaction-picker button')].map((b) => b.textContent + ' / ' + b.title)]";
  const json with_font = {false,        "👍 / Gefällt mir", "❤️ / Herz",    "😂 / Lachen",
                          "🎉 / Feiern", "👏 / Applaus",     "🤯 / Verblüfft"};
  const json without = {true,
                        "Gefällt mir / Gefällt mir",
                        "Herz / Herz",
                        "Lachen / Lachen",
                        "Feiern / Feiern",
                        "Applaus / Applaus",
                        "Verblüfft / Verblüfft"};
  for (const bool font : {true, false}) {
    SCOPED_TRACE(font ? "with the font" : "without it");
    auto options = TwoUsers::named("Mara");
    if (!font) options.env = {"FONTCONFIG_FILE=" + fonts.string()};
    const std::string name = font ? "mara" : "mara-plain";
    auto app = h->start_app_with_pages(name, options);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));
    app->eval(kPanel, click("new-room"));
    ASSERT_TRUE(app->wait_for(kPill, kPicker, font ? with_font : without, 60s))
        << app->eval(kPill, kPicker);
    app->eval(kPill, click("leave"));
    EXPECT_TRUE(app->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));
  }
}

// Anna shares a window from her call window: "Teilen" opens the picker
// there (confirmed first when her curtain is off), the window is listed
// with its name and picked; Ben views the share, and Anna's call window
// stops it again.
TEST(AppEndToEnd, AShareIsPickedAndStoppedInTheCallWindow) {
  TwoUsers u;
  ASSERT_TRUE(u.start());
  WindowHelper* windows = u.h->windows();
  ASSERT_TRUE(windows);
  ASSERT_TRUE(windows->run("window doc 00ff00 0 0 800 600"));
  ASSERT_TRUE(u.in_a_call());

  const int listed = u.anna_lists_doc();
  ASSERT_GE(listed, 0) << u.anna->eval(kPill, "document.getElementById('sources').textContent");
  const std::string doc = std::to_string(listed);
  // Its thumbnail shows the window's colour.
  EXPECT_TRUE(u.anna->wait_for(
      kPill,
      "(() => { const c = document.querySelectorAll('#sources canvas')[" + doc +
          "]; return [...c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, "
          "1).data]; })()",
      json::array({0, 255, 0, 255})));
  u.anna->eval(kPill, "(document.querySelectorAll('#sources button')[" + doc + "].click(), 1)");
  EXPECT_TRUE(u.anna->wait_for(kPill, "snapshot.share.state", "sharing", 60s))
      << u.anna->eval(kPill, "document.getElementById('problem').textContent");
  EXPECT_TRUE(u.ben->wait_for(kPill, "snapshot.share.state", "viewing", 60s));
  EXPECT_TRUE(u.anna->wait_for(kPill, "document.getElementById('picker').hidden", true));

  // Ben's share window opens for it, and says what is shared.
  ASSERT_TRUE(wait_until([&] { return has_page(*u.ben, "share.html"); }, 60s));
  EXPECT_TRUE(u.ben->wait_for("share.html", "document.getElementById('who').textContent",
                              "Anna teilt ein Fenster."));
  const std::size_t web_processes = u.ben->web_processes();

  u.anna->eval(kPill, click("share"));
  EXPECT_TRUE(u.anna->wait_for(kPill, "snapshot.share.state", "idle", 60s));
  EXPECT_TRUE(u.ben->wait_for(kPill, "snapshot.share.state", "idle", 60s));
  // The share's end takes Ben's share window and its web process along.
  EXPECT_TRUE(wait_until([&] { return !has_page(*u.ben, "share.html"); }, 30s));
  EXPECT_TRUE(wait_until([&] { return u.ben->web_processes() + 1 == web_processes; }, 30s))
      << web_processes << " web processes before, " << u.ben->web_processes() << " after";
}

// The share window and the call window's own controls between two users:
// Anna adds Ben as a contact from her call window and he takes it up in his;
// Anna shares a window; Ben closes his share window and brings it back from
// his call window, and Anna, who shares, opens hers there; she pauses and
// resumes the share in it and Ben's sees the pause; she switches the share
// to motion while Ben's picture goes on; with his pen on, Ben's pointer over
// his picture shows on Anna's overlay and goes when he leaves it. The camera choice is
// not offered on a machine without a camera.
TEST(AppEndToEnd, TheShareWindowAndTheCallWindowsOwnControlsBetweenTwoUsers) {
  TwoUsers u;
  ASSERT_TRUE(u.start());
  WindowHelper* windows = u.h->windows();
  ASSERT_TRUE(windows);
  ASSERT_TRUE(windows->run("window doc 00ff00 0 0 800 600"));
  ASSERT_TRUE(u.in_a_call());
  EXPECT_EQ(u.anna->eval(kPill, "document.getElementById('camera-choice').hidden"), true)
      << "no camera, nothing to choose";

  // Contacts: a click on the other's name offers the step that is open.
  const std::string step =
      "(() => { const b = document.getElementById('contact-action'); return "
      "document.getElementById('contact-row').hidden || b.hidden ? '' : b.textContent; })()";
  u.anna->eval(kPill, "(document.querySelector('#people li').click(), 1)");
  ASSERT_TRUE(u.anna->wait_for(kPill, step, "Als Kontakt hinzufügen", 60s))
      << u.anna->eval(kPill, "JSON.stringify(snapshot.roster)");
  EXPECT_EQ(u.anna->eval(kPill, "document.getElementById('contact-name').textContent"), "Ben");
  u.anna->eval(kPill, click("contact-action"));
  u.ben->eval(kPill, "(document.querySelector('#people li').click(), 1)");
  ASSERT_TRUE(u.ben->wait_for(kPill, step, "Kontaktanfrage annehmen", 60s))
      << u.ben->eval(kPill, "JSON.stringify(snapshot.roster)") << " / "
      << u.anna->eval(kPill, "document.getElementById('contact-problem').textContent");
  u.ben->eval(kPill, click("contact-action"));
  for (auto* app : {u.anna.get(), u.ben.get()})
    EXPECT_TRUE(app->wait_for(kPanel, "latest.contacts.items.length", 1, 60s))
        << app->name() << " " << app->eval(kPanel, "JSON.stringify(latest.contacts)") << " / "
        << app->eval(kPill, "document.getElementById('contact-problem').textContent");

  const int listed = u.anna_lists_doc();
  ASSERT_GE(listed, 0);
  u.anna->eval(kPill, "(document.querySelectorAll('#sources button')[" + std::to_string(listed) +
                          "].click(), 1)");
  ASSERT_TRUE(u.anna->wait_for(kPill, "snapshot.share.state", "sharing", 60s))
      << u.anna->eval(kPill, "document.getElementById('problem').textContent");
  ASSERT_TRUE(u.ben->wait_for(kPill, "snapshot.share.state", "viewing", 60s));

  // Ben's share window opened by itself; closed, it stays away until he asks for it.
  constexpr const char* kShare = "share.html";
  const auto share_windows = [&] {
    int n = 0;
    for (const auto& g : windows->geometry("Qev")) n += g[2] == 1100 && g[3] == 720;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return share_windows() == 1; }, 60s)) << share_windows();
  EXPECT_FALSE(has_page(*u.anna, kShare)) << "the sharer's share window waits to be asked for";
  ASSERT_EQ(windows->close("Qev", 1100, 720), 1);
  EXPECT_TRUE(wait_until([&] { return share_windows() == 0; }, 30s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(share_windows(), 0) << "a closed share window came back by itself";
  ASSERT_TRUE(u.ben->wait_for(kPill, "document.getElementById('share-window').hidden", false));
  u.ben->eval(kPill, click("share-window"));
  EXPECT_TRUE(wait_until([&] { return share_windows() == 1; }, 30s))
      << u.ben->eval(kPill, "document.getElementById('problem').textContent");

  ASSERT_TRUE(u.anna->wait_for(kPill, "document.getElementById('share-window').hidden", false));
  u.anna->eval(kPill, click("share-window"));
  ASSERT_TRUE(wait_until([&] { return has_page(*u.anna, kShare); }, 30s))
      << u.anna->eval(kPill, "document.getElementById('problem').textContent");
  EXPECT_TRUE(wait_until([&] { return share_windows() == 2; }, 30s));

  // Anna pauses and resumes in her share window.
  const std::string pause =
      "(() => { const b = document.getElementById('pause'); return b.hidden ? '' : b.textContent; "
      "})()";
  ASSERT_TRUE(u.anna->wait_for(kShare, pause, "Pausieren", 30s));
  u.anna->eval(kShare, click("pause"));
  EXPECT_TRUE(u.ben->wait_for(kShare, "snapshot.share.curtain", "paused", 30s))
      << u.anna->eval(kShare, "document.getElementById('problem').textContent");
  ASSERT_TRUE(u.anna->wait_for(kShare, pause, "Fortsetzen", 30s));
  u.anna->eval(kShare, click("pause"));
  EXPECT_TRUE(u.ben->wait_for(kShare, "snapshot.share.curtain === 'paused'", false, 30s));
  ASSERT_TRUE(u.anna->wait_for(kShare, pause, "Pausieren", 30s));

  // Motion instead of detail: saved and handed to the share; Ben's picture goes on.
  ASSERT_TRUE(u.anna->wait_for(kShare, "document.getElementById('quality').hidden", false));
  EXPECT_EQ(u.anna->eval(kShare, "document.getElementById('quality').value"), "detail");
  ASSERT_TRUE(u.ben->wait_for(kShare, "window.qevShare.paints().length > 0", true, 30s));
  u.anna->eval(kShare,
               "(() => { const q = document.getElementById('quality'); q.value = 'motion'; "
               "q.dispatchEvent(new Event('change')); return 1; })()");
  EXPECT_TRUE(u.anna->wait_for(kShare, "snapshot.share.quality", "motion", 30s))
      << u.anna->eval(kShare, "document.getElementById('problem').textContent");
  EXPECT_TRUE(u.anna->wait_for(kShare, "snapshot.settings.share.quality", "motion", 30s));
  const auto painted = u.ben->eval(kShare, "window.qevShare.paints().slice(-1)[0][0]");
  EXPECT_TRUE(u.ben->wait_for(
      kShare, "window.qevShare.paints().slice(-1)[0][0] > " + painted.dump(), true, 30s));

  // With his pen on, Ben points at the middle of his picture: Anna's overlay shows it.
  ASSERT_TRUE(u.ben->wait_for(kShare, "window.qevShare.place() !== null", true, 30s));
  u.ben->eval(kShare, click("pen"));
  ASSERT_TRUE(u.ben->wait_for(kShare, "snapshot.share.marks", "pen", 30s));
  const std::string point =
      "(() => { const m = document.getElementById('marks'); const r = m.getBoundingClientRect(); "
      "const p = window.qevShare.place(); m.dispatchEvent(new PointerEvent('pointermove', "
      "{bubbles: true, clientX: r.left + p.x + p.width / 2, "
      "clientY: r.top + p.y + p.height / 2})); return 1; })()";
  const std::string pointers =
      "[...marks.pointers.values()].map((p) => [Math.round(p.x * 100), "
      "Math.round(p.y * 100)])";
  bool pointed = false;
  for (int i = 0; i < 20 && !pointed; ++i) {
    u.ben->eval(kShare, point);
    pointed = u.anna->wait_for("overlay.html", pointers, json::array({json::array({50, 50})}), 1s);
  }
  EXPECT_TRUE(pointed) << u.anna->eval("overlay.html", pointers);
  u.ben->eval(
      kShare,
      "(document.getElementById('marks').dispatchEvent(new PointerEvent('pointerleave')), 1)");
  EXPECT_TRUE(u.anna->wait_for("overlay.html", "marks.pointers.size", 0, 30s));

  // Ben draws a stroke and points again, then leaves from his call window:
  // Anna's call window and overlay drop him, his stroke and his pointer, as
  // his leave arrives, not when a timeout gives him up.
  const std::string stroke =
      "(() => { const m = document.getElementById('marks'); const r = m.getBoundingClientRect(); "
      "const p = window.qevShare.place(); const at = (fx, fy, type) => m.dispatchEvent(new "
      "PointerEvent(type, {bubbles: true, button: 0, pointerId: 1, clientX: r.left + p.x + fx * "
      "p.width, clientY: r.top + p.y + fy * p.height})); at(0.2, 0.3, 'pointerdown'); "
      "at(0.4, 0.3, 'pointermove'); at(0.4, 0.3, 'pointerup'); return 1; })()";
  u.ben->eval(kShare, stroke);
  const std::string bens_marks = "[marks.strokes.size, marks.pointers.size]";
  bool marked = false;
  for (int i = 0; i < 20 && !marked; ++i) {
    u.ben->eval(kShare, point);
    marked = u.anna->wait_for("overlay.html", bens_marks, json::array({1, 1}), 1s);
  }
  ASSERT_TRUE(marked) << u.anna->eval("overlay.html", bens_marks);
  u.ben->eval(kPill, click("leave"));
  EXPECT_TRUE(u.anna->wait_for(kPill, kPeople, json::array(), 60s));
  EXPECT_TRUE(u.anna->wait_for("overlay.html", bens_marks, json::array({0, 0}), 30s));
  EXPECT_TRUE(u.anna->wait_for(kPill, "snapshot.roster.length", 0));
  EXPECT_TRUE(took_a_leave(*u.h, "anna"));

  u.anna->eval(kShare, click("stop"));
  EXPECT_TRUE(u.anna->wait_for(kPill, "snapshot.share.state", "idle", 60s));
}

// What the tracks of an app's recordings hold so far, past their headers.
std::uintmax_t recorded_audio_bytes(const fs::path& app_root) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(app_root / "data" / "recordings", ec), end;
       !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with("track-") || !name.ends_with(".wav")) continue;
    const auto size = fs::file_size(it->path(), ec);
    if (!ec && size > 44) bytes += size - 44;
  }
  return bytes;
}

// With Gofa on her machine Anna records the call from her call window: Ben's
// call window asks him, he agrees there, both see it run, Anna stops it and
// the recording is handed to Gofa.
TEST(AppEndToEnd, ARecordingIsAskedForAndAgreedToInTheCallWindows) {
  TwoUsers u;
  std::string error;
  u.h = Harness::start({.xvfb = true, .screen = "1920x1080x24"}, error);
  ASSERT_TRUE(u.h) << error;
  const auto container = u.h->root() / "suite";
  fs::create_directories(container);
  Process gofa;
  ASSERT_TRUE(gofa.spawn({QEV_GOFA_STANDIN_PROGRAM, container.string()}, {},
                         u.h->root() / "gofa.log", true));
  ASSERT_EQ(gofa.read_line(30s), "ready");
  u.anna_env = {"TAVRO_CONTAINER_DIR=" + container.string()};
  ASSERT_TRUE(u.start(false));
  ASSERT_TRUE(u.in_a_call());
  EXPECT_TRUE(u.ben->wait_for(kPill, "document.getElementById('record').hidden", true))
      << "no Gofa on Ben's machine";
  ASSERT_TRUE(u.anna->wait_for(kPill, "document.getElementById('record').hidden", false, 60s));

  const std::string consent = "document.getElementById('consent-text').textContent";
  // One click: a request made before his control channel opened reaches him once it has.
  u.anna->eval(kPill, click("record"));
  ASSERT_TRUE(u.ben->wait_for(kPill, consent, "Anna möchte das Gespräch aufnehmen.", 25s))
      << u.ben->eval(kPill, "JSON.stringify(snapshot.recordingConsent)");
  u.ben->eval(kPill, click("consent-yes"));
  for (auto* app : {u.anna.get(), u.ben.get()})
    EXPECT_TRUE(app->wait_for(kPill, consent, "Das Gespräch wird aufgenommen.", 60s));
  ASSERT_TRUE(
      u.anna->wait_for(kPill, "document.getElementById('record').textContent", "Aufnahme beenden"));
  EXPECT_TRUE(u.anna->wait_for(kPill, "document.querySelectorAll('#recordings li').length", 1));
  // Some of the call in a track first: a round stopped before any audio
  // reached it has nothing to hand off ("Die Aufnahme ist unbrauchbar.").
  EXPECT_TRUE(wait_until([&] { return recorded_audio_bytes(u.h->root() / "anna") > 9'600; }, 30s))
      << "no audio in Anna's recording";

  u.anna->eval(kPill, click("record"));
  for (auto* app : {u.anna.get(), u.ben.get()})
    EXPECT_TRUE(app->wait_for(kPill, consent, "Die Aufnahme ist beendet.", 60s));
  // Handed to Gofa, which answers: the entry goes from the list.
  const auto handed = gofa.read_line(60s);
  EXPECT_TRUE(handed && handed->starts_with("result ")) << handed.value_or("nothing");
  EXPECT_TRUE(
      u.anna->wait_for(kPill, "document.querySelectorAll('#recordings li').length", 0, 60s));
  gofa.stop();
}

// The figures: the click on "join" until the other participant shows in the
// call window (median of 5), and each process's CPU over a 60 s call of two,
// beside the engine's own call of two measured in the same run.
// Per cent of a core over `span`: each process with its web engine's
// processes, and the process alone.
std::string cpu_over(TwoUsers& u, std::chrono::seconds span) {
  std::vector<double> before;
  for (auto* app : {u.anna.get(), u.ben.get()})
    for (bool engine : {true, false}) before.push_back(app->cpu_seconds(engine));
  const auto begin = Clock::now();
  std::this_thread::sleep_for(span);
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> pct;
  std::size_t i = 0;
  for (auto* app : {u.anna.get(), u.ben.get()})
    for (bool engine : {true, false})
      pct.push_back(100 * (app->cpu_seconds(engine) - before[i++]) / wall);
  char out[200];
  std::snprintf(out, sizeof out, "Anna %.1f (%.1f without the web engine), Ben %.1f (%.1f)", pct[0],
                pct[1], pct[2], pct[3]);
  return out;
}

// Each process of both users' trees with what it holds, and each tree's sums.
void print_memory(TwoUsers& u, const char* when) {
  std::printf("memory %s (MiB: RSS, PSS; of the PSS anonymous, files, shared; threads):\n", when);
  for (auto* app : {u.anna.get(), u.ben.get()}) {
    double rss = 0, pss = 0;
    for (const auto& m : app->memory()) {
      const auto mib = [](std::uint64_t kib) { return double(kib) / 1024; };
      std::printf("  %-5s %-16s %7.1f %7.1f %7.1f %7.1f %7.1f %4llu\n", app->name().c_str(),
                  m.name.c_str(), mib(m.rss_kib), mib(m.pss_kib), mib(m.pss_anon_kib),
                  mib(m.pss_file_kib), mib(m.pss_shmem_kib),
                  static_cast<unsigned long long>(m.threads));
      rss += mib(m.rss_kib), pss += mib(m.pss_kib);
    }
    std::printf("  %-5s %-16s %7.1f %7.1f\n", app->name().c_str(), "(tree)", rss, pss);
  }
}

// The microphones hear a tone each, so that the call's CPU is that of
// people speaking, not of silence.
TEST(AppEndToEndFigures, JoinToTheOtherInTheCallWindowAndTheCpuOfACall) {
  TwoUsers u;
  u.tones = {330, 550};
  ASSERT_TRUE(u.start());
  print_memory(u, "at a fresh start");
  std::printf("CPU with the panels open and no call, over 15 s (per cent of a core): %s\n",
              cpu_over(u, 15s).c_str());
  const auto invitation = u.anna_opens_a_room();
  ASSERT_FALSE(invitation.empty());
  std::vector<double> joins;
  for (int round = 0; round < 5; ++round) {
    const auto clicked = Clock::now();
    u.ben_joins(invitation);
    ASSERT_TRUE(u.ben->wait_for(kPill, kPeople, json::array({"Anna"}), 120s));
    joins.push_back(std::chrono::duration<double, std::milli>(Clock::now() - clicked).count());
    if (round == 4) break;
    u.ben->eval(kPill, click("leave"));
    ASSERT_TRUE(u.ben->wait_for(kPanel, "document.getElementById('status').textContent", "Bereit"));
    ASSERT_TRUE(u.anna->wait_for(kPill, kPeople, json::array(), 120s));
  }
  auto sorted = joins;
  std::sort(sorted.begin(), sorted.end());
  std::string all;
  for (double ms : joins) all += std::to_string(static_cast<int>(ms)) + " ";
  std::printf("join to the other in the call window: median %.0f ms (%s)\n", sorted[2],
              all.c_str());

  std::printf("CPU of a 60 s call of two, no camera, both speaking (per cent of a core): %s\n",
              cpu_over(u, 60s).c_str());
  EXPECT_TRUE(u.anna->wait_for(kPill, kPeople, json::array({"Ben"})));
  print_memory(u, "after 60 s of an audio-only call of two");

#ifdef QEV_ENGINE_JOIN_BENCH_PROGRAM
  u.ben->eval(kPill, click("leave"));
  Process bench;
  ASSERT_TRUE(bench.spawn(
      {QEV_ENGINE_JOIN_BENCH_PROGRAM,
       "--benchmark_filter=BM_CameraCall/people:2/fps:20/picture:-1/", "--benchmark_format=json"},
      {}, u.h->root() / "engine-bench.log", true));
  std::string out;
  while (auto line = bench.read_line(300s)) out += *line;
  const auto doc = json::parse(out, nullptr, false);
  if (doc.is_object() && doc.contains("benchmarks") && !doc["benchmarks"].empty())
    std::printf(
        "engine-only call of two, one process with both sessions and 20 fps cameras: "
        "%.1f per cent of a core\n",
        doc["benchmarks"][0].value("cpu_percent_of_a_core", -1.0));
  else
    std::printf("the engine's benchmark gave no figure: %s\n", out.substr(0, 400).c_str());
#endif
}

// Ben's call window asks for a reaction 25 times a second, as a page in a loop did:
// Anna's processes, whose window draws what arrives, against the same call
// without reactions.
TEST(AppEndToEndFigures, TheReceiversCpuUnderAReactionFlood) {
  TwoUsers u;
  ASSERT_TRUE(u.start());
  u.ben_joins(u.anna_opens_a_room());
  ASSERT_TRUE(u.anna->wait_for(kPill, kPeople, json::array({"Ben"}), 120s));
  const std::string connected =
      "(snapshot.roster || []).some((p) => p.id !== snapshot.me.id && p.state === 'connected')";
  for (auto* app : {u.anna.get(), u.ben.get()})
    ASSERT_TRUE(app->wait_for(kPill, connected, true, 120s));
  std::printf("CPU of the call without reactions, over 20 s (per cent of a core): %s\n",
              cpu_over(u, 20s).c_str());
  u.ben->eval(kPill,
              "(window.clicks = 0, window.flood = setInterval(() => "
              "invoke('pill_control', {control: 'reactLike'}).then(() => "
              "window.clicks++, () => {}), 40), 1)");
  // Anna counts the reactions her window is given.
  u.anna->eval(kPill,
               "(window.seen = new Set(), window.counting = setInterval(() => { for (const r of "
               "(snapshot.reactions && snapshot.reactions.items) || []) window.seen.add(r.id); }, "
               "20), 1)");
  const auto begin = Clock::now();
  const std::string cpu = cpu_over(u, 40s);
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  u.ben->eval(kPill, "(clearInterval(window.flood), 1)");
  const double clicks = u.ben->eval(kPill, "window.clicks").get<double>();
  const double seen = u.anna->eval(kPill, "window.seen.size").get<double>();
  std::printf(
      "CPU under a reaction flood of %.0f clicks a second, %.1f reactions a second shown, "
      "over 40 s (per cent of a core): %s\n",
      clicks / wall, seen / wall, cpu.c_str());
  EXPECT_LE(seen / wall, static_cast<double>(5) + 0.5);
}

}  // namespace
}  // namespace qev::call_harness
