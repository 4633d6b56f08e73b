// Contacts chatting outside a call: two application processes, each with its
// own keyring, that are each other's contacts (with identities) reach each
// other through their personal rooms over the loopback signaling server and
// real WebRTC; both histories on disk record what was sent and received, a
// third process in the contact's room under the contact's name gets nothing
// and is not taken for the contact, after both restart (one the moment her
// text was confirmed, which stays sent) the conversations and unread counts
// come back, and files go both ways. A recorded call
// between the two reaches a Gofa stand-in and its meeting goes to the
// consenting contact through their chat.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "qev/call_harness/harness.hpp"
#include "qev/core/invite.hpp"
#include "qev_test_paths.hpp"
#include "recording_steps.hpp"

namespace qev::call_harness {
namespace {

using Clock = std::chrono::steady_clock;

struct Person {
  Peer* peer = nullptr;
  std::string room, handle;  // personal room code and contact identity
};

// The personal room of `p` (made and opened by a short call there) and its identity.
Person personal(Peer* p) {
  Person out{p, {}, {}};
  EXPECT_TRUE(
      p->wait_snapshot([](const nlohmann::json& s) { return s["identity"]["enabled"] == true; }));
  out.handle = p->snapshot()["identity"]["handle"].get<std::string>();
  EXPECT_EQ(p->command("join_personal_room"), "ok");
  out.room = p->snapshot()["join"]["code"].get<std::string>();
  EXPECT_EQ(p->command("leave"), "ok");
  EXPECT_TRUE(
      p->wait_snapshot([](const nlohmann::json& s) { return s["door"]["enabled"] == true; }));
  return out;
}

// Saves `other` as a contact of `p` under `name`; its id.
std::string befriend(Peer* p, const Person& other, const std::string& name) {
  const std::string link =
      "qev://room/" + other.room + (other.handle.empty() ? "" : "#contact=" + other.handle);
  EXPECT_EQ(p->command("add_contact", {{"name", name}, {"input", link}}), "ok");
  const auto snapshot = p->snapshot();
  for (const auto& item : snapshot["contacts"]["items"])
    if (item["name"] == name) return item["id"].get<std::string>();
  ADD_FAILURE() << p->name() << " did not store " << name;
  return {};
}

// Ada and Bea, each with a keyring, her personal room and the other saved
// as a contact with identity; with a suite container, Ada's is in the root.
struct Friends {
  std::unique_ptr<Harness> h;
  Peer *a = nullptr, *b = nullptr;
  Person ada, bea;
  std::string bea_id, ada_id;  // Bea's id at Ada and Ada's at Bea
  std::filesystem::path container;
  std::string error;

