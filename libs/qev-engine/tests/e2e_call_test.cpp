// Whole calls end to end, in one process without a window: sessions over the
// loopback signaling server and the real media stack, with the application's
// logging writing its files; afterwards those files must hold no secret that
// the calls carried. The tests run in this order; the last one scans.
#include <cstdio>

#include <fmt/ranges.h>

#include "e2e_support.hpp"
#include "qev/log/export.hpp"
#include "qev/log/feedback_bundle.hpp"

namespace qev::engine::testing {
namespace {

const auto* const kLogging = ::testing::AddGlobalTestEnvironment(new AppLogging);

constexpr std::string_view kThumbsUp = "\xF0\x9F\x91\x8D";
constexpr std::string_view kHeart = "\xE2\x9D\xA4\xEF\xB8\x8F";

signal_server::ServerOptions keeping_frames() {
  signal_server::ServerOptions o;
  o.keep_test_views = true;
  return o;
}

// Joins and remembers the session's identity seed for the scan.
Member join_noting_keys(Room& room, const char* name, const std::function<void(SessionConfig&)>& adjust = {}) {
  leak_book().add("display name", name);
  return room.join(name, adjust, [](EngineSession& s) {
    const auto& key = *SessionProbe::identity(s).identity_key;
    leak_book().add("identity seed", std::string(key.seed_text().view()));
  });
}

// The room's invite code and keys, the resume tokens and the relayed
// descriptions and candidates of `members`.
void note_room_secrets(Room& room, const std::vector<Member*>& members) {
  auto& book = leak_book();
  book.add("invite code", std::string(kSecret));
  std::string bare(kSecret);
  std::erase(bare, '-');
  book.add("invite code", bare);
  const auto keys = crypto::RoomKeys::derive(kSecret);
  book.add_key("room seal key", keys.seal_key.span());
  book.add_key("room bind key", keys.bind_key.span());
  for (const auto& token : room.server->resume_tokens()) book.add("resume token", token);
  for (Member* m : members) book.add_frames(room.server->received(m->id()));
  book.filled = true;
}

std::vector<std::string> ids_except(const std::vector<Member*>& all, const Member* skip) {
  std::vector<std::string> out;
  for (Member* m : all)
    if (m != skip) out.push_back(m->id());
  return out;
}

bool shows_reaction(Member& m, const std::string& sender, std::string_view emoji) {
  return saw<ev::StateView>(m, [&](const ev::StateView& v) {
           return std::any_of(v.view->reactions.begin(), v.view->reactions.end(),
                              [&](const ReactionView& r) { return r.sender == sender && r.emoji == emoji; });
         }).has_value();
}

// Starts a consent round at `initiator` and returns its id once it asks; a
// participant not ready yet is asked as soon as it is, so one start does.
std::optional<proto::Uuid> start_round(Member& initiator) {
  const std::size_t mark = initiator.events->seen_.size();
  initiator.started->handle.send(cmd::StartRecordingConsent{});
  std::optional<proto::Uuid> round;
  std::optional<RecordingNoticeReason> refused;
  saw_event(
      initiator,
      [&](const SessionEvent& e) {
        if (auto* s = std::get_if<ev::RecordingState>(&e); s && !s->requester && s->phase == 4)
          round = s->round;
        if (auto* n = std::get_if<ev::RecordingNotice>(&e)) refused = n->reason;
        return round || refused;
      },
      mark, std::chrono::seconds(30));
  if (refused) ADD_FAILURE() << "the start was refused with reason " << static_cast<int>(*refused);
  return round;
}

bool asked(Member& m, const std::string& requester, const proto::Uuid& round) {
  return saw<ev::RecordingRequested>(m, [&](const ev::RecordingRequested& r) {
           return r.requester == requester && r.round == round;
         }).has_value();
}

bool round_in_phase(Member& m, const std::optional<std::string>& requester, const proto::Uuid& round,
                    std::uint8_t phase, std::size_t consenters) {
  return saw<ev::RecordingState>(m, [&](const ev::RecordingState& s) {
           return s.requester == requester && s.round == round && s.phase == phase &&
                  s.consenters.size() == consenters;
         }).has_value();
}

TEST(EndToEnd, FivePersonCallMeshesRefusesASixthAndCarriesReactionsChatAndConsent) {
  const auto t0 = std::chrono::steady_clock::now();
  Room room(keeping_frames());
  // People join one after another: each newcomer links to everyone already there.
  Member a, b, c, d, e;
  const std::vector<Member*> five{&a, &b, &c, &d, &e};
  const char* names[] = {"Anja Ostrowski", "Bela Quandt", "Cem Yilmaz", "Doro Kessler", "Emil Varga"};
  std::vector<Member*> present;
  std::string joins;
  for (std::size_t i = 0; i < five.size(); ++i) {
    const auto t = std::chrono::steady_clock::now();
    *five[i] = join_noting_keys(room, names[i]);
    present.push_back(five[i]);
    bool all = true;
    // Once one member waited in vain, the others only show what they see.
    for (Member* m : present) {
      const auto limit = all ? kLadderWait : std::chrono::milliseconds(0);
      all = linked_to(*m, ids_except(present, m), limit) && all;
    }
    ASSERT_TRUE(all) << "with " << present.size() << " present";
    joins += fmt::format(" {:.1f}", seconds_since(t));
  }
  const double meshed = seconds_since(t0);
  note_room_secrets(room, five);  // the descriptions and candidates so far, should a later step fail

  // A sixth is refused by the server; the refusal ends that session with its own fault.
  Member f = join_noting_keys(room, "Fritz Sechser");
  const auto ended = saw<ev::Ended>(f, [](const ev::Ended&) { return true; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ended, CallEnd::fatal(Failure::room_full())) << debug_text(ended->ended);
  const std::string sixth = f.id();
  room.leave(f);
  for (Member* m : five) {
    ASSERT_TRUE(linked_to(*m, ids_except(five, m), 30s));
    for (const auto& event : m->events->seen_)
      if (auto* v = std::get_if<ev::StateView>(&event)) {
        EXPECT_EQ(find(*v->view, sixth), nullptr);
      }
  }

  // Chat.
  const std::string from_a = "Guten Morgen aus Zimmer fuenf", from_e = "Servus in die Runde";
  leak_book().add("chat text", from_a);
  leak_book().add("chat text", from_e);
  say(a, from_a);
  say(e, from_e);
  for (Member* m : five) EXPECT_TRUE(chat_has(*m, {{a.id(), from_a}, {e.id(), from_e}})) << m->id();

  // Reactions, each shown by everyone including the sender.
  a.started->handle.send(cmd::React{std::string(kThumbsUp)});
  e.started->handle.send(cmd::React{std::string(kHeart)});
  for (Member* m : five) {
    EXPECT_TRUE(shows_reaction(*m, a.id(), kThumbsUp)) << m->id();
    EXPECT_TRUE(shows_reaction(*m, e.id(), kHeart)) << m->id();
  }

  // A consent round that everyone grants, then stopped by its initiator.
  const auto granted = start_round(a);
  ASSERT_TRUE(granted);
  for (Member* m : {&b, &c, &d, &e}) {
    ASSERT_TRUE(asked(*m, a.id(), *granted)) << m->id();
    m->started->handle.send(cmd::RespondRecordingConsent{true, *granted});
  }
  EXPECT_TRUE(round_in_phase(a, std::nullopt, *granted, 5, 4));
  for (Member* m : {&b, &c, &d, &e}) EXPECT_TRUE(round_in_phase(*m, a.id(), *granted, 5, 4)) << m->id();
  a.started->handle.send(cmd::StopRecordingConsent{*granted});
  EXPECT_TRUE(round_in_phase(a, std::nullopt, *granted, 2, 4));
  for (Member* m : {&b, &c, &d, &e}) EXPECT_TRUE(round_in_phase(*m, a.id(), *granted, 2, 4)) << m->id();

  // A round of another initiator that one participant declines after three consented.
  const auto declined = start_round(b);
  ASSERT_TRUE(declined);
  for (Member* m : {&a, &c, &d, &e}) ASSERT_TRUE(asked(*m, b.id(), *declined)) << m->id();
  for (Member* m : {&c, &d, &e}) m->started->handle.send(cmd::RespondRecordingConsent{true, *declined});
  ASSERT_TRUE(round_in_phase(b, std::nullopt, *declined, 4, 3));
  a.started->handle.send(cmd::RespondRecordingConsent{false, *declined});
  EXPECT_TRUE(round_in_phase(b, std::nullopt, *declined, 0, 3));
  for (Member* m : {&a, &c, &d, &e}) EXPECT_TRUE(round_in_phase(*m, b.id(), *declined, 0, 3)) << m->id();

  // Still fully meshed after all of it.
  for (Member* m : five) EXPECT_TRUE(linked_to(*m, ids_except(five, m), 30s));
  note_room_secrets(room, five);
  for (Member* m : five) room.leave(*m);
  std::printf("[   time   ] five sessions meshed after %.1f s (each join until all linked, s:%s); the whole call took %.1f s\n",
              meshed, joins.c_str(), seconds_since(t0));
}

TEST(EndToEnd, ContactChatRefusesAShareAndCarriesChatBothWays) {
  const auto t0 = std::chrono::steady_clock::now();
  Room room(keeping_frames());
  auto chat = [](SessionConfig& c) { c.contact_chat = true; };
  Member a = join_noting_keys(room, "Hanna Richter", chat), b = join_noting_keys(room, "Jonas Albers", chat);
  ASSERT_TRUE(linked_to(a, {b.id()}));
  ASSERT_TRUE(linked_to(b, {a.id()}));

  // A share is refused: the value of a begin comes back first, then the refusal.
  const std::size_t mark = a.events->seen_.size();
  a.started->handle.send(cmd::Share{share::Begin{42}});
  const auto back = saw<ev::Share>(a, [](const ev::Share&) { return true; }, mark);
  ASSERT_TRUE(back);
  const auto* refused = dynamic_cast<const share::BeginRefused*>(back->event.get());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->value, 42u);
  const auto kind = saw<ev::CommandRefused>(a, [](const ev::CommandRefused&) { return true; }, mark);
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->kind, CommandArea::Share);

