// The panel's people in the real web engine: a contact's chat opened from the
// contacts list (sent, read, closed, files offered, picked and dropped, a
// received file answered), the door's visitors and their chats, the missed
// knocks with their call-backs, the waiting visitor's call-back offer, and
// the contacts kept (added from a pasted link, removed, the own name). What
// the page sends is read from the stubbed core commands; outside texts show
// as text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "panel_fixture.hpp"

namespace qev::app::surface {
namespace {

using nlohmann::json;
using testing::kHostile;

constexpr const char* kAda = "6f1c8a52-0b7e-4d2a-9c3e-1a2b3c4d5e6f";
constexpr const char* kTid = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";

forms::ChatEntry message(std::string id, forms::ChatEntryDir dir, std::string text,
                         forms::ChatEntryState state) {
  return forms::ChatEntry{std::move(id), dir, std::move(text), std::nullopt, 0, state};
}

forms::ChatEntry file_entry(std::string id, forms::ChatEntryDir dir, std::string name,
                            std::optional<std::string> tid,
                            std::optional<forms::TransferState> transfer) {
  return forms::ChatEntry{
      std::move(id),
      dir,
      std::nullopt,
      forms::ChatEntryFile{std::move(name), 1536, std::move(tid), transfer, false},
      0,
      forms::ChatEntryState::Received};
}

forms::ContactConversation conversation(std::string key, std::string name, bool open) {
  forms::ContactConversation c;
  c.key = key;
  if (key.rfind("door:", 0) != 0) c.contact_id = key;
  c.name = std::move(name);
  c.open = open;
  return c;
}

class PanelPeople : public testing::PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    ASSERT_TRUE(shown());
  }
  // The texts of the elements `selector` finds, in page order.
  static std::string texts(const std::string& selector) {
    return "[...document.querySelectorAll(" + json(selector).dump() +
           ")].map((e) => e.textContent)";
  }
  // Whether the element takes space on the page (neither it nor a parent hidden).
  bool visible(const std::string& id) {
    return eval("document.getElementById(" + json(id).dump() + ").getClientRects().length > 0") ==
           true;
  }
  // Clicks the button labelled `label` inside the elements `scope` finds.
  void press(const std::string& scope, const std::string& label) {
    const json found =
        eval("(() => { const b = [...document.querySelectorAll(" + json(scope + " button").dump() +
             ")].find((b) => b.textContent === " + json(label).dump() +
             "); if (!b) return false; b.click(); return true; })()");
    ASSERT_EQ(found, true) << "no button " << label << " in " << scope;
  }
  void type(const std::string& id, const std::string& value) {
    eval("(document.getElementById(" + json(id).dump() + ").value = " + json(value).dump() +
         ", 1)");
  }
  void submit(const std::string& form) {
    eval("(document.getElementById(" + json(form).dump() + ").requestSubmit(), 1)");
  }
  // Ada's conversation, open or not, with what else `change` puts in.
  void publish_chat(bool open, const std::function<void(forms::ContactConversation&)>& change) {
    publish([&](state::AppSnapshot& s) {
      auto c = conversation(kAda, "Ada", open);
      change(c);
      s.contact_chats.conversations = {c};
    });
  }
  void open_ada() {
    publish([](state::AppSnapshot& s) {
      s.contacts.items = {forms::ContactItem{kAda, "Ada", std::nullopt, 0, std::nullopt, 0}};
    });
    on("open_contact_chat", [this](const json&) {
      publish_chat(true, [](forms::ContactConversation& c) {
        c.session_state = forms::ContactChatSessionState::Connected;
      });
    });
    ASSERT_TRUE(page_shows(texts("#contact-list li .what"), json{"Ada"}));
    press("#contact-list li", "Chat");
    ASSERT_TRUE(called({"open_contact_chat {\"key\":\"" + std::string(kAda) + "\"}"}));
    ASSERT_TRUE(page_shows("document.getElementById('chat').hidden", false));
  }
};

