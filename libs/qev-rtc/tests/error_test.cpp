#include "qev/rtc/error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tavro/support/text.hpp"

namespace qev::rtc {
namespace {

TEST(RtcError, DisplayAndDebugForms) {
  struct Case {
    std::string_view name;
    RtcError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {"closed", RtcError::closed(), "the peer connection is closed", "Closed"},
      {"invalid state", RtcError::invalid_state("there is nothing to roll back"),
       "invalid state: there is nothing to roll back", "InvalidState(\"there is nothing to roll back\")"},
      {"unknown transceiver", RtcError::unknown_transceiver(), "unknown transceiver", "UnknownTransceiver"},
      {"channel", RtcError::channel(ChannelKind::Control, ChannelProblem::NotOpened),
       "data channel Control: not opened on this connection", "Channel { channel: Control, problem: NotOpened }"},
      {"codec", RtcError::codec_not_in_capabilities(), "the codec preference is not among the capabilities",
       "CodecNotInCapabilities"},
      {"kind", RtcError::track_kind_mismatch(), "the track kind does not match the transceiver",
       "TrackKindMismatch"},
      {"foreign", RtcError::foreign_handle(), "the track or source belongs to another engine", "ForeignHandle"},
      {"description", RtcError::bad_description(), "the session description is not usable", "BadDescription"},
      {"candidate", RtcError::bad_candidate("the candidate line is not usable"),
       "the ICE candidate was refused: the candidate line is not usable",
       "BadCandidate(\"the candidate line is not usable\")"},
      {"argument", RtcError::invalid_argument("the audio source takes 48000 Hz mono"),
       "invalid argument: the audio source takes 48000 Hz mono",
       "InvalidArgument(\"the audio source takes 48000 Hz mono\")"},
      {"engine", RtcError::engine("it \"broke\"\n"), "engine failure: it \"broke\"",
       "Engine(EngineDetail(\"it \\\"broke\\\"\"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.name;
    EXPECT_EQ(c.error.debug(), c.debug) << c.name;
  }
  EXPECT_EQ(RtcError::channel(ChannelKind::Ctl, ChannelProblem::AlreadyOpen).display(),
            "data channel Ctl: already opened");
}

TEST(RtcError, EnumNamesRoundTrip) {
  for (int i = 0; i <= 10; ++i) {
    const auto kind = static_cast<RtcErrorKind>(i);
    EXPECT_EQ(parse_rtc_error_kind(text(kind)), kind) << i;
  }
  for (ChannelKind kind : kChannelKinds) EXPECT_EQ(parse_channel_kind(text(kind)), kind);
  EXPECT_FALSE(parse_channel_kind("ctl"));
}

TEST(RtcError, FromNativeClassification) {
  struct Case {
    std::string_view name;
    NativeError in;
    RtcErrorKind want;
  };
  const Case cases[] = {
      {"invalid sdp", {NativeErrorKind::InvalidSdp, "x"}, RtcErrorKind::BadDescription},
      {"invalid state", {NativeErrorKind::InvalidState, "x"}, RtcErrorKind::InvalidState},
      {"parse in any case", {NativeErrorKind::Internal, "SDP: FaILeD To PaRsE line 3"}, RtcErrorKind::BadDescription},
      {"parse sessiondescription", {NativeErrorKind::Internal, "Could not Parse SessionDescription"},
       RtcErrorKind::BadDescription},
      {"other", {NativeErrorKind::Internal, "failed to initialize pc"}, RtcErrorKind::Engine},
  };
  for (const Case& c : cases) EXPECT_EQ(RtcError::from_native(c.in).kind(), c.want) << c.name;
  EXPECT_EQ(RtcError::from_native({NativeErrorKind::InvalidState, "closed"}).fixed_text(),
            "the engine refuses the call in its present state");
  // The detail keeps the message's case.
  EXPECT_EQ(RtcError::from_native({NativeErrorKind::Internal, "Boom"}).engine_detail(), "Boom");
}

TEST(SanitizeEngineText, BoundsRedactsAndCleans) {
  EXPECT_EQ(tavro::support::code_point_count(sanitize_engine_text(std::string(300, 'a'))), 200u);
  EXPECT_EQ(sanitize_engine_text("\x01\x02\x7f\n\t"), "");
  EXPECT_EQ(sanitize_engine_text("  a\tb\x1b" "c  "), "a b c");
  // Multi-byte characters count once each and are never cut apart.
  const std::string umlauts = sanitize_engine_text(std::string(150, 'x') + std::string(100, 'u') + "\xc3\xbc");
  EXPECT_TRUE(tavro::support::is_valid_utf8(umlauts));
  // C1 controls are controls too.
  EXPECT_EQ(sanitize_engine_text("a\xc2\x85" "b"), "a b");
  // Invalid UTF-8 never survives.
  EXPECT_TRUE(tavro::support::is_valid_utf8(sanitize_engine_text("bad \xff byte")));
  // Addresses from the stack are redacted before an error keeps them.
  const std::string detail = RtcError::engine("connect to 192.0.2.7:3478 failed").engine_detail();
  EXPECT_EQ(detail.find("192.0.2.7"), std::string::npos) << detail;
}

}  // namespace
}  // namespace qev::rtc