  bool make(bool with_container) {
    h = Harness::start({}, error);
    if (!h) return false;
    ProcessOptions at_a{.keyring = true};
    if (with_container) {
      container = h->root() / "suite";
      std::filesystem::create_directories(container);
      at_a.env.push_back("TAVRO_CONTAINER_DIR=" + container.string());
    }
    a = h->add_peer("a", at_a);
    b = h->add_peer("b", {.keyring = true});
    if (!a || !b) {
      error = "peers with keyrings";
      return false;
    }
    for (auto [p, n] : {std::pair{a, "Ada"}, std::pair{b, "Bea"}})
      if (p->command("set_display_name", {{"name", n}}) != "ok") {
        error = "names";
        return false;
      }
    ada = personal(a);
    bea = personal(b);
    bea_id = befriend(a, bea, "Bea");
    ada_id = befriend(b, ada, "Ada");
    if (::testing::Test::HasFailure()) error = "contacts";
    return error.empty();
  }
};

// The conversation row of `key`, or null.
nlohmann::json row(const nlohmann::json& s, const std::string& key) {
  for (const auto& r : s["contactChats"]["conversations"])
    if (r["key"] == key) return r;
  return nullptr;
}

// (direction, text, state) of every entry.
using Entries = std::vector<std::tuple<std::string, std::string, std::string>>;
Entries entries_of(const nlohmann::json& entries) {
  Entries out;
  for (const auto& e : entries)
    out.emplace_back(e["dir"], e["text"].is_string() ? e["text"].get<std::string>() : "",
                     e["state"]);
  return out;
}

// The history file of the chat with `id` as it is on disk.
nlohmann::json history_file(Peer* p, const std::string& id) {
  std::ifstream in(p->root() / "data" / "chats" / (id + ".json"));
  if (!in) return nullptr;
  return nlohmann::json::parse(in, nullptr, false);
}

bool file_shows(Peer* p, const std::string& id, const Entries& want,
                std::chrono::seconds limit = 30s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const auto file = history_file(p, id);
    if (file.is_object() && file.contains("entries") && entries_of(file["entries"]) == want)
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(ContactChatEndToEnd, ContactsChatBothWaysAndFindTheirChatsAfterARestart) {
  Friends f;
  ASSERT_TRUE(f.make({})) << f.error;
  auto& h = f.h;
  Peer *a = f.a, *b = f.b;
  const Person ada = f.ada, bea = f.bea;
  const std::string bea_id = f.bea_id, ada_id = f.ada_id;

  // Ada writes first: her session goes into Bea's room, where Bea's door
  // starts the door session that meets it.
  ASSERT_EQ(a->command("open_contact_chat", {{"key", bea_id}}), "ok");
  ASSERT_EQ(a->command("send_contact_chat", {{"key", bea_id}, {"text", "Hallo Bea"}}), "ok");
  const auto got = [](const std::string& key, const Entries& want) {
    return [=](const nlohmann::json& s) {
      const auto r = row(s, key);
      return !r.is_null() && entries_of(r["entries"]) == want;
    };
  };
  ASSERT_TRUE(b->wait_snapshot(got(ada_id, {{"in", "Hallo Bea", "received"}}), 90s))
      << "Bea's chats: " << b->snapshot()["contactChats"].dump()
      << "\nAda's chats: " << a->snapshot()["contactChats"].dump();
  EXPECT_EQ(row(b->snapshot(), ada_id)["unverified"], false) << "Ada proved her identity";
  ASSERT_TRUE(a->wait_snapshot(got(bea_id, {{"out", "Hallo Bea", "sent"}}), 30s))
      << a->snapshot()["contactChats"].dump();

  // Bea answers through the same sessions.
  ASSERT_EQ(b->command("send_contact_chat", {{"key", ada_id}, {"text", "Hallo Ada"}}), "ok");
  const Entries at_ada{{"out", "Hallo Bea", "sent"}, {"in", "Hallo Ada", "received"}};
  const Entries at_bea{{"in", "Hallo Bea", "received"}, {"out", "Hallo Ada", "sent"}};
  ASSERT_TRUE(a->wait_snapshot(got(bea_id, at_ada), 30s)) << a->snapshot()["contactChats"].dump();
  ASSERT_TRUE(b->wait_snapshot(got(ada_id, at_bea), 30s)) << b->snapshot()["contactChats"].dump();
  EXPECT_TRUE(file_shows(a, bea_id, at_ada)) << history_file(a, bea_id).dump();
  EXPECT_TRUE(file_shows(b, ada_id, at_bea)) << history_file(b, ada_id).dump();
  // Ada reads Bea's answer in her open chat; Bea has one unread text of Ada.
  EXPECT_EQ(row(a->snapshot(), bea_id)["unread"], 0);
  EXPECT_EQ(row(b->snapshot(), ada_id)["unread"], 1);

  // Someone else in Bea's room under her name, who saved her door without
  // her identity, is no Bea to Ada: while it is there Ada's session carries
  // no single chat, so nothing of Ada's (no text, no card) reaches it, and
  // once it has gone Ada's text reaches Bea. Its own contact, saved without
  // an identity, is reached through whoever is in that room (shown unverified).
  Peer* c = h->add_peer("c");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->command("set_display_name", {{"name", "Bea"}}), "ok");
  const std::string door_id = befriend(c, Person{nullptr, bea.room, {}}, "Tür");
  ASSERT_EQ(c->command("send_contact_chat", {{"key", door_id}, {"text", "Ich bin Bea"}}), "ok");
  const auto state_is = [](const std::string& key, const std::string& state) {
    return [=](const nlohmann::json& s) { return row(s, key)["sessionState"] == state; };
  };
  ASSERT_TRUE(a->wait_snapshot(state_is(bea_id, "connecting"), 60s))
      << "Ada's session meets the other one: " << a->snapshot()["contactChats"].dump();
  ASSERT_EQ(a->command("send_contact_chat", {{"key", bea_id}, {"text", "Bist du da?"}}), "ok");
  std::this_thread::sleep_for(2s);  // a hand-over would take milliseconds
  const auto at_a = a->snapshot();
  EXPECT_EQ(entries_of(row(at_a, bea_id)["entries"]).back(),
            std::tuple(std::string("out"), std::string("Bist du da?"), std::string("pending")));
  // What the other one sends its identity-less contact reaches whoever is in
  // that room: at Ada only as an unverified visitor, never as Bea.
  if (const auto visitor = row(at_a, "door:Bea"); !visitor.is_null()) {
    EXPECT_EQ(visitor["unverified"], true) << at_a["contactChats"].dump();
    for (const auto& e : entries_of(visitor["entries"])) EXPECT_EQ(std::get<0>(e), "in");
  }
  EXPECT_TRUE(c->wait_snapshot(
      [](const nlohmann::json& s) {
        const auto& list = s["contactChats"]["conversations"];
        return list.size() == 1 &&
               entries_of(list[0]["entries"]) == Entries{{"out", "Ich bin Bea", "sent"}};
      },
      60s))
      << c->snapshot()["contactChats"].dump();
  const auto at_c = c->snapshot();
  ASSERT_EQ(at_c["contactChats"]["conversations"].size(), 1u) << at_c["contactChats"].dump();
  EXPECT_EQ(at_c["contactChats"]["conversations"][0]["canSave"], false);
  c->process().write_line("quit");
  c->process().read_line(60s);
  c->process().stop();
  Entries at_ada_later{{"out", "Hallo Bea", "sent"},
                       {"in", "Hallo Ada", "received"},
                       {"out", "Bist du da?", "sent"}};
  Entries at_bea_later{{"in", "Hallo Bea", "received"},
                       {"out", "Hallo Ada", "sent"},
                       {"in", "Bist du da?", "received"}};
  ASSERT_TRUE(b->wait_snapshot(got(ada_id, at_bea_later), 60s))
      << b->snapshot()["contactChats"].dump();
  ASSERT_TRUE(a->wait_snapshot(got(bea_id, at_ada_later), 30s))
      << a->snapshot()["contactChats"].dump();

  // Written before the restart: a text still "pending" on disk would go out again.
  EXPECT_TRUE(file_shows(a, bea_id, at_ada_later)) << history_file(a, bea_id).dump();
  EXPECT_TRUE(file_shows(b, ada_id, at_bea_later)) << history_file(b, ada_id).dump();

  // Ada quits as soon as she sees her next text confirmed: the quit waits for
  // that "sent" to reach the disk, else the text would go out again.
  ASSERT_EQ(a->command("send_contact_chat", {{"key", bea_id}, {"text", "Bis gleich"}}), "ok");
  at_ada_later.emplace_back("out", "Bis gleich", "sent");
  at_bea_later.emplace_back("in", "Bis gleich", "received");
  ASSERT_TRUE(a->wait_snapshot(got(bea_id, at_ada_later), 30s))
      << a->snapshot()["contactChats"].dump();
  // Both restart: the contacts load brings the chats back from the files.
  ASSERT_TRUE(h->restart_peer(*a));
  EXPECT_EQ(entries_of(history_file(a, bea_id)["entries"]), at_ada_later)
      << history_file(a, bea_id).dump();
  ASSERT_TRUE(b->wait_snapshot(got(ada_id, at_bea_later), 30s))
      << b->snapshot()["contactChats"].dump();
  ASSERT_TRUE(h->restart_peer(*b));
  for (auto [p, key, want, unread] :
       {std::tuple{a, bea_id, at_ada_later, 0}, std::tuple{b, ada_id, at_bea_later, 3}}) {
    ASSERT_EQ(p->command("load_contacts"), "ok") << p->name();
    EXPECT_TRUE(p->wait_snapshot(
        [&](const nlohmann::json& s) {
          const auto r = row(s, key);
          if (r.is_null() || entries_of(r["entries"]) != want || r["unread"] != unread)
            return false;
          for (const auto& item : s["contacts"]["items"])
            if (item["id"] == key) return item["unread"] == unread;
          return false;
        },
        30s))
        << p->name() << ": " << p->snapshot()["contactChats"].dump() << "\n"
        << p->snapshot()["contacts"].dump();
  }

  // Files both ways through new sessions: Ada drops two files named "a.txt"
  // into her chat with Bea, Bea one into hers; each side accepts, and each
  // received file is found where it was stored.
  ASSERT_EQ(a->command("open_contact_chat", {{"key", bea_id}}), "ok");
  const auto connected = [](const std::string& key) {
    return [=](const nlohmann::json& s) {
      const auto r = row(s, key);
      return !r.is_null() && r["sessionState"] == "connected";
    };
  };
  ASSERT_TRUE(a->wait_snapshot(connected(bea_id), 90s)) << a->snapshot()["contactChats"].dump();
  ASSERT_TRUE(b->wait_snapshot(connected(ada_id), 90s)) << b->snapshot()["contactChats"].dump();
  auto write = [](const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  };
  // The id of the newest received file entry of `key` once there are `count`.
  auto received = [](Peer* p, const std::string& key, std::size_t count) -> std::string {
    std::string tid;
    EXPECT_TRUE(p->wait_snapshot(
        [&](const nlohmann::json& s) {
          std::vector<std::string> ids;
          const auto r = row(s, key);
          if (r.is_null()) return false;
          for (const auto& e : r["entries"])
            if (e["file"].is_object() && e["dir"] == "in") ids.push_back(e["id"]);
          if (ids.size() != count) return false;
          tid = ids.back();
          return true;
        },
        60s))
        << p->name() << ": " << p->snapshot()["contactChats"].dump();
    return tid;
  };
  auto found = [](Peer* p, const std::string& tid) {
    const auto until = Clock::now() + 60s;
    std::string answer;
    while (Clock::now() < until) {
      answer = p->request("find " + tid);
      if (answer.starts_with("ok ")) return answer.substr(3);
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << p->name() << ": " << answer;
    return std::string();
  };
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto send = [](Peer* from, const std::string& key, const std::string& path) {
    EXPECT_EQ(from->request("drop " + path), "ok");
    EXPECT_EQ(from->command("offer_contact_file", {{"key", key}, {"path", path}}), "ok")
        << from->name();
  };
  std::vector<std::string> at_bea_paths;
  for (auto [folder, content] : {std::pair{"eins", std::string(50000, 'x')},
                                 std::pair{"zwei", std::string("zweite Datei")}}) {
    send(a, bea_id, write(a->root() / "home" / folder / "a.txt", content));
    const auto tid = received(b, ada_id, at_bea_paths.size() + 1);
    ASSERT_FALSE(tid.empty());
    ASSERT_EQ(b->command("accept_file", {{"tid", tid}}), "ok");
    at_bea_paths.push_back(found(b, tid));
    EXPECT_EQ(bytes(at_bea_paths.back()), content);
  }
  EXPECT_NE(at_bea_paths[0], at_bea_paths[1]) << "the second a.txt has a name of its own";
  send(b, ada_id, write(b->root() / "home" / "out" / "b.txt", "von Bea"));
  const auto tid = received(a, bea_id, 1);
  ASSERT_FALSE(tid.empty());
  ASSERT_EQ(a->command("accept_file", {{"tid", tid}}), "ok");
  EXPECT_EQ(bytes(found(a, tid)), "von Bea");

  // Both histories keep the files: sent on one side, received on the other.
  auto files_on_disk = [](Peer* p, const std::string& id, const std::string& dir,
                          const std::string& state, std::size_t count) {
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      std::size_t n = 0;
      const auto file = history_file(p, id);
      if (file.is_object() && file.contains("entries"))
        for (const auto& e : file["entries"])
          n +=
              e.contains("file") && e["file"].is_object() && e["dir"] == dir && e["state"] == state;
      if (n == count) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(files_on_disk(a, bea_id, "out", "sent", 2)) << history_file(a, bea_id).dump();
  EXPECT_TRUE(files_on_disk(a, bea_id, "in", "received", 1)) << history_file(a, bea_id).dump();
  EXPECT_TRUE(files_on_disk(b, ada_id, "in", "received", 2)) << history_file(b, ada_id).dump();
  EXPECT_TRUE(files_on_disk(b, ada_id, "out", "sent", 1)) << history_file(b, ada_id).dump();
}

// Ada records a call with Bea, who consents and is her saved contact; Ada's
// hand-off reaches Gofa (a stand-in process in Ada's suite container), whose
// meeting goes to Bea through their contact chat: Bea finds it among her
// received files, and Ada's recording is removed once Bea holds it.
TEST(ContactChatEndToEnd, ARecordedMeetingReachesTheConsentingContact) {
  Friends f;
  ASSERT_TRUE(f.make(true)) << f.error;
  auto& h = f.h;
  Peer *a = f.a, *b = f.b;
  const Person& bea = f.bea;
  const std::string& ada_id = f.ada_id;
  const auto& container = f.container;

  Process gofa;
  ASSERT_TRUE(
      gofa.spawn({QEV_GOFA_STANDIN_PROGRAM, container.string()}, {}, h->root() / "gofa.log", true));
  ASSERT_EQ(gofa.read_line(30s), "ready");
  ASSERT_TRUE(a->wait_snapshot(
      [](const nlohmann::json& s) { return s["recordingAvailable"] == true; }, 30s));

  // A call of the two; each proves their identity in it.
  const auto code = core::InviteCode::generate().value().str();
  for (auto* p : {a, b}) ASSERT_EQ(p->request("join " + code), "ok");
  const std::string ida = a->id(), idb = b->id();
  ASSERT_FALSE(ida.empty() || idb.empty()) << "each call brings its own id";
  const auto sees = [](const std::string& other) {
    return [=](const nlohmann::json& s) {
      for (const auto& r : s["roster"])
        if (r["id"] == other && r["state"] == "connected") return true;
      return false;
    };
  };
  ASSERT_TRUE(a->wait_snapshot(sees(idb), 90s))
      << "Bea is " << idb << "; Ada's roster: " << a->snapshot()["roster"].dump();
  ASSERT_TRUE(b->wait_snapshot(sees(ida), 90s))
      << "Ada is " << ida << "; Bea's roster: " << b->snapshot()["roster"].dump();
  const auto round = consented_recording(*a, *b);
  ASSERT_FALSE(round.empty());
  const auto id = a->snapshot()["meetingRecordings"][0]["id"].get<std::string>();
  const auto folder = a->root() / "data" / "recordings" / id;
  ASSERT_TRUE(audio_grows(*a, idb));
  // A recording stopped before any voice reached it is settled without Gofa.
  ASSERT_TRUE(records_voice_of(folder, idb));
  auto stop = consent_guard(*a);
  stop["round"] = round;
  ASSERT_EQ(a->request("command stop_recording_consent " + stop.dump()), "ok");
  ASSERT_EQ(gofa.read_line(60s), "result " + id);
  // Bea is the one recipient, known by the identity she proved.
  const auto manifest = manifest_at(folder, "handedOff");
  ASSERT_TRUE(manifest.is_object() && manifest["stage"] == "handedOff") << manifest.dump();
  ASSERT_EQ(manifest["recipients"].size(), 1u) << manifest.dump();
  ASSERT_EQ(manifest["recipients"][0]["identity"], bea.handle);
  EXPECT_EQ(manifest["recipients"][0]["name"], "Bea");
  // Gofa's meeting is queued for Bea; no chat session runs during the call.
  EXPECT_TRUE(a->wait_snapshot(
      [](const nlohmann::json& s) {
        return s["meetingRecordings"].size() == 1 &&
               s["meetingRecordings"][0]["state"] == "delivering" &&
               s["meetingRecordings"][0]["undelivered"] == 1;
      },
      30s))
      << a->snapshot()["meetingRecordings"].dump();
  for (auto* p : {a, b}) ASSERT_EQ(p->request("leave"), "ok");

  // The meeting goes out in Ada's chat with Bea; Bea takes it.
  std::string tid;
  ASSERT_TRUE(b->wait_snapshot(
      [&](const nlohmann::json& s) {
        const auto r = row(s, ada_id);
        if (r.is_null()) return false;
        for (const auto& e : r["entries"])
          if (e["file"].is_object() && e["dir"] == "in" && e["file"]["name"] == "Weekly.gofa")
            tid = e["id"].get<std::string>();
        return !tid.empty();
      },
      120s))
      << "Bea's chats: " << b->snapshot()["contactChats"].dump()
      << "\nAda's chats: " << a->snapshot()["contactChats"].dump()
      << "\nAda's recordings: " << a->snapshot()["meetingRecordings"].dump();
  ASSERT_EQ(b->command("accept_file", {{"tid", tid}}), "ok");
  std::string stored;
  for (const auto until = Clock::now() + 60s; Clock::now() < until && stored.empty();) {
    const auto answer = b->request("find " + tid);
    if (answer.starts_with("ok "))
      stored = answer.substr(3);
    else
      std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(stored.empty()) << b->snapshot()["contactChats"].dump();
  std::ifstream in(stored, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(bytes.starts_with("PK\x03\x04") && bytes.find("manifest.json") != std::string::npos)
      << "a meeting package: " << stored;

  // Bea holds it: Ada's recording and Gofa's answer are gone.
  EXPECT_TRUE(
      a->wait_snapshot([](const nlohmann::json& s) { return s["meetingRecordings"].empty(); }, 90s))
      << a->snapshot()["meetingRecordings"].dump();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(container / "handoff" / "call-result" / id));
  gofa.stop();
}

}  // namespace
}  // namespace qev::call_harness