// A contact's chat opens from the contacts list in place of the start view:
// its messages with their delivery states, a text sent (kept in the field
// when the core refuses it), and "Zurück" closes it again.
TEST_F(PanelPeople, AContactsChatOpensSendsAndCloses) {
  publish([](state::AppSnapshot& s) {
    s.contacts.items = {
        forms::ContactItem{kAda, "Ada", std::nullopt, 0, forms::ContactStatus::Available, 2}};
  });
  EXPECT_TRUE(page_shows(texts("#contact-list li .what"), json{"Ada – verfügbar 2 neu"}));
  on("open_contact_chat", [this](const json&) {
    publish_chat(true, [](forms::ContactConversation& c) {
      using D = forms::ChatEntryDir;
      using S = forms::ChatEntryState;
      c.session_state = forms::ContactChatSessionState::Connected;
      c.entries = {message("e1", D::In, "Hallo du", S::Received),
                   message("e2", D::Out, "Bist du da?", S::Sent),
                   message("e3", D::Out, "Noch eine", S::Pending),
                   message("e4", D::Out, "Verloren", S::Failed)};
    });
  });
  press("#contact-list li", "Chat");
  EXPECT_TRUE(called({"open_contact_chat {\"key\":\"" + std::string(kAda) + "\"}"}));
  ASSERT_TRUE(page_shows("document.getElementById('chat').hidden", false));
  EXPECT_EQ(eval("document.getElementById('chat-name').textContent"), "Ada");
  EXPECT_EQ(eval("document.getElementById('chat-state').textContent"), "Verbunden");
  EXPECT_EQ(eval("[...document.querySelectorAll('#chat-entries li')].map((li) => [li.className, "
                 "li.querySelector('.text').textContent, (li.querySelector('.state') || "
                 "{}).textContent || null])"),
            (json{{"in", "Hallo du", nullptr},
                  {"out", "Bist du da?", "Gesendet"},
                  {"out", "Noch eine", "Wird gesendet …"},
                  {"out", "Verloren", "Nicht gesendet"}}));
  EXPECT_EQ(eval("document.getElementById('chat-save').hidden"), true) << "a contact is saved";
  for (const char* part : {"start", "contacts", "door", "join"})
    EXPECT_FALSE(visible(part)) << part << " shows beside the open chat";

  // Enter sends the text as typed; the field empties once the core took it.
  type("chat-input", "  Gleich!  ");
  eval(
      "(document.getElementById('chat-input').dispatchEvent(new KeyboardEvent('keydown', {key: "
      "'Enter', bubbles: true})), 1)");
  EXPECT_TRUE(called(
      {"send_contact_chat {\"key\":\"" + std::string(kAda) + "\",\"text\":\"  Gleich!  \"}"}));
  EXPECT_TRUE(page_shows("document.getElementById('chat-input').value", ""));
  fail("send_contact_chat", "Die Nachricht darf höchstens 4096 UTF-8-Bytes enthalten.");
  type("chat-input", "zu lang");
  submit("chat-send");
  EXPECT_TRUE(
      called({"send_contact_chat {\"key\":\"" + std::string(kAda) + "\",\"text\":\"zu lang\"}"}));
  EXPECT_TRUE(page_shows("document.getElementById('chat-error').textContent",
                         "Die Nachricht darf höchstens 4096 UTF-8-Bytes enthalten."));
  EXPECT_EQ(eval("document.getElementById('chat-input').value"), "zu lang");
  // Only white space is not sent at all.
  type("chat-input", "   ");
  submit("chat-send");

  on("close_contact_chat", [this](const json&) { publish_chat(false, [](auto&) {}); });
  click("chat-close");
  EXPECT_TRUE(called({"close_contact_chat {}"}));
  EXPECT_TRUE(page_shows("document.getElementById('chat').hidden", true));
  EXPECT_TRUE(visible("contacts"));
  EXPECT_TRUE(visible("start"));
}

