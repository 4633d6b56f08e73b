// Reactions through a running session: one copy per live peer, each signed
// for its recipient, the own reaction shown once; inbound reactions shown
// only from listed senders, once, in rising order, and only when addressed here.
#include "fixture.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/engine/reaction.hpp"

namespace qev::engine::testing {
namespace {

namespace e = signal::events;

constexpr std::string_view kLike = "\xF0\x9F\x91\x8D";
constexpr std::string_view kUuid = "0b6f1d1c-3a57-4b8e-9c4f-2d8e6a1b7c90";

std::vector<proto::Envelope> reactions_sent(const FakeClient& c) {
  std::vector<proto::Envelope> out;
  for (auto& env : c.sent_envelopes())
    if (env.type == proto::EnvelopeType::Reaction) out.push_back(env);
  return out;
}

bool sent_at_form(std::string_view t) {
  // 2026-01-31T09:05:07.042Z
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.' ||
      t[23] != 'Z')
    return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22})
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

TEST(SessionReactions, EachLivePeerGetsItsOwnSignedCopyAndTheOwnIsShownOnce) {
  PeerSetup gone = peer(pid(2));
  gone.link_gone = true;
  Fixture f({peer(pid(1)), gone, peer(pid(3))});
  const std::string own = f.own_key->participant_id().str();
  f.handle().send(cmd::React{std::string(kLike)});
  f.handle().send(cmd::React{"\xE2\x9D\xA4"});  // a heart without its selector: nothing
  f.handle().send(cmd::React{"\xE2\x9D\xA4\xEF\xB8\x8F"});
  ASSERT_TRUE(eventually([&] { return reactions_sent(*f.client()).size() == 4; }));
  auto view = f.events->view_where([](const SessionView& v) { return v.reactions.size() == 2; });
  ASSERT_TRUE(view);
  const auto sent = reactions_sent(*f.client());
  ASSERT_EQ(sent.size(), 4u);

  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& env = sent[i];
    const std::string recipient = i % 2 == 0 ? pid(1) : pid(3);
    const std::string other = i % 2 == 0 ? pid(3) : pid(1);
    EXPECT_EQ(env.to, recipient);
    EXPECT_EQ(env.from, own);
    EXPECT_TRUE(env.to_json()) << "the envelope passes the outbound check";
    const auto& r = *env.reaction;
    EXPECT_EQ(r.id.substr(0, 2), i < 2 ? "1:" : "2:");
    const auto uuid = r.id.substr(2);
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_TRUE(proto::Uuid::parse(uuid));
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos);
    EXPECT_TRUE(sent_at_form(r.sentAt)) << r.sentAt;
    auto opened = open_signed_reaction(own, r, keys(), recipient);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, i < 2 ? kLike : "\xE2\x9D\xA4\xEF\xB8\x8F");
    // Re-addressed to the other participant, the copy does not verify.
    auto forwarded = open_signed_reaction(own, r, keys(), other);
    ASSERT_FALSE(forwarded);
    EXPECT_EQ(forwarded.error(), ReactionError::BadSignature);
  }
  EXPECT_NE(sent[0].reaction->emoji, sent[1].reaction->emoji);
  EXPECT_EQ(sent[0].reaction->id, sent[1].reaction->id);
  EXPECT_EQ(view->reactions[0].sender, own);
  EXPECT_EQ(view->reactions[0].id, sent[0].reaction->id);
  EXPECT_EQ(view->reactions[0].emoji, kLike);
}

TEST(SessionReactions, InboundReactionsNeedAListedSenderARisingNumberAndThisRecipient) {
  Fixture f;
  const std::string own = f.own_key->participant_id().str();
  auto sender = crypto::IdentityKey::generate();
  const std::string from = sender.participant_id().str();
  const auto reaction = [&](std::uint64_t n, const std::string& to) {
    const std::string id = std::to_string(n) + ":" + std::string(kUuid);
    auto payload = make_signed_reaction(sender, keys(), to, id, kLike, "2026-01-31T09:05:07.042Z");
    EXPECT_TRUE(payload);
    return e::Inbound{proto::Envelope::reaction_to(keys().room_id.str(), from, own, std::move(*payload))};
  };
  f.notice(reaction(5, own));  // not listed yet: dropped
  f.notice(e::Inbound{presence({listed(from, "Sam")})});
  f.notice(reaction(1, own));
  f.notice(reaction(1, own));   // the same again
  f.notice(reaction(2, pid(9)));  // signed for someone else
  f.notice(reaction(3, own));
  auto view = f.events->view_where([](const SessionView& v) { return v.reactions.size() == 2; });
  ASSERT_TRUE(view);
  EXPECT_EQ(view->reactions[0].id, "1:" + std::string(kUuid));
  EXPECT_EQ(view->reactions[1].id, "3:" + std::string(kUuid));
  EXPECT_EQ(view->reactions[1].sender, from);
  EXPECT_EQ(view->reactions[1].emoji, kLike);
}

// A page that calls the picker in a loop sends five reactions a second, and a
// peer that sends far more is shown five times a second: the rest is dropped
// on both sides.
TEST(SessionReactions, AFloodIsBoundedWhereItIsSentAndWhereItArrives) {
  Fixture f({peer(pid(1))});
  for (int i = 0; i < 40; ++i) f.handle().send(cmd::React{std::string(kLike)});
  // Commands run in order: once the chat answers, the forty were handled.
  f.handle().send(cmd::Chat{chat_command(chat::SetOpen{true})});
  ASSERT_TRUE(f.events->next_of<ev::Chat>());
  EXPECT_EQ(reactions_sent(*f.client()).size(), kReactionRatePerSecond);
  // A second later one more goes out: the forty before it gave five.
  f.advance(std::chrono::seconds(1));
  f.handle().send(cmd::React{std::string(kLike)});
  ASSERT_TRUE(eventually([&] { return reactions_sent(*f.client()).size() >= 6; }));
  const auto sent = reactions_sent(*f.client());
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent.back().reaction->id.substr(0, 2), "6:") << "refused clicks use no number";

  const std::string self = f.own_key->participant_id().str();
  auto flood = crypto::IdentityKey::generate();
  auto calm = crypto::IdentityKey::generate();
  const auto reaction = [&](const crypto::IdentityKey& key, std::uint64_t n) {
    const std::string id = std::to_string(n) + ":" + std::string(kUuid);
    auto payload = make_signed_reaction(key, keys(), self, id, kLike, "2026-01-31T09:05:07.042Z");
    EXPECT_TRUE(payload);
    return e::Inbound{proto::Envelope::reaction_to(keys().room_id.str(), key.participant_id().str(),
                                                   self, std::move(*payload))};
  };
  f.notice(e::Inbound{presence({listed(flood.participant_id().str(), "Flut"),
                                listed(calm.participant_id().str(), "Ruhe")})});
  for (std::uint64_t n = 1; n <= 200; ++n) f.notice(reaction(flood, n));
  f.notice(reaction(calm, 1));
  const std::string calm_id = calm.participant_id().str();
  auto view = f.events->view_where([&](const SessionView& v) {
    return std::any_of(v.reactions.begin(), v.reactions.end(),
                       [&](const ReactionView& r) { return r.sender == calm_id; });
  });
  ASSERT_TRUE(view);
  EXPECT_EQ(std::count_if(
                view->reactions.begin(), view->reactions.end(),
                [&](const ReactionView& r) { return r.sender == flood.participant_id().str(); }),
            static_cast<std::ptrdiff_t>(kReactionRatePerSecond));
}

}  // namespace
}  // namespace qev::engine::testing
