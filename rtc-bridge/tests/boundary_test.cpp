// The boundary's text forms, the SDP and candidate checks, the enumeration
// table and the ICE configuration conversion.
#include <gtest/gtest.h>

#include "enum_table.hpp"
#include "peer_connection/ice_config.hpp"
#include "rtc_bridge/errors.hpp"
#include "rtc_bridge/session_description.hpp"

namespace rtc_bridge {
namespace {

TEST(ErrorText, RtcErrorHasFixedWidthFields) {
  RtcError e = RtcError::make(RtcErrorType::InvalidState, "x");
  EXPECT_EQ(rtc_error_text(e), "00000006000000000000" "00" "x");
  EXPECT_EQ(rtc_error_text(e).size(), 23u);
  e.message.clear();
  EXPECT_EQ(rtc_error_text(e).size(), 22u);
  RtcError sctp = RtcError::make(RtcErrorType::OperationErrorWithData, "abort");
  sctp.detail = RtcErrorDetail::SctpFailure;
  sctp.has_sctp_cause_code = true;
  sctp.sctp_cause_code = 0x1234;
  EXPECT_EQ(rtc_error_text(sctp), "0000000b00000004011234abort");
}

TEST(ErrorText, SdpParseErrorStartsWithTheLineLength) {
  EXPECT_EQ(sdp_parse_error_text("a=foo", "bad"), "00000005a=foobad");
  EXPECT_EQ(sdp_parse_error_text("", "Expect line: v="), "00000000Expect line: v=");
}

constexpr const char* kValidSdp =
    "v=0\r\n"
    "o=- 123 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=setup:actpass\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\n";

TEST(SessionDescription, ParsesAndSerializesValidText) {
  auto d = create_session_description(SdpType::Offer, kValidSdp);
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ((*d)->type(), SdpType::Offer);
  const std::string text = (*d)->stringify();
  EXPECT_EQ(text.rfind("v=0\r\n", 0), 0u);
  EXPECT_NE(text.find("a=rtpmap:111 OPUS/48000/2"), std::string::npos);
  // Text after a NUL is not read.
  std::string with_nul = std::string(kValidSdp) + std::string("\0garbage line", 13);
  EXPECT_TRUE(create_session_description(SdpType::Answer, with_nul).ok());
}

// One change to the valid description and the line the refusal must name.
struct Refusal {
  std::string replace, with, line;
};

void expect_refused_naming_the_line(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    std::string sdp = kValidSdp;
    sdp.replace(sdp.find(c.replace), c.replace.size(), c.with);
    auto d = create_session_description(SdpType::Offer, sdp);
    ASSERT_FALSE(d.ok()) << c.with;
    const std::string& text = d.error().message;
    const auto length = std::stoul(text.substr(0, 8), nullptr, 16);
    EXPECT_EQ(text.substr(8, length), c.line) << c.with;
    EXPECT_GT(text.size(), 8 + length) << "a description follows the line";
  }
}

TEST(SessionDescription, RefusesMalformedLinesNamingTheLine) {
  expect_refused_naming_the_line({
      {"v=0\r\n", "x=0\r\n", "x=0"},
      {"s=-\r\n", "garbage\r\n", "garbage"},
      {"m=audio 9 UDP", "m=audio 99999 UDP", "m=audio 99999 UDP/TLS/RTP/SAVPF 111"},
      {"a=rtpmap:111 OPUS", "a=rtpmap:300 OPUS", "a=rtpmap:300 OPUS/48000/2"},
      {"a=setup:actpass", "a=setup:maybe", "a=setup:maybe"},
      {"typ host", "typ nonsense", "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ nonsense"},
      {"c=IN IP4 0.0.0.0", "c=IN IPX 0.0.0.0", "c=IN IPX 0.0.0.0"},
  });
  auto empty = create_session_description(SdpType::Offer, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "00000000Expect line: v=");
}

// Text the stack would store differently from what the check read: it ends a
// line at a bare CR, lets a later v= win, drops an empty s=, the colon of
// "a=name:", repeat times and keys, writes "t=0 0" whatever was given, joins a
// media title to the next line, and rewrites spacing and numbers.
TEST(SessionDescription, RefusesWhatTheStackWouldStoreDifferently) {
  const std::string huge(200000, 'u');
  expect_refused_naming_the_line({
      {"a=mid:0\r\n", "a=mid\r:0\r\n", "a=mid\r:0"},
      {"t=0 0\r\n", "t=0 0\r\nv=1\r\n", "v=1"},
      {"s=-\r\n", "s=\r\n", "s="},
      {"s=-\r\n", "s=-\r\ns=other\r\n", "s=other"},
      {"a=setup:actpass", "a=setup:", "a=setup:"},
      {"a=setup:actpass", "a=ice-options:", "a=ice-options:"},
      {"t=0 0\r\n", "t=0 0\r\nr=7d 1h 0 25h\r\n", "r=7d 1h 0 25h"},
      {"t=0 0\r\n", "t=0 0\r\nk=clear:secret\r\n", "k=clear:secret"},
      {"o=- 123 0", "o=-  123 0", "o=-  123 0 IN IP4 0.0.0.0"},
      {"m=audio 9 UDP", "m=audio 09 UDP", "m=audio 09 UDP/TLS/RTP/SAVPF 111"},
      {"m=audio 9 UDP", "m=audio 9/1 UDP", "m=audio 9/1 UDP/TLS/RTP/SAVPF 111"},
      {"SAVPF 111\r\n", "SAVPF 111 \r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 111 "},
      {"c=IN IP4 0.0.0.0", "c=IN IP4 224.2.1.1/127", "c=IN IP4 224.2.1.1/127"},
      {"c=IN IP4 0.0.0.0\r\n", "c=IN IP4 0.0.0.0\r\nb=AS:abc\r\n", "b=AS:abc"},
      {"a=setup:actpass", "a=setup:actpass\tx", "a=setup:actpass\tx"},
      {"t=0 0\r\n", "", "m=audio 9 UDP/TLS/RTP/SAVPF 111"},
      {"t=0 0", "t=30 0", "t=30 0"},
      {"c=IN IP4 0.0.0.0\r\n", "c=IN IP4 0.0.0.0\r\ni=title\r\n", "i=title"},
      {"UDP/TLS", "UDP/\xffTLS", "m=audio 9 UDP/\xffTLS/RTP/SAVPF 111"},
      {"a=ice-ufrag:abcd", "a=ice-ufrag:" + std::string(257, 'u'), "a=ice-ufrag:" + std::string(257, 'u')},
      {"a=ice-ufrag:abcd", "a=ice-ufrag:" + huge, "a=ice-ufrag:" + huge.substr(0, 256 - 12)},
  });
  EXPECT_FALSE(create_session_description(SdpType::Offer, kValidSdp + std::string(300000, 'x')).ok());
  // A rollback has no body: its text is not read, and the description carries none.
  for (const char* text : {"", "garbage"}) {
    auto rollback = create_session_description(SdpType::Rollback, text);
    ASSERT_TRUE(rollback.ok()) << text;
    EXPECT_EQ((*rollback)->stringify(), "");
  }
}

TEST(IceCandidate, AcceptsTheGrammarAndKeepsItsFields) {
  const std::vector<std::string> good = {
      "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host",
      "a=candidate:1 1 udp 2015363327 127.0.0.1 40000 typ host",
      "candidate:2 1 udp 1686052607 203.0.113.7 50000 typ srflx raddr 10.0.0.2 rport 40000 generation 0",
      "candidate:3 1 tcp 1518280447 fe80::1 9 typ host tcptype active",
      "candidate:4 1 udp 41885439 relay.example.org 3478 typ relay raddr 0.0.0.0 rport 0",
  };
  for (const auto& line : good) {
    auto c = create_ice_candidate("0", 70000, line);
    ASSERT_TRUE(c.ok()) << line << ": " << c.error().message;
    EXPECT_EQ((*c)->sdp_mline_index(), 70000);
    EXPECT_EQ((*c)->sdp_mid(), "0");
    EXPECT_EQ((*c)->candidate().rfind("candidate:", 0), 0u);
  }
  const std::vector<std::string> bad = {
      "",
      "candidate:1 1 UDP 2015363327 127.0.0.1 40000",
      "candidate:1 1 SCTP 2015363327 127.0.0.1 40000 typ host",
      "candidate:1 1 UDP 2015363327 127.0.0.1 70000 typ host",
      "candidate:1 1 UDP 2015363327 127.0.0.1 40000 kind host",
      "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host generation",
      "candidate:1 0 UDP 2015363327 127.0.0.1 40000 typ host",
      "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\rgeneration 0",
  };
  for (const auto& line : bad) {
    auto c = create_ice_candidate("", 0, line);
    ASSERT_FALSE(c.ok()) << line;
    const auto& text = c.error().message;
    EXPECT_EQ(text.substr(8, std::stoul(text.substr(0, 8), nullptr, 16)), line);
  }
}

TEST(EnumTable, MapsGStreamerNumberingByName) {
  using namespace impl;
  EXPECT_EQ(from_gst(GST_WEBRTC_SIGNALING_STATE_STABLE), SignalingState::Stable);
  EXPECT_EQ(from_gst(GST_WEBRTC_SIGNALING_STATE_CLOSED), SignalingState::Closed);
  EXPECT_EQ(from_gst(GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER), SignalingState::HaveLocalOffer);
  EXPECT_EQ(from_gst(GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER), SignalingState::HaveRemoteOffer);
  EXPECT_EQ(from_gst(GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER), SignalingState::HaveLocalPrAnswer);
  EXPECT_EQ(from_gst(GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER), SignalingState::HaveRemotePrAnswer);
  EXPECT_EQ(static_cast<int>(SignalingState::Closed), 5);

  for (auto [g, s] : std::vector<std::pair<GstWebRTCSDPType, SdpType>>{
           {GST_WEBRTC_SDP_TYPE_OFFER, SdpType::Offer}, {GST_WEBRTC_SDP_TYPE_PRANSWER, SdpType::PrAnswer},
           {GST_WEBRTC_SDP_TYPE_ANSWER, SdpType::Answer}, {GST_WEBRTC_SDP_TYPE_ROLLBACK, SdpType::Rollback}}) {
    EXPECT_EQ(from_gst(g), s);
    EXPECT_EQ(to_gst(s), g);
  }
  for (auto [g, d] : std::vector<std::pair<GstWebRTCRTPTransceiverDirection, RtpTransceiverDirection>>{
           {GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, RtpTransceiverDirection::SendRecv},
           {GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, RtpTransceiverDirection::SendOnly},
           {GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, RtpTransceiverDirection::RecvOnly},
           {GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, RtpTransceiverDirection::Inactive}}) {
    EXPECT_EQ(from_gst(g), d);
    EXPECT_EQ(to_gst(d), g);
  }
  for (auto [g, s] : std::vector<std::pair<GstWebRTCDataChannelState, DataChannelState>>{
           {static_cast<GstWebRTCDataChannelState>(0), DataChannelState::Connecting},
           {GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING, DataChannelState::Connecting},
           {GST_WEBRTC_DATA_CHANNEL_STATE_OPEN, DataChannelState::Open},
           {GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING, DataChannelState::Closing},
           {GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED, DataChannelState::Closed}})
    EXPECT_EQ(from_gst(g), s);
  for (auto [g, p] : std::vector<std::pair<GstWebRTCPriorityType, Priority>>{
           {GST_WEBRTC_PRIORITY_TYPE_VERY_LOW, Priority::VeryLow}, {GST_WEBRTC_PRIORITY_TYPE_LOW, Priority::Low},
           {GST_WEBRTC_PRIORITY_TYPE_MEDIUM, Priority::Medium}, {GST_WEBRTC_PRIORITY_TYPE_HIGH, Priority::High}}) {
    EXPECT_EQ(from_gst(g), p);
    EXPECT_EQ(to_gst(p), g);
  }
  EXPECT_EQ(from_gst(GST_WEBRTC_KIND_AUDIO), MediaType::Audio);
  EXPECT_EQ(from_gst(GST_WEBRTC_KIND_VIDEO), MediaType::Video);
  EXPECT_EQ(from_gst(GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED), IceConnectionState::Completed);
  EXPECT_EQ(from_gst(GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED), IceConnectionState::Disconnected);
  EXPECT_EQ(from_gst(GST_WEBRTC_PEER_CONNECTION_STATE_FAILED), PeerConnectionState::Failed);
  EXPECT_EQ(from_gst(GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE), IceGatheringState::Complete);
}

TEST(EnumTable, StackErrorsBecomeRecords) {
  const GQuark domain = g_quark_from_static_string("gst-webrtc-error-quark");
  struct Case {
    int code;
    RtcErrorType type;
    RtcErrorDetail detail;
  };
  for (const auto& c : std::vector<Case>{
           {GST_WEBRTC_ERROR_INVALID_STATE, RtcErrorType::InvalidState, RtcErrorDetail::None},
           {GST_WEBRTC_ERROR_SDP_SYNTAX_ERROR, RtcErrorType::SyntaxError, RtcErrorDetail::SdpSyntaxError},
           {GST_WEBRTC_ERROR_DTLS_FAILURE, RtcErrorType::OperationErrorWithData, RtcErrorDetail::DtlsFailure},
           {GST_WEBRTC_ERROR_INTERNAL_FAILURE, RtcErrorType::InternalError, RtcErrorDetail::None}}) {
    GError* e = g_error_new_literal(domain, c.code, "why");
    const auto r = impl::rtc_error_from(e);
    g_error_free(e);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.message, "why");
  }
}