// People at the door have chats of their own: listed with their unread
// count and last text, read or opened from there; an open chat that gains
// unread messages is marked read, and a visitor whose card came can be saved.
TEST_F(PanelPeople, DoorConversationsAreListedReadOpenedAndSaved) {
  const std::string key = "door:Bob";
  auto bob = [&](bool open, std::uint32_t unread) {
    publish([&](state::AppSnapshot& s) {
      auto c = conversation(key, "Bob", open);
      c.unverified = true;
      c.can_save = true;
      c.unread = unread;
      c.last_text = "Bist du da?";
      c.entries = {
          message("e1", forms::ChatEntryDir::In, "Bist du da?", forms::ChatEntryState::Received)};
      s.contact_chats.conversations = {c};
    });
  };
  bob(false, 3);
  EXPECT_TRUE(
      page_shows(texts("#chat-list li .what"), json{"Bob (nicht bestätigt) 3 neuBist du da?"}));
  EXPECT_EQ(eval("document.getElementById('chats').hidden"), false);
  press("#chat-list li", "Gelesen");
  EXPECT_TRUE(called({R"(mark_contact_chat_read {"key":"door:Bob"})"}));
  fail("open_contact_chat", "Diese Unterhaltung ist nicht mehr verfügbar.");
  press("#chat-list li", "Öffnen");
  EXPECT_TRUE(called({R"(open_contact_chat {"key":"door:Bob"})"}));
  EXPECT_TRUE(page_shows("document.getElementById('chats-error').textContent",
                         "Diese Unterhaltung ist nicht mehr verfügbar."));
  EXPECT_EQ(eval("document.getElementById('chat').hidden"), true);

  // Opened (as the knock window's "Öffnen" would): unread messages in it are read.
  bob(true, 2);
  EXPECT_TRUE(page_shows("document.getElementById('chat').hidden", false));
  EXPECT_TRUE(called({R"(mark_contact_chat_read {"key":"door:Bob"})"}));
  EXPECT_EQ(eval("document.getElementById('chat-unverified').hidden"), false);
  EXPECT_EQ(eval("document.getElementById('chat-state').textContent"), "Nicht verbunden");
  click("chat-save");
  EXPECT_TRUE(called({R"(save_contact_chat {"key":"door:Bob"})"}));
  fail("save_contact_chat", "Der Kontakt konnte nicht gespeichert werden.");
  click("chat-save");
  EXPECT_TRUE(called({R"(save_contact_chat {"key":"door:Bob"})"}));
  EXPECT_TRUE(page_shows("document.getElementById('chat-error').textContent",
                         "Der Kontakt konnte nicht gespeichert werden."));
  // The service's own trouble shows in the chat too.
  publish([](state::AppSnapshot& s) {
    s.contact_chats.error = "Es laufen bereits zu viele Kontaktchats.";
  });
  EXPECT_TRUE(page_shows("document.getElementById('chat-problem').textContent",
                         "Es laufen bereits zu viele Kontaktchats."));
}

