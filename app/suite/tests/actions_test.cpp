// The catalogue rows as the registry stores them, and one request per row of
// the runner's table against a host that records what it was asked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qev/app/suite/actions.hpp"
#include "suite_fixture.hpp"

namespace qev::app::suite {
namespace {

using tavro::support::err;

// Answers from its fields and notes each request in order, with the contact id where there is one.
// As constructed it describes a host where everything succeeds: no call, a visible card, a user
// with a name and a contact called Ada. A case changes just the field it is about.
struct FakeHost final : SuiteActionHost {
  Readiness ready{true, true, true};
  HostResult<JoinOutcome> join = JoinOutcome::Joined;
  HostResult<KnockOutcome> knock = KnockOutcome::Knocked;
  HostResult<void> chat = {};
  bool refresh_allowed = true;
  HostResult<void> refresh = {};
  HostResult<std::optional<std::string>> name = std::optional<std::string>("Ada");
  // Compared as a whole list, so a request too many or in the wrong order fails a case just like a
  // missing one.
  std::vector<std::string> calls;

  Readiness readiness() override {
    calls.push_back("readiness");
    return ready;
  }
  HostResult<std::optional<std::string>> contact_name(const std::string& id) override {
    calls.push_back("contact_name " + id);
    return name;
  }
  void show_card() override { calls.push_back("show_card"); }
  HostResult<JoinOutcome> join_personal_room() override {
    calls.push_back("join");
    return join;
  }
  HostResult<KnockOutcome> knock_contact(const std::string& id) override {
    calls.push_back("knock " + id);
    return knock;
  }
  HostResult<void> open_contact_chat(const std::string& id) override {
    calls.push_back("chat " + id);
    return chat;
  }
  bool begin_contact_refresh() override {
    calls.push_back("begin_refresh");
    return refresh_allowed;
  }
  HostResult<void> refresh_contacts() override {
    calls.push_back("refresh");
    return refresh;
  }
};

// Puts the id into the text without escaping, so it must hold no quote or backslash.
std::string contact_params(std::string_view id) {
  return std::string(R"({"contactId":")") + std::string(id) + "\"}";
}

TEST(SuiteCatalogue, RowsCarryTheRegistryTexts) {
  const tavro::graph::Instant at{std::chrono::seconds(1'700'000'000)};
  const auto rows = catalogue_rows(at);
  // This has to be an ASSERT: the checks below index the rows up to 4 and must not run on a
  // shorter list.
  ASSERT_EQ(rows.size(), 5u);
  // The order matters as well as the texts, since the checks after the loop take rows 0, 2 and 4
  // as open, knock and refresh.
  const std::vector<std::string> ids{"qev.open", "qev.joinPersonalRoom", "qev.knockContact",
                                     "qev.openContactChat", "qev.refreshContactStatus"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].actionId, ids[i]);
    EXPECT_EQ(rows[i].updatedAt, at);
    EXPECT_EQ(rows[i].app, tavro::graph::SuiteApp::Qev);
    // Every schema is a compact JSON object in the given member order.
    const auto schema = nlohmann::ordered_json::parse(rows[i].paramSchemaJSON);
    // ordered_json keeps the members as they were parsed. The plain json type sorts its keys and
    // would put "additionalProperties" before "type", so the dump would no longer match the stored
    // text.
    EXPECT_EQ(schema.dump(), rows[i].paramSchemaJSON);
    EXPECT_EQ(schema.begin().key(), "type");
    EXPECT_EQ(std::prev(schema.end()).key(), "additionalProperties");
  }
  // The dispatch texts are compared byte for byte. Their members stand in alphabetical order, a
  // flag that does not apply is absent instead of false, and umlauts appear unescaped.
  EXPECT_EQ(
      rows[2].dispatchJSON,
      R"({"kind":"work","name":"knockContact","safe":true,"title":{"de":"Anklopfen","en":"Knock"},"userOnly":true})");
  EXPECT_EQ(
      rows[4].dispatchJSON,
      R"({"kind":"work","name":"refreshContactStatus","readOnly":true,"title":{"de":"Kontaktstatus prüfen","en":"Check contact status"}})");
  EXPECT_EQ(
      rows[0].dispatchJSON,
      R"({"kind":"work","name":"open","readOnly":true,"safe":true,"title":{"de":"Qev öffnen","en":"Open Qev"}})");
  // The order of members plays no part in these checks, so the plain json type is enough.
  const auto knock = nlohmann::json::parse(rows[2].paramSchemaJSON);
  EXPECT_EQ(knock["required"], nlohmann::json::array({"contactId"}));
  // A UUID with hyphens has 36 characters, well below this limit; the limit alone does not make an
  // id valid.
  EXPECT_EQ(knock["properties"]["contactId"]["maxLength"], 64);
  // An action without parameters leaves "required" out altogether instead of giving an empty
  // array.
  EXPECT_FALSE(nlohmann::json::parse(rows[0].paramSchemaJSON).contains("required"));
}

TEST(SuiteCatalogue, FlagWritersRemoveFalseMembersAndKeepOthers) {
  // Writing false removes the member, and the unrelated one stays.
  EXPECT_EQ(write_user_only(R"({"userOnly":true,"a":1})", false), R"({"a":1})");
  // Text that cannot be parsed counts as an empty object, so the result holds just the new flag.
  EXPECT_EQ(write_read_only("not json", true), R"({"readOnly":true})");
  // The whole object is written anew, so the slash in the old value is escaped along with the one
  // in the new value.
  EXPECT_EQ(set_json_key(R"({"p":"a/b"})", "q", nlohmann::json("c/d")),
            R"({"p":"a\/b","q":"c\/d"})");
  // An array is valid JSON but not an object and is replaced by an empty one. Two missing titles
  // and a false flag then add nothing.
  EXPECT_EQ(write_title_and_safe("[1]", std::nullopt, std::nullopt, false), "{}");
}

// One request with the state it meets and all it must lead to.
struct RunCase {
  std::string label;
  std::string id;
  std::string params;
  // Runs on a fresh host before the request, to set up what differs from the defaults.
  std::function<void(FakeHost&)> arrange;
  bool failed;
  // On success this is a JSON object with the dialog text, on failure the bare sentence.
  std::string text;
  // An empty list means that the request has to be refused before the host is asked anything.
  std::vector<std::string> calls;
};

TEST(SuiteActions, RunTable) {
  const std::string ada(test::kAda);
  // The same contact id in capitals. The knock case sends this form and expects the host to be
  // asked with the form in ada, so the runner has to normalize the id before using it.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const auto none = [](FakeHost&) {};
  // Together the cases fix the order of the checks: first the parameters, then the contact's name,
  // then readiness, and the action last. A chat is allowed during a call, a knock or a join is
  // not, and a hidden card stops both knock and chat. A missing name is no failure for a join: the
  // card is shown and the answer carries "asking". The chat shows the card only after it was
  // opened, so the refused chat has no show_card among its requests.
  const std::vector<RunCase> cases{
      {"open", "qev.open", "", none, false, R"({"dialog":"Qev ist geöffnet."})", {"show_card"}},
      {"open blank params",
       "qev.open",
       "  \n ",
       none,
       false,
       R"({"dialog":"Qev ist geöffnet."})",
       {"show_card"}},
      {"open with a member",
       "qev.open",
       R"({"a":1})",
       none,
       true,
       "Qev konnte die Anfrage nicht lesen.",
       {}},
      {"open with an array",
       "qev.open",
       "[]",
       none,
       true,
       "Qev konnte die Anfrage nicht lesen.",
       {}},
      {"id differs in case", "qev.Open", "", none, true, "Qev kennt diese Aktion nicht.", {}},
      {"join",
       "qev.joinPersonalRoom",
       "{}",
       none,
       false,
       R"({"dialog":"Du bist in deinem festen Raum."})",
       {"readiness", "join"}},
      {"join still joining",
       "qev.joinPersonalRoom",
       "{}",
       [](FakeHost& h) { h.join = JoinOutcome::StillJoining; },
       false,
       R"({"dialog":"Qev öffnet deinen festen Raum …"})",
       {"readiness", "join"}},
      {"join fails",
       "qev.joinPersonalRoom",
       "{}",
       [](FakeHost& h) { h.join = err(std::string("Der Anrufdienst ist noch nicht bereit.")); },
       true,
       "Der Anrufdienst ist noch nicht bereit.",
       {"readiness", "join"}},
      {"join in a call",
       "qev.joinPersonalRoom",
       "{}",
       [](FakeHost& h) { h.ready.idle = false; },
       true,
       "Bitte zuerst das laufende Gespräch verlassen.",
       {"readiness"}},
      {"join without a name",
       "qev.joinPersonalRoom",
       "{}",
       [](FakeHost& h) { h.ready.named = false; },
       false,
       R"({"asking":true,"dialog":"Qev braucht zuerst deinen Namen. Gib ihn in Qev ein."})",
       {"readiness", "show_card"}},
      {"knock",
       "qev.knockContact",
       contact_params(upper),
       none,
       false,
       R"({"dialog":"Bei Ada angeklopft."})",
       {"contact_name " + ada, "readiness", "knock " + ada}},
      {"knock still under way",
       "qev.knockContact",
       contact_params(ada),
       [](FakeHost& h) { h.knock = KnockOutcome::StillKnocking; },
       false,
       R"({"dialog":"Bei Ada angeklopft."})",
       {"contact_name " + ada, "readiness", "knock " + ada}},
      {"knock in a call without a name",
       "qev.knockContact",
       contact_params(ada),
       [](FakeHost& h) {
         // Two obstacles at once, a running call and no name. The call has to win, and the card
         // must not come up to ask for a name.
         h.ready = {false, true, false};
       },
       true,
       "Bitte zuerst das laufende Gespräch verlassen.",
       {"contact_name " + ada, "readiness"}},
      {"knock while the card is hidden",
       "qev.knockContact",
       contact_params(ada),
       [](FakeHost& h) { h.ready.card_visible = false; },
       true,
       "Qevs Karte ist während der Bildschirmfreigabe ausgeblendet.",
       {"contact_name " + ada, "readiness"}},
      {"knock at an unknown contact in a call",
       "qev.knockContact",
       contact_params(ada),
       [](FakeHost& h) {
         // The contact is unknown and a call is running as well. The answer has to be about the
         // contact, and readiness is not asked any more.
         h.name = std::optional<std::string>{};
         h.ready.idle = false;
       },
       true,
       "Diesen Kontakt gibt es in Qev nicht.",
       {"contact_name " + ada}},
      {"knock without a secret store",
       "qev.knockContact",
       contact_params(ada),
       [](FakeHost& h) { h.name = err(std::string("Der Secret-Store ist noch nicht bereit.")); },
       true,
       "Der Secret-Store ist noch nicht bereit.",
       {"contact_name " + ada}},
      {"knock as URN",
       "qev.knockContact",
       contact_params("tavro:qev/contact/" + ada),
       none,
       true,
       "Die Kontaktkennung ist ungültig.",
       {}},
      {"knock without hyphens",
       "qev.knockContact",
       contact_params("0f8fad5bd9cb469fa16570867728950e"),
       none,
       true,
       "Die Kontaktkennung ist ungültig.",
       {}},
      {"knock with a number",
       "qev.knockContact",
       R"({"contactId":7})",
       none,
       true,
       "Die Kontaktkennung ist ungültig.",
       {}},
      {"knock without id",
       "qev.knockContact",
       "{}",
       none,
       true,
       "Die Kontaktkennung ist ungültig.",
       {}},
      {"knock with a second member",
       "qev.knockContact",
       R"({"contactId":")" + ada + R"(","x":1})",
       none,
       true,
       "Qev konnte die Anfrage nicht lesen.",
       {}},
      {"chat during a call",
       "qev.openContactChat",
       contact_params(ada),
       [](FakeHost& h) { h.ready.idle = false; },
       false,
       R"({"dialog":"Der Chat mit Ada ist in Qev geöffnet."})",
       {"contact_name " + ada, "readiness", "chat " + ada, "show_card"}},
      {"chat while the card is hidden",
       "qev.openContactChat",
       contact_params(ada),
       [](FakeHost& h) { h.ready.card_visible = false; },
       true,
       "Qevs Karte ist während der Bildschirmfreigabe ausgeblendet.",
       {"contact_name " + ada, "readiness"}},
      {"chat refused",
       "qev.openContactChat",
       contact_params(ada),
       [](FakeHost& h) { h.chat = err(std::string("Der Kontaktchat ist noch nicht bereit.")); },
       true,
       "Der Kontaktchat ist noch nicht bereit.",
       {"contact_name " + ada, "readiness", "chat " + ada}},
      {"refresh",
       "qev.refreshContactStatus",
       "",
       none,
       false,
       R"({"dialog":"Qev prüft seine Kontakte."})",
       {"begin_refresh", "refresh"}},
      {"refresh throttled",
       "qev.refreshContactStatus",
       "",
       [](FakeHost& h) { h.refresh_allowed = false; },
       false,
       R"({"dialog":"Qev hat seine Kontakte gerade erst geprüft."})",
       {"begin_refresh"}},
      {"refresh refused",
       "qev.refreshContactStatus",
       "",
       [](FakeHost& h) {
         // The refresh was allowed and fails only when requested, so both requests are expected
         // and the service's text is passed on.
         h.refresh = err(std::string("Der Kontaktdienst ist noch nicht bereit."));
       },
       true,
       "Der Kontaktdienst ist noch nicht bereit.",
       {"begin_refresh", "refresh"}},
  };
  for (const RunCase& c : cases) {
    // Adds the label to each failure message, which would otherwise not tell which case it belongs
    // to.
    SCOPED_TRACE(c.label);
    // Each case gets its own host, so neither changed fields nor recorded requests carry over into
    // the next.
    FakeHost host;
    c.arrange(host);
    const ActionOutcome out = actions::run(host, c.id, c.params);
    // EXPECT and not ASSERT, so that one wrong case does not hide the ones after it.
    EXPECT_EQ(out.failed, c.failed);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(host.calls, c.calls);
  }
}

// Checks both sides of the limit: 4096 bytes are the longest text accepted and 4097 the shortest
// refused.
TEST(SuiteActions, ParamsAreBoundedAt4096Bytes) {
  // An object padded with white space inside to an exact size.
  const auto padded = [](std::size_t size) {
    std::string text = "{";
    // The two braces count towards the size, so 4096 gives 4094 blanks between them. A size below
    // 2 would wrap around in the subtraction.
    text.append(size - 2, ' ');
    return text + "}";
  };
  // Both texts are an empty object with nothing but white space inside, so the length alone
  // decides between them.
  EXPECT_TRUE(actions::parse_params(padded(4096), {}));
  EXPECT_EQ(actions::parse_params(padded(4097), {}).error(), "Qev konnte die Anfrage nicht lesen.");
  FakeHost host;
  // The same limit has to hold on the way through run, for an action that otherwise accepts an
  // empty object.
  EXPECT_TRUE(actions::run(host, "qev.open", padded(4097)).failed);
  // Deep nesting within the bound is refused as a member, not a crash.
  std::string deep = R"({"a":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  // The text has 5 + 2000 + 2000 + 1 = 4006 bytes and stays below 4096, so its length cannot be
  // the reason for the refusal.
  EXPECT_FALSE(actions::parse_params(deep, {}));
}

}  // namespace
}  // namespace qev::app::suite