TEST(IceConfig, ConvertsServersToTheStacksForms) {
  RtcConfiguration config;
  config.ice_servers = {
      {{"stun:stun.example.org:19302", "stun:second.example.org"}, "", ""},
      {{"turn:[2001:db8::1]:3478?transport=udp", "turns:turn.example.org", "turn:bad host:99999"},
       "us:er@x", "p@ss:w/rd"},
  };
  config.ice_transport_type = IceTransportsType::Relay;
  const auto gst = impl::to_gst_ice_config(config);
  EXPECT_EQ(gst.stun, "stun://stun.example.org:19302");
  ASSERT_EQ(gst.turn.size(), 2u);
  EXPECT_EQ(gst.turn[0], "turn://us%3Aer%40x:p%40ss%3Aw%2Frd@[2001:db8::1]:3478?transport=udp");
  EXPECT_EQ(gst.turn[1], "turns://us%3Aer%40x:p%40ss%3Aw%2Frd@turn.example.org:5349");
  EXPECT_TRUE(gst.relay_only);
  ASSERT_EQ(gst.refused.size(), 1u);
  EXPECT_EQ(gst.refused[0], "turn");  // only the scheme, never the credentials
  EXPECT_FALSE(impl::to_gst_ice_config({}).relay_only);
}

}  // namespace
}  // namespace rtc_bridge