// Files of an open chat: each transfer offers what its state allows (an
// offer to us accepted or declined, one under way cancelled, a finished one
// nothing), files picked or folders, and files dropped onto the panel
// offered one by one; a drop without an open chat sends nothing.
TEST_F(PanelPeople, AChatsFilesAreAnsweredPickedAndDropped) {
  eval("(window.__qevEvent('qev://drag-drop', {paths: ['/tmp/a.txt']}), 1)");
  EXPECT_TRUE(page_shows("document.getElementById('action-error').textContent",
                         "Öffne einen Chat, um Dateien zu senden."));
  open_ada();
  using D = forms::ChatEntryDir;
  using T = forms::TransferState;
  struct Case {
    D dir;
    std::optional<T> transfer;
    json buttons;
    const char* state;
  };
  const std::vector<Case> cases = {
      {D::In, T::Offered, {"Annehmen", "Ablehnen"}, "Angeboten"},
      {D::In, T::Transferring, {"Abbrechen"}, "Wird übertragen …"},
      {D::Out, T::Offered, {"Abbrechen"}, "Angeboten"},
      {D::Out, T::Stalled, {"Abbrechen"}, "Stockt"},
      {D::In, T::Done, json::array(), "Übertragen"},
      {D::In, T::Declined, json::array(), "Abgelehnt"},
      {D::In, std::nullopt, json::array(), nullptr},
  };
  for (const auto& c : cases) {
    publish_chat(true, [&](forms::ContactConversation& conv) {
      conv.entries = {file_entry("f1", c.dir, "bericht.pdf",
                                 c.transfer ? std::optional<std::string>(kTid) : std::nullopt,
                                 c.transfer)};
    });
    const json want = {{"file", "bericht.pdf"},
                       {"size", " (1,5 KB)"},
                       {"state", c.state == nullptr ? json(nullptr) : json(c.state)},
                       {"buttons", c.buttons}};
    EXPECT_TRUE(page_shows(
        "(() => { const li = document.querySelector('#chat-entries li'); const t = "
        "li.querySelector('.transfer'); return {file: li.querySelector('.file').textContent, "
        "size: li.querySelector('.file').nextSibling.textContent, state: t ? t.textContent : null, "
        "buttons: [...li.querySelectorAll('button')].map((b) => b.textContent)}; })()",
        want))
        << want;
  }
  const std::string tid = std::string("{\"tid\":\"") + kTid + "\"}";
  for (const auto& [state, label, command] :
       {std::tuple{T::Offered, "Annehmen", "accept_file"},
        std::tuple{T::Offered, "Ablehnen", "decline_file"},
        std::tuple{T::Transferring, "Abbrechen", "cancel_file"}}) {
    publish_chat(true, [&](forms::ContactConversation& conv) {
      conv.entries = {file_entry("f1", D::In, "bericht.pdf", kTid, state)};
    });
    ASSERT_TRUE(page_shows(texts("#chat-entries li .transfer"),
                           json{state == T::Offered ? "Angeboten" : "Wird übertragen …"}));
    press("#chat-entries li", label);
    EXPECT_TRUE(called({std::string(command) + " " + tid}));
  }
  fail("accept_file", "Die Übertragung ist nicht mehr verfügbar.");
  publish_chat(true, [&](forms::ContactConversation& conv) {
    conv.entries = {file_entry("f1", D::In, "bericht.pdf", kTid, T::Offered)};
  });
  ASSERT_TRUE(page_shows(texts("#chat-entries li .transfer"), json{"Angeboten"}));
  press("#chat-entries li", "Annehmen");
  EXPECT_TRUE(called({"accept_file " + tid}));
  EXPECT_TRUE(page_shows("document.getElementById('chat-error').textContent",
                         "Die Übertragung ist nicht mehr verfügbar."));

  const std::string key = std::string("\"key\":\"") + kAda + "\"";
  click("chat-files");
  EXPECT_TRUE(called({"pick_contact_files {\"directory\":false," + key + "}"}));
  click("chat-folder");
  EXPECT_TRUE(called({"pick_contact_files {\"directory\":true," + key + "}"}));

  // A drop: every path on its own, in order, even past a refused one,
  // whose text stays shown.
  eval("(window.__qevEvent('qev://drag-drop', {paths: ['/tmp/a.txt', '/tmp/b dir']}), 1)");
  EXPECT_TRUE(called({"offer_contact_file {" + key + ",\"path\":\"/tmp/a.txt\"}",
                      "offer_contact_file {" + key + ",\"path\":\"/tmp/b dir\"}"}));
  EXPECT_TRUE(page_shows("document.getElementById('chat-error').hidden", true));
  refuse("offer_contact_file", [](const json& args) -> std::optional<std::string> {
    if (args["path"] == "/tmp/c") return "Die Datei ist zu groß.";
    return std::nullopt;
  });
  eval("(window.__qevEvent('qev://drag-drop', {paths: ['/tmp/c', '/tmp/d']}), 1)");
  EXPECT_TRUE(called({"offer_contact_file {" + key + ",\"path\":\"/tmp/c\"}",
                      "offer_contact_file {" + key + ",\"path\":\"/tmp/d\"}"}));
  EXPECT_TRUE(
      page_shows("document.getElementById('chat-error').textContent", "Die Datei ist zu groß."));
  EXPECT_TRUE(stub_calls().empty());
}

