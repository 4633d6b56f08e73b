// Names and texts of the client's errors, reasons, notices and states.
#include <gtest/gtest.h>

#include "qev/signal/types.hpp"

namespace qev::signal {
namespace {

TEST(SignalingTypes, NamesRoundTrip) {
  for (std::uint8_t i = 0; i < 7; ++i) {
    const auto k = static_cast<SignalingErrorKind>(i);
    EXPECT_EQ(parse_signaling_error_kind(text(k)), k);
    const auto d = static_cast<DisconnectKind>(i);
    EXPECT_EQ(parse_disconnect_kind(text(d)), d);
  }
  for (std::uint8_t i = 0; i < 4; ++i) {
    const auto n = static_cast<ServerNotice>(i);
    EXPECT_EQ(parse_server_notice(text(n)), n);
  }
  for (std::uint8_t i = 0; i < 6; ++i) {
    const auto s = static_cast<ConnectionState>(i);
    EXPECT_EQ(parse_connection_state(text(s)), s);
  }
  EXPECT_FALSE(parse_server_notice("roomfull"));
  EXPECT_EQ(text(ServerNotice::InvalidJson), "InvalidJson");
  EXPECT_EQ(text(ConnectionState::ReconnectWaiting), "ReconnectWaiting");
}

TEST(SignalingTypes, ErrorTexts) {
  using K = SignalingErrorKind;
  EXPECT_EQ(text(SignalingError::of(K::RandomUnavailable)), "secure random generation is unavailable");
  EXPECT_EQ(text(SignalingError::of(K::BadServerAddress)),
            "the signaling server address is not a wss:// URL (or a ws:// URL to this machine)");
  EXPECT_EQ(text(SignalingError::of(K::Malformed)), "the room or participant of the configuration is malformed");
  EXPECT_EQ(text(SignalingError::frame_error(proto::ProtocolError::missing_field("to"))),
            "the frame cannot be sent: field `to` is missing");
  EXPECT_EQ(text(SignalingError::of(K::NotQueueable)), "this frame type cannot be queued");
  EXPECT_EQ(text(SignalingError::of(K::Closed)), "the signaling client is closed");
  EXPECT_EQ(text(SignalingError::of(K::RoomFull)), "the room is full");
}

TEST(SignalingTypes, DisconnectReasonPrintsStatus) {
  EXPECT_EQ(text(DisconnectReason::http(404)), "HttpStatus(404)");
  EXPECT_EQ(text(DisconnectReason::of(DisconnectKind::Idle)), "Idle");
  EXPECT_EQ(fmt::format("{}", DisconnectReason::of(DisconnectKind::NetworkChanged)), "NetworkChanged");
}

TEST(SignalingTypes, EventNamesFollowDeclarationOrder) {
  EXPECT_EQ(event_name(events::Dialling{}), "Dialling");
  EXPECT_EQ(event_name(events::OutboxOverflow{}), "OutboxOverflow");
  EXPECT_EQ(event_name(events::Closed{}), "Closed");
  EXPECT_EQ(SignalingEvent(events::Terminal{}).index(), 9u);
}

}  // namespace
}  // namespace qev::signal