  const std::string to_b = "Hast du kurz Zeit?", to_a = "Ja, gleich nach dem Termin";
  leak_book().add("chat text", to_b);
  leak_book().add("chat text", to_a);
  say(a, to_b);
  EXPECT_TRUE(chat_has(b, {{a.id(), to_b}}));
  say(b, to_a);
  EXPECT_TRUE(chat_has(a, {{a.id(), to_b}, {b.id(), to_a}}));
  EXPECT_TRUE(chat_has(b, {{a.id(), to_b}, {b.id(), to_a}}));
  EXPECT_TRUE(linked_to(a, {b.id()}, 30s));

  note_room_secrets(room, {&a, &b});
  room.leave(a);
  room.leave(b);
  std::printf("[   time   ] the contact chat took %.1f s\n", seconds_since(t0));
}

// Consent asked the moment the other participant is listed, while its link,
// control channel and hello are still on the way: the request reaches it.
TEST(EndToEnd, ConsentAskedRightAfterAJoinReachesTheNewcomer) {
  Room room(keeping_frames());
  Member a = join_noting_keys(room, "Greta Lindqvist"), b = join_noting_keys(room, "Ilja Morozov");
  ASSERT_TRUE(view_holds(a, [&](const SessionView& v) { return find(v, b.id()) != nullptr; }));
  const auto round = start_round(a);
  ASSERT_TRUE(round);
  ASSERT_TRUE(asked(b, a.id(), *round));
  b.started->handle.send(cmd::RespondRecordingConsent{true, *round});
  EXPECT_TRUE(round_in_phase(a, std::nullopt, *round, 5, 1));
  EXPECT_TRUE(round_in_phase(b, a.id(), *round, 5, 1));
  note_room_secrets(room, {&a, &b});
  room.leave(a);
  room.leave(b);
}

// Runs last: every file in the data folder, line by line.
TEST(EndToEnd, LogFilesHoldNoDescriptionCandidateTokenCodeOrKey) {
  const auto& book = leak_book();
  if (!book.filled) GTEST_SKIP() << "runs after the calls of this program";
  ASSERT_FALSE(book.secrets.empty());
  std::size_t lines = 0, engine_lines = 0, files = 0;
  std::vector<std::string> leaks;
  std::map<std::string, int> warnings;  // target:line of every warning and error, for the report
  for (const auto& entry : std::filesystem::recursive_directory_iterator(AppLogging::data_dir())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_LT(entry.file_size(), log::kLogFileLimit) << entry.path() << " is full: later lines were not written";
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      ++lines;
      const auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(j.is_object()) << entry.path() << ": " << line.substr(0, 200);
      if (j.is_object() && j.value("target", "").starts_with("qev_engine")) ++engine_lines;
      if (j.is_object() && (j.value("level", "") == "WARN" || j.value("level", "") == "ERROR"))
        ++warnings[fmt::format("{} {}:{}", j.value("level", ""), j.value("target", ""), j["line"].dump())];
      for (const auto& [what, value] : book.secrets)
        if (line.find(value) != std::string::npos) leaks.push_back(fmt::format("{}: {}: {}", entry.path().filename().string(), what, line.substr(0, 300)));
      for (const auto& marker : leak_markers())
        if (line.find(marker) != std::string::npos)
          leaks.push_back(fmt::format("{}: \"{}\": {}", entry.path().filename().string(), marker, line.substr(0, 300)));
    }
  }
  // The diagnostics file and the feedback excerpt made from these logs.
  const auto logs = AppLogging::data_dir() / "logs";
  const auto exported = AppLogging::data_dir() / "diagnostics-scan.json";
  ASSERT_TRUE(
      log::diag::export_bundle(exported, nlohmann::json::object(), nlohmann::json::object(), logs));
  std::ifstream exported_in(exported, std::ios::binary);
  const std::string exported_text((std::istreambuf_iterator<char>(exported_in)), {});
  const auto history = nlohmann::json::parse(exported_text)["history"];
  EXPECT_FALSE(history.empty())
      << "the calls left no timeline: the export scan would prove nothing";
  for (const auto& [kind, text] :
       {std::pair<std::string, std::string>{"diagnostics file", exported_text},
        {"feedback excerpt", log::build_feedback_bundle(logs, std::nullopt)}}) {
    for (const auto& [what, value] : book.secrets)
      if (text.find(value) != std::string::npos) leaks.push_back(fmt::format("{}: {}", kind, what));
    for (const auto& marker : leak_markers())
      if (text.find(marker) != std::string::npos)
        leaks.push_back(fmt::format("{}: \"{}\"", kind, marker));
  }
  std::printf("[   scan   ] the diagnostics file has %zu timeline entries\n", history.size());
  std::printf("[   scan   ] %zu files, %zu lines (%zu of the engine), %zu secrets looked for\n", files, lines,
              engine_lines, book.secrets.size());
  for (const auto& [where, count] : warnings) std::printf("[   scan   ] %d x %s\n", count, where.c_str());
  EXPECT_GT(engine_lines, 0u) << "the sessions logged nothing: the scan would prove nothing";
  EXPECT_TRUE(leaks.empty()) << fmt::format("{}", fmt::join(leaks, "\n"));
}

}  // namespace
}  // namespace qev::engine::testing