// The door's missed knocks offer what their call-back state allows, the
// door's error offers a retry, and the core's refusals show as its texts.
TEST_F(PanelPeople, MissedKnocksOfferTheirCallBacks) {
  using C = forms::KnockCallbackStatus;
  publish([](state::AppSnapshot& s) {
    s.door.enabled = true;
    s.door.state = forms::DoorState::Listening;
    for (const auto& [id, name, status] :
         {std::tuple{"k1", "Ida", C::Idle}, std::tuple{"k2", "Pia", C::Pending},
          std::tuple{"k3", "Eva", C::Available}, std::tuple{"k4", "Ute", C::Unavailable}})
      s.door.missed.push_back(forms::KnockEntry{id, name, 0, 0, status});
  });
  EXPECT_TRUE(page_shows(
      "[...document.querySelectorAll('#door-missed li')].map((li) => [li.querySelector('.what')"
      ".textContent, [...li.querySelectorAll('.actions > *')].map((e) => e.textContent)])",
      json::array({json::array({"Verpasst: Ida", {"Rückruf anfragen", "Entfernen"}}),
                   json::array({"Verpasst: Pia", {"Rückruf angefragt …", "Entfernen"}}),
                   json::array({"Verpasst: Eva", {"Zurückrufen", "Entfernen"}}),
                   json::array({"Verpasst: Ute",
                                {"Nicht erreichbar", "Rückruf anfragen", "Entfernen"}})})));
  EXPECT_EQ(eval("document.getElementById('door-state').textContent"), "Die Tür ist offen.");
  EXPECT_EQ(eval("document.getElementById('door-retry-row').hidden"), true);

  const auto knock = [&](int n) { return "#door-missed li:nth-child(" + std::to_string(n) + ")"; };
  press(knock(1), "Rückruf anfragen");
  EXPECT_TRUE(called({R"(request_missed_callback {"knockId":"k1"})"}));
  press(knock(3), "Zurückrufen");
  EXPECT_TRUE(called({R"(call_back_missed_knock {"knockId":"k3"})"}));
  press(knock(2), "Entfernen");
  EXPECT_TRUE(called({R"(clear_missed_knock {"id":"k2"})"}));
  fail("request_missed_callback", kHostile);
  press(knock(4), "Rückruf anfragen");
  EXPECT_TRUE(called({R"(request_missed_callback {"knockId":"k4"})"}));
  EXPECT_TRUE(page_shows("document.getElementById('door-error').textContent", kHostile));

  publish([](state::AppSnapshot& s) {
    s.door.state = forms::DoorState::Offline;
    s.door.error = "Die Tür konnte nicht geöffnet werden.";
  });
  EXPECT_TRUE(page_shows("document.getElementById('door-retry-row').hidden", false));
  EXPECT_EQ(eval("document.getElementById('door-problem').textContent"),
            "Die Tür konnte nicht geöffnet werden.");
  click("door-retry");
  EXPECT_TRUE(called({"retry_door {}"}));
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
}

// A visitor waiting alone in someone's room who is asked for a call-back
// offers it from the call view; while it is answered, and once it expired,
// the page says so.
TEST_F(PanelPeople, AWaitingVisitorOffersACallBack) {
  auto join = [&](bool pending, bool responding, bool failed) {
    publish([&](state::AppSnapshot& s) {
      s.join.state = forms::JoinState::InCall;
      s.join.code = "K7QX-9M2P";
      s.join.door_challenge_pending = pending;
      s.join.door_challenge_responding = responding;
      s.join.door_challenge_failed = failed;
    });
  };
  join(false, false, false);
  EXPECT_TRUE(page_shows("document.getElementById('call').hidden", false));
  EXPECT_EQ(eval("document.getElementById('door-challenge').hidden"), true);
  join(true, false, false);
  EXPECT_TRUE(page_shows("document.getElementById('door-challenge').hidden", false));
  fail("respond_waiting_door_challenge", "Die Anfrage ist abgelaufen.");
  click("door-challenge-answer");
  EXPECT_TRUE(called({"respond_waiting_door_challenge {}"}));
  EXPECT_TRUE(page_shows("document.getElementById('door-challenge-error').textContent",
                         "Die Anfrage ist abgelaufen."));
  join(true, true, false);
  EXPECT_TRUE(page_shows("document.getElementById('door-challenge-answer').disabled", true));
  EXPECT_EQ(eval("document.getElementById('door-challenge-text').textContent"),
            "Der Rückruf wird angeboten …");
  join(false, false, true);
  EXPECT_TRUE(page_shows("document.getElementById('door-challenge-text').textContent",
                         "Die Rückrufanfrage ist abgelaufen."));
  EXPECT_EQ(eval("document.getElementById('door-challenge-answer').hidden"), true);
}

