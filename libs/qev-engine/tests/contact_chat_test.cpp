// The command rules of a contact chat: what it drops, what it refuses with a
// report, and what it handles as a call does.
#include "fixture.hpp"
#include "qev/engine/presence.hpp"

namespace qev::engine::testing {
namespace {

// The events a command may cause here, as short texts.
std::optional<std::string> reported(const SessionEvent& e) {
  if (auto* s = std::get_if<ev::Share>(&e)) {
    auto* refused = dynamic_cast<const share::BeginRefused*>(s->event.get());
    return refused ? fmt::format("share value {}", refused->value) : "share";
  }
  if (auto* r = std::get_if<ev::CommandRefused>(&e)) return fmt::format("refused {}", text(r->kind));
  if (auto* end = std::get_if<ev::Ended>(&e)) return fmt::format("ended {}", debug_text(end->ended));
  return std::nullopt;
}

TEST(ContactChatCommands, DropRefuseOrHandleEachCommandAsAChatDoes) {
  PeerSetup partner = peer(pid(1));
  partner.link_state = 1;
  Fixture f({partner}, [](SessionConfig& c) { c.contact_chat = true; });
  struct Row {
    EngineCommand command;
    std::vector<std::string> events;
  };
  const std::vector<Row> rows{
      {cmd::SetMuted{false}, {}},
      {cmd::SetCamera{true}, {}},
      {cmd::LocalSpeaking{true}, {}},
      {cmd::Share{share::Begin{42}}, {"share value 42", "refused Share"}},  // the value goes back first
      {cmd::Share{share::Stop{}}, {"refused Share"}},
      {cmd::Annotation{}, {"refused Annotation"}},
      {cmd::SetDisplayName{"  Lin "}, {}},
      {cmd::RememberContact{pid(3), "Kim"}, {}},
      {cmd::Leave{}, {"ended Left"}},
  };
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    f.handle().send(row.command);
    expected.insert(expected.end(), row.events.begin(), row.events.end());
  }
  ASSERT_TRUE(f.events->next_of<ev::Ended>());
  std::vector<std::string> seen;
  for (const auto& e : f.events->seen_)
    if (auto r = reported(e)) seen.push_back(*r);
  EXPECT_EQ(seen, expected);

  // Nothing told the peer about speaking; only the new name reached the server,
  // as a chat presence with the muted flag the chat started with.
  EXPECT_EQ(f.links[0]->count<peer_cmd::SendControlMessage>(), 0u);
  const auto sent = f.client()->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].isMuted);
  EXPECT_FALSE(sent[0].isCameraEnabled);
  const auto keys = crypto::RoomKeys::derive(kSecret);
  auto opened = crypto::open_display_name(sent[0].displayName, keys.seal_key, sent[0].id);
  ASSERT_TRUE(opened);
  auto payload = parse_presence_payload(*opened);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->mode, PresenceMode::Chat);
  EXPECT_EQ(payload->name, "Lin");
}

}  // namespace
}  // namespace qev::engine::testing
