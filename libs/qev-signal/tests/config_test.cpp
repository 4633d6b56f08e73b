// Preparing a client: address, participant and room checks, join frame, resume token.
#include <gtest/gtest.h>

#include <set>

#include "support.hpp"

namespace qev::signal {
namespace {

using namespace testing;

TEST(SignalingConfig, ParticipantIdForms) {
  struct Row {
    std::string id;
    bool ok;
  };
  // Accepted are 32 lower-case hex characters and a plain run of digits. The refused rows have one
  // upper-case letter, 31 characters instead of 32, and no characters at all.
  const Row rows[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789", true},
      {"0123456789Abcdef0123456789abcdef", false},
      {"0123456789abcdef0123456789abcde", false},
      {"", false},
  };
  for (const auto& r : rows) {
    // Starting from a valid participant leaves the id as the one thing that can make a row fail.
    auto p = participant(1);
    p.id = r.id;
    auto c = SignalingClient::make("wss://signal.example", kRoom, p);
    EXPECT_EQ(c.ok(), r.ok) << r.id;
    if (!r.ok) {
      EXPECT_EQ(c.error().kind, SignalingErrorKind::Malformed) << r.id;
    }
  }
}

TEST(SignalingConfig, JoinFrameIsValidatedLikeEveryOutboundEnvelope) {
  // make builds and checks the join frame itself, so a bad room surfaces here as a frame error on
  // roomId, before any socket exists.
  auto lower_room = SignalingClient::make("wss://signal.example", "abcdefghjk23", participant(1));
  ASSERT_FALSE(lower_room);
  EXPECT_EQ(lower_room.error(), SignalingError::frame_error(proto::ProtocolError::invalid_field("roomId")));

  auto p = participant(1);
  p.displayName = "Alice";  // a display name travels sealed
  auto plain_name = SignalingClient::make("wss://signal.example", kRoom, p);
  ASSERT_FALSE(plain_name);
  EXPECT_EQ(plain_name.error().kind, SignalingErrorKind::Frame);

  // Plain ws is refused for this address, whereas the other tests use it freely on 127.0.0.1.
  auto bad_address = SignalingClient::make("ws://192.168.1.2", kRoom, participant(1));
  ASSERT_FALSE(bad_address);
  EXPECT_EQ(bad_address.error().kind, SignalingErrorKind::BadServerAddress);

  // Spaces around the address are tolerated and a path is allowed.
  auto ok = SignalingClient::make(" wss://signal.example/api ", kRoom, participant(1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->join_frame, proto::Envelope::join(kRoom, participant(1)).to_json().value());
  EXPECT_EQ(ok->max_attempts, 8u);
  EXPECT_FALSE(ok->jitter_seed);
  // The tests that scale time start from these defaults: at 0.01, the 20 s ping interval becomes
  // 200 ms and the 40 s idle limit 400 ms.
  EXPECT_EQ(ok->policy.time_scale, 1.0);
  EXPECT_EQ(ok->policy.ping_interval, 20s);
  EXPECT_EQ(ok->policy.idle_timeout, 40s);
  EXPECT_EQ(ok->policy.handshake_timeout, 10s);
  EXPECT_EQ(ok->policy.redial_gap, 1s);
  EXPECT_EQ(ok->policy.overflow_report_delay, 250ms);
}

TEST(SignalingConfig, EveryClientDrawsItsOwnResumeToken) {
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    // Room and participant are the same every time, so the tokens cannot differ on their account.
    auto c = SignalingClient::make("wss://signal.example", kRoom, participant(1));
    ASSERT_TRUE(c);
    const std::string& t = c->resume_token.reveal();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    tokens.insert(t);
  }
  // A set drops duplicates, so 20 entries mean 20 different tokens.
  EXPECT_EQ(tokens.size(), 20u);
}

TEST(SignalingPolicy, ScalingRoundsToNanoseconds) {
  SignalingPolicy p;
  p.time_scale = 0.01;
  EXPECT_EQ(p.scaled(20s), 200ms);
  EXPECT_EQ(p.scaled(250ms), 2500us);
  p.time_scale = 1.0 / 3.0;
  // A third of a second is 333333333.3 ns, and the fraction is rounded away.
  EXPECT_EQ(p.scaled(1s), 333333333ns);
  p.time_scale = 0.0;
  EXPECT_EQ(p.scaled(40s), 0ns);
  p.time_scale = 1e12;
  // 40 s * 1e12 is 4e22 ns, far beyond the 9.2e18 that a signed 64-bit count can hold. The result
  // is held at the maximum instead of overflowing.
  EXPECT_EQ(p.scaled(40s), Duration::max());
}

}  // namespace
}  // namespace qev::signal