// The contacts are kept from the panel: one added from a pasted personal
// link (its lines kept), one removed after a second click, the own name
// saved; refusals show as the core's texts and keep what was typed.
TEST_F(PanelPeople, ContactsAreAddedRemovedAndTheOwnNameSaved) {
  publish([](state::AppSnapshot& s) {
    s.settings.profile.display_name = "Mia";
    s.contacts.items = {forms::ContactItem{kAda, "Ada", std::nullopt, 0, std::nullopt, 0}};
  });
  EXPECT_TRUE(page_shows("document.getElementById('own-name-input').value", "Mia"));
  EXPECT_EQ(eval("document.getElementById('add-contact').hidden"), true);

  click("add-contact-open");
  EXPECT_EQ(eval("document.getElementById('add-contact').hidden"), false);
  const std::string link = "Komm in meinen Raum:\nhttps://qev.example/r/K7QX-9M2P#contact=abc";
  fail("add_contact", "Die Kontaktidentität im Link ist ungültig.");
  type("add-contact-name", " Bo ");
  type("add-contact-link", link);
  submit("add-contact");
  EXPECT_TRUE(called({"add_contact " + json{{"input", link}, {"name", "Bo"}}.dump()}));
  EXPECT_TRUE(page_shows("document.getElementById('contacts-error').textContent",
                         "Die Kontaktidentität im Link ist ungültig."));
  EXPECT_EQ(eval("document.getElementById('add-contact-link').value"), link);
  fail("add_contact", std::nullopt);
  submit("add-contact");
  EXPECT_TRUE(called({"add_contact " + json{{"input", link}, {"name", "Bo"}}.dump()}));
  EXPECT_TRUE(page_shows("document.getElementById('add-contact').hidden", true));
  EXPECT_EQ(eval("document.getElementById('add-contact-link').value"), "");
  EXPECT_EQ(eval("document.getElementById('contacts-error').hidden"), true);

  // Removing asks once more on the same button; the list shows what the core keeps.
  press("#contact-list li", "Entfernen");
  EXPECT_TRUE(
      page_shows(texts("#contact-list li button"), json{"Anrufen", "Chat", "Wirklich entfernen"}));
  EXPECT_TRUE(stub_calls().empty());
  on("remove_contact",
     [this](const json&) { publish([](state::AppSnapshot& s) { s.contacts.items.clear(); }); });
  press("#contact-list li", "Wirklich entfernen");
  EXPECT_TRUE(called({"remove_contact {\"id\":\"" + std::string(kAda) + "\"}"}));
  EXPECT_TRUE(page_shows("document.querySelectorAll('#contact-list li').length", 0));
  EXPECT_EQ(eval("document.getElementById('contacts').hidden"), false)
      << "an empty list still offers adding one";

  click("own-name-open");
  EXPECT_EQ(eval("document.getElementById('own-name-input').value"), "Mia");
  type("own-name-input", "  Mia Sommer ");
  submit("own-name");
  EXPECT_TRUE(called({R"(set_display_name {"name":"Mia Sommer"})"}));
  EXPECT_TRUE(page_shows("document.getElementById('own-name').hidden", true));
}

// Names, texts and file names of people and the core's texts are text.
TEST_F(PanelPeople, OutsideTextsAreShownAsText) {
  publish([](state::AppSnapshot& s) {
    s.door.enabled = true;
    s.door.error = kHostile;
    s.door.missed.push_back(
        forms::KnockEntry{"k1", kHostile, 0, 0, forms::KnockCallbackStatus::Idle});
    auto visitor = conversation(std::string("door:") + kHostile, kHostile, false);
    visitor.last_text = kHostile;
    visitor.unread = 1;
    auto open = conversation(kAda, kHostile, true);
    open.entries = {
        message("e1", forms::ChatEntryDir::In, kHostile, forms::ChatEntryState::Received),
        file_entry("e2", forms::ChatEntryDir::In, kHostile, kTid, forms::TransferState::Offered)};
    s.contact_chats.conversations = {visitor, open};
    s.contact_chats.error = kHostile;
    s.contacts.error = kHostile;
  });
  EXPECT_TRUE(page_shows(texts("#chat-entries li .text, #chat-entries li .file"),
                         json{kHostile, kHostile}));
  EXPECT_EQ(eval("document.getElementById('chat-name').textContent"), kHostile);
  EXPECT_EQ(eval("document.getElementById('chat-problem').textContent"), kHostile);
  EXPECT_EQ(eval(texts("#chat-list li .last")), json{kHostile});
  EXPECT_EQ(eval("document.getElementById('door-problem').textContent"), kHostile);
  EXPECT_EQ(eval("document.getElementById('contacts-problem').textContent"), kHostile);
  EXPECT_EQ(eval("document.querySelector('#door-missed li .what').textContent"),
            std::string("Verpasst: ") + kHostile);
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(eval("window.pwned === undefined"), true);
}

}  // namespace
}  // namespace qev::app::surface
